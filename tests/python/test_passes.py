"""Passes that race, re-enter or rebind their handle: one pass over a node at a time, the
order "callbacks, package step, children" kept, and no module reported complete early."""

import json
import os
import subprocess
import sys
import threading
import time
import types

import pytest

from conftest import log_names


def run_in_threads(*targets, timeout=20):
    """Runs each target in a thread of its own, started together; returns their results.
    A thread still running after `timeout` fails the test (it would be a deadlock)."""
    results = [None] * len(targets)
    start = threading.Barrier(len(targets))

    def runner(index, target):
        start.wait()
        results[index] = target()

    threads = [threading.Thread(target=runner, args=item, daemon=True) for item in enumerate(targets)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "threads still waiting: a deadlock"
    return results


def test_a_rebound_handle_changes_nothing_for_the_rest_of_the_pass(tb, path):
    tb.configure(file_value=f"/srv/{path}/__init__.py")
    for callback in ["set_file", "rebind_to_submodule", "record1"]:
        tb.register(path, callback, package=True)
    tb.register(f"{path}.kid", "record2")
    module = types.ModuleType(path)
    refcount = sys.getrefcount(module)

    assert tb.apply(path, module) is None
    assert [(name, module_name) for name, module_name, _ in tb.log()] == [
        ("set_file", path), ("rebind_to_submodule", path), ("record1", path), ("record2", f"{path}.kid")]
    assert module.__path__ == [f"/srv/{path}", f"<modgraft:{path}>"]
    assert isinstance(module.detail, types.ModuleType) and not hasattr(module.detail, "kid")
    assert sys.modules[f"{path}.kid"] is module.kid
    assert sys.getrefcount(module) == refcount


def test_a_child_that_detaches_itself_and_rebinds_its_handle_is_still_completed(tb, path):
    # The child's module loses its attribute and table entry, then its callback's handle:
    # only the pass's own reference keeps it alive while its grandchild is made.
    module = types.ModuleType(path)

    def detach(kid):
        del module.kid
        del sys.modules[f"{path}.kid"]

    tb._hooks[0] = detach
    tb.register(f"{path}.kid", "hook0")
    tb.register(f"{path}.kid", "rebind_to_sys")
    tb.register(f"{path}.kid.grand", "record1")

    assert tb.apply(path, module) is None
    assert log_names(tb) == [("hook0", f"{path}.kid"), ("rebind_to_sys", f"{path}.kid"), ("record1", f"{path}.kid.grand")]
    # The grandchild was made while its parent was alive, not in the parent's freed block.
    (_, _, kid_id), _, (_, _, grand_id) = tb.log()
    assert grand_id != kid_id
    assert not hasattr(module, "kid")
    assert sys.modules[f"{path}.kid.grand"].__name__ == f"{path}.kid.grand"


def _two_passes_while_the_first_lets_go(tb, path, first_callback):
    """Two threads apply one node to one module; the first pass lets the interpreter's
    lock go in its first callback. Returns what the second thread saw on its return."""
    tb.register(path, first_callback)
    tb.register(path, "add_attribute")
    tb.register(f"{path}.kid", "record2")
    module = types.ModuleType(path)
    first_running = threading.Event()
    tb._hooks[0] = lambda _: (first_running.set(), time.sleep(0.2))

    def first():
        return tb.apply(path, module)

    def second():
        first_running.wait(10)
        outcome = tb.apply(path, module)
        return outcome, hasattr(module, "marker"), hasattr(module, "kid"), tb.node(path)["applied"]

    results = run_in_threads(first, second)
    assert results == [None, (None, True, True, True)]
    assert [name for name, _ in log_names(tb)] == [first_callback, "add_attribute", "record2"]
    assert sys.modules[f"{path}.kid"] is module.kid


def test_a_second_thread_waits_for_a_pass_that_runs_python_code(tb, path):
    _two_passes_while_the_first_lets_go(tb, path, "hook0")


def test_a_second_thread_waits_for_a_callback_that_releases_the_lock(tb, path):
    first_running = threading.Event()
    tb.register(path, "hook1")  # signals, then the C++ callback sleeps without the lock
    tb._hooks[1] = lambda _: first_running.set()
    tb.register(path, "release_lock_and_sleep")
    tb.register(f"{path}.kid", "record2")
    module = types.ModuleType(path)

    def second():
        first_running.wait(10)
        return tb.apply(path, module), hasattr(module, "slept"), hasattr(module, "kid")

    assert run_in_threads(lambda: tb.apply(path, module), second) == [None, (None, True, True)]
    assert [name for name, _ in log_names(tb)] == ["hook1", "release_lock_and_sleep", "record2"]


class SlowMissingAttributes(types.ModuleType):
    """A module whose missing attributes take a while to be found missing, releasing the
    interpreter's lock meanwhile, as a module-level __getattr__ doing I/O does."""

    def __getattr__(self, name):
        time.sleep(0.05)
        raise AttributeError(name)


def test_racing_lookups_of_a_missing_child_make_one_submodule(tb, path):
    tb.register(f"{path}.kid", "add_attribute")
    module = SlowMissingAttributes(path)

    assert run_in_threads(lambda: tb.apply(path, module), lambda: tb.apply(path, module)) == [None, None]
    assert sys.modules[f"{path}.kid"] is module.kid
    assert module.kid.marker == "set by callback"
    assert [(name, module_id) for name, _, module_id in tb.log()] == [("add_attribute", id(module.kid))]


def test_a_nested_pass_over_the_same_node_leaves_the_order_to_the_outer_pass(tb, path):
    # The first callback applies the node again, as importing a peer extension module
    # that applies the same package does: the inner pass returns at once, and the child
    # still comes after every callback of its parent.
    import modgraft_testbed_peer as peer

    module = types.ModuleType(path)
    inner = []
    tb._hooks[0] = lambda _: inner.append(peer.apply(path, module))
    tb.register(path, "hook0")
    tb.register(path, "add_attribute")
    tb.register(f"{path}.kid", "record2")

    assert tb.apply(path, module) is None
    assert inner == [None]
    assert [name for name, _ in log_names(tb)] == ["hook0", "add_attribute", "record2"]
    assert tb.node(path)["applied"]


def test_threads_waiting_for_each_others_passes_do_not_deadlock(tb, path):
    # Each node's first callback applies the other node while the other thread's pass
    # over it is under way: one of the two waits would close a cycle and goes on instead.
    first, second = f"{path}a", f"{path}b"
    modules = {first: types.ModuleType(first), second: types.ModuleType(second)}
    both_running = threading.Barrier(2)
    inner = {}

    def apply_other(other):
        def hook(_):
            both_running.wait(10)
            inner[other] = tb.apply(other, modules[other])
        return hook

    tb._hooks[0], tb._hooks[1] = apply_other(second), apply_other(first)
    tb.register(first, "hook0")
    tb.register(first, "record2")
    tb.register(second, "hook1")
    tb.register(second, "record3")

    results = run_in_threads(lambda: tb.apply(first, modules[first]), lambda: tb.apply(second, modules[second]))
    assert results == [None, None] and inner == {first: None, second: None}
    assert sorted(log_names(tb)) == sorted(
        [("hook0", first), ("record2", first), ("hook1", second), ("record3", second)])
    assert tb.node(first)["applied"] and tb.node(second)["applied"]


TWO_EXTENSION_MODULES_SCRIPT = """
import json, sys, threading, time
import twinpkg

seen = {}
def import_and_look(name, once_the_pass_has_begun):
    # _second is loaded only once _first has been: loaded first, it would apply the package
    # without _first's nodes.
    while once_the_pass_has_begun and not getattr(twinpkg, "pass_begun", False):
        time.sleep(0.001)
    __import__(f"twinpkg.{name}")
    seen[name] = [hasattr(twinpkg, "slow_part"), hasattr(twinpkg, "quick_part"), getattr(twinpkg.sub, "value", None)]

threads = [threading.Thread(target=import_and_look, args=item) for item in [("_first", False), ("_second", True)]]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(seen, sort_keys=True))
"""


def test_two_extension_modules_of_one_package_imported_from_two_threads():
    # _first's pass holds the package while its callback sleeps without the lock; the
    # import of _second in the other thread returns only once the package is complete.
    root = os.path.join(os.environ["MODGRAFT_TEST_MODULE_DIR"], "twinpkg_root")
    result = subprocess.run([sys.executable, "-c", TWO_EXTENSION_MODULES_SCRIPT], env={**os.environ, "PYTHONPATH": root},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    # _second's callback was registered when its file was loaded, perhaps during _first's
    # pass, which then leaves it to the next one: _second's own.
    assert seen["_first"] in ([True, True, 11], [True, False, 11])
    assert seen["_second"] == [True, True, 11]


WAITING_AT_EXIT_SCRIPT = """
import sys, threading, time, types
sys.path.insert(0, {module_dir!r})
import modgraft_testbed as tb

running = threading.Event()
def slow(module):
    running.set()
    time.sleep(5)

tb._hooks[0] = slow
tb.register("exitpkg")
tb.register("exitpkg.lazy", "hook0")
tb.declare_lazy("exitpkg.lazy")
tb.register("exiteager", "hook0")
package = types.ModuleType("exitpkg")
sys.modules["exitpkg"] = package
assert tb.apply("exitpkg", package) is None
eager = types.ModuleType("exiteager")
use = {use}
threading.Thread(target=use, daemon=True).start()
running.wait()
for _ in range(8):
    threading.Thread(target=use, daemon=True).start()
time.sleep(0.1)
print("exiting")
"""


# The first thread's callback sleeps; eight more wait for its pass.
@pytest.mark.parametrize("use", ['lambda: tb.apply("exiteager", eager)', "lambda: dir(package.lazy)"],
                         ids=["pass", "first use of a lazy module"])
def test_daemon_threads_waiting_for_a_pass_at_exit_let_the_process_end(use):
    """The interpreter ends a daemon thread that takes its lock back while it is being
    finalised, unwinding its stack; one that waits for another thread's pass stays in its
    wait instead, and the process exits with 0."""
    script = WAITING_AT_EXIT_SCRIPT.format(module_dir=os.environ["MODGRAFT_TEST_MODULE_DIR"], use=use)
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (completed.returncode, completed.stdout, completed.stderr) == (0, "exiting\n", "")


IN_A_CALLBACK_AT_EXIT_SCRIPT = """
import sys, threading, time, types
sys.path.insert(0, {module_dir!r})
import modgraft_testbed as tb

# A tree whose teardown at exit would take a while, were it torn down.
tb.register_many("bigtree", 300_000)
running = threading.Event()
def busy(module):
    # Asleep through exit: a thread unwound inside a callback at exit ends the process in
    # nanobind's own code, the callback's concern; the threads that wait for its pass
    # look at their wait every 20 ms meanwhile.
    running.set()
    time.sleep(5)

tb._hooks[0] = busy
tb.register("busypkg", "hook0")
package = types.ModuleType("busypkg")
threading.Thread(target=lambda: tb.apply("busypkg", package), daemon=True).start()
running.wait()
for _ in range(4):
    threading.Thread(target=lambda: tb.apply("busypkg", package), daemon=True).start()
time.sleep(0.05)
print("exiting")
"""


def test_daemon_threads_waiting_at_exit_with_a_large_tree_find_it_and_their_wait_alive():
    """Threads that wait for a pass held by a daemon thread's callback stay in their wait
    through exit, however large the tree: neither it nor the wait is destroyed."""
    script = IN_A_CALLBACK_AT_EXIT_SCRIPT.format(module_dir=os.environ["MODGRAFT_TEST_MODULE_DIR"])
    for _ in range(3):
        completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert (completed.returncode, completed.stdout) == (0, "exiting\n"), completed.stderr
