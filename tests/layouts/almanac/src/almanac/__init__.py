"""Test fixture: a package whose three submodules, almanac.calendar, almanac.seasons and
almanac.tides, are lazy. almanac.seasons and almanac.tides name almanac.calendar as their
dependency: a class of tides derives from calendar's Date, and a function of each takes
one with a default."""

import modgraft as _modgraft  # noqa: F401

from . import _almanac  # noqa: F401, E402
