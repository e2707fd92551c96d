"""The import system's view of the submodules that libmodgraft creates: their spec type,
their loader and the path-entry finder that finds and lists them again.

libmodgraft runs this source once per interpreter, on the first submodule that it
creates. It imports this module when the modgraft package is imported (its bytecode is
cached, and the classes can be found by their module's name, as pickle and stub
generators look them up); otherwise, as when it is used from a CMake install with no
modgraft package, it runs its own copy of this source, built into it. Nothing here
imports anything: ModuleSpec and ModuleType are taken from the sys module.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from importlib.abc import Loader
    from importlib.machinery import ModuleSpec
    from types import ModuleType
else:
    # The loader protocol needs no base class at run time.
    Loader = object
    ModuleSpec = type(sys.__spec__)
    ModuleType = type(sys)

# A module's own dict, read past the __dict__ of a deferred lazy module, whose read would be
# its first use: finding and listing submodules binds nothing.
_namespace = vars(ModuleType)["__dict__"].__get__

PREFIX, SUFFIX = "<modgraft:", ">"
# The first item of `exported`; the library uses a copy whose tag differs from its own
# as if there were none.
LAYOUT = "modgraft import system 2"


def created_submodule(parent_name: str, attribute: str) -> ModuleType | None:
    """The module that modgraft created as attribute `attribute` of the module
    `parent_name` in sys.modules, or None. Only the modules' own dicts are read."""
    parent = sys.modules.get(parent_name)
    child = _namespace(parent).get(attribute) if isinstance(parent, ModuleType) else None
    module_spec = _namespace(child).get("__spec__") if isinstance(child, ModuleType) else None
    if type(module_spec) is SubmoduleSpec and module_spec.name == f"{parent_name}.{attribute}":
        return child
    return None


class SubmoduleLoader(Loader):
    """Loader of the submodules that modgraft creates; LOADER is the one instance. Each
    module exists already, attached to its parent module and filled by its callbacks:
    creating it returns that module, executing it does nothing, and it has no code, as an
    extension module has none."""

    def __repr__(self) -> str:
        # A module without origin shows its loader: <module 'geometry.shapes' (modgraft)>.
        return "modgraft"

    def __reduce__(self) -> str:
        return "LOADER"

    def create_module(self, module_spec: ModuleSpec) -> ModuleType:
        name = module_spec.name
        module = sys.modules.get(name)
        if not isinstance(module, ModuleType) or _namespace(module).get("__spec__") is not module_spec:
            parent, _, attribute = name.rpartition(".")
            module = created_submodule(parent, attribute)
            if module is None or _namespace(module).get("__spec__") is not module_spec:
                raise ImportError(f"{name!r} is no longer attached to its parent module", name=name)
        return module

    def exec_module(self, module: ModuleType) -> None:
        pass

    def get_code(self, fullname: str) -> None:
        return None

    def get_source(self, fullname: str) -> None:
        return None


LOADER = SubmoduleLoader()


class SubmoduleSpec(ModuleSpec):
    """The spec of a submodule that modgraft created. Each instance is made without
    running __init__ and has only its name of its own, in a slot that the library fills;
    a package's submodule_search_locations is set when it gets its __path__. It has no
    origin: there is no file, and tools take any origin for a path."""

    __slots__ = ("name",)
    loader = LOADER
    origin = None
    loader_state = None
    submodule_search_locations = None
    _set_fileattr = False
    _cached = None

    @property
    def _uninitialized_submodules(self) -> list[str]:
        # The import system appends and pops the child being imported; one list each.
        found: list[str] = self.__dict__.setdefault("_uninitialized_submodules_of_spec", [])
        return found


class SubmoduleFinder:
    """Path-entry finder of the entry "<modgraft:NAME>" on the __path__ of module NAME:
    finds and lists the submodules that modgraft created in it. The entry comes after
    the package's directory, so a file there is found first; a shared-object child is
    a file, never a created module, and is never served from here."""

    def __init__(self, parent_name: str) -> None:
        self.parent_name = parent_name

    def __repr__(self) -> str:
        return f"SubmoduleFinder({self.parent_name!r})"

    def find_spec(self, fullname: str, target: ModuleType | None = None) -> ModuleSpec | None:
        parent, _, attribute = fullname.rpartition(".")
        module = created_submodule(parent, attribute) if parent == self.parent_name else None
        return None if module is None else module.__spec__

    def iter_modules(self, prefix: str = "") -> "Iterator[tuple[str, bool]]":
        parent = sys.modules.get(self.parent_name)
        if not isinstance(parent, ModuleType):
            return
        for attribute in sorted(name for name in list(_namespace(parent)) if isinstance(name, str)):
            module = created_submodule(self.parent_name, attribute)
            if module is not None:
                yield prefix + attribute, hasattr(module, "__path__")

    def invalidate_caches(self) -> None:
        pass


def path_hook(entry: str) -> SubmoduleFinder:
    """The hook that libmodgraft puts first on sys.path_hooks: it claims the entries
    "<modgraft:NAME>" before any standard hook could take one for a directory, and
    refuses every other entry."""
    if type(entry) is str and entry.startswith(PREFIX) and entry.endswith(SUFFIX):
        return SubmoduleFinder(entry[len(PREFIX):-len(SUFFIX)])
    raise ImportError("not a modgraft submodule entry", path=entry)


def forget_other_finders() -> None:
    """Drops what sys.path_importer_cache holds for "<modgraft:NAME>" entries other than
    this module's finders: the library calls it after it put path_hook back on a
    sys.path_hooks list that had been replaced."""
    cache = sys.path_importer_cache
    for entry, finder in list(cache.items()):
        if isinstance(entry, str) and entry.startswith(PREFIX) and not isinstance(finder, SubmoduleFinder):
            cache.pop(entry, None)


# What the library keeps of this module, in this order.
exported = (LAYOUT, path_hook, forget_other_finders, SubmoduleSpec, LOADER, vars(sys)) + tuple(map(sys.intern, (
    "name", "__spec__", "__loader__", "__package__", "__path__", "submodule_search_locations", "__name__",
    "path_hooks")))
