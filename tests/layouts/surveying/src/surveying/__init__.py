"""Test fixture: a second user package. Importing it registers geometry.units (in
_survey) before geometry is imported, whose extension modules then apply it."""

import modgraft as _modgraft  # noqa: F401

from . import _survey  # noqa: F401, E402
import geometry  # noqa: F401, E402
