"""What the tools import for a package: the package itself and the extension modules that
its installed distribution holds, so that a package whose __init__.py imports only some
of its extension modules (or none) is still checked whole, and a package in which nothing
is registered is told as such rather than passed."""

import importlib
import importlib.machinery
import importlib.metadata


class NothingRegistered(RuntimeError):
    """Raised when a package and its extension modules register no node of the tree."""


def extension_modules(package: str) -> list[str]:
    """The extension modules of the installed distributions that provide `package`'s
    top-level package, by module name, in the order their records list them; empty for a
    package that no installed distribution provides (a build tree on sys.path)."""
    top = package.partition(".")[0]
    modules: list[str] = []
    for distribution in dict.fromkeys(importlib.metadata.packages_distributions().get(top, [])):
        for file in importlib.metadata.files(distribution) or []:
            path = file.as_posix()
            suffix = next((suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES if path.endswith(suffix)), None)
            if suffix is None:
                continue
            parts = path[:-len(suffix)].split("/")
            # Only modules that an import can name: a data directory's files are none.
            if all(part.isidentifier() for part in parts) and parts[0] == top:
                modules.append(".".join(parts))
    return list(dict.fromkeys(modules))


def _registrations() -> int:
    """How many nodes and callbacks the tree holds."""
    from ._tree_report import tree

    nodes = tree()["nodes"]
    return len(nodes) + sum(len(node["callbacks"]) for node in nodes)


def _registered_below(package: str) -> bool:
    from ._tree_report import tree

    return any(node["name"] == package or node["name"].startswith(f"{package}.") for node in tree()["nodes"])


def import_package(package: str, every_extension: bool) -> list[str]:
    """Imports `package`, and then its distribution's extension modules: every one with
    `every_extension`, else only when the package's import registered nothing. Returns the
    modules imported, the package first. Raises what an import raises, and
    NothingRegistered, naming them, when they registered nothing and no node is registered
    below the package. A package may register into another package's tree (a plugin):
    what counts is that its import added registrations."""
    before = _registrations()

    def registered() -> bool:
        return _registrations() > before or _registered_below(package)

    importlib.import_module(package)
    imported = [package]
    if every_extension or not registered():
        for module in extension_modules(package):
            importlib.import_module(module)
            imported.append(module)
    if not registered():
        tried = ", ".join(imported)
        hint = ("" if len(imported) > 1 else
                "; no installed distribution lists an extension module of it, so import the one that registers "
                "first, or check that its binding files register with modgraft")
        raise NothingRegistered(f"nothing is registered below {package}: imported {tried}{hint}")
    return imported
