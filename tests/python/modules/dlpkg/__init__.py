"""A test package of two extension modules whose passes meet Python's module locks: a
callback of `_a` imports its peer `_b`, whose init imports other modules first. Imports
modgraft first, as a package does; the tests provide its import-time part."""

import modgraft  # noqa: F401

from . import _a  # noqa: F401, E402
