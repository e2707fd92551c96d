"""Releases and interpreters the library refuses: binding code built against a later
release than the loaded library, at its first apply_init, and a library built for another
CPython, at `import modgraft`, before it is made global."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import types

import pytest
from elftools.elf.elffile import ELFFile

import modgraft_testbed

from conftest import tree_view_module

BUILT_FOR_PYTHON = "_ZN10quillforge8modgraft6module16built_for_pythonEv"

# The test modules and the library are built from one checkout, of one release.
LIBRARY_RELEASE = modgraft_testbed.RELEASE


def later_message(wanted):
    return re.compile(
        rf"this extension module was built against modgraft {re.escape(wanted)}, and the libmodgraft loaded is the "
        rf"older modgraft {re.escape(LIBRARY_RELEASE)} \((/.+libmodgraft\.so\.\d+[.\d]*)\), which may lack what the "
        rf"module uses\. Install modgraft {re.escape(wanted)} or later: pip install 'modgraft>={re.escape(wanted)}'")


def one_later(release, position):
    numbers = [int(part) for part in release.split(".")]
    numbers[position] += 1
    return ".".join(str(number) for number in numbers)


@pytest.mark.parametrize("built_against, refused", [
    (LIBRARY_RELEASE, False),
    (None, False),
    ("0.0.1", False),
    (one_later(LIBRARY_RELEASE, 2), True),
    (one_later(LIBRARY_RELEASE, 1), True),
    (one_later(LIBRARY_RELEASE, 0), True),
    # Compared as numbers, not as text: 0.10 is later than 0.9.
    (f"{LIBRARY_RELEASE.split('.')[0]}.{int(LIBRARY_RELEASE.split('.')[1]) + 10}", True),
], ids=["same", "none named", "older", "patch later", "minor later", "major later", "minor later by ten"])
def test_binding_code_built_against_a_later_release_is_refused_before_anything_runs(tb, path, built_against,
                                                                                     refused):
    tb.register(path, "record0")
    tb.register(f"{path}.kid", "record1")
    module = types.ModuleType(path)
    outcome = tb.apply_built_against(path, module, built_against)
    if not refused:
        assert outcome is None
        assert [callback for callback, _, _ in tb.log()] == ["record0", "record1"]
        return
    kind, message, pending = outcome
    assert kind == "runtime_error" and pending is None
    matched = later_message(built_against).fullmatch(message)
    assert matched, message
    with open("/proc/self/maps") as maps:
        assert matched.group(1) in {line.split()[-1] for line in maps}
    assert tb.log() == [] and not hasattr(module, "kid") and f"{path}.kid" not in sys.modules
    assert not tb.node(path)["applied"]


def test_an_extension_module_built_against_a_later_release_fails_its_import():
    with pytest.raises(ImportError) as refused:
        import modgraft_later  # noqa: F401
    assert later_message("99.0.0").fullmatch(str(refused.value)), refused.value
    assert "modgraft_later" not in sys.modules


def library_for_python(tmp_path, version):
    """A copy of the loaded library whose record of the CPython it was built for says
    `version`, as a build for that CPython's headers writes it: the constant that
    built_for_python() returns, in its code."""
    with open("/proc/self/maps") as maps:
        (library,) = {line.split()[-1] for line in maps if "libmodgraft" in line}
    copy = tmp_path / os.path.basename(library)
    shutil.copyfile(library, copy)
    this = ((sys.version_info[0] << 8) | sys.version_info[1]).to_bytes(4, sys.byteorder)
    with open(copy, "r+b") as file:
        elf = ELFFile(file)
        (symbol,) = elf.get_section_by_name(".dynsym").get_symbol_by_name(BUILT_FOR_PYTHON)
        address, size = symbol["st_value"], symbol["st_size"]
        (segment,) = [segment for segment in elf.iter_segments(type="PT_LOAD")
                      if segment["p_vaddr"] <= address < segment["p_vaddr"] + segment["p_filesz"]]
        offset = address - segment["p_vaddr"] + segment["p_offset"]
        file.seek(offset)
        code = file.read(size)
        assert code.count(this) == 1, code.hex()
        file.seek(offset + code.index(this))
        file.write(((version[0] << 8) | version[1]).to_bytes(4, sys.byteorder))
    return copy


# Loads a library with modgraft._loader in a fresh interpreter, then says whether the
# library's symbols are in the global scope, where extension modules would bind to them.
LOAD = """
    import ctypes, json, sys
    sys.path.insert(0, {loader_dir!r})
    import _loader
    try:
        _loader.load_global({library!r})
        error = None
    except ImportError as refused:
        error = str(refused)
    made_global = hasattr(ctypes.CDLL(None), {symbol!r})
    print(json.dumps({{"error": error, "global": made_global}}))
"""


@pytest.mark.parametrize("version", [(sys.version_info[0], sys.version_info[1] - 1),
                                     (sys.version_info[0], sys.version_info[1] + 1), None],
                         ids=["older CPython", "newer CPython", "this CPython"])
def test_the_loader_refuses_a_library_of_another_cpython_before_making_it_global(tmp_path, version):
    this = sys.version_info[:2]
    library = library_for_python(tmp_path, version or this)
    script = textwrap.dedent(LOAD.format(loader_dir=os.path.dirname(tree_view_module().__file__), library=str(library),
                                         symbol=BUILT_FOR_PYTHON))
    result = json.loads(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                       text=True).stdout)
    if version is None:
        assert result == {"error": None, "global": True}
        return
    assert result == {"global": False, "error": (
        f"modgraft: {library} was built for CPython {version[0]}.{version[1]}, and this is CPython "
        f"{this[0]}.{this[1]}: the library calls the C API of the CPython it was built for. Install modgraft for "
        "this interpreter (python -m pip install modgraft), or give each interpreter a CMake install prefix of "
        "its own")}
