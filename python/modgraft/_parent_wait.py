"""A last resort of the import system for submodules of a package that another thread is
still initialising.

Python does not wait for a parent package that another thread is importing: it searches
the parent's __path__ as it stands. The submodules that a pass creates appear only when
the pass over the package has run, inside the package's own import, so a second thread's
`import geometry.shapes` at that moment found nothing and failed with
ModuleNotFoundError. This finder, last on sys.meta_path, is asked only once every other
finder has found nothing; it then waits for the parent's initialisation, as Python waits
for a module that another thread is importing, and looks again: only for a parent that
modgraft serves. A name that no finder knows waits for nothing else, one that is found
anyway is never held up, and a package that never chose modgraft is left as Python leaves
it.

`import modgraft` puts a smaller finder of its own last on sys.meta_path, which imports
this module only for a submodule of a module that is being initialised, and then hands
over to find_spec here; install() puts this module there itself.
"""

import _imp
import sys

# The import system's own modules, loaded with the interpreter: nothing is imported here.
import _frozen_importlib as _bootstrap
from _frozen_importlib_external import PathFinder

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from importlib.machinery import ModuleSpec
    from types import FrameType, ModuleType

# Acquires and releases a module's lock, as the import system does for a module that
# another thread is importing: a private function of the import system (3.12 to 3.15),
# looked for once, at install(). Without it, the wait polls instead, and gives up after a
# bound; see _wait_for.
_lock_unlock_module: "Callable[[str], None] | None" = None
# How long the polling wait goes on, and how often it looks.
_POLLED_WAIT_SECONDS = 10.0
_POLL_SECONDS = 0.01

_ModuleType = type(sys)
# A module's own dict, read past the __dict__ of a deferred lazy module, whose read would be
# its first use.
_namespace = vars(_ModuleType)["__dict__"].__get__


def _initialising_with_modgraft(name: str) -> bool:
    """Whether an import of the module `name` is under way (in this or another thread) and
    the module is one that modgraft serves: a package that imported modgraft (its
    __init__.py does so first, under any name), or one that a pass has given its entry of
    created submodules. Another package's failed import of a missing submodule is never
    held up: its own threads may be what it waits for."""
    module = sys.modules.get(name)
    if not isinstance(module, _ModuleType):
        return False
    namespace = _namespace(module)
    if not getattr(namespace.get("__spec__"), "_initializing", False):
        return False
    modgraft = sys.modules.get(__package__ or "modgraft")
    if any(value is modgraft for value in list(namespace.values())):
        return True
    search = namespace.get("__path__")
    return isinstance(search, list) and any(isinstance(entry, str) and entry.startswith("<modgraft:")
                                            for entry in search)


def find_spec(fullname: str, path: "Sequence[str] | None" = None,
              target: "ModuleType | None" = None) -> "ModuleSpec | None":
    """The finder's one method: waits for the parent's initialisation in another thread,
    then searches the parent's __path__ again (where the created submodules' entry now
    is). The finder is this module itself, with its functions for methods: a class would
    cost the import of modgraft more than the rest of this module."""
    parent, _, _ = fullname.rpartition(".")
    if not parent or not _initialising_with_modgraft(parent):
        return None
    # Finders are asked with the global import lock held, which every import takes for a
    # moment: it is let go, as often as this thread holds it, for the length of the wait.
    held = 0
    while True:
        try:
            _imp.release_lock()
        except RuntimeError:  # no longer held by this thread
            break
        held += 1
    try:
        # Acquires and releases the parent's module lock: returns once the other thread's
        # import has ended, at once when this thread is the one importing the parent, or
        # with the partly initialised parent when waiting would close a cycle of imports,
        # as Python does for the module itself.
        _wait_for(parent)
    finally:
        for _ in range(held):
            _imp.acquire_lock()
    module = sys.modules.get(fullname)
    if module is not None:
        found: "ModuleSpec | None" = getattr(module, "__spec__", None)
        return found
    parent_module = sys.modules.get(parent)
    search = getattr(parent_module, "__path__", None)
    return None if search is None else PathFinder.find_spec(fullname, search, target)


def invalidate_caches() -> None:
    pass


def _wait_for(parent: str) -> None:
    """Returns once the import of `parent` that another thread runs has ended (see
    find_spec). Where the import system lacks _lock_unlock_module, it polls instead, for at
    most _POLLED_WAIT_SECONDS, and not at all in a thread that runs the parent's own
    initialisation (whose code is on this thread's stack), which no wait could end."""
    if _lock_unlock_module is not None:
        _lock_unlock_module(parent)
        return
    import time

    module = sys.modules.get(parent)
    namespace = _namespace(module) if isinstance(module, _ModuleType) else None
    frame: "FrameType | None" = sys._getframe()
    while frame is not None:
        if frame.f_globals is namespace:
            return
        frame = frame.f_back
    deadline = time.monotonic() + _POLLED_WAIT_SECONDS
    while _initialising_with_modgraft(parent) and time.monotonic() < deadline:
        time.sleep(_POLL_SECONDS)


def install() -> None:
    """Puts the finder, this module, last on sys.meta_path, once per interpreter (the finder
    that `import modgraft` puts there, which bears this module's name, counts). Looks for
    the import system's _lock_unlock_module once: a CPython without it gets a
    RuntimeWarning naming it and its version, and bounded, polled waits, never a failed
    `import modgraft`."""
    global _lock_unlock_module
    found = getattr(_bootstrap, "_lock_unlock_module", None)
    if callable(found):
        _lock_unlock_module = found
    elif _lock_unlock_module is None:
        import warnings

        warnings.warn(f"modgraft: importlib._bootstrap._lock_unlock_module is missing in CPython "
                      f"{sys.version.split()[0]}; a thread that imports a submodule of a package that another thread "
                      f"is importing polls for the package, for at most {_POLLED_WAIT_SECONDS:g} s",
                      RuntimeWarning, stacklevel=2)
    if not any(getattr(finder, "__name__", None) == __name__ for finder in sys.meta_path):
        sys.meta_path.append(sys.modules[__name__])
