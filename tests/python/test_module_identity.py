"""A node's callbacks run once for each module object its passes build: another object,
a re-imported package, or a new object at a collected one's address is built in full."""

import gc
import os
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import log_names
from test_shared_tree import run_with_package


def test_another_module_object_gets_the_whole_tree(tb, path):
    tb.register(path, "record0")
    tb.register(f"{path}.kid", "add_attribute")
    tb.register(f"{path}.kid.grand", "record2")
    first, second = types.ModuleType(path), types.ModuleType(path)

    assert tb.apply(path, first) is None
    assert tb.apply(path, second) is None
    assert second.kid is not first.kid and second.kid.marker == "set by callback"
    assert sys.modules[f"{path}.kid"] is second.kid
    assert [(name, module_id) for name, _, module_id in tb.log()] == [
        ("record0", id(first)), ("add_attribute", id(first.kid)), ("record2", id(first.kid.grand)),
        ("record0", id(second)), ("add_attribute", id(second.kid)), ("record2", id(second.kid.grand))]

    # The object of the last pass stays incremental: only the new callback runs.
    tb.clear_log()
    assert tb.apply(path, second) is None
    assert tb.log() == []
    tb.register(f"{path}.kid", "record3")
    assert tb.apply(path, second) is None
    assert [(name, module_id) for name, _, module_id in tb.log()] == [("record3", id(second.kid))]


def test_a_new_object_at_a_collected_objects_address_gets_the_whole_tree(tb, path):
    tb.register(path, "add_attribute")
    tb.register(f"{path}.kid", "record1")
    first = types.ModuleType(path)
    assert tb.apply(path, first) is None
    address = id(first)
    del first, sys.modules[f"{path}.kid"]
    gc.collect()

    # The allocator hands a freed block out again soon; keep the misses alive meanwhile.
    misses = []
    for _ in range(10_000):
        candidate = types.ModuleType(path)
        if id(candidate) == address:
            break
        misses.append(candidate)
    else:
        pytest.skip("the allocator did not hand the collected module's address out again")
    tb.clear_log()

    assert tb.apply(path, candidate) is None
    assert candidate.marker == "set by callback"
    assert [(name, module_id) for name, _, module_id in tb.log()] == [
        ("add_attribute", address), ("record1", id(candidate.kid))]


REIMPORT_SCRIPT = textwrap.dedent(
    """
    import gc, sys
    import graftpkg, graftpkg.native
    old = [graftpkg, graftpkg.sub, graftpkg.sub.deeper, graftpkg.native] if KEEP_OLD else []
    for name in [name for name in sys.modules if name.split(".")[0] == "graftpkg"]:
        del sys.modules[name]
    if not KEEP_OLD:
        del graftpkg
        gc.collect()
    import graftpkg, graftpkg.native
    from graftpkg.sub import value, double_it
    from graftpkg.sub.deeper import depth
    assert all(new is not gone for new in [graftpkg, graftpkg.sub, graftpkg.native] for gone in old)
    assert sys.modules["graftpkg.sub"] is graftpkg.sub
    print(graftpkg.kind, value, double_it(4), depth, graftpkg.native.triple(2), graftpkg.__path__ is not None)
    """
)


@pytest.mark.parametrize("keep_old", [True, False], ids=["old modules alive", "old modules collected"])
def test_a_reimported_package_is_complete(keep_old):
    assert run_with_package(f"KEEP_OLD = {keep_old}\n" + REIMPORT_SCRIPT) == ["package", "7", "8", "3", "6", "True"]


SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import gc, os, sys, _testcapi
    read_end, write_end = os.pipe()
    code = f'''
    import os
    try:
        import graftpkg
        result = "complete" if graftpkg.sub.value == 7 else "empty"
    except ImportError as error:
        result = "ImportError: " + str(error)
    os.write({write_end}, result.encode())
    '''
    def in_subinterpreter():
        assert _testcapi.run_in_subinterp(code) == 0
        return os.read(read_end, 1000).decode()

    import graftpkg
    print(repr(in_subinterpreter()))
    # Once the main interpreter's modules are gone, the subinterpreter may take the tree.
    for name in [name for name in sys.modules if name.split(".")[0] == "graftpkg"]:
        del sys.modules[name]
    del graftpkg
    gc.collect()
    print(repr(in_subinterpreter()))
    """
)


def test_a_legacy_subinterpreter_is_refused_while_another_interpreter_uses_the_tree():
    # Shared-GIL subinterpreters, as _testcapi.run_in_subinterp makes them.
    pytest.importorskip("_testcapi")
    outcome = " ".join(run_with_package(SUBINTERPRETER_SCRIPT))
    assert outcome == "'ImportError: modgraft module tree is in use by another interpreter' 'complete'"


OWN_GIL_SCRIPT = textwrap.dedent(
    """
    import sys
    if sys.version_info >= (3, 13):
        import _interpreters
        interpreter = _interpreters.create()
        print(_interpreters.run_string(interpreter, "import graftpkg").msg)
    else:
        import _xxsubinterpreters
        interpreter = _xxsubinterpreters.create(isolated=True)
        try:
            _xxsubinterpreters.run_string(interpreter, "import graftpkg")
        except _xxsubinterpreters.RunFailedError as error:
            print(str(error).partition(": ")[2])
    """
)


def test_a_subinterpreter_with_its_own_gil_is_refused_by_the_module_definition():
    # nanobind's module definition refuses such interpreters before modgraft is reached.
    assert " ".join(run_with_package(OWN_GIL_SCRIPT)) == "module graftpkg does not support loading in subinterpreters"
