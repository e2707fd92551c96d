"""Passes that meet Python's own import machinery from several threads: waits that would
close a cycle through a module lock, and waits that Ctrl-C ends. Each scenario runs in a
process of its own under a time limit, so that a hang fails instead of stalling."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

MODULE_DIR = os.environ["MODGRAFT_TEST_MODULE_DIR"]
PACKAGE_SOURCE = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "python", "modgraft")


@pytest.fixture(scope="module")
def modgraft_package(tmp_path_factory):
    """The `modgraft` package, laid out as installed: its __init__.py and _parent_wait.py,
    the built _loader, and in lib/ the library that the test modules find by their run
    path."""
    with open(os.path.join(MODULE_DIR, "tree_view_dir.txt")) as where:
        built = where.read().strip()
    [loader] = [name for name in os.listdir(built) if name.startswith("_loader.")]
    # The build puts the package's extension modules in python/modgraft below its top.
    library = os.path.join(os.path.dirname(os.path.dirname(built)), "libmodgraft.so.1")
    assert os.path.isfile(library), library
    package = tmp_path_factory.mktemp("modgraft_package") / "modgraft"
    (package / "lib").mkdir(parents=True)
    for name in ["__init__.py", "_parent_wait.py"]:
        (package / name).symlink_to(os.path.abspath(os.path.join(PACKAGE_SOURCE, name)))
    (package / loader).symlink_to(os.path.join(built, loader))
    (package / "lib" / "libmodgraft.so.1").symlink_to(library)
    return str(package.parent)


@pytest.fixture
def run_script(modgraft_package):
    return lambda source, **environment: _run_script(modgraft_package, source, **environment)


def _run_script(modgraft_package, source, timeout=60, **environment):
    """Runs `source` in a new interpreter that finds the test modules, the dlpkg package
    and modgraft; returns its standard output parsed as JSON. A hang is a failure."""
    path = os.pathsep.join([MODULE_DIR, os.path.join(MODULE_DIR, "dlpkg_root"), modgraft_package])
    env = {**os.environ, "PYTHONPATH": path, **environment}
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env, capture_output=True,
                                text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the threads deadlocked: the process still ran after the time limit")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Thread 1 imports the package, whose `_a` pass imports `_b`; thread 2 imports `_b` once
# the pass has begun (or after DELAY seconds). Reports each thread's error chain and what
# the package holds afterwards.
DLPKG_SCRIPT = """
import json, os, sys, threading, time

delay = float(os.environ.get("DELAY", "-1"))
errors = {}

def chain(error):
    texts = []
    while error is not None:
        texts.append(f"{type(error).__name__}: {error}")
        error = error.__cause__ or error.__context__
    return texts

def first():
    try:
        import dlpkg
    except BaseException as error:
        errors["first"] = chain(error)

def second():
    if delay >= 0:
        time.sleep(delay)
    else:
        while not getattr(sys.modules.get("dlpkg"), "pass_begun", False):
            time.sleep(0.001)
    try:
        import dlpkg._b
    except BaseException as error:
        errors["second"] = chain(error)

threads = [threading.Thread(target=first), threading.Thread(target=second)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
package = sys.modules.get("dlpkg")
print(json.dumps({
    "errors": errors,
    "a_part": getattr(package, "a_part", None),
    "peer": getattr(getattr(package, "peer", None), "__name__", None),
    "extra": getattr(getattr(package, "extra", None), "value", None),
}))
"""

COMPLETE = {"errors": {}, "a_part": "bound by _a", "peer": "dlpkg._b", "extra": 7}


def test_a_pass_that_waits_for_a_module_lock_held_by_its_waiter_completes(run_script):
    # The pass of thread 1 blocks on `_b`'s module lock, which thread 2 holds while its
    # init waits for that pass: thread 2 goes on with the partly applied package, as
    # Python's import does with a partly initialised module, and both imports complete.
    # The pauses leave thread 2 a second to take `_b`'s module lock once the pass has
    # begun, and thread 1 more than that to block on it before `_b`'s init waits.
    outcome = run_script(DLPKG_SCRIPT, DLPKG_A_PAUSE_MS="1000", DLPKG_B_PAUSE_MS="1600")
    if sys.version_info[:2] != (3, 14):
        assert outcome == COMPLETE
        return
    # CPython 3.14's `import dlpkg._b` holds `_b`'s module lock and, since the package is
    # still being initialised, then waits for the package's module lock, which thread 1
    # holds: a cycle of Python's own module locks, before `_b`'s init (and the pass's
    # wait) is reached. The import system refuses the import that closes it, thread 1's
    # of `_b`, naming the module; thread 2's import completes.
    assert list(outcome["errors"]) == ["first"], outcome
    assert any(text.startswith("_DeadlockError: deadlock detected by _ModuleLock('dlpkg._b')")
               for text in outcome["errors"]["first"]), outcome
    assert outcome["peer"] == "dlpkg._b", outcome


@pytest.mark.parametrize("delay", [0.0, 0.002, 0.005, 0.01, 0.02, 0.05])
def test_importing_a_peer_at_any_moment_of_the_package_import_never_hangs(run_script, delay):
    # Either both complete, or Python's own module locks refuse one import that would
    # close the cycle; never a hang.
    outcome = run_script(DLPKG_SCRIPT, DELAY=str(delay))
    if outcome["errors"]:
        [(_, texts)] = outcome["errors"].items()
        assert any("deadlock detected" in text for text in texts), outcome
    else:
        assert outcome == COMPLETE


# Thread 1's pass imports a Python module whose top level, run by thread 2, applies the
# same node: thread 2 waits for the pass first, then the pass blocks on the module's lock.
PYTHON_MODULE_SCRIPT = """
import json, os, sys, tempfile, threading, time, types
import modgraft_testbed as tb

directory = tempfile.mkdtemp()
with open(os.path.join(directory, "importer.py"), "w") as file:
    file.write("import __main__, modgraft_testbed\\n"
               "outcome = modgraft_testbed.apply('lockpkg', __main__.target)\\n")
sys.path.insert(0, directory)

target = types.ModuleType("lockpkg")
begun = threading.Event()
seen = {}

def hook(module):
    begun.set()
    # Thread 2 has begun to run importer's top level, under its module lock, on its way
    # to wait for this pass.
    while "importer" not in sys.modules:
        time.sleep(0.001)
    import importer
    seen["inner"] = importer.outcome

tb._hooks[0] = hook
tb.register("lockpkg", "hook0")
tb.register("lockpkg.kid", "add_attribute")

def first():
    seen["first"] = tb.apply("lockpkg", target)

def second():
    begun.wait()
    import importer
    seen["second"] = importer.outcome

threads = [threading.Thread(target=first), threading.Thread(target=second)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({**seen, "kid": getattr(getattr(target, "kid", None), "marker", None),
                  "applied": tb.node("lockpkg")["applied"]}))
"""


def test_a_waiter_that_holds_the_module_lock_its_pass_waits_for_goes_on(run_script):
    assert run_script(PYTHON_MODULE_SCRIPT) == {
        "first": None, "second": None, "inner": None, "kid": "set by callback", "applied": True}


# The main thread waits for another thread's long pass and gets SIGINT meanwhile.
INTERRUPT_SCRIPT = """
import json, os, signal, threading, types
import modgraft_testbed as tb

target = types.ModuleType("slowpkg")
begun, ended, released = threading.Event(), threading.Event(), threading.Event()

def hook(module):
    begun.set()
    # Holds the pass until the main thread's wait has ended; a wait that Ctrl-C does not
    # end sees the pass end after 30 s instead.
    released.wait(30)
    ended.set()

tb._hooks[0] = hook
tb.register("slowpkg", "hook0")
tb.register("slowpkg.kid", "add_attribute")
# Python's own handler, whatever the caller left: a shell starts background jobs with
# SIGINT ignored, and the interpreter then installs none. Unblocked too, before any thread
# starts: a mask that the caller left blocking it is inherited, and keeps it pending.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
holder = threading.Thread(target=lambda: tb.apply("slowpkg", target))
holder.start()
begun.wait()
# Ample time for the main thread to reach its wait, which the held pass keeps it in.
threading.Timer(2, os.kill, (os.getpid(), signal.SIGINT)).start()
kind, message, pending = tb.apply("slowpkg", target)
interrupted_during_pass = not ended.is_set()
released.set()
holder.join()
print(json.dumps({"kind": kind, "message": message, "pending": type(pending).__name__,
                  "interrupted_during_pass": interrupted_during_pass,
                  "kid": getattr(getattr(target, "kid", None), "marker", None),
                  "applied": tb.node("slowpkg")["applied"]}))
"""


def test_ctrl_c_ends_a_wait_for_another_threads_pass(run_script):
    # The wait ends with the KeyboardInterrupt while the other pass is still under way,
    # which then completes the node on its own.
    assert run_script(INTERRUPT_SCRIPT) == {
        "kind": "runtime_error", "message": "interrupted while waiting for another thread's pass",
        "pending": "KeyboardInterrupt", "interrupted_during_pass": True, "kid": "set by callback", "applied": True}


# Thread 2 imports a created submodule while thread 1's import of the package is in its
# pass, before the pass has created it.
CREATED_SUBMODULE_SCRIPT = """
import json, os, sys, threading, time

seen = {}

def first():
    import dlpkg

def second():
    while not getattr(sys.modules.get("dlpkg"), "pass_begun", False):
        time.sleep(0.001)
    try:
        from dlpkg.made import value
        seen["value"] = value
    except ImportError as error:
        seen["error"] = f"{type(error).__name__}: {error}"
    seen["package_complete"] = getattr(sys.modules["dlpkg"], "a_part", None)

threads = [threading.Thread(target=first), threading.Thread(target=second)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(seen))
"""


def test_a_created_submodule_imported_while_another_thread_imports_its_package(run_script):
    # The second thread waits for the package's import, as for an import of the package
    # itself, and gets the complete submodule.
    assert run_script(CREATED_SUBMODULE_SCRIPT, DLPKG_A_PAUSE_MS="300") == {"value": 3, "package_complete": "bound by _a"}


# A package that never chose modgraft: its __init__.py waits for worker threads that try
# an optional submodule, which is missing. modgraft is imported before, by another package.
PLAIN_PACKAGE_SCRIPT = """
import json, os, sys, tempfile, textwrap
import modgraft  # noqa: F401

root = tempfile.mkdtemp()
os.mkdir(os.path.join(root, "plainpkg"))
with open(os.path.join(root, "plainpkg", "__init__.py"), "w") as init:
    init.write(textwrap.dedent('''
        import importlib, threading
        found = []
        def try_optional():
            try:
                importlib.import_module("plainpkg.optional")
                found.append("found")
            except ModuleNotFoundError:
                found.append("missing")
        workers = [threading.Thread(target=try_optional) for _ in range(2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(10)
        hung = any(worker.is_alive() for worker in workers)
    '''))
sys.path.insert(0, root)
import plainpkg
print(json.dumps({"found": plainpkg.found, "hung": plainpkg.hung}))
"""


def test_a_package_that_never_chose_modgraft_is_not_held_up_by_its_finder(run_script):
    if sys.version_info >= (3, 14):
        pytest.skip("CPython 3.14 and later wait for a parent that another thread imports themselves, and hang here "
                    "with or without modgraft")
    assert run_script(PLAIN_PACKAGE_SCRIPT, timeout=60) == {"found": ["missing", "missing"], "hung": False}


# The import system's private structures that modgraft reads, substituted as a CPython of
# another shape would have them: each one is found out once, told as a RuntimeWarning, and
# the waits fall back to bounded ones; nothing hangs and `import modgraft` works.
LOCK_UNLOCK_MISSING = """
import types, warnings
warnings.simplefilter("always")
import modgraft._parent_wait as parent_wait
# The finder's view of the import system, without the function; the import system itself
# keeps it, as CPython's own imports call it.
parent_wait._bootstrap = types.SimpleNamespace()
parent_wait._lock_unlock_module = None
parent_wait.install()
"""
BLOCKING_ON_PLAIN = """
import _frozen_importlib, warnings
warnings.simplefilter("always")
_frozen_importlib._blocking_on = {}
"""


@pytest.mark.parametrize("substitution, script, environment, expected, warning", [
    (LOCK_UNLOCK_MISSING, CREATED_SUBMODULE_SCRIPT, {"DLPKG_A_PAUSE_MS": "300"},
     {"value": 3, "package_complete": "bound by _a"}, "_lock_unlock_module is missing"),
    (BLOCKING_ON_PLAIN, DLPKG_SCRIPT, {"DLPKG_A_PAUSE_MS": "200", "DLPKG_B_PAUSE_MS": "600"}, COMPLETE,
     "_blocking_on has a shape that modgraft does not know"),
], ids=["_lock_unlock_module missing", "_blocking_on a plain dict"])
def test_an_import_system_of_another_shape_gets_bounded_waits_and_a_warning(modgraft_package, substitution, script,
                                                                             environment, expected, warning):
    if sys.version_info >= (3, 14) and script is DLPKG_SCRIPT:
        pytest.skip("CPython 3.14 and later wait for the package themselves, and no pass's wait is reached")
    path = os.pathsep.join([MODULE_DIR, os.path.join(MODULE_DIR, "dlpkg_root"), modgraft_package])
    source = textwrap.dedent(substitution) + textwrap.dedent(script)
    completed = subprocess.run([sys.executable, "-c", source], env={**os.environ, "PYTHONPATH": path, **environment},
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == expected
    assert "RuntimeWarning: modgraft: importlib._bootstrap." + warning in completed.stderr
    assert sys.version.split()[0] in completed.stderr
