"""The documentation tools on a package of lazy submodules (the almanac fixture): with
MODGRAFT_EAGER=1 nanobind's stub generator, a Sphinx autosummary build and pydoc give
exactly what they give once everything is materialised by modgraft.materialise(); a first
use, as the fixture's dependency makes it, binds the derived class and the default
argument of another lazy submodule's type. The lazy-module checker on the fixture and on
its variant built without the dependencies (MODGRAFT_ALMANAC_UNDECLARED names its
directory), and its search on modules whose first use aborts or hangs."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

# Runs the tool in-process after materialising the whole package: the eager package's result.
MATERIALISED = "import modgraft, runpy, sys; modgraft.materialise('almanac'); sys.argv = {argv!r}; " \
               "runpy.run_module({module!r}, run_name='__main__', alter_sys=True)"


def run_tool(cwd, module, arguments, *, eager, plain=False):
    """Runs the tool `module` as `python -m module arguments`: with MODGRAFT_EAGER=1 for
    `eager`, else after modgraft.materialise(), or, with `plain`, as a user runs it, on the
    lazy package as it is."""
    argv = [module, *arguments]
    if module == "mypy.stubgen":
        # Compiled by mypyc: no code for -m, only its script.
        command = [os.path.join(os.path.dirname(sys.executable), "stubgen"), *arguments]
    elif eager or plain:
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
        own_dict = vars(type(sys))["__dict__"].__get__
        before = "almanac.tides" in sys.modules and "Tide" not in own_dict(almanac.tides)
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


def test_import_binds_no_lazy_module(run_python):
    result = run_python("""
        import json, sys, modgraft
        import almanac
        print(json.dumps(sorted((node["name"], node["materialisation"]) for node in modgraft.tree()["nodes"]
                                if node["lazy"] != "none")))
    """)
    assert result == [["almanac.calendar", "deferred"], ["almanac.seasons", "deferred"], ["almanac.tides", "deferred"]]


# Each stub generator as a user runs it, on the lazy package as it stands, and with the
# switch: the same files. The command's arguments, and a line each must hold.
STUB_GENERATORS = [
    ("nanobind.stubgen", ["-q", "-r", "-m", "almanac", "-O", "{out}"], ("tides.pyi", "class Tide(")),
    ("pybind11_stubgen", ["almanac", "-o", "{out}"], ("almanac/tides.pyi", "class Tide(")),
    ("mypy.stubgen", ["-p", "almanac", "-o", "{out}"], ("almanac/tides.pyi", "class Tide(")),
]


@pytest.mark.parametrize(("tool", "arguments", "holds"), STUB_GENERATORS, ids=[t for t, _, _ in STUB_GENERATORS])
def test_stub_generators_on_the_lazy_package_write_the_eager_stubs(tmp_path, tool, arguments, holds):
    stubs = {}
    for eager in (True, False):
        out = tmp_path / ("eager" if eager else "lazy")
        run_tool(tmp_path, tool, [argument.format(out=out) for argument in arguments], eager=eager, plain=not eager)
        stubs[eager] = files(out)
    assert stubs[False] == stubs[True]
    assert holds[1] in stubs[True][holds[0]], stubs[True]
    assert "__getattr__" not in "".join(stubs[False].values())


CLIENT = """\
import almanac.calendar
import almanac.tides

leap: bool = almanac.calendar.is_leap("2000")
tide = almanac.tides.Tide()
later = almanac.tides.days_between(almanac.calendar.Dat(2000, 10))
"""


def test_mypy_on_stubs_of_the_lazy_package_reports_the_eager_errors(tmp_path):
    reports = {}
    for eager in (True, False):
        project = tmp_path / ("eager" if eager else "lazy")
        project.mkdir()
        (project / "client.py").write_text(CLIENT)
        run_tool(project, "nanobind.stubgen", ["-q", "-r", "-m", "almanac", "-O", "stubs/almanac"], eager=eager,
                 plain=not eager)
        completed = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "client.py"], cwd=project,
                                   env={**os.environ, "MYPYPATH": "stubs"}, capture_output=True, text=True,
                                   timeout=300)
        reports[eager] = completed.stdout
    assert reports[False] == reports[True]
    assert 'Argument 1 to "is_leap" has incompatible type "str"; expected "int"' in reports[True], reports[True]
    assert 'Module has no attribute "Dat"' in reports[True]


def test_doctest_griffe_and_mkdocstrings_give_the_eager_results(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "index.md").write_text("# Almanac\n\n::: almanac.calendar\n\n::: almanac.tides\n")
    # Created submodules have no source: griffe, under mkdocstrings, inspects them.
    (tmp_path / "mkdocs.yml").write_text("site_name: Almanac\nplugins:\n  - mkdocstrings:\n      handlers:\n"
                                         "        python:\n          options:\n            force_inspection: true\n")
    code = textwrap.dedent("""
        import doctest, json, sys, griffe
        import almanac.calendar, almanac.tides
        found = {name: sorted(test.name for test in doctest.DocTestFinder().find(sys.modules[name]))
                 for name in ["almanac.calendar", "almanac.tides"]}
        tested = doctest.testmod(almanac.tides)
        # Created submodules have no source: griffe inspects them.
        members = {}
        for name in ["almanac.calendar", "almanac.tides"]:
            loaded = griffe.load(name, resolve_aliases=True, resolve_external=False, force_inspection=True)
            members[name] = sorted([key, member.kind.value, member.is_alias] for key, member in loaded.members.items())
        print(json.dumps([found, list(tested), members]))
    """)
    results = {}
    for eager in (True, False):
        env = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
        if eager:
            env["MODGRAFT_EAGER"] = "1"
        completed = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                                   text=True, timeout=300)
        assert completed.returncode == 0, completed.stderr
        site = tmp_path / ("eager" if eager else "lazy")
        built = subprocess.run([sys.executable, "-m", "mkdocs", "build", "-q", "-d", str(site)], cwd=tmp_path,
                               env=env, capture_output=True, text=True, timeout=300)
        assert built.returncode == 0, built.stderr
        # Less the build's date, which the page ends with, and a default argument's address.
        page = re.sub(r"Build Date UTC : [^\n]*|0x[0-9a-f]+", "", (site / "index.html").read_text())
        results[eager] = (completed.stdout, page)
    assert results[False] == results[True]
    assert '"Tide"' in results[True][0] and "days_between" in results[True][1]
    assert '["Tide", "class", false]' in results[False][0]


def test_cloudpickle_and_lazyloader_take_a_deferred_module_as_a_bound_one(run_python):
    result = run_python("""
        import importlib.util, json, pickle, subprocess, sys
        import cloudpickle
        import almanac
        own_dict = vars(type(sys))["__dict__"].__get__

        def deferred(name):
            return "__getattr__" in own_dict(sys.modules[name])

        module_data = cloudpickle.dumps(almanac.tides)
        function_data = cloudpickle.dumps(lambda: almanac.tides.days_between(almanac.calendar.Date(2000, 5)))
        plain_data = pickle.dumps(almanac.seasons)
        pickled_deferred = deferred("almanac.tides") and deferred("almanac.seasons")
        same = pickle.loads(module_data) is almanac.tides and pickle.loads(plain_data) is almanac.seasons
        elsewhere = subprocess.run([sys.executable, "-c",
                                    "import pickle, sys; print(pickle.loads(sys.stdin.buffer.read())())"],
                                   input=function_data, capture_output=True, check=True).stdout.decode().strip()

        spec = importlib.util.find_spec("almanac.calendar")
        loader = importlib.util.LazyLoader(spec.loader)
        spec.loader = loader
        imported = importlib.util.module_from_spec(spec)
        sys.modules["almanac.calendar"] = imported
        loader.exec_module(imported)
        print(json.dumps([pickled_deferred, same, elsewhere, imported is almanac.calendar,
                          imported.is_leap(2000), imported.Date(2001, 3).day]))
    """)
    assert result == [True, True, "-4", True, True, 3]


def check_lazy(cwd, *arguments, path=None):
    # The switch set: the checker must leave it out of the interpreter that it starts.
    env = {**os.environ, "MODGRAFT_EAGER": "1"}
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([path, *filter(None, [os.environ.get("PYTHONPATH")])])
    return subprocess.run([sys.executable, "-m", "modgraft", "check-lazy", *arguments], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300, check=False)


@pytest.fixture
def undeclared():
    """The directory of the almanac variant whose lazy submodules declare no dependency."""
    directory = os.environ.get("MODGRAFT_ALMANAC_UNDECLARED")
    if not directory:
        pytest.skip("the almanac variant without dependencies is built for the first interpreter of the suite only")
    return directory


def fix(module):
    return f'it binds once almanac.calendar is materialised: declare_lazy("{module}", LazyScope::Node, ' \
           '{"almanac.calendar"})'


def test_check_lazy_names_the_undeclared_dependency_of_each_module_that_cannot_bind_alone(tmp_path, undeclared):
    completed = check_lazy(tmp_path, "almanac", path=undeclared)
    assert completed.returncode == 1, completed.stderr
    seasons, tides = completed.stdout.splitlines()
    # A default argument of an unbound type: the callback raises. A base class that is not
    # bound yet: nanobind aborts the child, saying why in the variant's Debug build.
    assert seasons == f"almanac.seasons cannot be bound alone: RuntimeError: std::bad_cast; {fix('almanac.seasons')}"
    assert tides == ('almanac.tides cannot be bound alone: nanobind aborted: nanobind::detail::nb_type_new("Tide"): '
                     'base type "(anonymous namespace)::Date" not known to nanobind!; ' + fix("almanac.tides"))


def test_check_lazy_as_a_function_materialises_nothing_in_the_caller(run_python, undeclared):
    result = run_python(f"""
        import json, sys
        sys.path.insert(0, {undeclared!r})
        import modgraft
        checked = modgraft.check_lazy("almanac")
        print(json.dumps([checked.modules, [[f.module, f.binds_after] for f in checked.failures],
                          "almanac" in sys.modules]))
    """)
    assert result == [["almanac.calendar", "almanac.seasons", "almanac.tides"],
                      [["almanac.seasons", ["almanac.calendar"]], ["almanac.tides", ["almanac.calendar"]]], False]


@pytest.mark.parametrize(("package", "status", "output"), [
    ("almanac", 0, "almanac: each of its 3 lazy modules binds alone\n"),
    ("geometry", 0, "geometry: no lazy module is left unmaterialised by its import; nothing to check\n"),
    ("almanac_missing", 1, ("check-lazy: import almanac_missing failed: ModuleNotFoundError: "
                            "No module named 'almanac_missing'\n")),
])
def test_check_lazy_passes_declared_dependencies_and_reports_an_import_that_fails(tmp_path, package, status, output):
    completed = check_lazy(tmp_path, package)
    assert completed.returncode == status
    assert (completed.stdout if status == 0 else completed.stderr) == output


# Stand-ins for lazy modules, for the search: dir(), which materialise() calls, binds a
# module, and aborts the process as nanobind does unless the modules it needs are bound.
STAND_IN = """
import os, sys
bound = False
def __dir__():
    global bound
    if not all(getattr(sys.modules.get(name), "bound", False) for name in {needs!r}):
        os.abort()
    bound = True
    return []
"""


@pytest.mark.parametrize(("needs", "found"), [
    # One of the modules tried first is not needed, and is left out.
    ({"m_target": ["m_z"]}, ["m_z"]),
    # m_b binds only after m_c, which comes later: a second round finds it, and m_c stays.
    ({"m_target": ["m_b"], "m_b": ["m_c"]}, ["m_c", "m_b"]),
    ({"m_target": ["m_b", "m_z"]}, ["m_b", "m_z"]),
    ({"m_target": ["m_missing"]}, []),
])
def test_the_search_finds_the_modules_after_which_a_module_binds(tmp_path, run_python, needs, found):
    for name in ["m_a", "m_b", "m_c", "m_target", "m_z"]:
        (tmp_path / f"{name}.py").write_text(STAND_IN.format(needs=needs.get(name, [])))
    result = run_python("""
        import json
        from modgraft._check_lazy import _attempt, _binds_after
        print(json.dumps([_attempt(["m_target"], 60), _binds_after("m_target", ["m_a", "m_b", "m_c", "m_z"], 60)]))
    """)
    assert result == [[0, "ended by SIGABRT"], found]


@pytest.mark.parametrize("caller_leaves", [
    "",
    # What a process inherits from its caller: the alarm must end the attempt all the same.
    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})",
    "signal.signal(signal.SIGALRM, signal.SIG_IGN)",
], ids=["default", "SIGALRM blocked", "SIGALRM ignored"])
def test_an_attempt_that_hangs_is_ended_after_its_time(tmp_path, run_python, caller_leaves):
    (tmp_path / "m_slow.py").write_text("import time\ndef __dir__():\n    time.sleep(600)\n")
    result = run_python(f"""
        import json, signal
        {caller_leaves}
        from modgraft._check_lazy import _attempt
        print(json.dumps(_attempt(["m_slow"], 0.5)))
    """)
    assert result == [0, "did not finish within 0.5 s"]


def test_a_module_that_hangs_alone_is_reported_without_the_search(tmp_path, run_python):
    """The search would try it after every other lazy module, waiting out its time each time."""
    (tmp_path / "m_slow.py").write_text("import time\ndef __dir__():\n    time.sleep(600)\n")
    (tmp_path / "m_other.py").write_text(f"def __dir__():\n    open({str(tmp_path / 'tried')!r}, 'w').close()\n"
                                         "    return []\n")
    result = run_python("""
        import json
        from modgraft._check_lazy import LazyFailure, _failure
        reason, binds_after = _failure("m_slow", ["m_other"], 0.5)
        print(json.dumps([reason, binds_after, str(LazyFailure("m_slow", reason, binds_after, "Node"))]))
    """)
    assert result == ["did not finish within 0.5 s", [],
                      "m_slow cannot be bound alone: did not finish within 0.5 s; "
                      "a module that hangs is not tried after the other lazy modules"]
    assert not (tmp_path / "tried").exists()
