"""Separately built extension modules in one process share one tree, and a package's
shared-object child is imported from its own file through __path__."""

import os
import subprocess
import sys
import textwrap
import types

import modgraft_testbed_peer as peer


def test_two_extension_modules_work_on_one_tree(tb, path):
    assert peer.root_address() == tb.node("")["address"]
    # The peer registered at load time; this module applies what it registered.
    assert peer.registered_at_load() == tb.node("shared_tree.from_peer")["address"]
    module = types.ModuleType(f"{path}shared")
    assert tb.apply("shared_tree", module) is None
    assert module.from_peer.peer_marker == "set by the peer module"

    # And the other way round: this module registers, the peer applies.
    assert tb.register(f"{path}.x", "record0") == peer.node_address(f"{path}.x")
    module = types.ModuleType(path)
    assert peer.apply(path, module) is None
    assert [(name, module_name) for name, module_name, _ in tb.log()] == [("record0", f"{path}.x")]


PACKAGE_SCRIPT = textwrap.dedent(
    """
    import importlib, os, sys
    import graftpkg
    assert graftpkg.kind == "package"
    assert graftpkg.__path__ == [os.path.dirname(graftpkg.__file__), "<modgraft:graftpkg>"]
    # The shared-object child is left to its own file until it is imported.
    assert "graftpkg.native" not in sys.modules and not hasattr(graftpkg, "native")
    import graftpkg.native
    assert graftpkg.native.triple(2) == 6
    assert sys.modules["graftpkg.native"] is graftpkg.native
    from graftpkg.sub import value, double_it
    assert (value, double_it(4)) == (7, 8)
    assert importlib.import_module("graftpkg.sub") is graftpkg.sub
    assert importlib.import_module("graftpkg.sub.deeper").depth == 3
    import graftpkg.sub.deeper as deeper
    assert deeper is sys.modules["graftpkg.sub.deeper"]
    print("ok")
    """
)


def run_with_package(script):
    """Runs `script` in a fresh interpreter, so that the import system meets the package
    for the first time, and returns what it printed."""
    package_root = os.path.join(os.environ["MODGRAFT_TEST_MODULE_DIR"], "graftpkg_root")
    result = subprocess.run(
        [sys.executable, "-c", script],
        env={**os.environ, "PYTHONPATH": package_root},
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_a_package_finds_its_shared_object_child_through_its_path():
    assert run_with_package(PACKAGE_SCRIPT) == ["ok"]


def test_importing_the_child_first_imports_and_applies_the_package():
    script = "import importlib; importlib.import_module('graftpkg.native'); import graftpkg; print(graftpkg.native.triple(1), graftpkg.sub.value)"
    assert run_with_package(script) == ["3", "7"]
