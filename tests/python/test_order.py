"""Declared order between callbacks: a registration that names the ones it runs after, in
its own node or another; the check of the declarations before anything runs; docstrings,
relative paths and where each registration was made."""

import os
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import log_names


def ran(tb):
    """(callback, module __name__) in run order."""
    return [(name, module_name) for name, module_name, _ in tb.log()]


# Each case: registrations as (path suffix, callback, name, after), and the run order.
ORDER_CASES = {
    "a later callback of the same node first": (
        [("", "record0", "a", ["b"]), ("", "record1", "b", []), ("", "record2", "c", [])],
        [("record1", ""), ("record0", ""), ("record2", "")]),
    "a chain within the node, undeclared callbacks keeping their places": (
        [("", "record0", "a", ["c"]), ("", "record1", "b", []), ("", "record2", "c", ["d"]),
         ("", "record3", "d", [])],
        [("record3", ""), ("record2", ""), ("record0", ""), ("record1", "")]),
    "a child's callback before its parent's": (
        [("", "record0", "parent", ["kid"]), (".kid", "record1", "kid", []), (".kid", "record2", "", [])],
        [("record1", ".kid"), ("record0", ""), ("record2", ".kid")]),
    "a grandchild's callback before its parent's, the child made on the way": (
        [("", "record0", "top", ["deep"]), (".mid", "record1", "", []), (".mid.deep", "record2", "deep", [])],
        [("record2", ".mid.deep"), ("record0", ""), ("record1", ".mid")]),
    "a sibling later in name order first": (
        [(".b", "record0", "b", ["c"]), (".c", "record1", "c", [])],
        [("record1", ".c"), ("record0", ".b")]),
    "a child's callback first that itself needs a later one of the parent": (
        [("", "record0", "p0", ["kid"]), ("", "record1", "p1", []), (".kid", "record2", "kid", ["p1"])],
        [("record1", ""), ("record2", ".kid"), ("record0", "")]),
}


@pytest.mark.parametrize("registrations, expected", ORDER_CASES.values(), ids=ORDER_CASES.keys())
def test_callbacks_run_in_registration_order_except_where_declared(tb, path, registrations, expected):
    for suffix, callback, name, after in registrations:
        tb.register_ordered(path + suffix, callback, name=f"{path}:{name}" if name else "",
                            after=[f"{path}:{needed}" for needed in after])
    module = types.ModuleType(path)

    assert tb.apply(path, module) is None
    assert ran(tb) == [(callback, path + suffix) for callback, suffix in expected]
    # Every callback once, the modules made ahead being the ones the pass attaches.
    for suffix in {suffix for suffix, *_ in registrations if suffix}:
        attached = module
        for segment in suffix.strip(".").split("."):
            attached = getattr(attached, segment)
        assert sys.modules[path + suffix] is attached
    assert tb.node(path)["applied"]
    tb.clear_log()
    assert tb.apply(path, module) is None
    assert tb.log() == []


def test_a_new_registration_after_an_applied_one_runs_alone_when_applied_again(tb, path):
    tb.register_ordered(f"{path}.kid", "record0", name=f"{path}:kid")
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    tb.register_ordered(path, "record1", after=[f"{path}:kid"])
    tb.clear_log()

    assert tb.apply(path, module) is None
    assert ran(tb) == [("record1", path)]


# Each case: registrations as (path suffix, name, after), and what the message names.
REFUSED_CASES = {
    "an unknown name": ([("", "a", ["nobody"])], ["registration '{p}:a'", "'{p}:nobody', which no registration is named"]),
    "a cycle across nodes": (
        [("", "a", ["b"]), (".kid", "b", ["a"])],
        ["in a cycle", "registration '{p}:a'", "registration '{p}:b'", "module '{p}.kid'"]),
    "a callback that runs after itself": ([("", "a", ["a"])], ["in a cycle", "'{p}:a'"]),
    "a name that two registrations have": (
        [("", "a", ["twice"]), (".x", "twice", []), (".y", "twice", [])],
        ["more than one registration", "module '{p}.x'", "module '{p}.y'"]),
}


@pytest.mark.parametrize("registrations, named", REFUSED_CASES.values(), ids=REFUSED_CASES.keys())
def test_a_subtree_with_a_broken_declaration_runs_nothing(tb, path, registrations, named):
    tb.register(path, "record9")
    for suffix, name, after in registrations:
        tb.register_ordered(path + suffix, "record0", name=f"{path}:{name}",
                            after=[f"{path}:{needed}" for needed in after])
    module = types.ModuleType(path)

    kind, message, pending = tb.apply(path, module)
    assert (kind, pending) == ("runtime_error", None)
    for text in named:
        assert text.format(p=path) in message
    assert tb.log() == []
    assert f"{path}.x" not in sys.modules and not hasattr(module, "x")


def test_a_callback_that_must_follow_a_registration_in_another_tree_that_has_not_run_fails(tb, path):
    tb.register_ordered(f"{path}_other", "record0", name=f"{path}:other")
    tb.register_ordered(path, "record1", name=f"{path}:mine", after=[f"{path}:other"])

    kind, message, pending = tb.apply(path, types.ModuleType(path))
    assert (kind, pending) == ("runtime_error", None)
    assert f"registration '{path}:mine'" in message and f"import '{path}_other' first" in message
    assert tb.log() == []

    other = types.ModuleType(f"{path}_other")
    assert tb.apply(f"{path}_other", other) is None
    assert tb.apply(path, types.ModuleType(path)) is None
    assert [name for name, _ in log_names(tb)] == ["record0", "record1"]


def test_a_callback_that_needs_a_lazy_modules_registration_names_both(tb, path):
    tb.register_ordered(f"{path}.lazy", "record0", name=f"{path}:lazy")
    tb.declare_lazy(f"{path}.lazy")
    tb.register_ordered(path, "record1", name=f"{path}:eager", after=[f"{path}:lazy"])

    kind, message, pending = tb.apply(path, types.ModuleType(path))
    assert (kind, pending) == ("runtime_error", None)
    assert f"'{path}:eager'" in message and f"'{path}.lazy' is lazy" in message


def test_a_prerequisite_that_throws_is_recorded_on_its_node_and_on_the_callback_that_waited(tb, path):
    tb.register_ordered(path, "record0", name=f"{path}:first")
    tb.register_ordered(path, "record1", name=f"{path}:waits", after=[f"{path}:kid"])
    tb.register_ordered(path, "record2")
    tb.register_ordered(f"{path}.kid", "throws", name=f"{path}:kid")

    kind, message, _ = tb.apply(path, types.ModuleType(path))
    assert (kind, message) == ("invalid_argument", "callback failed")
    assert [name for name, _ in log_names(tb)] == ["record0", "throws"]
    assert tb.node(f"{path}.kid")["failure"] == (1, "throws", [])
    assert tb.node(path)["failure"] == (1, "record1", ["record2"])


def test_a_docstring_is_set_before_its_callback_runs(tb, path):
    tb.register_ordered(path, "add_attribute", doc="The package's own docstring.")
    tb.register_ordered(f"{path}.kid", "record0", doc="The kid.")
    module = types.ModuleType(path)

    assert tb.apply(path, module) is None
    assert module.__doc__ == "The package's own docstring."
    assert module.kid.__doc__ == "The kid."


def test_a_relative_path_is_resolved_against_the_package(tb, path):
    tb.register_ordered(".", "record0", package_root=path, package=True)
    tb.register_ordered(".kid", "record1", package_root=path, name=f"{path}:kid")

    assert tb.node(path)["package"] == "yes"
    assert [name for name, _ in tb.node(f"{path}.kid")["entries"]] == ["record1"]
    assert tb.registration_info(f"{path}.kid", 0)["path"] == f"{path}.kid"


def test_each_registration_records_where_it_was_made(tb, path):
    tb.register(path, "record0")
    tb.register_ordered(path, "record1", name=f"{path}:second", after=[], doc="doc")

    assert tb.registration_info(path, 0) is None
    info = tb.registration_info(path, 1)
    assert info["file"].endswith("testbed.cpp") and info["line"] > 0
    assert (info["path"], info["name"], info["after"], info["doc"]) == (path, f"{path}:second", [], "doc")


def test_a_relative_path_without_a_package_registers_nothing_and_fails_every_pass():
    # In a process of its own: the refusal fails every later pass of the process.
    script = textwrap.dedent("""
        import types, modgraft_testbed as tb
        assert tb.register_ordered(".kid", "record0") == 0
        tb.register("elsewhere", "record1")
        print(tb.apply("elsewhere", types.ModuleType("elsewhere")))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHONPATH": os.environ["MODGRAFT_TEST_MODULE_DIR"]})
    assert "the relative path '.kid' needs the package" in result.stdout
    assert "MODGRAFT_PACKAGE" in result.stdout
