"""The record that a callback which threw leaves on its node: the callback, the callbacks
its pass took and lost with it, and which pass that was. The exception itself reaches
the caller unchanged."""

import types

from conftest import tree_view_module


def test_the_record_names_the_callback_the_lost_ones_and_the_pass(tb, path):
    for callback in ["record0", "throws", "record1", "record2"]:
        tb.register(path, callback)
    module = types.ModuleType(path)
    assert tb.node(path)["failure"] is None

    assert tb.apply(path, module) == ("invalid_argument", "callback failed", None)
    assert tb.node(path)["failure"] == (1, "throws", ["record1", "record2"])

    # Later passes over the same object leave the lost callbacks alone, and the record stays.
    tb.register(path, "record3")
    assert tb.apply(path, module) is None
    assert [callback for callback, _, _ in tb.log()] == ["record0", "throws", "record3"]
    assert tb.node(path)["failure"] == (1, "throws", ["record1", "record2"])


def test_a_new_module_object_drops_the_record_and_a_later_pass_records_anew(tb, path):
    raising = [True]

    def hook(_module):
        if raising[0]:
            raise ValueError("from a hook")

    tb._hooks[0] = hook
    tb._hooks[1] = lambda _module: (_ for _ in ()).throw(KeyError("late"))
    for callback in ["record0", "hook0", "record1"]:
        tb.register(path, callback)
    tb.register(f"{path}.kid", "throws")

    # A Python exception inside the callback travels through the pass as it is.
    assert tb.apply(path, types.ModuleType(path)) == ("python_error", "ValueError", None)
    assert tb.node(path)["failure"] == (1, "hook0", ["record1"])
    assert tb.node(f"{path}.kid")["failure"] is None

    # Pass 2, over another object, takes every callback again: the record is gone, and
    # the child's callback that throws is recorded on the child, not on its parent.
    raising[0] = False
    module = types.ModuleType(path)
    assert tb.apply(path, module) == ("invalid_argument", "callback failed", None)
    assert tb.node(path)["failure"] is None
    assert tb.node(f"{path}.kid")["failure"] == (1, "throws", [])

    tb.register(path, "hook1")
    tb.register(path, "record2")
    assert tb.apply(path, module) == ("python_error", "KeyError", None)
    assert tb.node(path)["failure"] == (3, "hook1", ["record2"])


def test_passes_without_a_throw_leave_no_record(tb, path):
    for callback in ["record0", "record1", "record2"]:
        tb.register(path, callback)
    assert tb.apply(path, types.ModuleType(path)) is None
    assert tb.apply(path, types.ModuleType(path)) is None
    assert tb.node(path)["failure"] is None


def test_the_tree_view_module_reads_the_record_and_the_marks(tb, path):
    """modgraft._tree, built beside the library, on the same tree as the test modules."""
    _tree = tree_view_module()
    for callback in ["record0", "throws", "record1"]:
        tb.register(f"{path}.kid", callback)
    tb.register(f"{path}.plugin", package=False, shared_object=True)
    assert tb.apply(path, types.ModuleType(path))[0] == "invalid_argument"

    nodes = {node["name"]: node for node in _tree.nodes() if node["name"].split(".")[0] == path}
    assert sorted(nodes) == [path, f"{path}.kid", f"{path}.plugin"]
    kid = nodes[f"{path}.kid"]
    assert (kid["segment"], kid["depth"], kid["package"], kid["shared_object"], kid["applied"]) == (
        "kid", 1, "unset", "unset", False)
    assert [callback["invoked"] for callback in kid["callbacks"]] == [True, True, True]
    assert {callback["file"] for callback in kid["callbacks"]} == {tb.__file__}
    assert kid["failure"] == {"pass": 1, "thrown": 1, "lost": [2]}
    plugin = nodes[f"{path}.plugin"]
    assert (plugin["shared_object"], plugin["package"], plugin["callbacks"], plugin["failure"]) == ("yes", "no", [], None)
