"""Uses a function from each module of the installed geometry package and prints the
module hierarchy that its extension modules made."""

import inspect
import os
import pickle
import sys
import types

import geometry
import geometry.mesh
from geometry.shapes import Circle, Square


def describe(module: types.ModuleType) -> str:
    file = getattr(module, "__file__", None)
    if file is None:
        origin = "made by modgraft"
    else:
        origin = os.path.basename(file)
    kind = "package" if hasattr(module, "__path__") else "module"
    members = sorted(name for name, value in vars(module).items()
                     if not name.startswith("_") and not inspect.ismodule(value))
    return f"{module.__name__}  [{kind}, {origin}]  {', '.join(members)}"


def print_tree(module: types.ModuleType, depth: int = 0) -> None:
    print("  " * depth + describe(module))
    for name, child in sorted(vars(module).items()):
        if inspect.ismodule(child) and child.__name__ == f"{module.__name__}.{name}" and not name.startswith("_"):
            print_tree(child, depth + 1)


circle = Circle(2.0)
print(f"geometry.distance(0, 0, 3, 4)          = {geometry.distance(0, 0, 3, 4)}")
print(f"geometry.shapes.Circle(2.0).area()     = {circle.area():.4f}")
print(f"geometry.io.dumps(Square(3.0))         = {geometry.io.dumps(Square(3.0))!r}")
print(f"geometry.shapes.parse('circle 2')      = {geometry.shapes.parse('circle 2')!r}")
print(f"geometry.mesh.grid_triangles(4, 5)     = {geometry.mesh.grid_triangles(4, 5)}")
print(f"pickle round trip of {circle!r}   = {pickle.loads(pickle.dumps(circle))!r}")
print(f"modules in sys.modules: {', '.join(sorted(n for n in sys.modules if n.startswith('geometry')))}")
print()
print_tree(geometry)
