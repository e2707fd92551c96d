"""A test package of two extension modules whose passes meet Python's module locks: a
callback of `_a` imports its peer `_b`, whose init imports other modules first."""

from . import _a  # noqa: F401
