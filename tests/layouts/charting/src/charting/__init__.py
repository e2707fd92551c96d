"""Test fixture: a meson-python package. Importing it registers geometry.charts (in
_charts) before geometry is imported, whose extension modules then apply it."""

import modgraft as _modgraft  # noqa: F401

from . import _charts  # noqa: F401, E402
import geometry  # noqa: F401, E402
