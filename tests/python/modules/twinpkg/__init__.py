"""A test package whose two extension modules apply one node; imported one per thread."""
