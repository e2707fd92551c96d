"""Allocation failures at every interpreter call: each allocation of an application, and
of set_package_path, is made to fail alone, in turn, until many runs in a row succeed
(the interpreter absorbs some failures, so the first success is not the end)."""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import live_modules, log_names

pytest.importorskip("_testcapi")

SUCCESSES_IN_A_ROW = 25

APPLY_MESSAGES = {
    "failed to create submodule", "failed to create submodule ModuleSpec", "failed to register submodule",
    "failed to attach submodule", "failed to reference module object"}
# Reached by a pass whose module gets an entry on __path__: a created module with created
# children, a package.
SEARCH_PATH_MESSAGES = {"failed to set submodule search path"}
# Reached only by the first application on a thread after an interpreter has ended, or
# the first in the process; the import system is set up by the first created submodule.
INTERPRETER_MESSAGES = {"failed to access interpreter state", "failed to set up import system"}
PACKAGE_PATH_MESSAGES = {
    "failed to import os module", "failed to access os.path", "failed to access os.path.dirname",
    "failed to access module __file__", "failed to compute package path", "failed to read module __path__",
    "failed to extend module __path__", "failed to create package path list", "failed to set module __path__"}
# Reached only where __path__ is already a list, which no application scenario gives.
PATH_LIST_MESSAGES = {"failed to extend module __path__"}


def check_failure(outcome):
    """A failure is the library's own, with a fixed message and the interpreter's
    MemoryError pending, or a callback's own failure to allocate, passed through."""
    kind, message, pending = outcome
    if kind == "runtime_error":
        assert message in APPLY_MESSAGES | SEARCH_PATH_MESSAGES | PACKAGE_PATH_MESSAGES | INTERPRETER_MESSAGES, outcome
        assert isinstance(pending, MemoryError), outcome
    else:
        assert (kind, message, pending) == ("python_error", "MemoryError", None), outcome
    return message


# Each scenario registers its tree below `tree`, gives the module to apply it to and the
# paths whose nodes a completed application leaves applied.
def created_children(tb, tree):
    for sub, callback in [("", "record0"), (".a", "record1"), (".a.b", "record2"), (".c", "record3")]:
        tb.register(tree + sub, callback)
    return types.ModuleType(tree), ["", ".a", ".a.b", ".c"]


def reused_children(tb, tree):
    module, applied = created_children(tb, tree)
    module.a = types.ModuleType(f"{tree}.a")
    module.a.b = types.ModuleType(f"{tree}.a.b")
    module.c = types.ModuleType(f"{tree}.c")
    return module, applied


def packages(tb, tree):
    # Only the top module is a package: a created child has no __file__ unless a callback
    # sets one, which a failure inside that callback prevents for good, and a reused child
    # is replaced by a new module when the allocation that fails is its lookup's.
    tb.register(tree, "record0", package=True)
    tb.register(f"{tree}.sub", "record1")
    tb.register(f"{tree}.sub.leaf", "record2")
    module = types.ModuleType(tree)
    module.__file__ = f"/srv/{tree}/__init__.so"
    return module, ["", ".sub", ".sub.leaf"]


def shared_object_children(tb, tree):
    tb.register(tree, "record0")
    tb.register(f"{tree}.native", "record1", package=False, shared_object=True)
    tb.register(f"{tree}.a", "record2")
    return types.ModuleType(tree), ["", ".a"]


def nested_levels(tb, tree):
    subs = [""] + ["".join(f".l{level}" for level in range(1, depth + 1)) for depth in range(1, 7)]
    for index, sub in enumerate(subs):
        tb.register(tree + sub, f"record{index}")
    return types.ModuleType(tree), subs


def sweep(attempt):
    """Calls attempt(failing, run) for failing = 0, 1, ... until SUCCESSES_IN_A_ROW
    allocations in a row report no failure; attempt returns the failure's message, or
    None. Returns the messages seen.

    Each allocation is failed in two runs, run 0 and run 1, each on a tree of its own.
    The interpreter's state between runs can give one run alone an allocation more (a
    table that grows, a free list that the cyclic collector emptied or filled), which
    shifts that run's later allocations past the one that the sweep fails: on CPython
    3.14.8 after the whole suite's collection, the run that was to fail the attaching of
    a package's grandchild failed its creation instead. The other run fails it."""
    messages = []
    successes_in_a_row = 0
    failing = 0
    while successes_in_a_row < SUCCESSES_IN_A_ROW:
        found = [message for run in (0, 1) if (message := attempt(failing, run)) is not None]
        successes_in_a_row = 0 if found else successes_in_a_row + 1
        messages += found
        failing += 1
    print(f"{failing} allocations failed in turn, {len(messages)} failures")
    return set(messages)


# Entering a new module in sys.modules allocates only when the table grows (the name is
# made beforehand, for the module), so a sweep reaches "failed to register submodule" only
# when its failing allocation happens to meet a growth of the table.
CREATED_MESSAGES = APPLY_MESSAGES - {"failed to register submodule"}


# With the failures of its own that each scenario must reach; reused children need only
# the weak reference to each module object, since a failed lookup counts as absence.
@pytest.mark.parametrize("scenario, reached", [
    (created_children, CREATED_MESSAGES),
    (reused_children, {"failed to reference module object"}),
    (packages, CREATED_MESSAGES | SEARCH_PATH_MESSAGES | PACKAGE_PATH_MESSAGES - PATH_LIST_MESSAGES),
    (shared_object_children, CREATED_MESSAGES),
    (nested_levels, CREATED_MESSAGES | SEARCH_PATH_MESSAGES),
], ids=lambda value: getattr(value, "__name__", ""))
def test_every_allocation_of_an_application_fails_cleanly(tb, path, scenario, reached):
    def attempt(failing, run):
        tree = f"{path}k{failing}r{run}"
        module, applied = scenario(tb, tree)
        tb.clear_log()
        table_before = set(sys.modules)
        refcount = sys.getrefcount(module)

        outcome = tb.apply_failing_allocation(tree, module, failing)
        message = None if outcome is None else check_failure(outcome)
        del outcome
        if message is not None:
            assert tb.apply(tree, module) is None, f"the application after failing allocation {failing}"

        ran = log_names(tb)
        assert len(ran) == len(set(ran)), f"a callback ran twice after failing allocation {failing}"
        for sub in applied:
            node = tb.node(tree + sub)
            assert node["applied"] and all(invoked for _, invoked in node["entries"]), (failing, sub)
        assert sys.getrefcount(module) == refcount, f"failing allocation {failing}"
        if scenario is shared_object_children:
            assert not hasattr(module, "native")

        del module
        # Entries under other names count too: a failed lookup of the parent's __name__
        # names a submodule by its attribute alone.
        for key in set(sys.modules) - table_before:
            del sys.modules[key]
        return message

    baseline = live_modules()
    assert reached <= sweep(attempt)
    assert live_modules() == baseline, "module objects leaked"


def live_path_lists(directory):
    gc.collect()
    return sum(1 for obj in gc.get_objects() if type(obj) is list and len(obj) == 1 and obj[0] == directory)


# Without a __path__ the package step makes a new list; with a list, it inserts into it.
@pytest.mark.parametrize("previous, reached", [
    (None, {"failed to compute package path", "failed to create package path list"}),
    (["/elsewhere"], {"failed to compute package path", "failed to read module __path__",
                      "failed to extend module __path__"}),
], ids=["new list", "existing list"])
def test_every_allocation_of_set_package_path_fails_cleanly(tb, previous, reached):
    directory = "/srv/allocation_sweep/pkg"
    expected = [directory] if previous is None else [directory, *previous]

    def attempt(failing, _run):
        module = types.ModuleType("pkg")
        module.__file__ = f"{directory}/core.so"
        if previous is not None:
            # A copy holds no spare room, so that inserting into it allocates.
            module.__path__ = previous.copy()
        refcount = sys.getrefcount(module)

        outcome = tb.set_package_path_failing_allocation(module, failing)
        message = None if outcome is None else check_failure(outcome)
        del outcome
        if message is not None:
            assert message in PACKAGE_PATH_MESSAGES
            if message != "failed to set module __path__":
                assert vars(module).get("__path__") == previous, f"module changed at failing allocation {failing}"
            assert tb.set_package_path(module) is None, f"the call after failing allocation {failing}"
        assert module.__path__ == expected
        assert sys.getrefcount(module) == refcount, f"failing allocation {failing}"
        return message

    baseline = live_path_lists(directory)
    assert reached <= sweep(attempt)
    assert live_path_lists(directory) == baseline, "__path__ lists leaked"


# The first created submodule of an interpreter sets up its import system, which loads
# and runs the library's built-in code object (or compiles its source): many allocations. Each attempt runs in a fresh
# interpreter, with one allocation failing, then applies again.
SETUP_ATTEMPT = textwrap.dedent(
    """
    import json, sys, types
    import modgraft_testbed as tb
    hooks = list(sys.path_hooks)
    tb.register("warm")
    assert tb.apply("warm", types.ModuleType("warm")) is None
    tb.register("fresh.kid", "record0")
    module = types.ModuleType("fresh")
    outcome = tb.apply_failing_allocation("fresh", module, int(sys.argv[1]))
    failure = None if outcome is None else [outcome[0], outcome[1], type(outcome[2]).__name__]
    untouched = sys.path_hooks == hooks and not hasattr(module, "kid")
    assert tb.apply("fresh", module) is None
    added = [hook for hook in sys.path_hooks if hook not in hooks]
    print(json.dumps([failure, untouched, len(added), type(module.kid.__spec__).__name__]))
    """
)


def crashed_in_the_interpreter(completed):
    """Whether a process ended in a crash that AddressSanitizer places in the interpreter's
    own code, none of the library's frames on top: an allocation failure that CPython
    itself does not survive (Debian's 3.13.5 in type creation, while the library runs its
    import-system module)."""
    frames = [line.strip() for line in completed.stderr.splitlines() if line.strip().startswith("#")]
    return (completed.returncode != 0 and "AddressSanitizer: SEGV" in completed.stderr and bool(frames) and
            "modgraft" not in frames[0] and ("python3" in frames[0] or "libpython" in frames[0]))


def crashed_collecting_at_exit(completed):
    """Whether a process that completed its attempt (its result printed) ended in a crash
    of the interpreter's garbage collector as it exits. CPython itself does not survive
    some allocation failures while it unmarshals and runs a module's code (Debian's 3.13.5
    crashes in the next collection after one in the import-system module's code, run with
    no modgraft loaded at all): the objects it leaves behind are the interpreter's own."""
    return (completed.returncode == -signal.SIGSEGV and completed.stdout.strip() != "" and
            "Garbage-collecting" in completed.stderr and "<no Python frame>" in completed.stderr)


def test_a_failed_import_system_set_up_installs_nothing_and_the_next_succeeds():
    # The compiler reports some of its allocation failures as a SyntaxError. (Many failed
    # compilations in one process can make CPython 3.13.0's compiler crash on its own,
    # which is why each attempt has a process of its own.)
    messages = set()
    attempts = [*range(1, 40, 3), *range(40, 3600, 90)]
    interpreter_crashes = []
    for failing in attempts:
        completed = subprocess.run([sys.executable, "-X", "faulthandler", "-c", SETUP_ATTEMPT, str(failing)],
                                   capture_output=True, text=True,
                                   env={**os.environ, "PYTHONPATH": os.environ["MODGRAFT_TEST_MODULE_DIR"]})
        if crashed_in_the_interpreter(completed):
            interpreter_crashes.append(failing)
            continue
        if crashed_collecting_at_exit(completed):
            # The attempt's own checks ran, and are held to the same results below.
            interpreter_crashes.append(failing)
        else:
            assert completed.returncode == 0, (failing, completed.stderr)
        failure, untouched, added, spec = json.loads(completed.stdout)
        if failure is not None and failure[0] == "python_error":
            # An allocation past the set-up and the pass's own, where the set-up takes
            # fewer than the sweep reaches: the callback's. Its failure to allocate is
            # passed through as it threw it, with nothing pending, after a set-up that
            # stands.
            assert failure[1:] == ["MemoryError", "NoneType"] and not untouched, (failing, failure)
        elif failure is not None:
            kind, message, pending = failure
            assert kind == "runtime_error" and message in APPLY_MESSAGES | INTERPRETER_MESSAGES, (failing, failure)
            assert pending in ({"MemoryError", "SyntaxError"} if message == "failed to set up import system"
                               else {"MemoryError"}), (failing, failure)
            if message == "failed to set up import system":
                assert untouched, f"the import system changed at failing allocation {failing}"
            messages.add(message)
        assert (added, spec) == (1, "SubmoduleSpec"), failing
    assert "failed to set up import system" in messages
    assert len(interpreter_crashes) <= len(attempts) // 10, interpreter_crashes
