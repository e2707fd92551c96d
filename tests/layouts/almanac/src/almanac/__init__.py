"""Test fixture: a package whose two submodules, almanac.calendar and almanac.tides, are
lazy. almanac.tides names almanac.calendar as its dependency: its class derives from
calendar's Date, and a function of it takes one with a default."""

import modgraft as _modgraft  # noqa: F401

from . import _almanac  # noqa: F401, E402
