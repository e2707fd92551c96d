"""modgraft.materialise(): runs the deferred callbacks of lazy modules now, as their first
use would."""

import importlib
import sys
import types


def materialise(name: str, recursive: bool = True) -> types.ModuleType:
    """Imports the module `name` and materialises it if it is lazy; with `recursive`, also
    every submodule below it, those that materialising creates included. Returns the
    module. A callback's exception, or the ImportError of a failure recorded earlier,
    propagates. On a module that is not lazy this only lists it."""
    module = importlib.import_module(name)
    pending = [module]
    seen: set[int] = set()
    while pending:
        current = pending.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        # dir() is a first use: the hook materialises the module, then lists it.
        dir(current)
        if not recursive:
            break
        prefix = f"{current.__name__}."
        for value in list(vars(current).values()):
            if isinstance(value, types.ModuleType) and value.__name__.startswith(prefix):
                pending.append(value)
        pending += [entry for key, entry in list(sys.modules.items())
                    if key.startswith(prefix) and isinstance(entry, types.ModuleType)]
    return module
