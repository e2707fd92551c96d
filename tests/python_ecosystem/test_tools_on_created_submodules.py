"""The created submodules of the installed example in the tools that users run on an
installed package: `python -m` beside the package's own extension modules, which its
__init__.py imports, a Sphinx autosummary build and pydoc -w. Each runs in a process of
its own, as a user would run it. find_spec, reload, importing again, runpy, -m and pkgutil
themselves are tested on the build tree (tests/python/test_import_system.py)."""

import pathlib
import subprocess
import sys
import textwrap


def test_dash_m_fails_as_for_the_package_s_own_extension_module(tmp_path):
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
