"""Tools that read the created submodules of the installed example as files, loaders and
public names: pytest --pyargs, importlib.resources and its backport, pybind11-stubgen with
mypy, inspect, griffe, pickle, reload and PyInstaller. Each runs as a user runs it, from
a project folder that holds a `modgraft/` directory (the layout of a project that adds
modgraft as a CMake subdirectory), so that a path read from a wrong origin would name a
real directory. geometry.units, which the surveying fixture registers, is a created
package: a created module with a created child."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def project(tmp_path):
    """A project folder with tests of its own, among them some in ./modgraft/."""
    (tmp_path / "modgraft").mkdir()
    (tmp_path / "modgraft" / "test_vendored.py").write_text("def test_vendored():\n    pass\n")
    (tmp_path / "test_project.py").write_text("def test_project():\n    pass\n")
    return tmp_path


def run(project, *command, check=True, env=None):
    completed = subprocess.run(command, cwd=project, capture_output=True, text=True, timeout=600,
                               env=None if env is None else {**os.environ, **env})
    if check:
        assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed


def python(project, code, *args):
    """Runs code in a fresh interpreter in the project folder; returns its last line as JSON."""
    completed = run(project, sys.executable, "-c", textwrap.dedent(code), *args)
    return json.loads(completed.stdout.splitlines()[-1])


@pytest.mark.parametrize("name, first", [("geometry.shapes", "geometry"), ("geometry.units", "surveying")])
def test_pytest_pyargs_finds_no_module_to_collect(project, name, first):
    # As for a module without a file: nothing is collected, from ./modgraft or elsewhere.
    completed = run(project, sys.executable, "-c", f"import {first}, sys, pytest; "
                    f"sys.exit(pytest.main(['-p', 'no:cacheprovider', '--pyargs', '{name}']))", check=False)
    assert completed.returncode == pytest.ExitCode.USAGE_ERROR, completed.stdout
    assert f"module or package not found: {name}" in completed.stdout + completed.stderr
    assert "test_vendored" not in completed.stdout and "test_project" not in completed.stdout


RESOURCES = """
    import importlib.resources, json, pathlib
    import importlib_resources
    import surveying, geometry.shapes, geometry.units

    def files(module, name):
        found = module.files(name)
        return [isinstance(found, pathlib.Path), sorted(entry.name for entry in found.iterdir())]

    print(json.dumps([files(module, name) for module in [importlib.resources, importlib_resources]
                      for name in ["geometry.shapes", "geometry.units"]]))
"""


def test_resource_files_of_created_modules_are_no_directory(project):
    assert python(project, RESOURCES) == [[False, []]] * 4


def test_stubs_name_no_module_that_does_not_exist_and_mypy_passes_on_them(project):
    run(project, sys.executable, "-m", "pybind11_stubgen", "geometry", "-o", "stubs")
    stubs = {path.relative_to(project / "stubs").as_posix(): path.read_text()
             for path in (project / "stubs").rglob("*.pyi")}
    assert {"geometry/__init__.pyi", "geometry/shapes.pyi", "geometry/io.pyi"} <= set(stubs)
    for name, text in stubs.items():
        assert "libmodgraft" not in text and "__loader__" not in text, name
    # The quick start's import leaves no public name in the package.
    package_stub = stubs["geometry/__init__.pyi"]
    assert "import modgraft as modgraft" not in package_stub and "'modgraft'" not in package_stub, package_stub

    (project / "use.py").write_text(textwrap.dedent("""\
        import geometry.io
        import geometry.shapes
        import modgraft

        circle: geometry.shapes.Circle = geometry.shapes.Circle(2.0)
        text: str = geometry.io.dumps(circle)
        include: str = modgraft.include_dir()
        """))
    completed = run(project, sys.executable, "-m", "mypy", "--no-incremental", "use.py", check=False,
                    env={"MYPYPATH": "stubs"})
    # pybind11-stubgen writes nanobind's own function type as nanobind.nb_func, which is
    # no name that mypy knows, with or without modgraft; everything else must pass.
    errors = [line for line in completed.stdout.splitlines() if ": error:" in line]
    ours = [line for line in errors if "nanobind" not in line and "[override]" not in line]
    assert ours == [], completed.stdout


def test_inspect_and_griffe_list_only_what_the_user_wrote(project):
    assert python(project, """
        import inspect, json
        import geometry.shapes, geometry.io
        print(json.dumps([[name for name, _ in inspect.getmembers(module, inspect.isclass)]
                          for module in [geometry.shapes, geometry.io]]))
    """) == [["Circle", "Square"], []]
    assert python(project, """
        import json
        import griffe
        package = griffe.load("geometry", resolve_aliases=True, resolve_external=False)
        print(json.dumps(sorted(name for name, member in package.members.items()
                                if member.is_alias and not name.startswith("_"))))
    """) == []


PICKLE = """
    import json, pickle
    import surveying, geometry.shapes, geometry.units
    restored = [pickle.loads(pickle.dumps(module.__spec__)) for module in [geometry.shapes, geometry.units]]
    print(json.dumps([[spec.name, spec.loader is geometry.shapes.__loader__, type(spec) is type(geometry.shapes.__spec__),
                       spec.submodule_search_locations] for spec in restored]))
"""


def test_specs_of_created_modules_pickle(project):
    assert python(project, PICKLE) == [
        ["geometry.shapes", True, True, None], ["geometry.units", True, True, ["<modgraft:geometry.units>"]]]


RELOAD = """
    import importlib, json, pkgutil, sys
    import geometry, geometry.io

    def state():
        listed = sorted(info.name for info in pkgutil.iter_modules(geometry.__path__) if not info.name.startswith("_"))
        io = sys.modules.pop("geometry.io")
        try:
            imported = importlib.import_module("geometry.io") is io
        except ImportError:
            sys.modules["geometry.io"] = io
            imported = False
        return [listed, imported, geometry.io is io]

    before = state()
    importlib.reload(geometry)
    after = state()
    geometry.__path__.append(f"<modgraft:{geometry.__name__}>")
    print(json.dumps([before, after, state()]))
"""


def test_reload_loses_the_entry_and_the_readme_way_gets_it_back(project):
    # What the README says: a reload keeps the created submodules as attributes and in
    # sys.modules, and drops what lists and imports them again until the entry is back.
    assert python(project, RELOAD) == [
        [["io", "mesh", "shapes"], True, True], [["mesh"], False, True], [["io", "mesh", "shapes"], True, True]]


FROZEN_APP = """\
import importlib, pkgutil, sys
import surveying  # first: it registers geometry.units before geometry is imported
import geometry, geometry.io, geometry.shapes, geometry.units.imperial
listed = sorted(info.name for info in pkgutil.iter_modules(geometry.__path__) if not info.name.startswith("_"))
io = sys.modules.pop("geometry.io")
again = importlib.import_module("geometry.io") is io
# The library's objects come from the package's module, which the modgraft hook collects.
from_package = type(geometry.io.__spec__) is sys.modules["modgraft._import_system"].SubmoduleSpec
print(listed, again, geometry.io.dumps(geometry.shapes.parse("circle 2")), geometry.units.imperial.FOOT, from_package)
"""


def test_pyinstaller_collects_and_freezes_created_submodules(project):
    (project / "app.py").write_text(FROZEN_APP)
    completed = run(project, sys.executable, "-m", "PyInstaller", "--noconfirm", "--log-level", "WARN",
                    "--workpath", "work", "--distpath", "dist", "--collect-submodules", "geometry",
                    "--hidden-import", "geometry.io", "--hidden-import", "geometry.units.imperial",
                    "--hidden-import", "surveying", "app.py")
    errors = [line for line in completed.stderr.splitlines() if "ERROR" in line]
    assert errors == [], completed.stderr
    frozen = run(project, str(project / "dist" / "app" / "app"))
    assert frozen.stdout.split("\n")[0] == "['io', 'mesh', 'shapes', 'units'] True circle 2 0.3048 True"


def test_the_modgraft_package_is_typed(tmp_path):
    import modgraft

    assert (pathlib.Path(modgraft.__file__).parent / "py.typed").is_file()
    completed = run(tmp_path, sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "modgraft",
                    check=False)
    assert completed.returncode == 0, completed.stdout
