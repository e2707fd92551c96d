"""Whole-process import of the worked example against its hand-written nanobind peer, as a
user meets it: fresh interpreters started one after the other, each importing geometry,
geometry.shapes, geometry.io and geometry.mesh.

    python whole_process.py run --modgraft PYTHON --peer PYTHON --out FILE [--pairs N]
    python whole_process.py report --stamp "Commit abc1234, 2027-01-03" FILE...

PYTHON is the interpreter of an environment holding the one package (the modgraft side
also holds modgraft). Runs alternate between the two, in pairs whose order alternates too,
so that both meet the same machine load; the ratio is the median of the pairs' ratios.
Peak memory is the child's VmHWM (/proc/self/status), read as its last act in runs of their
own: the maximum resident set size that wait4() reports counts the parent's pages, which a
spawned child shares until it executes the interpreter. Figures are printed, never checked.
"""

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

IMPORT_EXAMPLE = "import geometry, geometry.shapes, geometry.io, geometry.mesh"
IMPORT_MODGRAFT = "import modgraft"
BARE = "pass"
PRINT_PEAK_MEMORY = "\nimport sys\nsys.stderr.write(open('/proc/self/status').read())"
WARM_UP_RUNS = 3


def run_once(python: str, arguments: list[str], cwd: str) -> tuple[float, str]:
    """One fresh process: its wall time in seconds and its stderr."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, write_end, 2), (os.POSIX_SPAWN_CLOSE, read_end)]
    previous = os.getcwd()
    os.chdir(cwd)
    try:
        started = time.perf_counter()
        pid = os.posix_spawn(python, [python, *arguments], os.environ, file_actions=actions)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as errors:
            stderr = errors.read().decode()
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - started
    finally:
        os.chdir(previous)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{python} {' '.join(arguments)} failed: {stderr}")
    return elapsed, stderr


def alternating(first: tuple[str, list[str]], second: tuple[str, list[str]], pairs: int, cwd: str):
    """Runs of both commands in pairs, the order swapped every other pair."""
    for command in (first, second):
        for _ in range(WARM_UP_RUNS):
            run_once(*command, cwd)
    runs = {0: [], 1: []}
    for pair in range(pairs):
        order = (0, 1) if pair % 2 == 0 else (1, 0)
        for side in order:
            runs[side].append(run_once(*(first, second)[side], cwd))
    return runs[0], runs[1]


def peak_memory_kib(stderr: str) -> int:
    return int(re.search(r"^VmHWM:\s+(\d+) kB$", stderr, re.MULTILINE).group(1))


def cumulative_import_times(stderr: str) -> dict[str, int]:
    """-X importtime's cumulative microseconds of each top-level line's module."""
    times = {}
    for match in re.finditer(r"^import time:\s+\d+ \|\s+(\d+) \|( *)(\S+)$", stderr, re.MULTILINE):
        times.setdefault(match.group(3), int(match.group(1)))
    return times


def measure(modgraft_python: str, peer_python: str, pairs: int) -> dict:
    with tempfile.TemporaryDirectory() as cwd:
        example = ["-c", IMPORT_EXAMPLE]
        modgraft_runs, peer_runs = alternating((modgraft_python, example), (peer_python, example), pairs, cwd)
        import_runs, bare_runs = alternating((modgraft_python, ["-c", IMPORT_MODGRAFT]),
                                             (modgraft_python, ["-c", BARE]), pairs, cwd)
        printing = ["-c", IMPORT_EXAMPLE + PRINT_PEAK_MEMORY]
        modgraft_peaks, peer_peaks = alternating((modgraft_python, printing), (peer_python, printing), pairs, cwd)
        traced = ["-X", "importtime", "-c", IMPORT_EXAMPLE]
        modgraft_traces, peer_traces = alternating((modgraft_python, traced), (peer_python, traced), pairs, cwd)
    version = os.popen(f"{modgraft_python} -c 'import platform; print(platform.python_version())'").read().strip()

    def median_of(runs, index):
        return statistics.median(run[index] for run in runs)

    def import_time(traces, module):
        return statistics.median(cumulative_import_times(run[1]).get(module, 0) for run in traces)

    def peak_of(runs):
        return statistics.median(peak_memory_kib(run[1]) for run in runs)

    return {
        "python": version,
        "pairs": pairs,
        "wall_ms": {"modgraft": median_of(modgraft_runs, 0) * 1e3, "peer": median_of(peer_runs, 0) * 1e3},
        "wall_ratio": statistics.median(m[0] / p[0] for m, p in zip(modgraft_runs, peer_runs)),
        "peak_rss_kib": {"modgraft": peak_of(modgraft_peaks), "peer": peak_of(peer_peaks)},
        "import_modgraft_over_bare_ms": statistics.median(i[0] - b[0] for i, b in zip(import_runs, bare_runs)) * 1e3,
        "bare_start_ms": median_of(bare_runs, 0) * 1e3,
        "importtime_us": {
            "modgraft": {"modgraft": import_time(modgraft_traces, "modgraft"),
                         "geometry": import_time(modgraft_traces, "geometry")},
            "peer": {"geometry": import_time(peer_traces, "geometry")},
        },
    }


def report(paths: list[str], stamp: str) -> None:
    results = [json.load(open(path)) for path in paths]
    print("### Whole-process import: the worked example against hand-written nanobind")
    print()
    print(f"{stamp}; CPython {' and '.join(result['python'] for result in results)}; medians of "
          f"{results[0]['pairs']} alternating pairs of fresh processes running "
          f"`python -c \"{IMPORT_EXAMPLE}\"`, the order swapped every other pair; peak RSS is the "
          "child's VmHWM, `import modgraft` over bare start the median of the pairs' differences.")
    print()
    print("| Python | wall, modgraft example | wall, nanobind peer | ratio (median of pairs) | peak RSS, example "
          "| peak RSS, peer | difference | `import modgraft` over bare start | importtime `modgraft` "
          "| importtime `geometry` (example / peer) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for result in results:
        rss = result["peak_rss_kib"]
        times = result["importtime_us"]
        print(f"| {result['python']} | {result['wall_ms']['modgraft']:.1f} ms | {result['wall_ms']['peer']:.1f} ms "
              f"| {result['wall_ratio']:.2f}x | {rss['modgraft'] / 1024:.1f} MiB | {rss['peer'] / 1024:.1f} MiB "
              f"| {(rss['modgraft'] - rss['peer']) / 1024:+.2f} MiB "
              f"| {result['import_modgraft_over_bare_ms']:.2f} ms (bare start {result['bare_start_ms']:.1f} ms) "
              f"| {times['modgraft']['modgraft'] / 1e3:.2f} ms "
              f"| {times['modgraft']['geometry'] / 1e3:.2f} ms / {times['peer']['geometry'] / 1e3:.2f} ms |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run")
    run.add_argument("--modgraft", required=True, help="python of the environment with modgraft and the example")
    run.add_argument("--peer", required=True, help="python of the environment with the nanobind peer")
    run.add_argument("--out", required=True)
    run.add_argument("--pairs", type=int, default=21)
    shown = commands.add_parser("report")
    shown.add_argument("--stamp", required=True, help="the commit and date of the run, which head the table")
    shown.add_argument("results", nargs="+")
    args = parser.parse_args()
    if args.command == "run":
        result = measure(args.modgraft, args.peer, args.pairs)
        with open(args.out, "w") as out:
            json.dump(result, out, indent=1)
    else:
        report(args.results, args.stamp)


if __name__ == "__main__":
    sys.exit(main())
