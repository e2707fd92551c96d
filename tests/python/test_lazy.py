"""Lazy nodes: modules made at once, callbacks deferred to the first use; what a first use
is, dependencies, failures, threads, and the switch that makes every node eager."""

import gc
import importlib.util
import os
import pathlib
import pydoc
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from conftest import log_names, tree_view_module

# A module's own dict, read past a deferred module's __dict__, whose read is a first use:
# as the tree view reads it.
own_dict = vars(types.ModuleType)["__dict__"].__get__


def package_source(name):
    """A module of the modgraft Python package, loaded from its file alone: these tests
    run without the installed package."""
    source = pathlib.Path(__file__).resolve().parents[2] / "python" / "modgraft" / f"{name}.py"
    found = importlib.util.spec_from_file_location(f"modgraft_source_{name}", source)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def applied(tb, path):
    """A new module for `path`, entered in sys.modules and applied."""
    module = types.ModuleType(path)
    sys.modules[path] = module
    assert tb.apply(path, module) is None
    return module


def in_threads(count, use):
    """Runs `use` in `count` threads that start it at once; a hang fails by the timeout."""
    barrier = threading.Barrier(count)

    def started():
        barrier.wait()
        use()

    threads = [threading.Thread(target=started) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)


def lazy_package(tb, path, *, subtree=False, dependencies=()):
    """`path` with an eager child `eager` and a lazy child `lazy` (add_function), applied
    to a new module entered in sys.modules. Returns the module."""
    tb.register(path, "record0")
    tb.register(f"{path}.eager", "record1")
    tb.register(f"{path}.lazy", "add_function")
    tb.declare_lazy(f"{path}.lazy", subtree, list(dependencies))
    return applied(tb, path)


def deferred_answer(tb, path):
    """The deferred module `path`.lazy, whose callback binds answer()."""
    tb.register(path)
    tb.register(f"{path}.lazy", "add_function")
    tb.declare_lazy(f"{path}.lazy")
    return applied(tb, path).lazy


def test_a_lazy_child_is_made_at_once_and_its_callbacks_wait_for_the_first_use(tb, path):
    module = lazy_package(tb, path)
    lazy = module.lazy
    assert sys.modules[f"{path}.lazy"] is lazy
    assert lazy.__spec__.name == f"{path}.lazy"
    assert log_names(tb) == [("record0", path), ("record1", f"{path}.eager")]
    assert tb.node(f"{path}.lazy")["materialisation"] == "deferred"

    # Probes find nothing and materialise nothing.
    for probe in ["__path__", "__file__", "__wrapped__", "__test__"]:
        assert not hasattr(lazy, probe)
    assert len(tb.log()) == 2

    assert lazy.answer() == 42
    assert log_names(tb)[2:] == [("add_function", f"{path}.lazy")]
    assert tb.node(f"{path}.lazy")["materialisation"] == "materialised"
    assert "__getattr__" not in vars(lazy) and "__dir__" not in vars(lazy)
    # Once per module object: neither a use nor a re-application runs it again.
    assert lazy.answer() == 42 and tb.apply(path, module) is None
    assert len(tb.log()) == 3


def test_a_deferred_plain_module_wears_a_module_type_of_its_own_until_its_first_use(tb, path):
    """While deferred, a plain module's type is a subclass of ModuleType that adds only its
    attribute lookup and __doc__, and it answers the names its dict holds without a first use. A
    first use gives ModuleType back, unless a callback set a class of its own; a module of
    another class keeps it throughout. A module that wears the type, and its deferral,
    hold it once each."""
    class Custom(types.ModuleType):
        pass

    def set_class(module):
        module.__class__ = Custom

    tb._hooks[0] = set_class
    tb.register(path)
    for child, callback in [("plain", "add_function"), ("dropped", "add_function"), ("classed", "hook0"),
                            ("custom", "add_function")]:
        tb.register(f"{path}.{child}", callback)
        tb.declare_lazy(f"{path}.{child}")
    module = types.ModuleType(path)
    module.custom = Custom(f"{path}.custom")
    sys.modules[path] = module
    assert tb.apply(path, module) is None

    deferred = type(module.plain)
    assert deferred is not types.ModuleType and issubclass(deferred, types.ModuleType)
    assert (deferred.__module__, deferred.__name__) == ("modgraft", "LazyModule")
    assert type(module.dropped) is deferred and type(module.classed) is deferred
    assert type(module.custom) is Custom
    # The lookup answers every name that is not a dunder from the dict, so neither type
    # may carry one.
    assert [name for name in dir(deferred) if not (name.startswith("__") and name.endswith("__"))] == []
    with pytest.raises(TypeError):
        deferred("made")
    assert (module.plain.__name__, module.plain.__spec__.name) == (f"{path}.plain", f"{path}.plain")
    assert isinstance(module.plain.__getattr__, types.BuiltinFunctionType)
    assert tb.log() == []

    references = sys.getrefcount(deferred)
    del sys.modules[f"{path}.dropped"], module.dropped
    gc.collect()
    assert sys.getrefcount(deferred) == references - 2
    assert module.plain.answer() == 42
    assert type(module.plain) is types.ModuleType
    assert sys.getrefcount(deferred) == references - 4
    with pytest.raises(AttributeError):
        module.classed.anything
    assert type(module.classed) is Custom
    assert module.custom.answer() == 42 and type(module.custom) is Custom
    assert [c for c, _, _ in tb.log()] == ["add_function", "hook0", "add_function"]


@pytest.mark.parametrize("use", [
    lambda m: m.answer,
    dir,
    lambda m: m.__all__,
    lambda m: m.__version__,
    lambda m: exec(f"from {m.__name__} import *", {}),
    lambda m: getattr(m, "no_such_name", None),
    lambda m: m.__doc__,
    lambda m: object.__getattribute__(m, "__doc__"),
], ids=["missing name", "dir", "__all__", "__version__", "import *", "getattr default", "__doc__",
        "__doc__ as help() reads it"])
def test_each_first_use_materialises(tb, path, use):
    tb.register(path)
    tb.register(f"{path}.lazy", "set_version")
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)
    lazy = module.lazy
    assert tb.log() == []
    try:
        use(lazy)
    except AttributeError:
        pass
    assert log_names(tb) == [("set_version", f"{path}.lazy")]
    assert (lazy.__version__, lazy.__all__) == ("1.2", ("marker",))


def test_help_shows_the_docstring_that_a_callback_sets(tb, path):
    """help() reads a module's __doc__ before anything else, past its attribute lookup: of
    a deferred plain module, that read is the first use. Within the first use the
    docstring is the dict's as it stands; set from outside, it is set after the first use,
    and replaces the callback's."""
    seen = []

    def set_doc(module):
        seen.append(module.__doc__)
        module.__doc__ = "Shapes of the plane."

    tb._hooks[0] = set_doc
    tb.register(path)
    for child in ["lazy", "preset"]:
        tb.register(f"{path}.{child}", "hook0")
        tb.declare_lazy(f"{path}.{child}")
    module = applied(tb, path)
    assert own_dict(module.lazy)["__doc__"] is None

    assert f"{path}.lazy - Shapes of the plane." in pydoc.render_doc(module.lazy, renderer=pydoc.plaintext)
    assert seen == [None] and type(module.lazy) is types.ModuleType

    module.preset.__doc__ = "Set by the user."
    assert seen == [None, None] and type(module.preset) is types.ModuleType
    assert module.preset.__doc__ == "Set by the user."


def test_a_re_application_after_a_first_use_runs_only_new_callbacks(tb, path):
    module = lazy_package(tb, path)
    tb.register(f"{path}.lazy", "record2")
    # Still deferred: the new callback waits with the others.
    assert tb.apply(path, module) is None
    assert len(tb.log()) == 2
    module.lazy.answer()
    tb.register(f"{path}.lazy", "record3")
    assert tb.apply(path, module) is None
    assert [c for c, _, _ in tb.log()][2:] == ["add_function", "record2", "record3"]


def test_nodes_below_a_lazy_node_wait_for_it_and_a_subtree_defers_each_node(tb, path):
    tb.register(path)
    tb.register(f"{path}.node", "record0")
    tb.register(f"{path}.node.inner", "record1")
    tb.declare_lazy(f"{path}.node")
    tb.register(f"{path}.tree", "record2")
    tb.register(f"{path}.tree.inner", "record3")
    tb.register(f"{path}.tree.inner.deep", "record4")
    tb.declare_lazy(f"{path}.tree", subtree=True)
    module = applied(tb, path)
    assert tb.log() == []
    assert {f"{path}.node.inner", f"{path}.tree.inner.deep"} <= set(sys.modules)

    # The non-lazy node below a lazy one: its use materialises the lazy node first, whose
    # pass applies it.
    with pytest.raises(AttributeError):
        sys.modules[f"{path}.node.inner"].nothing
    assert log_names(tb) == [("record0", f"{path}.node"), ("record1", f"{path}.node.inner")]

    # In a lazy subtree each node waits for its own use, its lazy ancestors first.
    tb.clear_log()
    dir(sys.modules[f"{path}.tree.inner"])
    assert log_names(tb) == [("record2", f"{path}.tree"), ("record3", f"{path}.tree.inner")]
    assert tb.node(f"{path}.tree.inner.deep")["materialisation"] == "deferred"


def test_dependencies_materialise_first_and_a_base_class_is_bound(tb, path):
    tb.register(path)
    tb.register(f"{path}.a_square", "bind_square")
    tb.declare_lazy(f"{path}.a_square", dependencies=[f"{path}.z_shape"])
    tb.register(f"{path}.z_shape", "bind_shape")
    tb.declare_lazy(f"{path}.z_shape")
    module = applied(tb, path)

    square = module.a_square.unit()
    assert [c for c, _, _ in tb.log()] == ["bind_shape", "bind_square"]
    assert square.area() == 4.0
    assert isinstance(square, module.z_shape.Shape)
    assert tb.node(f"{path}.a_square")["dependencies"] == [f"{path}.z_shape"]


def test_making_the_modules_below_a_lazy_node_uses_neither_it_nor_its_dependencies(tb, path):
    tb.register(path)
    tb.register(f"{path}.a_dependency", "record0")
    tb.declare_lazy(f"{path}.a_dependency")
    tb.register(f"{path}.lazy", "record1")
    tb.declare_lazy(f"{path}.lazy", dependencies=[f"{path}.a_dependency"])
    tb.register(f"{path}.lazy.inner", "record2")
    module = applied(tb, path)
    assert tb.log() == []
    assert tb.node(f"{path}.a_dependency")["materialisation"] == "deferred"

    dir(module.lazy)
    assert [c for c, _, _ in tb.log()] == ["record0", "record1", "record2"]


def test_a_lazy_module_used_within_its_dependencys_first_use_fails_with_its_name(path):
    """A dependency whose first use is under way further out in the thread cannot be
    materialised first: the lazy module's callbacks do not run (its class's base would be
    missing, which ends the process in nanobind), the use raises an ImportError naming
    the dependency, and a later use binds it."""
    code = textwrap.dedent(f"""
        import sys, types
        sys.path.insert(0, {os.environ["MODGRAFT_TEST_MODULE_DIR"]!r})
        import modgraft_testbed as tb

        def use_square(module):
            try:
                sys.modules["{path}.square"].unit
            except ImportError as error:
                print(error)

        tb._hooks[0] = use_square
        tb.register("{path}")
        tb.register("{path}.shape", "hook0")
        tb.register("{path}.shape", "bind_shape")
        tb.declare_lazy("{path}.shape")
        tb.register("{path}.square", "bind_square")
        tb.declare_lazy("{path}.square", False, ["{path}.shape"])
        module = types.ModuleType("{path}")
        sys.modules["{path}"] = module
        assert tb.apply("{path}", module) is None
        module.shape.Shape
        print(module.square.unit().area(), [c for c, _, _ in tb.log()])
    """)
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == [
        f"modgraft: lazy module '{path}.square' needs '{path}.shape', which is still materialising",
        "4.0 ['hook0', 'bind_shape', 'bind_square']",
    ]


def test_lookups_that_miss_inside_a_first_use_raise_errors_of_their_own(tb, path):
    """Within a first use, each lookup of a missing name raises an AttributeError that
    names it and that nothing changes afterwards, whichever errors came before it: one
    that Python code keeps, one raised while another is handled (its __context__), and
    the misses of nanobind's own lookups in between."""
    kept, defaults = [], []

    def look_up(module, name):
        try:
            getattr(module, name)
        except AttributeError as error:
            kept.append(error)

    def first(module):
        look_up(module, "first")
        defaults.append(getattr(module, "second", "default"))
        defaults.append(hasattr(module, "third"))

    def second(module):
        look_up(module, "fourth")
        try:
            raise KeyError("handled")
        except KeyError:
            look_up(module, "fifth")

    tb._hooks[0], tb._hooks[1] = first, second
    tb.register(path)
    for callback in ["hook0", "add_function", "hook1"]:
        tb.register(f"{path}.lazy", callback)
    tb.declare_lazy(f"{path}.lazy")
    lazy = applied(tb, path).lazy

    assert lazy.answer() == 42
    assert [error.args for error in kept] == [("first",), ("fourth",), ("fifth",)]
    assert len({id(error) for error in kept}) == 3
    assert [error.name for error in kept] == ["first", "fourth", "fifth"]
    assert [type(error.__context__) for error in kept] == [type(None), type(None), KeyError]
    assert defaults == ["default", False]
    # Materialised, a missing name is the module's own miss again.
    with pytest.raises(AttributeError, match=f"module '{path}.lazy' has no attribute 'first'"):
        lazy.first


@pytest.mark.parametrize("dependency, messages", [
    ("modgraft_no_such_module", ["needs 'modgraft_no_such_module', which could not be imported"]),
    ("{path}.fails", ["needs '{path}.fails', which failed to materialise"]),
    ("{path}.needy", ["needs '{path}.needy', which could not be materialised",
                      "'{path}.needy' needs 'modgraft_no_such_module', which could not be imported"]),
    ("{path}.__init__", ["'{path}.lazy' declares the dependency '{path}.__init__', whose dunder segment names a "
                         "module's own attribute, never a module"]),
    ("{path}.other", ["'{path}.lazy' needs '{path}.other', which could not be materialised",
                      "'{path}.other' needs '{path}.lazy', which could not be materialised",
                      "'{path}.lazy' depends on itself ({path}.lazy -> {path}.other -> {path}.lazy)"]),
])
def test_a_dependency_that_cannot_be_had_fails_with_its_name(tb, path, dependency, messages):
    """The use fails with an ImportError whose chain of causes names each step, down to
    what is missing or the whole cycle; the node's callbacks do not run, and it stays
    deferred for a later use."""
    tb.register(path)
    tb.register(f"{path}.fails", "throws")
    tb.declare_lazy(f"{path}.fails")
    tb.register(f"{path}.needy", "record1")
    tb.declare_lazy(f"{path}.needy", dependencies=["modgraft_no_such_module"])
    tb.register(f"{path}.other", "record2")
    tb.declare_lazy(f"{path}.other", dependencies=[f"{path}.lazy"])
    tb.register(f"{path}.lazy", "record0")
    tb.declare_lazy(f"{path}.lazy", dependencies=[dependency.format(path=path)])
    module = applied(tb, path)
    with pytest.raises(ImportError) as raised:
        module.lazy.anything
    chain, error = [], raised.value
    while isinstance(error, ImportError) and str(error).startswith("modgraft: "):
        chain.append(str(error))
        error = error.__cause__
    assert len(chain) == len(messages)
    assert all(message.format(path=path) in text for message, text in zip(messages, chain))
    assert not {"record0", "record1", "record2"} & {c for c, _, _ in tb.log()}
    assert tb.node(f"{path}.lazy")["materialisation"] == "deferred"


def test_a_dependency_on_the_module_itself_is_no_dependency(tb, path):
    tb.register(path)
    tb.register(f"{path}.lazy", "add_function")
    tb.declare_lazy(f"{path}.lazy", dependencies=[f"{path}.lazy"])
    assert applied(tb, path).lazy.answer() == 42


@pytest.mark.parametrize("callback, raised_type, text", [
    ("throws", ValueError, "ValueError: callback failed"),
    ("throws_key_error", KeyError, "KeyError: 'missing key'"),
    ("hook0", LookupError, "LookupError: from Python"),
])
def test_a_failed_first_use_raises_its_own_type_then_import_errors(tb, path, callback, raised_type, text):
    def hook(_module):
        raise LookupError("from Python")

    tb._hooks[0] = hook
    tb.register(path)
    tb.register(f"{path}.lazy", callback)
    tb.register(f"{path}.lazy.inner", "record1")
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)

    with pytest.raises(raised_type) as first:
        module.lazy.anything
    assert type(first.value) is raised_type
    node = tb.node(f"{path}.lazy")
    assert (node["materialisation"], node["materialisation_failure"]) == ("failed", text)

    # No retry: the module and the nodes below it name the failure, and a re-application
    # leaves it alone.
    for use in [lambda: module.lazy.anything, lambda: dir(module.lazy),
                lambda: sys.modules[f"{path}.lazy.inner"].anything]:
        with pytest.raises(ImportError, match=f"lazy module '{path}.lazy' failed to materialise: {text}"):
            use()
    assert tb.apply(path, module) is None
    assert [c for c, _, _ in tb.log()] == [callback]
    # Probes still answer plainly.
    assert not hasattr(module.lazy, "__file__") and isinstance(module.lazy.__path__, list)


def test_threads_that_use_a_lazy_module_at_once_wait_for_one_first_use(tb, path):
    tb.register(path)
    tb.register(f"{path}.lazy", "release_lock_and_sleep")
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)
    results = []
    in_threads(4, lambda: results.append(module.lazy.slept))
    assert results == [True] * 4
    assert [c for c, _, _ in tb.log()] == ["release_lock_and_sleep"]


def test_materialise_runs_a_whole_lazy_tree(tb, path):
    tool = package_source("_lazy")
    tb.register(path)
    tb.register(f"{path}.tree", "record0")
    tb.register(f"{path}.tree.inner", "record1")
    tb.register(f"{path}.other", "record2")
    tb.declare_lazy(f"{path}.tree", subtree=True)
    tb.declare_lazy(f"{path}.other")
    module = applied(tb, path)

    assert tool.materialise(f"{path}.tree", recursive=False) is module.tree
    assert [c for c, _, _ in tb.log()] == ["record0"]
    tool.materialise(path)
    assert sorted(c for c, _, _ in tb.log()) == ["record0", "record1", "record2"]


def test_the_environment_switch_makes_every_node_eager(path):
    code = textwrap.dedent(f"""
        import sys, types
        sys.path.insert(0, {os.environ["MODGRAFT_TEST_MODULE_DIR"]!r})
        import modgraft_testbed as tb
        tb.register("{path}")
        tb.register("{path}.lazy", "record0")
        tb.declare_lazy("{path}.lazy", True)
        module = types.ModuleType("{path}")
        assert tb.apply("{path}", module) is None
        print([c for c, _, _ in tb.log()], tb.node("{path}.lazy")["materialisation"], "__getattr__" in vars(types.ModuleType)["__dict__"].__get__(module.lazy))
    """)
    # Only "1" is eager: a value the switch does not know leaves each package's choice.
    lazy = "[] deferred True"
    for value, expected in [("1", "['record0'] none False"), ("0", lazy), ("", lazy), ("true", lazy), ("2", lazy),
                            (" 1", lazy)]:
        completed = subprocess.run([sys.executable, "-c", code], env={**os.environ, "MODGRAFT_EAGER": value},
                                   capture_output=True, text=True, timeout=60)
        assert completed.returncode == 0, completed.stderr
        assert completed.stdout.strip() == expected


def test_the_tree_view_tells_lazy_nodes_and_reads_without_materialising(tb, path):
    _tree = tree_view_module()
    tb.register(path)
    tb.register(f"{path}.later", "record0")
    tb.register(f"{path}.broken", "throws")
    tb.declare_lazy(f"{path}.later")
    tb.declare_lazy(f"{path}.broken", subtree=True)
    module = applied(tb, path)
    with pytest.raises(ValueError):
        module.broken.anything

    def states():
        return {node["segment"]: (node["lazy"], node["materialisation"], node["materialisation_failure"])
                for node in _tree.nodes() if node["name"].startswith(f"{path}.")}

    assert states() == {"later": ("node", "deferred", None),
                        "broken": ("subtree", "failed", "ValueError: callback failed")}
    assert tb.log() == [("throws", f"{path}.broken", id(module.broken))]
    dir(module.later)
    assert states()["later"] == ("node", "materialised", None)


def test_a_thread_that_waited_for_a_failing_first_use_gets_the_import_error(tb, path):
    tb.register(path)
    tb.register(f"{path}.lazy", "release_lock_and_sleep")
    tb.register(f"{path}.lazy", "throws")
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)
    raised = []

    def use():
        try:
            module.lazy.anything
        except Exception as error:  # noqa: BLE001 - the type is what the test looks at
            raised.append(type(error))

    in_threads(3, use)
    assert sorted(raised, key=lambda kind: kind.__name__) == [ImportError, ImportError, ValueError]
    assert [c for c, _, _ in tb.log()] == ["release_lock_and_sleep", "throws"]


def test_the_tree_command_reads_a_lazy_parent_without_materialising_it(tb, path):
    view = package_source("_tree_report")
    tb.register(path)
    tb.register(f"{path}.lazy", "record0")
    tb.declare_lazy(f"{path}.lazy")
    applied(tb, path)
    # Registered after the pass: the deferred module has no attribute of this name.
    tb.register(f"{path}.lazy.late", "record1")

    live = view._live_module(f"{path}.lazy.late", f"{path}.lazy", "late")
    assert (live["in_sys_modules"], live["parent_attribute"]) == (False, "absent")
    assert tb.log() == [] and tb.node(f"{path}.lazy")["materialisation"] == "deferred"


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, MemoryError, SystemExit])
def test_an_interrupted_first_use_leaves_the_module_deferred_for_a_later_use(tb, path, interruption):
    """An interrupt or a transient MemoryError is no failure of the node: the callback that
    it left, and those after it, run at the next use; those before it do not run again."""
    attempts = []

    def interrupted_once(_module):
        attempts.append(len(attempts))
        if len(attempts) == 1:
            raise interruption()

    tb._hooks[0] = interrupted_once
    tb.register(path)
    for callback in ["record0", "hook0", "add_function"]:
        tb.register(f"{path}.lazy", callback)
    tb.register(f"{path}.lazy.inner", "record1")
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)

    with pytest.raises(interruption):
        module.lazy.answer
    node = tb.node(f"{path}.lazy")
    assert (node["materialisation"], node["materialisation_failure"]) == ("deferred", None)
    assert "__getattr__" in own_dict(module.lazy)
    assert module.lazy.answer() == 42 and attempts == [0, 1]
    assert [c for c, _, _ in tb.log()] == ["record0", "hook0", "hook0", "add_function", "record1"]
    assert tb.node(f"{path}.lazy")["materialisation"] == "materialised"


def test_a_first_use_that_fails_outside_the_callbacks_raises_what_the_eager_pass_raises(tb, path):
    """A created package has no __file__, so the package step fails: eagerly, the pass
    reports it; lazily, the first use raises it as ImportError, never as the AttributeError
    that hasattr() would take for a missing name. Nothing is recorded: it fails alike again."""
    tb.register(f"{path}_eager", "record0", True)
    kind, eager_message, _pending = tb.apply(f"{path}_eager", types.ModuleType(f"{path}_eager"))
    assert (kind, eager_message) == ("runtime_error", "failed to access module __file__")
    tb.register(path)
    tb.register(f"{path}.lazy", "record1", True)
    tb.declare_lazy(f"{path}.lazy")
    module = applied(tb, path)
    for use in [lambda: module.lazy.anything, lambda: hasattr(module.lazy, "anything"), lambda: dir(module.lazy)]:
        with pytest.raises(ImportError, match=f"^{eager_message}$") as raised:
            use()
        assert type(raised.value.__cause__) is AttributeError
    assert tb.node(f"{path}.lazy")["materialisation"] == "deferred"


def test_a_cycle_of_first_uses_across_two_threads_names_the_cycle(tb, path):
    """Each thread's first use needs the module whose first use the other one runs: one of
    them is told of the cycle, by name, while the other waits and then goes on."""
    barrier = threading.Barrier(2)
    seen = []

    def use_other(other):
        def hook(_module):
            barrier.wait(timeout=10)
            try:
                getattr(sys.modules[f"{path}.{other}"], "anything")
            except Exception as error:  # noqa: BLE001 - which error is what the test looks at
                seen.append(error)
        return hook

    tb._hooks[0], tb._hooks[1] = use_other("b"), use_other("a")
    tb.register(path)
    tb.register(f"{path}.a", "hook0")
    tb.register(f"{path}.b", "hook1")
    tb.declare_lazy(f"{path}.a")
    tb.declare_lazy(f"{path}.b")
    module = applied(tb, path)
    threads = [threading.Thread(target=dir, args=(getattr(module, name),)) for name in ["a", "b"]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    cycles = [str(error) for error in seen if isinstance(error, ImportError)]
    assert len(seen) == 2 and len(cycles) == 1, seen
    assert any(f"{path}.{x} -> {path}.{y} -> {path}.{x}" in cycles[0] for x, y in [("a", "b"), ("b", "a")]), cycles


def test_a_long_chain_of_dependencies_binds_on_a_small_thread_stack(path):
    """10,000 lazy modules, each depending on the next, first used from a thread of 256 KiB
    of stack: the chain is walked without recursion."""
    code = textwrap.dedent(f"""
        import sys, threading, types
        sys.path.insert(0, {os.environ["MODGRAFT_TEST_MODULE_DIR"]!r})
        import modgraft_testbed as tb
        count = 10_000
        tb.register("{path}")
        for index in range(count):
            tb.register(f"{path}.n{{index}}", "record0")
            tb.declare_lazy(f"{path}.n{{index}}", False, [f"{path}.n{{index + 1}}"] if index + 1 < count else [])
        module = types.ModuleType("{path}")
        sys.modules["{path}"] = module
        assert tb.apply("{path}", module) is None
        results = []
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=lambda: results.append(hasattr(module.n0, "anything")))
        thread.start()
        thread.join()
        log = [name for _, name, _ in tb.log()]
        print(results, len(log), log[0], log[-1])
    """)
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.split() == ["[False]", "10000", f"{path}.n9999", f"{path}.n0"]


def test_the_environment_switch_and_materialise_bind_dependencies_first(path):
    """A lazy module whose class has its base in a lazy module that it declares as a
    dependency, named so that it comes first: with the switch every node is eager, and
    the dependency is still bound first (nanobind ends the process for a missing base
    class); so it is in every pass, a second module object included, and in
    modgraft.materialise()."""
    code = textwrap.dedent(f"""
        import importlib.util, os, sys, types
        sys.path.insert(0, {os.environ["MODGRAFT_TEST_MODULE_DIR"]!r})
        import modgraft_testbed as tb
        tb.register("{path}")
        tb.register("{path}.a_square", "bind_square")
        tb.declare_lazy("{path}.a_square", False, ["{path}.z_shapes.shape"])
        tb.register("{path}.z_shapes")
        tb.register("{path}.z_shapes.shape", "bind_shape")
        tb.declare_lazy("{path}.z_shapes", True)
        found = importlib.util.spec_from_file_location("materialise_source", {str(
            pathlib.Path(__file__).resolve().parents[2] / "python" / "modgraft" / "_lazy.py")!r})
        tool = importlib.util.module_from_spec(found)
        found.loader.exec_module(tool)
        for round in range(2):
            module = types.ModuleType("{path}")
            sys.modules["{path}"] = module
            assert tb.apply("{path}", module) is None
            if os.environ["MODGRAFT_EAGER"] == "0":
                tool.materialise("{path}")
            print([c for c, _, _ in tb.log()], module.a_square.unit().area())
            tb.clear_log()
    """)
    for value in ["1", "0"]:
        completed = subprocess.run([sys.executable, "-c", code], env={**os.environ, "MODGRAFT_EAGER": value},
                                   capture_output=True, text=True, timeout=60)
        assert completed.returncode == 0, (value, completed.stderr[-2000:])
        assert completed.stdout.splitlines() == ["['bind_shape', 'bind_square'] 4.0"] * 2


@pytest.mark.parametrize("use", [
    vars,
    lambda m: m.__dict__,
    lambda m: object.__getattribute__(m, "__dict__"),
], ids=["vars", "__dict__", "__dict__ past the lookup"])
def test_reading_the_dict_of_a_deferred_module_is_a_first_use(tb, path, use):
    lazy = deferred_answer(tb, path)
    use(lazy)
    assert [c for c, _, _ in tb.log()] == ["add_function"]
    assert "answer" in vars(lazy) and "__getattr__" not in vars(lazy) and type(lazy) is types.ModuleType


@pytest.mark.parametrize("assign, expected", [
    (lambda m: setattr(m, "answer", None), None),
    (lambda m: setattr(m, "answer", "user's"), "user's"),
    (lambda m: setattr(m, "extra", 1), 42),
    (lambda m: delattr(m, "answer"), "missing"),
], ids=["None over a function", "a str over a function", "a new name", "deleted"])
def test_an_assignment_from_outside_makes_the_first_use_and_then_wins(tb, path, assign, expected):
    """As on a bound module: the callbacks run first, then the user's assignment replaces
    the binding (or deletes it). Assigned before them, a name that nanobind would overload
    ended the process, and another one was silently replaced by the binding."""
    lazy = deferred_answer(tb, path)
    assign(lazy)
    assert [c for c, _, _ in tb.log()] == ["add_function"]
    found = getattr(lazy, "answer", "missing")
    assert (found() if callable(found) else found) == expected


def test_a_deferred_module_reads_as_a_plain_one_to_pickle_lazyloader_and_probes(tb, path):
    """__module__ is missing, as on a plain module (the type's "modgraft" made tools take the
    module for an alias); pickle pickles it by reference, without a first use; the
    recipe of importlib.util.LazyLoader gives the bound module; probes and setting a
    probe's name bind nothing."""
    import pickle

    lazy = deferred_answer(tb, path)
    assert not hasattr(lazy, "__module__")
    assert pickle.loads(pickle.dumps(lazy)) is lazy
    assert pickle.loads(pickle.dumps({"m": lazy}, protocol=0))["m"] is lazy
    lazy.__spec__ = lazy.__spec__
    lazy.__custom_probe__ = 1
    for probe in ["__path__", "__file__", "__wrapped__"]:
        assert not hasattr(lazy, probe)
    assert importlib.util.find_spec(f"{path}.lazy") is lazy.__spec__
    assert tb.log() == []

    found = importlib.util.find_spec(f"{path}.lazy")
    loader = importlib.util.LazyLoader(found.loader)
    found.loader = loader
    imported = importlib.util.module_from_spec(found)
    sys.modules[f"{path}.lazy"] = imported
    loader.exec_module(imported)
    assert imported is lazy and imported.answer() == 42
    assert [c for c, _, _ in tb.log()] == ["add_function"]


def test_doctest_runs_the_examples_of_a_deferred_module_with_its_bindings(tb, path):
    """doctest copies the module's __dict__ as the examples' globals before it reads a
    docstring: that copy is the first use, so the examples find the bound names."""
    import doctest

    def document(module):
        module.__doc__ = ">>> answer()\n42\n"

    tb._hooks[0] = document
    tb.register(path)
    tb.register(f"{path}.lazy", "hook0")
    tb.register(f"{path}.lazy", "add_function")
    tb.declare_lazy(f"{path}.lazy")
    lazy = applied(tb, path).lazy
    assert doctest.testmod(lazy) == (0, 1)
