"""Whole-process benchmark of lazy materialisation: the generated package of 200
submodules (bench/lazy_binding.py), wired hand-written, modgraft eager and modgraft lazy,
each imported by fresh interpreters, as shipped: the two modgraft ways import modgraft
first, from the environment of the interpreter that runs them, which must have it
installed. Wall time (median of alternating runs) and callgrind's instruction count (one
run each) for `import pkg`, `import pkg` plus the first use of one submodule, and `import
pkg` plus the use of every submodule; the instructions also net of a bare interpreter
start. Several interpreters, each with the packages built for it, run in one session side
by side: every repetition runs every case of every interpreter once, so that drift of the
machine spreads over all alike.

    python lazy_driver.py run --target PYTHON PACKAGES_DIR [--target ...] --out results.json
        [--reps N] [--callgrind]
    python lazy_driver.py report --stamp "Commit abc1234, 2027-01-03" results.json [more.json ...]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

WAYS = {"hw": "pkg_hw", "eager": "pkg_eager", "lazy": "pkg_lazy"}
SCENARIOS = {
    "import": "import {pkg}",
    # sub101 binds no enum: the first enum of a process imports Python's enum module,
    # which "one_enum" (sub100) pays.
    "one": "import {pkg}\n{pkg}.sub101.f0(1.0)",
    "one_enum": "import {pkg}\n{pkg}.sub100.f0(1.0)",
    "every": "import {pkg}\nfor i in range(200):\n    getattr({pkg}, f'sub{{i:03d}}').f0(1.0)",
}
BARE = "pass"


def wall_ms(python, directory, code):
    started = time.perf_counter_ns()
    subprocess.run([python, "-c", code], cwd=directory, check=True)
    return (time.perf_counter_ns() - started) / 1e6


def instructions(python, directory, code):
    # A fixed hash seed, as in driver.py: the probing of every dict follows the seed.
    with tempfile.TemporaryDirectory() as scratch:
        completed = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out",
                                    python, "-c", code], cwd=directory, check=True, capture_output=True, text=True,
                                   env={**os.environ, "PYTHONHASHSEED": "0"})
    return int(re.search(r"Collected : (\d+)", completed.stderr).group(1))


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"], check=True,
                          capture_output=True, text=True).stdout.strip()


def run(targets, reps, callgrind):
    """One result per (python, packages directory) of `targets`, measured side by side."""
    cases = [(way, scenario) for scenario in SCENARIOS for way in WAYS]
    codes = {case: SCENARIOS[case[1]].format(pkg=WAYS[case[0]]) for case in cases}
    for python, directory in targets:
        # The modgraft ways import it: the interpreter's environment must have it.
        subprocess.run([python, "-c", "import modgraft"], cwd=directory, check=True)
        for case in cases:  # warm-up: page cache, .pyc files
            wall_ms(python, directory, codes[case])
    samples = {(target, case): [] for target in targets for case in cases}
    bare = {target: [] for target in targets}
    for _ in range(reps):
        for target in targets:
            bare[target].append(wall_ms(*target, BARE))
            for case in cases:
                samples[(target, case)].append(wall_ms(*target, codes[case]))
    runs = []
    for target in targets:
        result = {"python": version_of(target[0]), "reps": reps, "bare_ms": statistics.median(bare[target]),
                  "wall_ms": {f"{way}/{scenario}": statistics.median(samples[(target, (way, scenario))])
                              for way, scenario in cases}}
        if callgrind:
            result["bare_instructions"] = instructions(*target, BARE)
            result["instructions"] = {f"{way}/{scenario}": instructions(*target, codes[(way, scenario)])
                                      for way, scenario in cases}
        runs.append(result)
    return runs


def report(paths, stamp):
    runs = []
    for path in paths:
        with open(path) as file:
            loaded = json.load(file)
        runs += loaded if isinstance(loaded, list) else [loaded]
    counted = all("instructions" in result for result in runs)
    pythons = " and ".join(result["python"] for result in runs)
    lines = ["### Lazy materialisation: 200 submodules over 4 extension modules, whole processes", "",
             f"{stamp}; CPython {pythons}, each from an environment with the modgraft wheel installed; wall "
             f"time of fresh processes, medians of {runs[0]['reps']} repetitions, every case of every interpreter "
             "once in each" + ("; instructions: callgrind, one run of each, PYTHONHASHSEED=0" if counted else "")
             + ".", "",
             "| scenario | CPython | hand-written | eager | lazy | lazy / hand-written | lazy / eager |",
             "|---|---|---|---|---|---|---|"]
    names = {"import": "`import pkg`", "one": "`import pkg` + one submodule",
             "one_enum": "`import pkg` + one submodule with an enum", "every": "`import pkg` + every submodule"}
    for scenario, name in names.items():
        for result in runs:
            wall = {way: result["wall_ms"][f"{way}/{scenario}"] for way in WAYS}
            lines.append(f"| {name}, wall | {result['python']} | {wall['hw']:.1f} ms | {wall['eager']:.1f} ms | "
                         f"{wall['lazy']:.1f} ms | {wall['lazy'] / wall['hw']:.2f}x | {wall['lazy'] / wall['eager']:.2f}x |")
    if counted:
        for scenario, name in names.items():
            for result in runs:
                net = {way: result["instructions"][f"{way}/{scenario}"] - result["bare_instructions"] for way in WAYS}
                lines.append(f"| {name}, instructions net of start-up | {result['python']} | {net['hw'] / 1e6:.1f}M | "
                             f"{net['eager'] / 1e6:.1f}M | {net['lazy'] / 1e6:.1f}M | {net['lazy'] / net['hw']:.2f}x | "
                             f"{net['lazy'] / net['eager']:.2f}x |")
        lines.append("")
        for result in runs:
            counted = result["instructions"]
            first_use = counted["lazy/one"] - counted["lazy/import"]
            first_enum = counted["lazy/one_enum"] - counted["lazy/import"]
            lines.append(f"- CPython {result['python']}: first use of one lazy submodule (import + one, less "
                         f"import) {first_use / 1e6:.2f}M instructions, {first_enum / 1e6:.2f}M for one with the "
                         f"process's first enum (which imports Python's enum module); bare interpreter start "
                         f"{result['bare_instructions'] / 1e6:.1f}M instructions, {result['bare_ms']:.1f} ms.")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    run_parser = sub.add_parser("run")
    run_parser.add_argument("--target", nargs=2, action="append", required=True, metavar=("PYTHON", "PACKAGES_DIR"),
                            help="an interpreter with modgraft installed, and the packages built for it")
    run_parser.add_argument("--out", required=True)
    run_parser.add_argument("--reps", type=int, default=21)
    run_parser.add_argument("--callgrind", action="store_true")
    report_parser = sub.add_parser("report")
    report_parser.add_argument("--stamp", required=True, help="the commit and date of the run, which head the table")
    report_parser.add_argument("results", nargs="+")
    args = parser.parse_args()
    if args.command == "run":
        targets = [(python, os.path.abspath(directory)) for python, directory in args.target]
        results = run(targets, args.reps, args.callgrind)
        with open(args.out, "w") as out:
            json.dump(results, out, indent=1)
    else:
        print(report(args.results, args.stamp))


if __name__ == "__main__":
    main()
