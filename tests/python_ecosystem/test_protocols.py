"""Python's own tools on the hierarchy: pickle, nanobind's stub generator and help()."""

import importlib
import io
import pickle
import pydoc
import subprocess
import sys

import geometry
import geometry.mesh
from geometry.shapes import Circle

SUBMODULES = ["geometry.io", "geometry.mesh", "geometry.shapes"]


def test_pickle_round_trip_in_this_and_a_fresh_process(run_python):
    circle = Circle(2.5)
    assert Circle.__module__ == "geometry.shapes"
    assert importlib.import_module(Circle.__module__).Circle is Circle
    assert pickle.loads(pickle.dumps(circle)) == circle

    # Unpickling imports geometry.shapes by the name the pickle holds.
    data = pickle.dumps(circle)
    result = run_python(f"""
        import json, pickle
        circle = pickle.loads({data!r})
        print(json.dumps([type(circle).__module__, circle.radius]))
    """)
    assert result == ["geometry.shapes", 2.5]


def test_stub_generator_writes_every_submodule(tmp_path):
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-r", "-m", "geometry", "-m", "geometry.mesh",
                    "-O", str(tmp_path)], check=True, cwd=tmp_path)
    expected = {
        "__init__.pyi": ["def distance(", "from geometry import io as io, shapes as shapes"],
        "shapes.pyi": ["class Circle:", "class Square:", "def parse("],
        "io.pyi": ["def dumps(shape: geometry.shapes.Circle)", "def dumps(shape: geometry.shapes.Square)"],
        "mesh.pyi": ["def grid_triangles("],
    }
    assert sorted(p.name for p in tmp_path.glob("*.pyi")) == sorted(expected)
    for name, snippets in expected.items():
        stub = (tmp_path / name).read_text()
        for snippet in snippets:
            assert snippet in stub, f"{name} lacks {snippet!r}:\n{stub}"


def test_help_lists_submodules():
    output = io.StringIO()
    pydoc.Helper(output=output).help(geometry)
    text = output.getvalue()
    # Created submodules are listed with the files on the package's __path__.
    assert "PACKAGE CONTENTS\n    _core\n    _io\n    io\n    mesh\n    shapes\n" in text, text
    assert "SUBMODULES" not in text, text

    output = io.StringIO()
    pydoc.Helper(output=output).help(geometry.shapes)
    assert "class Circle" in output.getvalue()
