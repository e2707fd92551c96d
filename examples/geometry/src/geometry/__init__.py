"""Plane geometry, bound from C++ by two extension modules that build one hierarchy:
geometry, geometry.shapes and geometry.io; geometry.mesh is a third, imported on demand."""

# Each applies the module tree's `geometry` node to this package while it initialises.
from . import _core, _io  # noqa: F401
