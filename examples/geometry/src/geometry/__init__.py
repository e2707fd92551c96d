"""Plane geometry, bound from C++ by two extension modules that build one hierarchy:
geometry, geometry.shapes and geometry.io; geometry.mesh is a third, imported on demand."""

# First of all: loads the one libmodgraft of the process, which the extension modules
# below then share, wherever pip put modgraft and this package.
import modgraft as _modgraft  # noqa: F401

# Each applies the module tree's `geometry` node to this package while it initialises.
from . import _core, _io  # noqa: F401, E402
