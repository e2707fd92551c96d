"""modgraft: the C++ library, its header and its CMake package, for building nanobind
extension modules that share one tree of Python modules.

Importing modgraft loads its libmodgraft once for the whole process, with RTLD_GLOBAL.
The dynamic loader then hands that copy, by its SONAME, to every extension module loaded
afterwards, whatever their run-time search paths say and wherever pip installed them.
The import loads nothing else that costs: the version was compiled into modgraft._loader
by the build, and modgraft.tree(), modgraft.materialise() and modgraft.check_lazy() import
their modules on first use.
"""

import os
import sys

# For type checkers only: importing typing would cost the import more than the rest of it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from importlib.machinery import ModuleSpec
    from types import ModuleType
    from types import SimpleNamespace as _SimpleNamespace
    from typing import Any

    from ._check_lazy import check_lazy as check_lazy
    from ._check_order import check_order as check_order
    from ._lazy import materialise as materialise
    from ._tree_report import tree as tree
else:
    _SimpleNamespace = type(sys.implementation)


def _submodule(name: str, file_name: str) -> "ModuleType | None":
    """The submodule `name` of this package, loaded from its file `file_name` beside this
    one as its import would load it, but without the search for it along the package's
    path and without its module lock, and bound to its name here, as an import binds it;
    None where the file lies elsewhere (an editable install, a frozen application), for
    the caller's import statement, which freezing tools see."""
    from _frozen_importlib import module_from_spec
    from _frozen_importlib_external import spec_from_file_location

    full_name = f"{__name__}.{name}"
    file = os.path.join(os.path.dirname(__file__), file_name)
    if not os.path.isfile(file):
        return None
    module_spec = spec_from_file_location(full_name, file)
    module = module_from_spec(module_spec)  # type: ignore[arg-type]
    sys.modules[full_name] = module
    try:
        module_spec.loader.exec_module(module)  # type: ignore[union-attr]
    except BaseException:
        del sys.modules[full_name]
        raise
    globals()[name] = module
    return module


# First: from here on, a thread that imports a submodule of a package that another thread
# is still importing waits for that package, instead of failing (see _parent_wait). The
# finder asks nothing of the import of modgraft: it is last on sys.meta_path, so it runs
# only for a module that no other finder found, and it loads _parent_wait only for one
# whose parent module is being initialised.
_ModuleType = type(sys)
# A module's own dict, read past the __dict__ of a deferred lazy module.
_module_dict = vars(_ModuleType)["__dict__"].__get__
_PARENT_WAIT = f"{__name__}._parent_wait"


def _find_spec(fullname: str, path: "Sequence[str] | None" = None,
               target: "ModuleType | None" = None) -> "ModuleSpec | None":
    parent = fullname.rpartition(".")[0]
    module = sys.modules.get(parent) if parent else None
    if not isinstance(module, _ModuleType) or not getattr(_module_dict(module).get("__spec__"), "_initializing",
                                                          False):
        return None
    # Loaded without its module lock: the import system holds its global lock around every
    # finder, and another thread's import of _parent_wait would hold that module lock
    # while it waits for the global one.
    parent_wait = sys.modules.get(_PARENT_WAIT) or _submodule("_parent_wait", "_parent_wait.py")
    if parent_wait is None:
        from . import _parent_wait

        parent_wait = _parent_wait
    parent_wait.install()  # finds this finder on sys.meta_path, and adds no other
    _parent_wait_finder.find_spec = parent_wait.find_spec
    found: "ModuleSpec | None" = parent_wait.find_spec(fullname, path, target)
    return found


if not any(getattr(finder, "__name__", None) == _PARENT_WAIT for finder in sys.meta_path):
    import _frozen_importlib

    if callable(getattr(_frozen_importlib, "_lock_unlock_module", None)):
        # A namespace, not a class: making a class costs more than the rest of this module.
        _parent_wait_finder = _SimpleNamespace(__name__=_PARENT_WAIT, find_spec=_find_spec)
        sys.meta_path.append(_parent_wait_finder)
    else:
        # Another import system than this finder knows: _parent_wait says so now, with
        # a RuntimeWarning, and is the finder itself.
        from ._parent_wait import install as _install_parent_wait

        _install_parent_wait()


try:
    import _imp

    if _submodule("_loader", "_loader" + _imp.extension_suffixes()[0]) is None:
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
    install, else where _installed_files finds it (an editable install, a Nuitka build)."""
    marker = _PACKAGE_FILES[folder]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    if os.path.isfile(os.path.join(beside, marker)):
        return beside
    from ._installed_files import installed_dir

    return installed_dir(folder, marker, beside, nuitka="__compiled__" in globals())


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


# modgraft.tree, modgraft.materialise, modgraft.check_lazy and modgraft.check_order, by the
# module that each is imported from on first use: the tree view and the lazy-module tools
# are not needed by the extension modules that import modgraft.
_ON_FIRST_USE = {"tree": "_tree_report", "materialise": "_lazy", "check_lazy": "_check_lazy",
                 "check_order": "_check_order"}


def __getattr__(name: str) -> "Callable[..., Any]":
    module = _ON_FIRST_USE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value: "Callable[..., Any]" = getattr(__import__(module, globals(), None, (name,), 1), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_ON_FIRST_USE})


__all__ = ("__version__", "include_dir", "cmake_dir", "library_dir", "pkgconfig_dir", "tree", "materialise",
           "check_lazy", "check_order")
