"""Applying registered nodes to live modules: callbacks, packages, submodules."""

import gc
import sys
import types
import weakref

import pytest

from conftest import live_modules, log_names


class LookupRecorder(types.ModuleType):
    """A module that records every attribute looked up on it."""

    def __init__(self, name):
        super().__init__(name)
        self.__dict__["looked_up"] = []

    def __getattribute__(self, name):
        if name not in ("__dict__", "looked_up"):
            self.__dict__["looked_up"].append(name)
        return super().__getattribute__(name)


def test_children_are_created_registered_and_attached_depth_first(tb, path):
    for sub, callback in [("", "record0"), (".c", "record3"), (".a", "record1"), (".a.b", "record2")]:
        tb.register(path + sub, callback)
    module = types.ModuleType(path)

    assert tb.apply(path, module) is None
    assert log_names(tb) == [
        ("record0", path), ("record1", f"{path}.a"), ("record2", f"{path}.a.b"), ("record3", f"{path}.c")]
    assert sys.modules[f"{path}.a"] is module.a
    assert sys.modules[f"{path}.a.b"] is module.a.b
    assert sys.modules[f"{path}.c"] is module.c
    assert module.a.b.__name__ == f"{path}.a.b"
    assert all(tb.node(path + sub)["applied"] for sub in ["", ".a", ".a.b", ".c"])
    assert [invoked for _, invoked in tb.node(path)["entries"]] == [True]


def test_module_names_come_from_the_parent_module_not_the_tree(tb, path):
    tb.register(f"{path}.x.y.c", "record0")
    module = types.ModuleType(f"{path}z")
    assert tb.apply(f"{path}.x.y", module) is None
    assert module.c.__name__ == f"{path}z.c"
    assert sys.modules[f"{path}z.c"] is module.c


def test_reapplying_does_only_the_new_work(tb, path):
    tb.register(path, "record0")
    tb.register(f"{path}.a.b", "record1")
    module = LookupRecorder(path)
    assert tb.apply(path, module) is None
    b = module.a.b
    tb.clear_log()
    module.looked_up.clear()
    refcount = sys.getrefcount(module)

    assert tb.apply(path, module) is None
    assert tb.log() == [] and module.looked_up == []
    assert sys.getrefcount(module) == refcount

    tb.register(f"{path}.a.b", "record2")
    tb.register(f"{path}.sibling", "record3")
    assert tb.apply(path, module) is None
    assert [(callback, module_id) for callback, _, module_id in tb.log()] == [
        ("record2", id(b)), ("record3", id(module.sibling))]
    assert module.a.b is b
    assert sys.getrefcount(module) == refcount


def test_a_throwing_callback_stops_its_pass_and_later_callbacks_never_run(tb, path):
    for callback in ["record0", "throws", "record1"]:
        tb.register(path, callback)
    tb.register(f"{path}.kid", "record2")
    module = types.ModuleType(path)

    assert tb.apply(path, module) == ("invalid_argument", "callback failed", None)
    assert [name for name, _ in log_names(tb)] == ["record0", "throws"]
    assert not tb.node(path)["applied"]
    assert [invoked for _, invoked in tb.node(path)["entries"]] == [True, True, True]
    assert not hasattr(module, "kid")

    assert tb.apply(path, module) is None
    assert [name for name, _ in log_names(tb)] == ["record0", "throws", "record2"]
    assert tb.node(path)["applied"]


def _delete_name(module):
    del module.__name__


def _non_string_name(module):
    module.__name__ = 42


def _empty_name(module):
    module.__name__ = ""


@pytest.mark.parametrize("spoil_name", [_delete_name, _non_string_name, _empty_name])
@pytest.mark.parametrize("kid", ["io", "json"])
def test_a_parent_without_a_usable_name_fails_rather_than_replace_a_top_level_module(tb, path, spoil_name, kid):
    # Named by its own name alone, the child would replace sys.modules["io"], and every
    # later `import io` would get it.
    tb.register(f"{path}.{kid}", "record0")
    module = types.ModuleType(path)
    spoil_name(module)
    standard = sys.modules.get(kid)

    kind, message, pending = tb.apply(path, module)
    assert (kind, pending) == ("runtime_error", None)
    assert message.startswith(f"submodule '{kid}' cannot be named: its parent module has no usable __name__")
    assert sys.modules.get(kid) is standard and not hasattr(module, kid) and tb.log() == []


class ModuleSubclass(types.ModuleType):
    pass


@pytest.mark.parametrize("kind", [types.ModuleType, ModuleSubclass])
def test_an_attribute_that_is_the_submodule_is_reused(tb, path, kind):
    # A module of the child's full name: one made by def_submodule, or a file of the
    # package imported earlier.
    tb.register(f"{path}.kid", "add_attribute")
    module = types.ModuleType(path)
    module.kid = existing = kind(f"{path}.kid")

    assert tb.apply(path, module) is None
    assert module.kid is existing and existing.marker == "set by callback"
    assert f"{path}.kid" not in sys.modules


@pytest.mark.parametrize("existing, holds", [
    (None, "an object of type 'NoneType'"),
    (0, "an object of type 'int'"),
    (types.SimpleNamespace(__name__="KID"), "an object of type 'types.SimpleNamespace'"),
    (print, "an object of type 'builtin_function_or_method'"),
    (types.ModuleType("io"), "the module 'io'"),
    (types.ModuleType("kid"), "the module 'kid'"),
])
def test_any_other_attribute_fails_the_pass_and_is_left_alone(tb, path, existing, holds):
    # Another package's module (a module-level `import io` meeting a child `io`), or any
    # object that is not a module: nothing is bound into it, nothing is registered.
    tb.register(f"{path}.kid", "add_attribute")
    tb.register(f"{path}.kid.grand", "record1")
    module = types.ModuleType(path)
    module.kid = existing

    kind, message, pending = tb.apply(path, module)
    assert (kind, message, pending) == (
        "runtime_error", f"attribute 'kid' of module '{path}' holds {holds}, not the submodule '{path}.kid'", None)
    assert module.kid is existing and not hasattr(existing, "marker") and not hasattr(existing, "grand")
    assert tb.log() == [] and not any(key.startswith(f"{path}.") for key in sys.modules)
    assert not tb.node(path)["applied"]


@pytest.mark.parametrize("name", ["__doc__", "__spec__", "__name__", "__loader__", "__getattr__", "__all__",
                                  "__path__", "__dir__"])
def test_a_child_with_a_dunder_name_fails_the_pass_and_changes_nothing(tb, path, name):
    # Attached, __getattr__ would answer every missing attribute of the parent, __all__
    # break `import *`, __path__ be the package's search path.
    tb.register(f"{path}.{name}", "add_attribute")
    module = types.ModuleType(path)
    module.__spec__ = module.__loader__ = "not a module"
    before = dict(vars(module))

    kind, message, pending = tb.apply(path, module)
    assert (kind, message, pending) == (
        "runtime_error",
        f"submodule '{path}.{name}' has a dunder name, which names a module's own attribute, never a submodule", None)
    assert vars(module) == before and tb.log() == []
    assert not any(key.startswith(f"{path}.") for key in sys.modules)


def test_attaching_to_a_parent_that_is_no_module_fails_and_leaves_no_table_entry(tb, path):
    tb.register(f"{path}.kid.grand", "record0")
    parent = types.SimpleNamespace(__name__=f"{path}.kid")
    sys.modules[f"{path}.kid.grand"] = "stood here before"
    refcount = sys.getrefcount(parent)

    kind, message, pending = tb.apply(f"{path}.kid", parent)
    assert (kind, message) == ("runtime_error", "failed to attach submodule")
    assert isinstance(pending, TypeError)
    assert f"{path}.kid.grand" not in sys.modules
    assert not hasattr(parent, "grand")
    assert tb.log() == []
    assert not tb.node(f"{path}.kid")["applied"]
    assert sys.getrefcount(parent) == refcount


def test_shared_object_children_are_not_touched(tb, path):
    tb.register(f"{path}.native", "record0", package=False, shared_object=True)
    tb.register(f"{path}.plain", "record1")
    module = LookupRecorder(path)

    assert tb.apply(path, module) is None
    assert "native" not in module.looked_up and "plain" in module.looked_up
    assert not hasattr(module, "native") and f"{path}.native" not in sys.modules
    assert [name for name, _ in log_names(tb)] == ["record1"]
    assert tb.node(f"{path}.native")["entries"] == [("record0", False)]


def test_an_applied_child_whose_attribute_is_missing_gets_a_complete_module(tb, path):
    tb.register(f"{path}.kid", "add_attribute")
    tb.register(f"{path}.kid.grand", "record1")
    first = types.ModuleType(path)
    assert tb.apply(path, first) is None
    old_kid = first.kid

    del first.kid  # the child stays applied to the old module, which is still alive
    tb.register(path, "record0")  # dirties the parent only
    assert tb.apply(path, first) is None
    assert first.kid is not old_kid and first.kid.marker == "set by callback"
    assert first.kid.grand is not old_kid.grand
    assert sys.modules[f"{path}.kid"] is first.kid
    assert [(name, module_id) for name, _, module_id in tb.log()] == [
        ("add_attribute", id(old_kid)), ("record1", id(old_kid.grand)),
        ("record0", id(first)), ("add_attribute", id(first.kid)), ("record1", id(first.kid.grand))]


class ModuleWithItsOwnLookup(types.ModuleType):
    def __getattribute__(self, name):
        return types.SimpleNamespace() if name == "kid" else super().__getattribute__(name)


@pytest.mark.parametrize("replacement", ["same module", "another module of its name", "an object", "nothing",
                                         "a lookup of its own"])
def test_a_reapplication_finds_each_clean_child_where_it_attached_it_or_checks_it_again(tb, path, replacement):
    # Only the parent is dirty: its clean child is taken as it is only when the parent
    # still holds the very module that the child was applied to.
    tb.register(f"{path}.kid", "add_attribute")
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    applied_kid = module.kid
    if replacement == "another module of its name":
        module.kid = types.ModuleType(f"{path}.kid")
    elif replacement == "an object":
        module.kid = types.SimpleNamespace()
    elif replacement == "nothing":
        del module.kid
    elif replacement == "a lookup of its own":
        # The dict still holds the applied child; the parent's own lookup answers otherwise.
        module.__class__ = ModuleWithItsOwnLookup
    tb.register(path, "record0")

    outcome = tb.apply(path, module)
    callbacks = [name for name, _, _ in tb.log()]
    if replacement in ("an object", "a lookup of its own"):
        assert outcome == ("runtime_error", f"attribute 'kid' of module '{path}' holds an object of type "
                           f"'types.SimpleNamespace', not the submodule '{path}.kid'", None)
        assert callbacks == ["add_attribute", "record0"]
        return
    assert outcome is None
    assert (module.kid is applied_kid) == (replacement == "same module")
    assert module.kid.marker == "set by callback"
    # The callbacks of a child run again for each new module that stands for it.
    assert callbacks == ["add_attribute", "record0"] + (["add_attribute"] if replacement != "same module" else [])


# More children than the fewest for which a parent's dict is watched, so that a
# re-application takes the children that the dict still holds without looking them up.
WIDE = 70


@pytest.mark.parametrize("change", ["nothing", "deleted", "replaced", "deleted during a pass", "applied elsewhere"])
def test_a_wide_parent_reapplied_takes_its_children_as_its_dict_holds_them(tb, path, change):
    names = [f"k{index:02}" for index in range(WIDE)]
    for name in names:
        tb.register(f"{path}.{name}", "add_attribute")
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    applied = getattr(module, "k05")
    if change == "deleted":
        del module.k05
    elif change == "replaced":
        module.k05 = types.SimpleNamespace()
    elif change == "deleted during a pass":
        # k60's callback deletes k05, which that pass has found in place already.
        tb._hooks[0] = lambda _: delattr(module, "k05")
        tb.register(f"{path}.k60", "hook0")
        assert tb.apply(path, module) is None
        assert not hasattr(module, "k05")
    elif change == "applied elsewhere":
        # The child's node goes over to another module, kept alive; the parent still holds
        # the first.
        elsewhere = types.ModuleType(f"{path}.k05")
        assert tb.apply(f"{path}.k05", elsewhere) is None
    tb.clear_log()
    tb.register(f"{path}.k69", "record0")  # dirties the parent only through k69

    outcome = tb.apply(path, module)
    log = [(name, module_id) for name, _, module_id in tb.log()]
    if change == "replaced":
        assert outcome == ("runtime_error", f"attribute 'k05' of module '{path}' holds an object of type "
                           f"'types.SimpleNamespace', not the submodule '{path}.k05'", None)
        return
    assert outcome is None
    assert sorted(name for name in vars(module) if name.startswith("k")) == names
    k69 = ("record0", id(module.k69))
    if change == "nothing":
        assert module.k05 is applied and log == [k69]
    elif change == "applied elsewhere":
        # Applied to the module that the parent holds again, which gets every callback.
        assert module.k05 is applied and log == [("add_attribute", id(applied)), k69]
    else:
        assert module.k05 is not applied and module.k05.marker == "set by callback"
        assert sys.modules[f"{path}.k05"] is module.k05
        assert log == [("add_attribute", id(module.k05)), k69]


def test_a_wide_parent_follows_its_child_to_the_module_its_dict_last_held(tb, path):
    # The parent takes a child in place only as the module its dict was last found to
    # hold: here the dict holds `moved`, and the child's node goes back to the first module.
    for index in range(WIDE):
        tb.register(f"{path}.k{index:02}", "add_attribute")
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    first = module.k05
    moved = types.ModuleType(f"{path}.k05")
    assert tb.apply(f"{path}.k05", moved) is None
    module.k05 = moved
    tb.register(f"{path}.k69", "record0")
    assert tb.apply(path, module) is None  # finds `moved` where the child is applied
    assert tb.apply(f"{path}.k05", first) is None
    tb.clear_log()
    tb.register(f"{path}.k69", "record1")

    assert tb.apply(path, module) is None
    assert module.k05 is moved
    assert [(name, module_id) for name, _, module_id in tb.log()] == [
        ("add_attribute", id(moved)), ("record1", id(module.k69))]


def test_an_existing_table_entry_is_replaced(tb, path):
    tb.register(f"{path}.kid")
    sys.modules[f"{path}.kid"] = "stale"
    module = types.ModuleType(path)
    assert tb.apply(path, module) is None
    assert sys.modules[f"{path}.kid"] is module.kid


@pytest.mark.parametrize("sets_file", [False, True])
def test_a_created_package_child_needs_a_file_from_its_callbacks(tb, path, sets_file):
    tb.configure(file_value="/srv/app/pkg/kid/__init__.py")
    tb.register(f"{path}.mid.kid", "set_file" if sets_file else "record0", package=True)
    module = types.ModuleType(path)

    outcome = tb.apply(path, module)
    kid = module.mid.kid
    assert sys.modules[f"{path}.mid.kid"] is kid
    if sets_file:
        assert outcome is None
        assert kid.__path__ == ["/srv/app/pkg/kid", f"<modgraft:{path}.mid.kid>"]
        assert kid.__spec__.submodule_search_locations is kid.__path__ and kid.__package__ == kid.__name__
    else:
        kind, message, pending = outcome
        assert (kind, message) == ("runtime_error", "failed to access module __file__")
        assert isinstance(pending, AttributeError)
        assert not hasattr(kid, "__path__")
    for node in [path, f"{path}.mid", f"{path}.mid.kid"]:
        assert tb.node(node)["applied"] == sets_file


def test_a_callback_registered_during_its_own_nodes_pass_runs_next_time(tb, path):
    tb.configure(target_path=path)
    tb.register(path, "register_late")
    module = types.ModuleType(path)

    assert tb.apply(path, module) is None
    assert [name for name, _ in log_names(tb)] == ["register_late"]
    assert not tb.node(path)["applied"]

    assert tb.apply(path, module) is None
    assert [name for name, _ in log_names(tb)] == ["register_late", "late"]
    assert tb.node(path)["applied"]
    assert tb.apply(path, module) is None
    assert len(tb.log()) == 2


def test_a_child_inserted_from_another_thread_during_a_pass_is_visited_next_time(tb, path):
    tb.configure(target_path=f"{path}.late_child")
    tb.register(f"{path}.first", "register_late_from_thread")
    module = types.ModuleType(path)

    assert tb.apply(path, module) is None
    assert not hasattr(module, "late_child")
    assert tb.node(f"{path}.late_child") is not None
    assert not tb.node(path)["applied"] and tb.node(f"{path}.first")["applied"]

    assert tb.apply(path, module) is None
    assert log_names(tb) == [("register_late_from_thread", f"{path}.first"), ("late", f"{path}.late_child")]
    assert tb.node(path)["applied"]


def test_a_name_with_a_nul_byte_is_never_used_under_a_shorter_name(tb, path):
    tb.register(f"{path}.a", "record0")
    tb.register(f"{path}.a\0x", "record1")
    module = types.ModuleType(path)

    assert tb.apply(path, module) == ("runtime_error", "submodule name contains a null byte", None)
    assert log_names(tb) == [("record0", f"{path}.a")]
    assert [key for key in sys.modules if key.startswith(path)] == [f"{path}.a"]
    assert tb.node(f"{path}.a\0x")["entries"] == [("record1", False)]
    assert not tb.node(path)["applied"]


def test_a_null_node_is_reported_and_nothing_is_touched(tb):
    module = types.ModuleType("untouched")
    before = dict(module.__dict__)
    assert tb.apply("never.registered.anywhere", module) == (
        "runtime_error", "modgraft module node not initialized", None)
    assert module.__dict__ == before


def test_an_empty_handle_is_reported_also_on_an_applied_node(tb, path):
    tb.register(path, "record0")
    expected = ("runtime_error", "module handle is empty", None)
    assert tb.apply_empty_handle(path) == expected
    assert tb.apply_node_directly_empty_handle(path) == expected
    assert tb.log() == []
    assert tb.apply(path, types.ModuleType(path)) is None
    assert tb.apply_node_directly_empty_handle(path) == expected
    assert tb.apply_empty_handle(path) == expected


def test_a_created_submodule_is_held_by_its_attribute_and_table_entry_only(tb, path):
    tb.register(f"{path}.kid.grand", "record0")
    module = types.ModuleType(path)
    refcount = sys.getrefcount(module)
    assert tb.apply(path, module) is None
    assert sys.getrefcount(module) == refcount

    kid, grand = weakref.ref(module.kid), weakref.ref(module.kid.grand)
    del sys.modules[f"{path}.kid"]
    assert kid() is not None
    del module.kid
    gc.collect()
    assert kid() is None
    assert grand() is sys.modules[f"{path}.kid.grand"]
    del sys.modules[f"{path}.kid.grand"]
    gc.collect()
    assert grand() is None


def _round_of_each_outcome(tb, path, rounds):
    """Runs `rounds` of one successful pass and of each kind of failure, with the same
    names every time, so that interned names do not grow either."""
    ok, throws, attach, package, nul = (f"{path}{kind}" for kind in ["ok", "throws", "attach", "package", "nul"])
    tb.register(f"{attach}.kid.grand")
    tb.register(f"{package}.kid", package=True)
    tb.register(f"{nul}.a\0x")
    # Registered once: every round's new module objects get the whole tree again.
    tb.register(f"{ok}.a.b", "record0")
    for _ in range(rounds):
        assert tb.apply(ok, types.ModuleType(ok)) is None
        tb.register(throws, "throws")
        assert tb.apply(throws, types.ModuleType(throws))[0] == "invalid_argument"
        parent = types.SimpleNamespace(__name__=f"{attach}.kid")
        assert tb.apply(f"{attach}.kid", parent)[1] == "failed to attach submodule"
        assert tb.apply(package, types.ModuleType(package))[1] == "failed to access module __file__"
        assert tb.apply(nul, types.ModuleType(nul))[1] == "submodule name contains a null byte"
        assert tb.apply(f"{path}missing", types.ModuleType("x"))[1] == "modgraft module node not initialized"
        for key in [key for key in sys.modules if key.startswith(path)]:
            del sys.modules[key]
        tb.clear_log()


def test_thousands_of_passes_and_failures_leak_nothing(tb, path):
    _round_of_each_outcome(tb, path, 100)
    modules, blocks = live_modules(), sys.getallocatedblocks()
    _round_of_each_outcome(tb, path, 2000)
    assert live_modules() == modules
    # A reference or block lost per round would show as 2,000 or more. CPython 3.14 and
    # 3.15 now and then end the rounds with 200 to 300 more blocks (on a busy 2-core
    # machine; never seen on 3.12 or 3.13), which tracemalloc places in the calls that
    # raise, a few hundred over 2,000 rounds of each: far from one per round.
    assert sys.getallocatedblocks() - blocks < 1000
