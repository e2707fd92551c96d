"""The documentation tools on a package of lazy submodules (the almanac fixture): with
MODGRAFT_EAGER=1 nanobind's stub generator, a Sphinx autosummary build and pydoc give
exactly what they give once everything is materialised by modgraft.materialise(); a first
use, as the fixture's dependency makes it, binds the derived class and the default
argument of another lazy submodule's type."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

# Runs the tool in-process after materialising the whole package: the eager package's result.
MATERIALISED = "import modgraft, runpy, sys; modgraft.materialise('almanac'); sys.argv = {argv!r}; " \
               "runpy.run_module({module!r}, run_name='__main__', alter_sys=True)"


def run_tool(cwd, module, arguments, *, eager):
    argv = [module, *arguments]
    if eager:
        command = [sys.executable, "-m", module, *arguments]
    else:
        command = [sys.executable, "-c", MATERIALISED.format(argv=argv, module=module)]
    env = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
    if eager:
        env["MODGRAFT_EAGER"] = "1"
    completed = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def files(directory):
    return {str(path.relative_to(directory)): path.read_text() for path in sorted(directory.rglob("*"))
            if path.is_file() and path.suffix in (".pyi", ".rst")}


def test_first_use_binds_a_base_class_and_a_default_from_a_dependency(run_python):
    result = run_python("""
        import json, sys
        import almanac
        before = "almanac.tides" in sys.modules and "Tide" not in vars(almanac.tides)
        tide = almanac.tides.Tide()
        print(json.dumps([before, isinstance(tide, almanac.calendar.Date),
                          almanac.tides.days_between(almanac.calendar.Date(2000, 10)), almanac.calendar.__version__]))
    """)
    assert result == [True, True, -9, "0.1.0"]


def test_stub_generator_with_the_switch_writes_the_eager_stubs(tmp_path):
    stubs = {}
    for eager in (True, False):
        out = tmp_path / ("eager" if eager else "materialised")
        run_tool(tmp_path, "nanobind.stubgen", ["-q", "-r", "-m", "almanac", "-O", str(out)], eager=eager)
        stubs[eager] = files(out)
    assert stubs[True] == stubs[False]
    assert "class Tide(almanac.calendar.Date):" in stubs[True]["tides.pyi"], stubs[True]
    assert "def is_leap(year: int) -> bool:" in stubs[True]["calendar.pyi"]


def test_sphinx_autosummary_with_the_switch_documents_the_eager_package(tmp_path):
    built = {}
    for eager in (True, False):
        source = tmp_path / ("eager" if eager else "materialised")
        source.mkdir()
        (source / "conf.py").write_text('extensions = ["sphinx.ext.autodoc", "sphinx.ext.autosummary"]\n'
                                        "autosummary_generate = True\n")
        (source / "index.rst").write_text(textwrap.dedent("""\
            Almanac
            =======

            .. autosummary::
               :toctree: api
               :recursive:

               almanac
            """))
        run_tool(tmp_path, "sphinx", ["-b", "html", "-W", "-q", str(source), str(source / "html")], eager=eager)
        built[eager] = files(source / "api")
    assert built[True] == built[False]
    assert "Tide" in built[True]["almanac.tides.rst"] and "Date" in built[True]["almanac.calendar.rst"]


@pytest.mark.parametrize("module", ["almanac.calendar", "almanac.tides"])
def test_pydoc_with_the_switch_renders_the_eager_module(tmp_path, module):
    # A default argument is rendered with its address, which differs between processes.
    rendered = {eager: re.sub(r"0x[0-9a-f]+", "0x...", run_tool(tmp_path, "pydoc", [module], eager=eager))
                for eager in (True, False)}
    assert rendered[True] == rendered[False]
    assert ("is_leap(year: int) -> bool" if module.endswith("calendar") else "class Tide(almanac.calendar.Date)") \
        in rendered[True]
    assert "modgraft: materialises" not in rendered[True]


def test_the_tree_command_tells_lazy_nodes_and_materialises_nothing(tmp_path):
    env = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
    completed = subprocess.run([sys.executable, "-m", "modgraft", "tree", "almanac"], cwd=tmp_path, env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    for name in ["almanac.calendar", "almanac.tides"]:
        line = next(line for line in lines if line.strip().startswith(f"{name}:"))
        assert "lazy, not materialised; callbacks run 0/1 from _almanac" in line, completed.stdout
        assert "live in sys.modules, attribute of almanac" in line
