"""Created submodules in the import system: their specs and loader, find_spec, reload,
runpy and -m, importing them again after their sys.modules entry was removed, and listing
them with pkgutil, beside the files of a package and never in place of one: on modules of
the test extension module in this process, and on the package graftpkg (an extension
module with created submodules and an extension module file as its child) in fresh
interpreters, as a user runs them."""

import importlib
import importlib.util
import json
import os
import pathlib
import pkgutil
import runpy
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import log_names


@pytest.fixture
def package(tb, path, tmp_path):
    """A package `path` in sys.modules whose directory holds a file `afile.py`, with
    created children kid (leaf), sub (with a child deeper) and shared, a shared-object
    child; applied."""
    directory = tmp_path / path
    directory.mkdir()
    (directory / "afile.py").write_text("SOURCE = 'file'\n")
    module = types.ModuleType(path)
    module.__path__ = [str(directory)]
    sys.modules[path] = module
    tb.register(f"{path}.kid", "record0")
    tb.register(f"{path}.sub", "record1")
    tb.register(f"{path}.sub.deeper", "record2")
    tb.register(f"{path}.shared", "record3", package=False, shared_object=True)
    assert tb.apply(path, module) is None
    tb.clear_log()
    return module


def test_created_modules_have_specs_loader_and_package(package, path):
    kid, sub, deeper = package.kid, package.sub, package.sub.deeper
    for module, parent in [(kid, path), (deeper, f"{path}.sub")]:
        spec = module.__spec__
        # No origin: tools take any origin for a path. The loader is an instance, of a
        # class of the module whose source the library runs.
        assert (spec.name, spec.parent, spec.origin, spec.has_location) == (module.__name__, parent, None, False)
        assert spec.loader is module.__loader__ and module.__package__ == parent
        assert not isinstance(spec.loader, type)
        assert type(spec.loader).__module__ == type(spec).__module__ == "modgraft._import_system"
        assert spec.submodule_search_locations is None and spec.cached is None
        assert not hasattr(module, "__file__") and not hasattr(module, "__path__")
        assert importlib.util.find_spec(module.__name__) is spec
    # A created module with created children is a package: the import system needs its
    # __path__ to import them by name.
    assert sub.__path__ == [f"<modgraft:{path}.sub>"]
    assert sub.__spec__.submodule_search_locations is sub.__path__
    assert (sub.__package__, sub.__spec__.parent) == (f"{path}.sub", f"{path}.sub")
    assert package.__path__[1:] == [f"<modgraft:{path}>"]
    assert repr(kid) == f"<module '{path}.kid' (modgraft)>"
    # Each spec has its own list of children being imported.
    assert kid.__spec__._uninitialized_submodules is not deeper.__spec__._uninitialized_submodules


def test_a_reused_attribute_is_left_alone(tb, path):
    tb.register(f"{path}.kid.grand", "record0")
    module = types.ModuleType(path)
    module.kid = types.ModuleType(f"{path}.kid")
    sys.modules[path], sys.modules[f"{path}.kid"] = module, module.kid
    assert tb.apply(path, module) is None
    assert module.kid.__spec__ is None and module.kid.__loader__ is None
    assert not hasattr(module.kid, "__path__")
    # Without __path__ its created child is reached only through sys.modules.
    assert importlib.import_module(f"{path}.kid.grand") is module.kid.grand
    del sys.modules[f"{path}.kid.grand"]
    with pytest.raises(ModuleNotFoundError, match="is not a package"):
        importlib.import_module(f"{path}.kid.grand")


def test_reload_returns_the_module_unchanged(tb, package, path):
    for module in [package.kid, package.sub, package.sub.deeper]:
        before = dict(vars(module))
        assert importlib.reload(module) is module
        assert vars(module) == before
        assert module.__spec__ is before["__spec__"]
        assert getattr(module, "__path__", None) is before.get("__path__")
    assert tb.log() == []


def test_reimport_after_the_table_entry_is_removed(tb, package, path):
    for name in [f"{path}.kid", f"{path}.sub", f"{path}.sub.deeper"]:
        module = sys.modules.pop(name)
        assert importlib.import_module(name) is module
        assert sys.modules[name] is module
    del sys.modules[f"{path}.sub"], sys.modules[f"{path}.sub.deeper"]
    exec(f"import {path}.sub.deeper as found", namespace := {})
    assert namespace["found"] is package.sub.deeper
    assert tb.log() == []


@pytest.mark.parametrize("name", ["shared", "gone", "other"])
def test_what_is_not_a_created_attribute_is_not_found(package, path, name):
    # A shared-object child is left to its file; a created module that its parent no
    # longer holds is not served; nor is a module that modgraft did not create.
    if name == "gone":
        del sys.modules[f"{path}.kid"]
        del package.kid
        name = "kid"
    elif name == "other":
        package.other = types.ModuleType(f"{path}.other")
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(f"{path}.{name}")


def test_a_file_on_the_package_path_wins(package, path):
    package.afile = created = package.kid
    assert importlib.import_module(f"{path}.afile").SOURCE == "file"
    assert package.afile is not created


def test_runpy_fails_as_for_an_extension_module(package, path):
    expected = runpy_error("modgraft_testbed_peer")
    for name in [f"{path}.kid", f"{path}.sub.deeper"]:
        with pytest.warns(RuntimeWarning, match="found in sys.modules"):
            assert runpy_error(name) == expected.replace("modgraft_testbed_peer", name)
    assert expected == "No code object available for modgraft_testbed_peer"


def runpy_error(name):
    with pytest.raises(ImportError) as caught:
        runpy.run_module(name)
    return str(caught.value)


def test_pkgutil_lists_created_submodules_beside_files(package, path):
    assert [(info.name, info.ispkg) for info in pkgutil.iter_modules(package.__path__)] == [
        ("afile", False), ("kid", False), ("sub", True)]
    walked = [info.name for info in pkgutil.walk_packages(package.__path__, prefix=f"{path}.")]
    assert walked == [f"{path}.{name}" for name in ["afile", "kid", "sub", "sub.deeper"]]


def test_a_package_step_keeps_the_entry(tb, path):
    tb.configure(file_value=f"/srv/{path}/__init__.py")
    tb.register(path, "set_file", package=True)
    tb.register(f"{path}.kid", "record0")
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    assert module.__path__ == [f"/srv/{path}", f"<modgraft:{path}>"]
    # A later pass that creates nothing repeats the package step, and the entry stays.
    tb.register(f"{path}.kid", "record1")
    assert tb.apply(path, module) is None
    assert module.__path__ == [f"/srv/{path}", f"<modgraft:{path}>"]


FRESH_INTERPRETER = textwrap.dedent(
    """
    import importlib.util, sys, types
    import modgraft_testbed as tb
    hooks = list(sys.path_hooks)
    tb.register("fresh_leaf", "record0")
    tb.register("fresh_shared.native", "record0", package=False, shared_object=True)
    for name in ["fresh_leaf", "fresh_shared"]:
        assert tb.apply(name, types.ModuleType(name)) is None
    untouched = sys.path_hooks == hooks
    for name in ["fresh_a", "fresh_b"]:
        tb.register(name + ".kid", "record0")
        assert tb.apply(name, types.ModuleType(name)) is None
    added = [hook for hook in sys.path_hooks if hook not in hooks]
    print(untouched, len(added), added[0].__module__, sys.path_hooks[0] is added[0])
    """
)


def test_the_path_hook_is_installed_once_and_only_when_a_module_is_created():
    module_dir = os.environ["MODGRAFT_TEST_MODULE_DIR"]
    result = subprocess.run(
        [sys.executable, "-c", FRESH_INTERPRETER], capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([module_dir, os.path.join(module_dir, "graftpkg_root")])})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "1", "modgraft._import_system", "True"]


FIND_SPEC = """
    import importlib.util, json, sys

    def described(name):
        found = importlib.util.find_spec(name)
        return [found.name, type(found.loader).__name__, found.origin if found.origin is None else "file",
                found.parent, name in sys.modules and found is sys.modules[name].__spec__]

    before = [described(name) for name in ["graftpkg.sub.deeper", "graftpkg.native"]]
    import graftpkg.sub
    after = [described(name) for name in ["graftpkg.sub", "graftpkg.sub.deeper"]]
    deeper = graftpkg.sub.deeper
    print(json.dumps([before, after, deeper.__package__, hasattr(deeper, "__file__")]))
"""


def test_find_spec_before_and_after_the_package_is_imported():
    # Before: find_spec of a created child imports the package first, as for any
    # submodule; the shared-object child is the extension module file that its own finder
    # finds.
    assert run_fresh_json(FIND_SPEC) == [
        [["graftpkg.sub.deeper", "SubmoduleLoader", None, "graftpkg.sub", True],
         ["graftpkg.native", "ExtensionFileLoader", "file", "graftpkg", False]],
        [["graftpkg.sub", "SubmoduleLoader", None, "graftpkg.sub", True],
         ["graftpkg.sub.deeper", "SubmoduleLoader", None, "graftpkg.sub", True]],
        "graftpkg.sub", False]


RELOAD_AND_REIMPORT = """
    import importlib, json, sys
    import graftpkg.sub.deeper
    sub, deeper, double_it = graftpkg.sub, graftpkg.sub.deeper, graftpkg.sub.double_it
    before = dict(vars(sub))
    reloaded = importlib.reload(sub)
    reload_kept = reloaded is sub and vars(sub) == before and sub.double_it is double_it

    del sys.modules["graftpkg.sub"], sys.modules["graftpkg.sub.deeper"]
    import graftpkg.sub
    from graftpkg.sub.deeper import depth
    print(json.dumps({
        "reload kept the module": reload_kept,
        "import found the same module": graftpkg.sub is sub and sys.modules["graftpkg.sub"] is sub,
        "from-import found the same module": sys.modules["graftpkg.sub.deeper"] is deeper and depth is deeper.depth,
        "still works": [graftpkg.sub.double_it(21), depth],
    }))
"""


def test_a_real_package_reloaded_and_imported_again_after_its_table_entries_are_removed():
    assert run_fresh_json(RELOAD_AND_REIMPORT) == {
        "reload kept the module": True, "import found the same module": True,
        "from-import found the same module": True, "still works": [42, 3]}


RUNPY = """
    import json, runpy

    def error(name):
        try:
            runpy.run_module(name)
        except ImportError as caught:
            return str(caught)

    print(json.dumps([error("graftpkg.sub.deeper"), error("graftpkg.native")]))
"""


def test_runpy_and_python_dash_m_fail_as_for_an_extension_module():
    assert run_fresh_json(RUNPY) == [
        "No code object available for graftpkg.sub.deeper", "No code object available for graftpkg.native"]
    package_root = os.path.join(os.environ["MODGRAFT_TEST_MODULE_DIR"], "graftpkg_root")

    def last_line(name):
        result = subprocess.run([sys.executable, "-m", name], capture_output=True, text=True,
                                env={**os.environ, "PYTHONPATH": package_root})
        assert result.returncode == 1
        return result.stderr.splitlines()[-1].split(": ", 1)[1]

    assert last_line("graftpkg.native") == "No code object available for graftpkg.native"
    assert last_line("graftpkg.sub.deeper") == "No code object available for graftpkg.sub.deeper"
    assert last_line("graftpkg.sub") == (
        "No module named graftpkg.sub.__main__; 'graftpkg.sub' is a package and cannot be directly executed")


def test_walk_packages_lists_a_package_s_files_then_its_created_submodules():
    # graftpkg's directory is the one that holds graftpkg itself and native, its child.
    assert run_fresh_json("""
        import graftpkg, json, pkgutil
        print(json.dumps([[info.name, info.ispkg] for info in pkgutil.walk_packages(graftpkg.__path__, "graftpkg.")]))
    """) == [["graftpkg.graftpkg", False], ["graftpkg.native", False], ["graftpkg.sub", True],
             ["graftpkg.sub.deeper", False]]


def run_fresh_output(code, *args, cwd=None, isolated=False):
    """Runs `code` in a fresh interpreter that finds the test modules and graftpkg, and
    returns what it printed."""
    module_dir = os.environ["MODGRAFT_TEST_MODULE_DIR"]
    paths = [module_dir, os.path.join(module_dir, "graftpkg_root")]
    # -I ignores PYTHONPATH: the code puts the directories on sys.path itself.
    prologue = f"import sys; sys.path[:0] = {paths!r}\n"
    result = subprocess.run([sys.executable, *(["-I"] if isolated else []), "-c", prologue + textwrap.dedent(code),
                             *args], capture_output=True, text=True, cwd=cwd, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_fresh(code, *args, cwd=None, isolated=False):
    """The words that `code` printed in a fresh interpreter (run_fresh_output)."""
    return run_fresh_output(code, *args, cwd=cwd, isolated=isolated).split()


def run_fresh_json(code):
    """What `code` printed as JSON on its last line in a fresh interpreter."""
    return json.loads(run_fresh_output(code).splitlines()[-1])


ENTRY_DIRECTORY = """
    import importlib, pkgutil, sys
    import graftpkg
    try:
        importlib.import_module("graftpkg.planted")
        found = "imported"
    except ModuleNotFoundError:
        found = "not-found"
    walked = [info.name for info in pkgutil.walk_packages(graftpkg.__path__, "graftpkg.")]
    print(found, "graftpkg.plantedpkg" in walked, *walked)
"""


@pytest.mark.parametrize("isolated", [False, True], ids=["plain", "python -I"])
def test_a_directory_named_like_the_entry_is_never_searched(tmp_path, isolated):
    # The entry "<modgraft:graftpkg>" read as a relative path names this directory.
    planted = tmp_path / "<modgraft:graftpkg>"
    (planted / "plantedpkg").mkdir(parents=True)
    marker = tmp_path / "ran"
    (planted / "planted.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    (planted / "plantedpkg" / "__init__.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    words = run_fresh(ENTRY_DIRECTORY, cwd=tmp_path, isolated=isolated)
    assert words[:2] == ["not-found", "False"]
    assert "graftpkg.sub.deeper" in words and not marker.exists()


CONCURRENT_SET_UP = """
    import importlib, sys, threading, types
    import modgraft_testbed as tb
    hooks = list(sys.path_hooks)
    sys.setswitchinterval(1e-6)
    names = [f"racer{index}" for index in range(4)]
    for name in names:
        tb.register(name + ".kid", "record0")
    modules = {name: types.ModuleType(name) for name in names}
    for module in modules.values():
        module.__path__ = []
    sys.modules.update(modules)
    start = threading.Barrier(len(names))

    def apply(name):
        start.wait()
        assert tb.apply(name, modules[name]) is None

    threads = [threading.Thread(target=apply, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    added = [hook for hook in sys.path_hooks if hook not in hooks]
    spec_types = {type(modules[name].kid.__spec__) for name in names}
    found = []
    for name in names:
        kid = sys.modules.pop(name + ".kid")
        found.append(importlib.import_module(name + ".kid") is kid)
    print(len(added), len(spec_types), all(found))
"""


def test_threads_setting_up_at_once_share_one_hook_and_one_set_of_objects():
    # Set-up runs Python code, so a thread switch can come in the middle of it.
    for _ in range(8):
        assert run_fresh(CONCURRENT_SET_UP) == ["1", "1", "True"]


REPLACED_HOOKS = """
    import importlib, sys, types
    import modgraft_testbed as tb
    saved = list(sys.path_hooks)
    import graftpkg
    # A fixture restores the list it saved, and the caches are cleared.
    sys.path_hooks = saved
    sys.path_importer_cache.clear()
    del sys.modules["graftpkg.sub"]
    try:
        importlib.import_module("graftpkg.sub")
        before = "found"
    except ModuleNotFoundError:
        before = "not-found"
    # The next pass that creates a submodule puts the hook back, first.
    tb.register("later.kid", "record0")
    assert tb.apply("later", types.ModuleType("later")) is None
    print(before, importlib.import_module("graftpkg.sub") is graftpkg.sub, sys.path_hooks[0].__name__,
          sum(hook.__name__ == "path_hook" for hook in sys.path_hooks))
"""


def test_a_replaced_hook_list_gets_the_hook_again_on_the_next_pass():
    assert run_fresh(REPLACED_HOOKS) == ["not-found", "True", "path_hook", "1"]


PACKAGE_COPY = """
    import importlib, pickle, sys, types
    sys.path.insert(0, sys.argv[1])
    import modgraft
    import modgraft_testbed as tb
    tb.register("copied.kid", "record0")
    module = types.ModuleType("copied")
    sys.modules["copied"] = module
    assert tb.apply("copied", module) is None
    spec = module.kid.__spec__
    copy = sys.modules.get("modgraft._import_system")
    used = copy is not None and type(spec) is copy.SubmoduleSpec and spec.loader is copy.LOADER
    try:
        restored = pickle.loads(pickle.dumps(spec))
        pickled = restored.name == spec.name and restored.loader is spec.loader and type(restored) is type(spec)
    except pickle.PicklingError:
        pickled = "PicklingError"
    print(used, pickled)
"""

SOURCE = pathlib.Path(__file__).parents[2] / "python" / "modgraft" / "_import_system.py"


@pytest.mark.parametrize("package, expected", [
    ("none", ["False", "PicklingError"]),
    ("same", ["True", "True"]),
    ("other layout", ["False", "PicklingError"]),
    ("without the module", ["False", "PicklingError"]),
])
def test_the_modgraft_package_copy_serves_when_imported(tmp_path, package, expected):
    # A package directory with the module and an empty __init__.py stands for the
    # modgraft package, which the interpreter tests do not import; a module of another
    # layout, or none, leaves the library to its own copy, whose spec cannot be pickled.
    directory = tmp_path / "modgraft"
    directory.mkdir()
    (directory / "__init__.py").write_text("")
    source = SOURCE.read_text()
    if package == "other layout":
        source = source.replace('LAYOUT = "modgraft import system', 'LAYOUT = "an older modgraft import system')
    if package in ("same", "other layout"):
        (directory / "_import_system.py").write_text(source)
    code = PACKAGE_COPY if package != "none" else PACKAGE_COPY.replace("    import modgraft\n", "")
    assert run_fresh(code, str(tmp_path)) == expected
