"""The installed modgraft package: where it says its header, library and CMake package are,
and the library it loads for the whole process."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import pytest

import modgraft

CMAKELISTS = (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()
VERSION = re.search(r"project\(modgraft VERSION ([0-9.]+)", CMAKELISTS).group(1)
# The SONAME carries the ABI version alone, set apart from the release version.
LIBRARY = "libmodgraft.so." + re.search(r"set\(MODGRAFT_ABI_VERSION (\d+)\)", CMAKELISTS).group(1)

FLAGS = {
    "--cmake_dir": ("modgraftConfig.cmake", "modgraftConfigVersion.cmake", "modgraftHelpers.cmake"),
    "--include_dir": (os.path.join("quillforge", "modgraft", "module.h"),),
    "--library_dir": (LIBRARY,),
    "--pkgconfig_dir": ("modgraft.pc",),
}


def test_command_line_names_folders_with_the_files():
    for flag, files in FLAGS.items():
        folder = subprocess.run([sys.executable, "-m", "modgraft", flag], check=True, capture_output=True,
                                text=True).stdout.strip()
        for name in files:
            assert os.path.isfile(os.path.join(folder, name)), f"{flag} gave {folder}, which lacks {name}"
    assert modgraft.cmake_dir() == os.path.join(os.path.dirname(modgraft.__file__), "cmake")
    soname = subprocess.run(["readelf", "-d", os.path.join(modgraft.library_dir(), LIBRARY)], check=True,
                            capture_output=True, text=True).stdout
    assert f"Library soname: [{LIBRARY}]" in soname, soname


def test_version_is_the_one_of_cmakelists_and_entry_point():
    printed = subprocess.run([sys.executable, "-m", "modgraft", "--version"], check=True, capture_output=True,
                             text=True).stdout.strip()
    assert printed == VERSION == importlib.metadata.version("modgraft")
    roots = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="cmake.root")}
    assert roots.get("modgraft") == "modgraft"


def test_import_loads_the_library_once_into_the_global_scope(run_python):
    result = run_python("""
        import ctypes, json, os
        import modgraft
        import importlib; importlib.reload(modgraft)
        with open("/proc/self/maps") as maps:
            mapped = sorted({line.split()[-1] for line in maps if "libmodgraft" in line})
        # Symbols of libraries loaded with RTLD_GLOBAL are found through the program's handle.
        root = "_ZN10quillforge8modgraft6module10ModuleNode4rootEv"
        print(json.dumps([mapped, os.path.realpath(modgraft.library_dir()), hasattr(ctypes.CDLL(None), root)]))
    """)
    mapped, library_dir, global_scope = result
    assert mapped == [os.path.join(library_dir, LIBRARY)]
    assert global_scope


def test_import_loads_no_module_beyond_its_own_and_the_tree_view_on_first_use(run_python):
    # What `import modgraft` costs an extension module's import: the package and the library
    # loader that carries the build constants, and the library; no distribution metadata,
    # no ctypes, no tree view until it is asked for, and the finder of threaded first
    # imports (_parent_wait) only once a submodule of a module being initialised is
    # missing.
    result = run_python("""
        import json, sys
        before = set(sys.modules)
        import modgraft
        loaded = sorted(set(sys.modules) - before)
        listed = "tree" in dir(modgraft)
        from modgraft import tree
        print(json.dumps([loaded, listed, modgraft.tree is tree, "modgraft._tree_report" in sys.modules,
                          tree()["libraries"] == [modgraft.library_dir() + "/" + modgraft._LIBRARY_NAME]]))
    """)
    loaded, listed, same, explained, libraries = result
    assert loaded == ["modgraft", "modgraft._loader"]
    assert listed and same and explained and libraries


@pytest.mark.parametrize("value, warned", [("1", False), ("0", False), ("", False), ("yes", True), ("off", True)])
def test_import_modgraft_warns_of_an_eager_switch_that_it_does_not_know(value, warned):
    completed = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import modgraft"],
                               env={**os.environ, "MODGRAFT_EAGER": value}, capture_output=True, text=True,
                               timeout=60)
    assert (completed.returncode != 0) == warned, completed.stderr
    if warned:
        assert f"RuntimeWarning: MODGRAFT_EAGER={value!r} is neither '0' nor '1': lazy modules stay lazy" in \
            completed.stderr
