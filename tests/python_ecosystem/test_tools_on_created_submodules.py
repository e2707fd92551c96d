"""The created submodules of the installed example in the import system and in the
tools that walk it: find_spec, reload, importing again after the sys.modules entry is
gone, runpy and -m, pkgutil, a Sphinx autosummary build and pydoc -w. Each runs in a
fresh interpreter or process, as a user would run it."""

import pathlib
import subprocess
import sys
import textwrap

FIND_SPEC = """
    import importlib.util, json, sys

    def described(name):
        spec = importlib.util.find_spec(name)
        return [spec.name, type(spec.loader).__name__, spec.origin if spec.origin is None else "file", spec.parent,
                name in sys.modules and spec is sys.modules[name].__spec__]

    before = [described(name) for name in ["geometry.shapes", "geometry.mesh"]]
    import geometry.io
    after = [described(name) for name in ["geometry.shapes", "geometry.io"]]
    print(json.dumps([before, after, geometry.io.__package__, hasattr(geometry.io, "__file__")]))
"""


def test_find_spec_before_and_after_import(run_python):
    # Before: the package is imported to look its child up, as for any submodule; the
    # shared-object child is the extension module file that its own finder finds.
    assert run_python(FIND_SPEC) == [
        [["geometry.shapes", "SubmoduleLoader", None, "geometry", True],
         ["geometry.mesh", "ExtensionFileLoader", "file", "geometry", False]],
        [["geometry.shapes", "SubmoduleLoader", None, "geometry", True],
         ["geometry.io", "SubmoduleLoader", None, "geometry", True]],
        "geometry", False]


RELOAD_AND_REIMPORT = """
    import importlib, json, sys
    import geometry.shapes, geometry.io
    shapes, io, circle_class = geometry.shapes, geometry.io, geometry.shapes.Circle
    before = dict(vars(shapes))
    reloaded = importlib.reload(shapes)
    reload_kept = reloaded is shapes and vars(shapes) == before and shapes.Circle is circle_class

    del sys.modules["geometry.shapes"], sys.modules["geometry.io"]
    import geometry.shapes
    from geometry.io import dumps
    print(json.dumps({
        "reload kept the module": reload_kept,
        "import found the same module": geometry.shapes is shapes and sys.modules["geometry.shapes"] is shapes,
        "from-import found the same module": sys.modules["geometry.io"] is io and dumps is io.dumps,
        "still works": dumps(geometry.shapes.parse("circle 2")),
    }))
"""


def test_reload_and_import_after_the_table_entry_is_removed(run_python):
    assert run_python(RELOAD_AND_REIMPORT) == {
        "reload kept the module": True, "import found the same module": True,
        "from-import found the same module": True, "still works": "circle 2"}


RUNPY = """
    import json, runpy

    def error(name):
        try:
            runpy.run_module(name)
        except ImportError as caught:
            return str(caught)

    print(json.dumps([error("geometry.io"), error("geometry.mesh")]))
"""


def test_runpy_and_dash_m_fail_as_for_an_extension_module(run_python, tmp_path):
    assert run_python(RUNPY) == [
        "No code object available for geometry.io", "No code object available for geometry.mesh"]

    def dash_m(name):
        completed = subprocess.run([sys.executable, "-m", name], cwd=tmp_path, capture_output=True, text=True)
        return completed.returncode, completed.stderr

    # geometry._core is an extension module that the package's __init__ imports, as it
    # creates geometry.shapes: runpy warns for both alike before it fails.
    assert dash_m("geometry.shapes") == tuple(
        part.replace("geometry._core", "geometry.shapes") if isinstance(part, str) else part
        for part in dash_m("geometry._core"))
    returncode, stderr = dash_m("geometry.shapes")
    assert returncode == 1 and stderr.endswith("No code object available for geometry.shapes\n"), stderr


def test_walk_packages_lists_created_submodules(run_python):
    assert run_python("""
        import geometry, json, pkgutil
        print(json.dumps([[info.name, info.ispkg] for info in pkgutil.walk_packages(geometry.__path__, "geometry.")]))
    """) == [["geometry._core", False], ["geometry._io", False], ["geometry.mesh", False],
             ["geometry.io", False], ["geometry.shapes", False]]


def test_sphinx_autosummary_recursive_documents_created_submodules(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "conf.py").write_text('extensions = ["sphinx.ext.autodoc", "sphinx.ext.autosummary"]\n')
    (source / "index.rst").write_text(textwrap.dedent("""\
        geometry
        ========

        .. autosummary::
           :toctree: generated
           :recursive:

           geometry
        """))
    subprocess.run([sys.executable, "-m", "sphinx", "-b", "html", "-W", "-q", str(source), str(tmp_path / "html")],
                   check=True, cwd=tmp_path)

    generated = source / "generated"
    assert sorted(path.name for path in generated.iterdir()) == [
        "geometry.io.rst", "geometry.mesh.rst", "geometry.rst", "geometry.shapes.rst"]
    package_page = (generated / "geometry.rst").read_text()
    assert package_page.split(".. rubric:: Modules")[1].split() == [
        "..", "autosummary::", ":toctree:", ":recursive:", "mesh", "io", "shapes"]
    assert (generated / "geometry.shapes.rst").read_text().split(".. rubric:: Classes")[1].split() == [
        "..", "autosummary::", "Circle", "Square"]
    pages = sorted(path.name for path in (tmp_path / "html" / "generated").iterdir())
    assert pages == ["geometry.html", "geometry.io.html", "geometry.mesh.html", "geometry.shapes.html"]
    html = tmp_path / "html" / "generated"
    assert "A circle of the given radius." in (html / "geometry.shapes.html").read_text()
    for name in ["geometry.io", "geometry.mesh", "geometry.shapes"]:
        assert f'<section id="module-{name}">' in (html / f"{name}.html").read_text()


def test_pydoc_writes_links_to_created_submodules(tmp_path):
    for name in ["geometry", "geometry.shapes"]:
        subprocess.run([sys.executable, "-m", "pydoc", "-w", name], check=True, cwd=tmp_path, capture_output=True)
    page = (tmp_path / "geometry.html").read_text()
    links = sorted({part.split('"')[0] for part in page.split('href="')[1:] if part.startswith("geometry.")})
    assert links == ["geometry._core.html", "geometry._io.html", "geometry.io.html", "geometry.mesh.html",
                     "geometry.shapes.html"]
    assert "Circle" in (tmp_path / "geometry.shapes.html").read_text()
    assert not pathlib.Path(tmp_path / "geometry.io.html").exists()
