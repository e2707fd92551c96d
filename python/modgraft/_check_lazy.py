"""modgraft.check_lazy() and `python -m modgraft check-lazy PACKAGE`: finds the lazy modules
of a package that cannot be bound on their own, before a program that uses one of them
first meets the fault.

A lazy module whose bindings use a type of another lazy module binds only once that other
one is bound: nanobind ends the process for a base class that is not bound yet, and a
default argument of an unbound type fails while binding. A declared dependency orders
them; an undeclared one works or not by which module a program happens to touch first.
The library cannot see which types bindings use, so this tries them: it imports the
package in a fresh interpreter, lists the lazy modules that its import left unmaterialised
(as the tree view reads them, materialising nothing), and materialises each one alone, its
declared dependencies with it, in a forked child of that interpreter. For each one that
cannot be bound alone it looks for the lazy modules whose materialisation first makes it
bind. It also reads the signatures of the package's bound functions and properties: a type
that only a lazy module binds shows there by its C++ name, and a call that returns it
fails until that module's first use; materialising each lazy module alone names the one
that binds it. Only the child processes materialise anything; the caller's process
imports nothing of the package and is never ended.
"""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import traceback
from collections.abc import Callable
from typing import IO, Any, NamedTuple

# What nanobind's fail() prints before it aborts the process.
_NANOBIND_FAILURE = "Critical nanobind error: "
# How the reason for an attempt that ran out of time begins; no other reason does.
_HUNG = "did not finish within "

# Run by the fresh interpreter: the caller's module search path first, so that it imports
# the package (and this module) from where the caller would.
_WORKER = ("import json, sys; sys.path[:] = json.loads(sys.argv[1]); "
           "from modgraft._check_lazy import _worker; _worker(sys.argv[2], sys.argv[3], float(sys.argv[4]))")
# Run with MODGRAFT_EAGER=1: imports the package as a tool that sets the switch does, and
# every module of it that the switch bound is then listed, as a stub generator lists it.
_EAGER_WORKER = ("import json, sys; sys.path[:] = json.loads(sys.argv[1]); "
                 "from modgraft._packages import import_package; import_package(sys.argv[2], every_extension=True); "
                 "[dir(m) for n, m in list(sys.modules.items()) if n == sys.argv[2] or n.startswith(sys.argv[2] + '.')]")


class LazyFailure(NamedTuple):
    """A lazy module that cannot be bound alone."""

    module: str
    reason: str
    # The lazy modules after whose materialisation it binds, in that order; empty when
    # materialising the other lazy modules of the process does not make it bind.
    binds_after: tuple[str, ...]
    # "Node" or "Subtree": the scope to name in the declaration that fixes it.
    scope: str

    def __str__(self) -> str:
        text = f"{self.module} cannot be bound alone: {self.reason}"
        if not self.binds_after and _hung(self.reason):
            return f"{text}; a module that hangs is not tried after the other lazy modules"
        if not self.binds_after:
            return f"{text}; materialising the other lazy modules first does not make it bind either"
        names = ", ".join(self.binds_after)
        verb = "is" if len(self.binds_after) == 1 else "are"
        declared = ", ".join(f'"{name}"' for name in self.binds_after)
        return (f"{text}; it binds once {names} {verb} materialised: "
                f'declare_lazy("{self.module}", LazyScope::{self.scope}, {{{declared}}})')


class LazyHazard(NamedTuple):
    """A function or property of a module that the package's import left bound whose
    signature uses a type that only a lazy module binds: until that module's first use, a
    call that returns or takes the type raises TypeError, and the signature shows its C++
    name."""

    where: str
    cpp_name: str
    # The lazy module whose materialisation binds the type.
    module: str
    # The lazy module that holds `where`, materialised by the import, or None for an
    # eager one.
    owner: str | None

    def __str__(self) -> str:
        text = (f"{self.where} uses {self.cpp_name}, which only the lazy module {self.module} binds: until "
                f"{self.module} is first used it shows the C++ name, and a call that returns or takes it raises "
                f"TypeError; keep {self.module} eager")
        if self.owner is None:
            return text
        return f'{text}, or declare_lazy("{self.owner}", LazyScope::Node, {{"{self.module}"}})'


class LazyCheck(NamedTuple):
    """What check_lazy() found: the lazy modules of the package that its import left
    unmaterialised, in tree order, those of them that cannot be bound alone, and the
    bound functions and properties that use a type only a lazy module binds."""

    package: str
    modules: tuple[str, ...]
    failures: tuple[LazyFailure, ...]
    hazards: tuple[LazyHazard, ...] = ()
    # Why importing the package with MODGRAFT_EAGER=1 failed, or None when it imports.
    eager_failure: str | None = None

    def __str__(self) -> str:
        lines = [*(str(failure) for failure in self.failures), *(str(hazard) for hazard in self.hazards)]
        if self.eager_failure is not None:
            lines.append(f"{self.package} cannot be imported with MODGRAFT_EAGER=1: {self.eager_failure}")
        if lines:
            return "\n".join(lines)
        if not self.modules:
            return f"{self.package}: no lazy module is left unmaterialised by its import; nothing to check"
        return f"{self.package}: each of its {len(self.modules)} lazy modules binds alone"


def check_lazy(package: str, timeout: float = 60.0) -> LazyCheck:
    """Imports `package` in a fresh interpreter of this Python and materialises each of
    its lazy modules alone in a forked child of it; for each one that aborts or raises
    there, finds the lazy modules whose materialisation first makes it bind. Each
    materialisation attempt is given `timeout` seconds. MODGRAFT_EAGER is left out of the
    interpreter's environment. Raises RuntimeError when the package cannot be imported or
    the interpreter ends before it reports."""
    environment = {key: value for key, value in os.environ.items() if key != "MODGRAFT_EAGER"}
    with tempfile.TemporaryDirectory(prefix="modgraft-check-lazy-") as folder:
        result = os.path.join(folder, "result.json")
        completed = subprocess.run(
            [sys.executable, "-c", _WORKER, json.dumps([entry for entry in sys.path if isinstance(entry, str)]),
             package, result, repr(timeout)],
            env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if not os.path.exists(result):
            reason = _why(completed.returncode, completed.stderr, timeout)
            raise RuntimeError(f"check-lazy: the interpreter that imports {package} ended before it reported: {reason}")
        with open(result, encoding="utf-8") as file:
            found = json.load(file)
    if "error" in found:
        raise RuntimeError(f"check-lazy: {found['error']}")
    failures = tuple(LazyFailure(entry["module"], entry["reason"], tuple(entry["binds_after"]), entry["scope"])
                     for entry in found["failures"])
    hazards = tuple(LazyHazard(entry["where"], entry["cpp_name"], entry["module"], entry["owner"])
                    for entry in found["hazards"])
    return LazyCheck(package, tuple(found["modules"]), failures, hazards, _eager_failure(package, environment, timeout))


def _eager_failure(package: str, environment: "dict[str, str]", timeout: float) -> str | None:
    """Why importing `package` in a fresh interpreter with MODGRAFT_EAGER=1, as stub
    generators and documentation tools are run, fails (an abort in nanobind, an exception),
    or None when it imports."""
    try:
        completed = subprocess.run(
            [sys.executable, "-c", _EAGER_WORKER, json.dumps([entry for entry in sys.path if isinstance(entry, str)]),
             package],
            env={**environment, "MODGRAFT_EAGER": "1"}, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"{_HUNG}{timeout:g} s"
    return None if completed.returncode == 0 else _why(completed.returncode, completed.stderr, timeout)


def _why(status: int, stderr: str, timeout: float) -> str:
    """Why a process ended that did not report success: `status` as subprocess gives it,
    the negated signal number for a process that a signal ended."""
    nanobind = [line[line.find(_NANOBIND_FAILURE) + len(_NANOBIND_FAILURE):]
                for line in stderr.splitlines() if _NANOBIND_FAILURE in line]
    if nanobind:
        return f"nanobind aborted: {nanobind[-1]}"
    last = next((line.strip() for line in reversed(stderr.splitlines()) if line.strip()), "")
    detail = f": {last}" if last else ""
    if status == -signal.SIGALRM:
        return f"{_HUNG}{timeout:g} s"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"ended by {name}{detail}"
    return f"exited with status {status}{detail}"


def _alarm_after(seconds: float) -> None:
    """Ends this process by SIGALRM after `seconds`, whatever the caller left: an ignored
    or blocked SIGALRM, which a process inherits, would let a hanging attempt hang."""
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
    signal.setitimer(signal.ITIMER_REAL, seconds)


def _forked(work: "Callable[[IO[str]], None]", timeout: float | None) -> tuple[int, str, str]:
    """Runs work(notes) in a forked child of this process, with its standard error into a
    file, and waits for it. Returns its status (as subprocess gives it), what it wrote to
    notes, and its standard error. With `timeout`, the child is ended by SIGALRM after
    that many seconds."""
    sys.stdout.flush()
    sys.stderr.flush()
    with tempfile.TemporaryFile("w+", encoding="utf-8") as notes, tempfile.TemporaryFile("w+b") as errors:
        child = os.fork()
        if child == 0:
            status = 1
            try:
                os.dup2(errors.fileno(), 2)
                # An abort is an expected outcome here: no core file for it.
                resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
                if timeout is not None:
                    _alarm_after(timeout)
                work(notes)
                status = 0
            except BaseException:  # noqa: BLE001 - told on the child's standard error
                traceback.print_exc()
            finally:
                # The child never returns into its parent's code, whatever happened.
                notes.flush()
                sys.stderr.flush()
                os._exit(status)
        _, wait_status = os.waitpid(child, 0)
        notes.seek(0)
        errors.seek(0)
        return os.waitstatus_to_exitcode(wait_status), notes.read(), errors.read().decode(errors="replace")


def _hung(reason: str) -> bool:
    return reason.startswith(_HUNG)


def _materialise(name: str) -> None:
    from ._lazy import materialise

    materialise(name, recursive=False)


def _attempt(modules: list[str], timeout: float) -> tuple[int, str] | None:
    """Materialises `modules`, in order, in a forked child. Returns None when each one
    bound, else the position of the first one that did not and why."""

    def materialise_each(notes: IO[str]) -> None:
        for position, name in enumerate(modules):
            notes.write(json.dumps({"position": position}) + "\n")
            notes.flush()
            try:
                _materialise(name)
            except BaseException as error:  # noqa: BLE001 - whatever its callbacks raised
                notes.write(json.dumps({"raised": f"{type(error).__name__}: {error}"}) + "\n")
                return
        notes.write(json.dumps({"bound": True}) + "\n")

    status, notes, stderr = _forked(materialise_each, timeout)
    records = [json.loads(line) for line in notes.splitlines()]
    if status == 0 and records and records[-1].get("bound"):
        return None
    positions = [record["position"] for record in records if "position" in record]
    raised = [record["raised"] for record in records if "raised" in record]
    return (positions[-1] if positions else 0), (raised[-1] if raised else _why(status, stderr, timeout))


def _binds_after(module: str, others: list[str], timeout: float) -> tuple[str, ...]:
    """The lazy modules after which `module` binds: in one child, the others are
    materialised one at a time (each one that binds there), a grandchild trying `module`
    after each, until one does; then those that it does not need are left out, and what
    remains is confirmed from this process's state. Empty when none is found."""

    def search(notes: IO[str]) -> None:
        materialised: list[str] = []
        pending = list(others)
        # Rounds: a module that cannot be bound yet may bind once a later one is.
        progress = True
        while pending and progress:
            progress = False
            for candidate in list(pending):
                outcome = _attempt([candidate, module], timeout)
                if outcome is not None and outcome[0] == 0:
                    continue
                pending.remove(candidate)
                progress = True
                materialised.append(candidate)
                if outcome is None:
                    json.dump(materialised, notes)
                    return
                # It bound in the grandchild, which had this process's state.
                _materialise(candidate)

    status, notes, _ = _forked(search, None)
    if status != 0 or not notes:
        return ()
    found: list[str] = json.loads(notes)
    needed = list(found)
    for name in found[:-1]:
        fewer = [other for other in needed if other != name]
        if _attempt([*fewer, module], timeout) is None:
            needed = fewer
    return tuple(needed) if _attempt([*needed, module], timeout) is None else ()


def _failure(module: str, others: list[str], timeout: float) -> tuple[str, tuple[str, ...]] | None:
    """None when `module` binds alone; else why not, and the modules after which it binds.
    One that hangs alone is not searched for: a missing dependency aborts or raises, and
    the search would wait out the time again for each other lazy module, in each of its
    rounds."""
    outcome = _attempt([module], timeout)
    if outcome is None:
        return None
    reason = outcome[1]
    return reason, (() if _hung(reason) else _binds_after(module, others, timeout))


def _hazards(package: str, lazy: "list[dict[str, Any]]", timeout: float) -> "list[dict[str, Any]]":
    """The functions and properties of the package's bound modules whose signatures show a
    C++ name that materialising one of the process's lazy modules, alone in a forked child,
    turns into a Python one: a type that only that lazy module binds."""
    from ._signatures import cpp_names

    deferred = {node["name"] for node in lazy}
    lazy_nodes = {node["name"]: node for node in lazy}
    bound = [name for name in sys.modules
             if (name == package or name.startswith(f"{package}.")) and name not in deferred]
    shown = [(where, module, cpp_name) for where, module, _, cpp_name in cpp_names(bound, written=False)]
    if not shown:
        return []
    from ._tree_report import tree

    lazy_below = {node["name"] for node in tree()["nodes"] if node["lazy"] != "none"}
    found: "dict[tuple[str, str], dict[str, Any]]" = {}
    for name in lazy_nodes:

        def rescan(notes: IO[str], name: str = name) -> None:
            _materialise(name)
            json.dump([[where, cpp_name] for where, _, _, cpp_name in cpp_names(bound, written=False)], notes)

        status, notes, _ = _forked(rescan, timeout)
        if status != 0 or not notes:
            continue
        still = {tuple(entry) for entry in json.loads(notes)}
        for where, module, cpp_name in shown:
            if (where, cpp_name) not in still and (where, cpp_name) not in found:
                found[(where, cpp_name)] = {"where": where, "cpp_name": cpp_name, "module": name,
                                            "owner": module if module in lazy_below else None}
    return list(found.values())


def _worker(package: str, result: str, timeout: float) -> None:
    """The fresh interpreter's part: imports the package, checks its lazy modules and
    writes what it found to the file `result` as JSON."""
    from ._tree_report import tree
    from ._packages import NothingRegistered, import_package

    def report(found: "dict[str, object]") -> None:
        with open(result, "w", encoding="utf-8") as file:
            json.dump(found, file)

    # This interpreter reads the exit status of the children it forks: a SIGCHLD that the
    # caller left ignored, which exec keeps, would have them reaped unseen.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    # An import that hangs ends this interpreter by SIGALRM, which the caller reports.
    _alarm_after(timeout)
    try:
        # Its distribution's extension modules too: a package's __init__.py need not
        # import each one, and what it leaves out would go unchecked.
        import_package(package, every_extension=True)
    except NothingRegistered as error:
        report({"error": str(error)})
        return
    except BaseException as error:  # noqa: BLE001 - whatever the package's import raised
        report({"error": f"import {package} failed: {type(error).__name__}: {error}"})
        return
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    # Every lazy module of the process that is not materialised yet, the package's own and
    # those of packages that it imported: any of them may hold what a module needs.
    lazy = [node for node in tree()["nodes"]
            if node["materialisation"] == "deferred" and node["module"]["in_sys_modules"]]
    names = [node["name"] for node in lazy]
    checked = [node for node in lazy if node["name"] == package or node["name"].startswith(f"{package}.")]
    failures = []
    for node in checked:
        failure = _failure(node["name"], [name for name in names if name != node["name"]], timeout)
        if failure is None:
            continue
        failures.append({"module": node["name"], "reason": failure[0], "binds_after": list(failure[1]),
                         "scope": "Subtree" if node["lazy"] == "subtree" else "Node"})
    report({"modules": [node["name"] for node in checked], "failures": failures,
            "hazards": _hazards(package, lazy, timeout)})
