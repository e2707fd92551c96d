"""modgraft: the C++ library, its header and its CMake package, for building nanobind
extension modules that share one tree of Python modules."""

import importlib.metadata
import os

__version__ = importlib.metadata.version("modgraft")


def _here(*parts: str) -> str:
    return os.path.join(os.path.abspath(os.path.dirname(__file__)), *parts)


def include_dir() -> str:
    "Return the path to the modgraft C++ header directory."
    return _here("include")


def cmake_dir() -> str:
    "Return the path to the directory that holds modgraftConfig.cmake."
    return _here("cmake")


def library_dir() -> str:
    "Return the path to the directory that holds libmodgraft.so.0."
    return _here("lib")


__all__ = ("__version__", "include_dir", "cmake_dir", "library_dir")
