"""modgraft: the C++ library, its header and its CMake package, for building nanobind
extension modules that share one tree of Python modules.

Importing modgraft loads its libmodgraft once for the whole process, with RTLD_GLOBAL.
The dynamic loader then hands that copy, by its SONAME, to every extension module loaded
afterwards, whatever their run-time search paths say and wherever pip installed them.
The import loads nothing else that costs: the version was compiled into modgraft._loader
by the build, and modgraft.tree(), modgraft.materialise() and modgraft.check_lazy() import
their modules on first use.
"""

# First: from here on, a thread that imports a submodule of a package that another thread
# is still importing waits for that package, instead of failing (see _parent_wait).
from ._parent_wait import install as _install_parent_wait

_install_parent_wait()

import os

try:
    from . import _loader
except ImportError as missing:
    # Extension modules and libmodgraft load from files only: imported from a zip archive
    # (zipimport), the package has no _loader, which Python would report as a circular
    # import.
    if not os.path.isfile(__file__):
        raise ImportError(f"modgraft cannot run from a zip archive ({__file__}): its extension modules and "
                          "libmodgraft must be files on disk; install it into a directory (pip install modgraft), "
                          "not into a zip") from missing
    raise

__version__ = _loader.VERSION
_LIBRARY_NAME = _loader.LIBRARY_NAME

_PACKAGE_FILES = {
    "lib": _LIBRARY_NAME,
    "cmake": "modgraftConfig.cmake",
    "include": os.path.join("quillforge", "modgraft", "module.h"),
}


def _package_dir(folder: str) -> str:
    """The directory `folder` of the installed package: beside __init__.py in a regular
    install, else wherever the distribution's installed files put it (an editable install
    runs __init__.py from the source tree, while the build products are installed)."""
    marker = _PACKAGE_FILES[folder]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    if os.path.isfile(os.path.join(beside, marker)):
        return beside
    if "__compiled__" in globals() and folder == "lib":
        # A Nuitka standalone build: it copies the libraries that the extension modules
        # link to the root of its dist folder, where the packages lie, and no modgraft/lib.
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        if os.path.isfile(os.path.join(root, marker)):
            return root
        raise ImportError(
            f"modgraft {__version__}: {marker} is not in this Nuitka build ({root}): Nuitka copies it there with an "
            "extension module that links it, so build with --include-module=modgraft._tree, or include the "
            "package whose extension modules use modgraft")
    import importlib.metadata  # only here: it costs more than the rest of the import

    distribution = importlib.metadata.distribution("modgraft")
    wanted = f"modgraft/{folder}/{marker.replace(os.sep, '/')}"
    if any(installed.as_posix() == wanted for installed in distribution.files or ()):
        located = os.path.abspath(str(distribution.locate_file(f"modgraft/{folder}")))
        if os.path.isfile(os.path.join(located, marker)):
            return located
    raise ImportError(
        f"modgraft {__version__}: {marker} is neither in {beside} nor among the installed files of "
        "the modgraft distribution; reinstall modgraft (an editable install needs scikit-build-core's "
        "default editable.mode=redirect)"
    )


def include_dir() -> str:
    "Return the path to the modgraft C++ header directory."
    return _package_dir("include")


def cmake_dir() -> str:
    "Return the path to the directory that holds modgraftConfig.cmake."
    return _package_dir("cmake")


def library_dir() -> str:
    "Return the path to the directory that holds the libmodgraft shared library."
    return _package_dir("lib")


def pkgconfig_dir() -> str:
    "Return the path to the directory that holds pkg-config's modgraft.pc."
    return os.path.realpath(os.path.join(library_dir(), "pkgconfig"))


# The library reads MODGRAFT_EAGER as "1" or not: any other value leaves lazy modules lazy,
# which a user who wrote "true" or "yes" should hear of. Only os is needed to look.
if os.environ.get("MODGRAFT_EAGER", "0") not in ("0", "1", ""):
    import warnings

    warnings.warn(f"MODGRAFT_EAGER={os.environ['MODGRAFT_EAGER']!r} is neither '0' nor '1': lazy modules stay lazy; "
                  "set MODGRAFT_EAGER=1 to bind every module at import", RuntimeWarning, stacklevel=2)

# Loaded for the life of the process: the library is never unloaded. Importing modgraft
# again, in this or another interpreter of the process, finds the loaded library by its
# path and loads nothing.
_loader.load_global(os.path.join(library_dir(), _LIBRARY_NAME))


# For type checkers only: importing typing would cost the import more than the rest of it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from ._check_lazy import check_lazy as check_lazy
    from ._check_order import check_order as check_order
    from ._explain import tree as tree
    from ._lazy import materialise as materialise


def __getattr__(name: str) -> "Callable[..., Any]":
    # modgraft.tree, modgraft.materialise, modgraft.check_lazy and modgraft.check_order,
    # imported on first use:
    # the tree view and the lazy-module tools are not needed by the extension modules that
    # import modgraft.
    if name == "tree":
        from ._explain import tree

        globals()["tree"] = tree
        return tree
    if name == "materialise":
        from ._lazy import materialise

        globals()["materialise"] = materialise
        return materialise
    if name == "check_lazy":
        from ._check_lazy import check_lazy

        globals()["check_lazy"] = check_lazy
        return check_lazy
    if name == "check_order":
        from ._check_order import check_order

        globals()["check_order"] = check_order
        return check_order
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), "tree", "materialise", "check_lazy", "check_order"})


__all__ = ("__version__", "include_dir", "cmake_dir", "library_dir", "pkgconfig_dir", "tree", "materialise",
           "check_lazy", "check_order")
