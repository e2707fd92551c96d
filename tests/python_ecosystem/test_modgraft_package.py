"""The installed modgraft package: where it says its header, library and CMake package are."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import modgraft

FLAGS = {
    "--cmake_dir": ("modgraftConfig.cmake", "modgraftConfigVersion.cmake", "modgraftHelpers.cmake"),
    "--include_dir": (os.path.join("quillforge", "modgraft", "module.h"),),
    "--library_dir": ("libmodgraft.so.0",),
}


def test_command_line_names_folders_with_the_files():
    for flag, files in FLAGS.items():
        folder = subprocess.run([sys.executable, "-m", "modgraft", flag], check=True, capture_output=True,
                                text=True).stdout.strip()
        for name in files:
            assert os.path.isfile(os.path.join(folder, name)), f"{flag} gave {folder}, which lacks {name}"
    assert modgraft.cmake_dir() == os.path.join(os.path.dirname(modgraft.__file__), "cmake")


def test_version_is_the_one_of_cmakelists_and_entry_point():
    cmakelists = pathlib.Path(__file__).parents[2] / "CMakeLists.txt"
    declared = re.search(r"project\(modgraft VERSION ([0-9.]+)", cmakelists.read_text()).group(1)
    printed = subprocess.run([sys.executable, "-m", "modgraft", "--version"], check=True, capture_output=True,
                             text=True).stdout.strip()
    assert printed == declared == importlib.metadata.version("modgraft")
    roots = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="cmake.root")}
    assert roots.get("modgraft") == "modgraft"
