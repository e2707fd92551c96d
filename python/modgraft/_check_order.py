"""modgraft.check_order() and `python -m modgraft check-order PACKAGE`: finds the callbacks
of a package that work only because of the order in which they happen to be registered,
before a build that orders its static initialisers otherwise meets the fault.

Binding files depend on each other: a class whose base class another file binds, a
default argument or a property of a type that another file binds. Registered file by
file, they run in the order of the static initialisers, which a linker, a build type or
link-time optimisation may change; a declared order (Registration::after) holds in every
build. This tries other orders: it imports the package, with the extension modules that
its distribution lists, in fresh interpreters in which the library runs each node's
callbacks reversed, and each callback as early as its declarations allow, and runs given
callbacks after others as if they declared it (MODGRAFT_ORDER_TRIAL). For each callback
that fails or aborts in some order, the plain one included, it finds the fewest callbacks
that must run before it; for each property whose docstring (written as nanobind binds it)
shows a C++ type name in some order, it finds the callbacks that must run before the one
that binds it. Each is reported with the `.after()` to add. The caller's process imports
nothing of the package.
"""

import json
import os
import subprocess
import sys
import tempfile
from typing import Any, NamedTuple

from ._check_lazy import _why
from ._signatures import cpp_names

_WORKER = ("import json, sys; sys.path[:] = json.loads(sys.argv[1]); "
           "from modgraft._check_order import _worker; _worker(sys.argv[2], sys.argv[3])")
_TRACE = "modgraft-order "

# A callback: its node's full name and its position among the node's callbacks.
_Key = tuple[str, int]


class OrderFailure(NamedTuple):
    """A callback that fails when it runs before callbacks that it needs."""

    callback: str
    reason: str
    # The order in which it failed: "the plain order", or the trial as
    # MODGRAFT_ORDER_TRIAL says it.
    trial: str
    # The callbacks that must run before it, and their registration names for after().
    needs: tuple[str, ...]
    after: tuple[str, ...]

    def __str__(self) -> str:
        return (f"{self.callback} fails when run before {', '.join(self.needs)} ({self.trial}): {self.reason}; "
                f"declare " + "".join(f'.after("{name}")' for name in self.after))


class NameHazard(NamedTuple):
    """A callback whose properties show C++ type names in some order: their docstrings,
    written as nanobind binds them, name types that other callbacks bind later."""

    callback: str
    # The properties and the C++ names that they show.
    where: tuple[str, ...]
    cpp_names: tuple[str, ...]
    # The callbacks that must run before it, and their registration names for after().
    needs: tuple[str, ...]
    after: tuple[str, ...]

    def __str__(self) -> str:
        shown = ", ".join(f"{where} ({name})" for where, name in zip(self.where, self.cpp_names))
        return (f"{self.callback} binds properties that show C++ names when it runs before "
                f"{', '.join(self.needs)}: {shown}; declare " + "".join(f'.after("{name}")' for name in self.after))


class OrderCheck(NamedTuple):
    """What check_order() found: the number of the package's callbacks, those that work
    only in some orders, and those whose properties show C++ names in some orders."""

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
    # The callbacks that returned, in run order, each with the names it added to its
    # module; and the one that was running when the import failed, or None.
    done: list[tuple[_Key, list[str]]]
    running: _Key | None
    # The package's callbacks by key: {"node", "position", "name", "file", "line"}.
    callbacks: "dict[_Key, dict[str, Any]]"
    # (where, module, top-level name, C++ name) of each property docstring that shows one.
    hazards: list[tuple[str, str, str, str]]


class _Checker:
    """The trials of one package, with the edges (callback runs after callback) that the
    checker has found needed so far."""

    def __init__(self, package: str, timeout: float) -> None:
        self.package = package
        self.timeout = timeout
        self.edges: dict[_Key, list[_Key]] = {}

    def run(self, order: str = "trace", extra: "dict[_Key, list[_Key]] | None" = None) -> _Run:
        edges = {key: list(needs) for key, needs in self.edges.items()}
        for key, needs in (extra or {}).items():
            edges.setdefault(key, []).extend(need for need in needs if need not in edges[key])
        words = [order]
        pairs = [f"{node}@{position}>{needed[0]}@{needed[1]}" for (node, position), needs in edges.items()
                 for needed in needs]
        if pairs:
            words.append("after:" + ",".join(pairs))
        return _run(self.package, " ".join(words), self.timeout)

    def fewest(self, order: str, callback: _Key, candidates: list[_Key], enough: "Any") -> list[_Key]:
        """The fewest of `candidates` that, run before `callback` in the trial `order`, give
        a run for which enough(run) holds; empty when none do. Candidates are added one at a time, in
        order, each kept while the run still gets as far as `callback` (one that fails
        when run that early needs something else first, and is left out), until the run
        is enough; then each one kept is left out again in turn where the run stays
        enough without it."""
        chosen: list[_Key] = []
        run = self.run(order, extra={callback: chosen})
        for candidate in candidates:
            if enough(run):
                break
            trial = self.run(order, extra={callback: [*chosen, candidate]})
            if enough(trial) or trial.running == callback or trial.ok:
                chosen.append(candidate)
                run = trial
        if not enough(run):
            return []
        for candidate in reversed(list(chosen)):
            fewer = [other for other in chosen if other != candidate]
            if enough(self.run(order, extra={callback: fewer})):
                chosen = fewer
        return chosen

    def needed_before(self, order: str, failing: _Key, candidates: list[_Key]) -> list[_Key]:
        """The fewest of `candidates` that make `failing` return in the trial `order` when
        they run before it."""
        return self.fewest(order, failing, candidates, lambda run: any(key == failing for key, _ in run.done))


def check_order(package: str, timeout: float = 60.0) -> OrderCheck:
    """Imports `package` in fresh interpreters of this Python, its callbacks in other orders
    than the plain one; see the module's description. Each import is given `timeout`
    seconds. Raises RuntimeError when the package cannot be imported in any order found."""
    checker = _Checker(package, timeout)
    failures: dict[_Key, OrderFailure] = {}
    plain = checker.run()
    labels = dict(plain.callbacks)

    def fail(run: _Run, order: str, trial: str, candidates: list[_Key]) -> bool:
        """Records what the callback that failed in `run` needs first; False when nothing
        of `candidates` makes it work."""
        failing = run.running
        if failing is None or failing not in labels:
            return False
        needs = checker.needed_before(order, failing, [key for key in candidates if key != failing])
        if not needs:
            return False
        checker.edges.setdefault(failing, []).extend(needs)
        failures[failing] = OrderFailure(_label(labels[failing]), run.reason, trial,
                                         tuple(_label(labels[key]) for key in needs),
                                         tuple(_after_name(labels[key]) for key in needs))
        return True

    # The plain order itself fails: an order of the failing node's callbacks that works,
    # then what each callback that fails in the plain order needs of those before it there.
    while not plain.ok:
        failing = plain.running
        if failing is None or failing not in labels:
            raise RuntimeError(f"check-order: import {package} fails in the plain order: {plain.reason}")
        node = failing[0]
        positions = sorted(position for key_node, position in labels if key_node == node)
        working = _working_order(checker, node, positions)
        if working is None:
            raise RuntimeError(f"check-order: import {package} fails in the plain order, and in every order of the "
                               f"callbacks of {node} tried: {plain.reason}")
        found = _needs_in_order(checker, node, working, plain)
        if not found:
            raise RuntimeError(f"check-order: import {package} fails in the plain order: {plain.reason}")
        for key, (reason, needs) in found.items():
            checker.edges.setdefault(key, []).extend(needs)
            failures[key] = OrderFailure(_label(labels[key]), reason, "the plain order",
                                         tuple(_label(labels[need]) for need in needs),
                                         tuple(_after_name(labels[need]) for need in needs))
        plain = checker.run()
    ours = [key for key, _ in plain.done if key in labels]

    # Other orders: each node's callbacks reversed, and each callback before its node's
    # others; a callback that fails there needs some that the plain order runs earlier.
    by_node: dict[str, list[int]] = {}
    for node, position in ours:
        by_node.setdefault(node, []).append(position)
    trials = ["reversed"] + [f"first:{node}:{position}" for node, positions in by_node.items()
                             for position in positions[1:]]
    seen_hazards: list[tuple[str, _Run]] = [("trace", plain)]
    for trial in trials:
        run = checker.run(trial)
        if run.ok:
            seen_hazards.append((trial, run))
            continue
        if run.running in failures or run.running is None:
            continue
        earlier = ours[:ours.index(run.running)] if run.running in ours else ours
        if fail(run, trial, trial, earlier):
            run = checker.run(trial)
            if run.ok:
                seen_hazards.append((trial, run))

    return OrderCheck(package, len(ours), tuple(failures.values()), _name_hazards(checker, labels, seen_hazards))


def _working_order(checker: _Checker, node: str, positions: list[int]) -> list[int] | None:
    """An order of `node`'s callbacks in which the import works: from the plain one, each
    callback that fails is moved after all the others, until none does; None when one
    fails even last."""
    order = list(positions)
    for _ in range(len(order) * len(order) + 1):
        run = checker.run(f"order:{node}:{','.join(map(str, order))}")
        if run.ok:
            return order
        failing = run.running
        if failing is None or failing[0] != node or failing[1] not in order or order[-1] == failing[1]:
            return None
        order.remove(failing[1])
        order.append(failing[1])
    return None


def _needs_in_order(checker: _Checker, node: str, working: list[int],
                    plain: _Run) -> "dict[_Key, tuple[str, list[_Key]]]":
    """For each callback of `node` that does not return in the plain order (the one that
    failed there, and those after it that move in `working`), the callbacks before it in
    `working` that it needs: the fewest whose running first lets it return, less those
    that it needs only through another of them. With why it failed."""
    plain_order = [position for key_node, position in (key for key, _ in plain.done) if key_node == node]
    moved = [position for position in working if position not in plain_order]
    closure: dict[int, list[int]] = {}
    reasons: dict[int, str] = {}
    for position in moved:
        # One that works when it runs before all others needs none of them.
        failed = checker.run(f"order:{node}:{position}")
        if failed.running != (node, position):
            continue
        before = working[:working.index(position)]

        def returns(chosen: list[int], position: int = position) -> _Run | None:
            run = checker.run(f"order:{node}:{','.join(map(str, [*chosen, position]))}")
            return run if any(key == (node, position) for key, _ in run.done) else None

        needed = list(before)
        for candidate in reversed(before):
            fewer = [other for other in needed if other != candidate]
            if returns(fewer) is not None:
                needed = fewer
        if needed:
            closure[position] = needed
            reasons[position] = failed.reason
    found: dict[_Key, tuple[str, list[_Key]]] = {}
    for position, needed in closure.items():
        through = {other for need in needed for other in closure.get(need, [])}
        direct = [need for need in needed if need not in through]
        found[(node, position)] = (reasons[position], [(node, need) for need in direct])
    return found


def _name_hazards(checker: _Checker, labels: "dict[_Key, dict[str, Any]]",
                  runs: list[tuple[str, _Run]]) -> tuple[NameHazard, ...]:
    """For each callback whose properties show C++ names in one of `runs`, the fewest
    callbacks that, run before it, leave none of them."""
    shown: dict[_Key, dict[tuple[str, str], None]] = {}
    # The callbacks that ran after each one in a run where its properties showed C++
    # names: the type's callback is among them.
    later: dict[_Key, dict[_Key, None]] = {}
    # The first trial in which each callback's properties showed them.
    shown_in: dict[_Key, str] = {}
    for order, run in runs:
        added_by = {(key[0], name): key for key, names in run.done for name in names}
        ran = [key for key, _ in run.done]
        for where, module, top, cpp_name in run.hazards:
            callback = added_by.get((module, top))
            if callback in labels:
                shown.setdefault(callback, {})[(where, cpp_name)] = None
                shown_in.setdefault(callback, order)
                later.setdefault(callback, {}).update(dict.fromkeys(ran[ran.index(callback) + 1:]))
    hazards = []
    for callback, found in shown.items():
        candidates = [key for key in later[callback] if key in labels]

        def clear(run: _Run, found: "dict[tuple[str, str], None]" = found) -> bool:
            return run.ok and not any((where, name) in found for where, _, _, name in run.hazards)

        needs = checker.fewest(shown_in[callback], callback, candidates, clear)
        if not needs:
            continue  # a C++ name that no order of the package's callbacks turns into a Python one
        wheres = tuple(where for where, _ in found)
        hazards.append(NameHazard(_label(labels[callback]), wheres, tuple(name for _, name in found),
                                  tuple(_label(labels[key]) for key in needs),
                                  tuple(_after_name(labels[key]) for key in needs)))
    return tuple(hazards)


def _label(entry: "dict[str, Any]") -> str:
    where = f"{entry['file']}:{entry['line']}" if entry["file"] else entry["node"]
    if entry["name"]:
        return f"'{entry['name']}' ({where})"
    return f"callback #{entry['position'] + 1} of {entry['node']} ({where})"


def _after_name(entry: "dict[str, Any]") -> str:
    return str(entry["name"]) if entry["name"] else f"(callback #{entry['position'] + 1} of {entry['node']}: name it)"


def _run(package: str, trial: str, timeout: float) -> _Run:
    """Imports `package` in a fresh interpreter with MODGRAFT_ORDER_TRIAL=`trial`."""
    environment = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
    environment["MODGRAFT_ORDER_TRIAL"] = trial
    with tempfile.TemporaryDirectory(prefix="modgraft-check-order-") as folder:
        result = os.path.join(folder, "result.json")
        status: int | None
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
        found: "dict[str, Any]" = {}
        if os.path.exists(result):
            with open(result, encoding="utf-8") as file:
                found = json.load(file)
    done: list[tuple[_Key, list[str]]] = []
    running: _Key | None = None
    traced: "dict[_Key, dict[str, Any]]" = {}
    for line in stderr.splitlines():
        if line.startswith(_TRACE + "callback\t"):
            _, node, position, name, source, number = line.split("\t")
            traced[(node, int(position))] = {"node": node, "position": int(position), "name": name,
                                             "file": source, "line": int(number)}
            continue
        if not line.startswith(_TRACE):
            continue
        kind, node, position, *names = line[len(_TRACE):].split(" ")
        if kind == "run":
            running = (node, int(position))
        elif kind == "done":
            done.append(((node, int(position)), names))
            running = None
    if status is None:
        reason = f"did not finish within {timeout:g} s"
    elif "error" in found:
        reason = found["error"]
    else:
        reason = _why(status, "\n".join(line for line in stderr.splitlines() if not line.startswith(_TRACE)), timeout)
    # The package's callbacks, as the library traced them before the first ran (also when
    # the run ended in nanobind), or as the worker read them from the tree.
    callbacks = {key: entry for key, entry in traced.items()
                 if entry["node"] == package or entry["node"].startswith(f"{package}.")}
    callbacks.update({(entry["node"], entry["position"]): entry for entry in found.get("callbacks", [])})
    hazards = [(entry[0], entry[1], entry[2], entry[3]) for entry in found.get("hazards", [])]
    ok = status == 0 and "error" not in found and "callbacks" in found
    return _Run(ok, reason, done, running, callbacks, hazards)


def _worker(package: str, result: str) -> None:
    """The fresh interpreter's part: imports the package and its extension modules, and
    writes the package's callbacks, the import's error if it failed, and the C++ names in
    its property docstrings to `result`."""
    from ._tree_report import tree
    from ._packages import import_package

    found: "dict[str, Any]" = {}
    try:
        import_package(package, every_extension=True)
    except BaseException as error:  # noqa: BLE001 - whatever the package's import raised
        found["error"] = f"{type(error).__name__}: {error}"
    callbacks = []
    for node in tree()["nodes"]:
        if node["name"] != package and not node["name"].startswith(f"{package}."):
            continue
        for position, callback in enumerate(node["callbacks"]):
            registration = callback["registration"] or {}
            callbacks.append({"node": node["name"], "position": position, "name": registration.get("name", ""),
                              "file": registration.get("file") or os.path.basename(callback["file"] or ""),
                              "line": registration.get("line", 0)})
    found["callbacks"] = callbacks
    if "error" not in found:
        modules = [name for name in sys.modules if name == package or name.startswith(f"{package}.")]
        found["hazards"] = list(cpp_names(modules, written=True))
    with open(result, "w", encoding="utf-8") as file:
        json.dump(found, file)
