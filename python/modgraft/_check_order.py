"""modgraft.check_order() and `python -m modgraft check-order PACKAGE`: finds the callbacks
of a package that work only because of the order in which they happen to be registered,
before a build that orders its static initialisers otherwise meets the fault.

Binding files depend on each other: a class whose base class another file binds, a
default argument of a type that another file binds. Registered file by file, they run in
the order of the static initialisers, which a linker, a build type or link-time
optimisation may change; a declared order (Registration::after) holds in every build.
This tries other orders: it imports the package, with the extension modules that its
distribution lists, in fresh interpreters in which the library runs each node's callbacks
reversed, and each callback as early as its declarations allow (MODGRAFT_ORDER_TRIAL). For
each callback that fails or aborts only in some order it finds the callbacks that must run
before it, and the declaration to add. From the plain order's signatures it reports each
property whose docstring (written as it is bound) shows a C++ type name because it was
bound before the callback that binds the type. The caller's process imports nothing of the package.
"""

import json
import os
import subprocess
import sys
import tempfile
from typing import Any, NamedTuple

from ._check_lazy import _why
from ._signatures import cpp_names, short_name

_WORKER = ("import json, sys; sys.path[:] = json.loads(sys.argv[1]); "
           "from modgraft._check_order import _worker; _worker(sys.argv[2], sys.argv[3])")
_TRACE = "modgraft-order "


class OrderFailure(NamedTuple):
    """A callback that fails when it runs before callbacks that the plain order runs first."""

    callback: str
    reason: str
    # The trial in which it failed, as MODGRAFT_ORDER_TRIAL says it.
    trial: str
    # The callbacks that must run before it; empty when none of its node's is enough.
    needs: tuple[str, ...]
    # The registration names to give after(), one for each of `needs`.
    after: tuple[str, ...]

    def __str__(self) -> str:
        text = f"{self.callback} fails when run earlier ({self.trial}): {self.reason}"
        if not self.needs:
            return f"{text}; running its node's other callbacks first does not make it work either"
        return f"{text}; it needs {', '.join(self.needs)} first: declare " + \
            "".join(f'.after("{name}")' for name in self.after)


class NameHazard(NamedTuple):
    """A function or property whose signature shows a C++ type name: the type was not
    bound yet when its callback bound it."""

    where: str
    cpp_name: str
    # The callback that bound `where`, the one that binds the type later, and the name to
    # give after().
    callback: str
    bound_by: str
    after: str

    def __str__(self) -> str:
        text = f"{self.where} shows the C++ name {self.cpp_name}"
        return (f"{text}: {self.callback} binds it before {self.bound_by}, which binds the type; declare "
                f'.after("{self.after}") on {self.callback}')


class OrderCheck(NamedTuple):
    """What check_order() found: the package's callbacks, the ones that work only in the
    plain order, and the signatures that show C++ names because of the order."""

    package: str
    callbacks: int
    failures: tuple[OrderFailure, ...]
    hazards: tuple[NameHazard, ...]

    def __str__(self) -> str:
        lines = [str(failure) for failure in self.failures] + [str(hazard) for hazard in self.hazards]
        if not lines:
            return f"{self.package}: each of its {self.callbacks} callbacks works in every order tried"
        return "\n".join(lines)


class _Run(NamedTuple):
    ok: bool
    reason: str
    # (node, position, names it added) per callback that returned, in run order; and the
    # callback that was running when the import failed, or None.
    done: list[tuple[str, int, list[str]]]
    running: tuple[str, int] | None
    found: "dict[str, Any]"


def check_order(package: str, timeout: float = 60.0) -> OrderCheck:
    """Imports `package` in fresh interpreters of this Python, its callbacks in other orders
    than the plain one; see the module's description. Each import is given `timeout`
    seconds. Raises RuntimeError when the package cannot be imported in the plain order."""
    plain = _run(package, "trace", timeout)
    if not plain.ok:
        raise RuntimeError(f"check-order: import {package} fails in the plain order: {plain.reason}")
    labels = {(entry["node"], entry["position"]): entry for entry in plain.found["callbacks"]}
    ours = [(node, position) for node, position, _ in plain.done if (node, position) in labels]
    by_node: dict[str, list[int]] = {}
    for node, position in ours:
        by_node.setdefault(node, []).append(position)

    trials = ["reversed"] + [f"first:{node}:{position}" for node, positions in by_node.items()
                             for position in positions[1:]]
    failures: dict[tuple[str, int], OrderFailure] = {}
    for trial in trials:
        run = _run(package, trial, timeout)
        if run.ok or run.running is None or run.running in failures or run.running not in labels:
            continue
        node, position = run.running
        earlier = by_node.get(node, [])
        earlier = earlier[:earlier.index(position)] if position in earlier else []
        needs = _needed(package, node, position, earlier, timeout)
        failures[run.running] = OrderFailure(
            _label(labels[run.running]), run.reason, trial,
            tuple(_label(labels[(node, other)]) for other in needs),
            tuple(labels[(node, other)]["name"] or f"#{other}" for other in needs))

    return OrderCheck(package, len(ours), tuple(failures.values()), _hazards(plain, labels))


def _needed(package: str, node: str, position: int, earlier: list[int], timeout: float) -> list[int]:
    """The fewest of `earlier` (callbacks of `node` that the plain order runs before
    `position`) that must run before it for the import to work; empty when all of them
    together are not enough."""

    def works(before: list[int]) -> bool:
        return _run(package, f"order:{node}:{','.join(map(str, [*before, position]))}", timeout).ok

    if not works(earlier):
        return []
    needed = list(earlier)
    for candidate in reversed(earlier):
        fewer = [other for other in needed if other != candidate]
        if works(fewer):
            needed = fewer
    return needed


def _hazards(plain: _Run, labels: "dict[tuple[str, int], dict[str, Any]]") -> tuple[NameHazard, ...]:
    # Which callback added each top-level name, and in what order they ran.
    added_by: dict[tuple[str, str], tuple[str, int]] = {}
    ran_at = {}
    for at, (node, position, names) in enumerate(plain.done):
        ran_at[(node, position)] = at
        for name in names:
            added_by.setdefault((node, name), (node, position))
    hazards = []
    for where, module, top, cpp_name in plain.found["hazards"]:
        callback = added_by.get((module, top))
        short = short_name(cpp_name)
        binders = [key for (node, name), key in added_by.items() if name == short]
        bound_by = binders[0] if len(binders) == 1 else None
        # A type that no callback of the package binds, or one bound before: the C++ name
        # has another cause than the order.
        if bound_by is None or callback is None or ran_at[bound_by] < ran_at[callback]:
            continue
        if callback in labels and bound_by in labels:
            hazards.append(NameHazard(where, cpp_name, _label(labels[callback]), _label(labels[bound_by]),
                                      labels[bound_by]["name"] or f"#{bound_by[1]}"))
    return tuple(hazards)


def _label(entry: "dict[str, Any]") -> str:
    where = f"{entry['file']}:{entry['line']}" if entry["file"] else entry["node"]
    if entry["name"]:
        return f"'{entry['name']}' ({where})"
    return f"callback #{entry['position'] + 1} of {entry['node']} ({where})"


def _run(package: str, trial: str, timeout: float) -> _Run:
    """Imports `package` in a fresh interpreter with MODGRAFT_ORDER_TRIAL=`trial`."""
    environment = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
    environment["MODGRAFT_ORDER_TRIAL"] = trial
    with tempfile.TemporaryDirectory(prefix="modgraft-check-order-") as folder:
        result = os.path.join(folder, "result.json")
        try:
            completed = subprocess.run(
                [sys.executable, "-c", _WORKER, json.dumps([entry for entry in sys.path if isinstance(entry, str)]),
                 package, result],
                env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                check=False)
            status, stderr = completed.returncode, completed.stderr
        except subprocess.TimeoutExpired as expired:
            status = None
            stderr = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else ""
        found = {}
        if os.path.exists(result):
            with open(result, encoding="utf-8") as file:
                found = json.load(file)
    done: list[tuple[str, int, list[str]]] = []
    running = None
    for line in stderr.splitlines():
        if not line.startswith(_TRACE):
            continue
        kind, node, position, *names = line[len(_TRACE):].split(" ")
        if kind == "run":
            running = (node, int(position))
        elif kind == "done":
            done.append((node, int(position), names))
            running = None
    if status is None:
        reason = f"did not finish within {timeout:g} s"
    elif "error" in found:
        reason = found["error"]
    else:
        reason = _why(status, "\n".join(line for line in stderr.splitlines() if not line.startswith(_TRACE)), timeout)
    ok = status == 0 and "error" not in found and "callbacks" in found
    return _Run(ok, reason, done, running, found)


def _worker(package: str, result: str) -> None:
    """The fresh interpreter's part: imports the package and its extension modules, and
    writes the package's callbacks and the C++ names in its signatures to `result`."""
    from ._explain import tree
    from ._packages import import_package

    def report(found: "dict[str, object]") -> None:
        with open(result, "w", encoding="utf-8") as file:
            json.dump(found, file)

    try:
        import_package(package, every_extension=True)
    except BaseException as error:  # noqa: BLE001 - whatever the package's import raised
        report({"error": f"{type(error).__name__}: {error}"})
        return
    callbacks = []
    for node in tree()["nodes"]:
        if node["name"] != package and not node["name"].startswith(f"{package}."):
            continue
        for position, callback in enumerate(node["callbacks"]):
            registration = callback["registration"] or {}
            callbacks.append({"node": node["name"], "position": position, "name": registration.get("name", ""),
                              "file": registration.get("file") or os.path.basename(callback["file"] or ""),
                              "line": registration.get("line", 0)})
    modules = [name for name in sys.modules if name == package or name.startswith(f"{package}.")]
    report({"callbacks": callbacks, "hazards": list(cpp_names(modules, written=True))})
