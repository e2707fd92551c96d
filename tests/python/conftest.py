"""Fixtures of the interpreter tests: the test modules built for this interpreter, fresh
tree paths per test, and a clean module table afterwards."""

import gc
import itertools
import os
import signal
import sys
import types

import pytest

sys.path.insert(0, os.environ["MODGRAFT_TEST_MODULE_DIR"])

# The tests read the exit status of the processes they start. A caller that left SIGCHLD
# ignored, which exec keeps, has the kernel reap those processes at once: each status then
# reads as 0, and a forked child's waitpid() fails.
signal.signal(signal.SIGCHLD, signal.SIG_DFL)

import modgraft_testbed  # noqa: E402

_counter = itertools.count()


@pytest.fixture
def tb():
    modgraft_testbed.clear_log()
    modgraft_testbed.configure()
    yield modgraft_testbed
    modgraft_testbed.clear_log()
    modgraft_testbed._hooks.clear()


@pytest.fixture
def path(request):
    """A top-level tree path that no other test uses; the tree lives for the process.
    Module table entries made under it are removed afterwards."""
    name = f"t{next(_counter)}"
    yield name
    for key in [key for key in sys.modules if key == name or key.startswith(name + ".")]:
        del sys.modules[key]


def live_modules():
    gc.collect()
    return sum(1 for obj in gc.get_objects() if isinstance(obj, types.ModuleType))


def tree_view_module():
    """modgraft._tree, the tree view's extension module, built beside the library and
    imported by its own name, on the same tree as the test modules."""
    with open(os.path.join(os.environ["MODGRAFT_TEST_MODULE_DIR"], "tree_view_dir.txt")) as where:
        directory = where.read().strip()
    sys.path.insert(0, directory)
    try:
        import _tree
    finally:
        sys.path.remove(directory)
    return _tree


def log_names(tb):
    """The invocation log as (callback, module __name__) pairs."""
    return [(callback, name) for callback, name, _ in tb.log()]
