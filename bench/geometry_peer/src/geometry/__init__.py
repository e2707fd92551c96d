"""Plane geometry: the worked example's package written with nanobind alone, one extension
module making geometry, geometry.shapes and geometry.io; geometry.mesh is a second."""

from . import _core  # noqa: F401
