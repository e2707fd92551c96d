"""Benchmark driver: runs the scenarios of the modgraft_bench extension module on the
interpreter it is started with and writes the medians to a JSON file; `report` turns
the files of several interpreters into BENCHMARKS.md's tables, one per scenario.

    python driver.py run --out results.json [--reps N] [--callgrind]
    python driver.py report --stamp "Commit abc1234, 2027-01-03" results-3.13.json results-3.12.json
"""

import argparse
import gc
import glob
import itertools
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile

TREES = {"1,110": [10, 10, 10], "10,110": [10, 10, 100]}
# One package of 100,000 submodules: a re-application after one change visits every one of
# them, clean or not.
WIDE = [100_000]
# Building a tree of 100,000 modules, one package wide, is timed in fewer repetitions: every
# registration keeps its 100,000 nodes for the life of the process.
LARGE_TREES = {"100,000 wide": WIDE}
LARGE_REPS = 7
# Registration as a parent's children grow in number, and as a path grows in depth: the
# cost per path, and per segment, should not grow with either. Each point of the wide series
# registers 100,000 paths (1,000 parents of 100 children, ..., one of 100,000), so that
# every point makes as many nodes in as much fresh memory, whose first touch is much of
# registration's time.
WIDE_SERIES = [100, 1_000, 10_000, 100_000]
WIDE_PATHS = 100_000
DEEP_SERIES = [10, 100, 1_000, 10_000]
# Segments registered per repetition of a depth: 1,000 paths of 10 segments, ..., one of
# 10,000.
DEEP_SEGMENTS = 10_000
LEAVES = ["attribute", "function"]
THREADS = [1, 2, 4, 8]
# The tree each thread registers in the threaded runs: 1,000 leaves of four segments.
THREAD_TREE = [10, 10, 10]
NOOP_CALLS = 200_000
FROM_CALLS = 200_000

_names = itertools.count()


def fresh_top(kind):
    """A top-level name no earlier run used: the tree keeps every node it was given."""
    return f"bench_{kind}_{next(_names)}"


def forget(top):
    """Drops the modules a run made, outside any timed region."""
    prefix = top + "."
    for name in [name for name in sys.modules if name == top or name.startswith(prefix)]:
        del sys.modules[name]
    gc.collect()


def median(values):
    return statistics.median(values)


def build_once(bench, way, fanouts, leaf):
    """One timed construction of a fresh tree; returns nanoseconds."""
    top = fresh_top(way)
    if way == "register":
        elapsed = bench.modgraft_register(top, fanouts, leaf)
    elif way == "apply":
        bench.modgraft_register(top, fanouts, leaf)
        elapsed, _ = bench.modgraft_apply(top)
    elif way == "register_and_apply":
        elapsed, _ = bench.modgraft_register_and_apply(top, fanouts, leaf)
    elif way == "handwritten":
        elapsed, _ = bench.handwritten(top, fanouts, leaf)
    elif way == "floor":
        elapsed, _ = bench.capi_floor(top, fanouts, leaf)
    else:
        raise ValueError(way)
    forget(top)
    return elapsed


WAYS = ["register", "apply", "register_and_apply", "handwritten", "floor"]


def run_construction(bench, reps):
    results = {}
    shapes = [(tree, fanouts, leaf, reps) for tree, fanouts in TREES.items() for leaf in LEAVES]
    shapes += [(tree, fanouts, "attribute", min(reps, LARGE_REPS)) for tree, fanouts in LARGE_TREES.items()]
    for tree, fanouts, leaf, tree_reps in shapes:
        samples = {way: [] for way in WAYS}
        for way in WAYS:  # warm-up, not recorded
            build_once(bench, way, fanouts, leaf)
        # The ways alternate within each repetition, so that drift of the machine spreads
        # over all of them alike.
        for _ in range(tree_reps):
            for way in WAYS:
                samples[way].append(build_once(bench, way, fanouts, leaf))
        results[f"{tree}/{leaf}"] = {way: median(values) for way, values in samples.items()}
    return results


def applied_tree(bench, fanouts, leaf="attribute"):
    top = fresh_top("applied")
    bench.modgraft_register(top, fanouts, leaf)
    _, module = bench.modgraft_apply(top)
    return top, module


def run_reapplication(bench, reps):
    results = {"noop_apply_ns": {}, "noop_apply_init_ns": {}}
    for tree, fanouts in TREES.items():
        top, module = applied_tree(bench, fanouts)
        results["noop_apply_ns"][tree] = median(
            [bench.modgraft_noop_apply(top, module, NOOP_CALLS) for _ in range(reps)])
        results["noop_apply_init_ns"][tree] = median(
            [bench.modgraft_noop_apply_init(top, module, NOOP_CALLS) for _ in range(reps)])

    # One extend at depth 3 below the top, a different node each time, then re-apply.
    fanouts = TREES["10,110"]
    top, module = applied_tree(bench, fanouts)
    depth3 = [path for path in leaf_paths(top, fanouts) if path.count(".") == 3]
    samples = [bench.modgraft_reapply_after_extend(top, module, depth3[(i * 7919) % len(depth3)], "attribute")
               for i in range(reps)]
    results["reapply_after_extend_ns"] = median(samples)

    # The same in the 100,000-wide package, whose re-application visits every sibling of
    # the extended leaf; the package is dropped afterwards, as its modules would otherwise
    # stay in sys.modules for the runs that follow.
    top, module = applied_tree(bench, WIDE)
    leaves = leaf_paths(top, WIDE)
    samples = [bench.modgraft_reapply_after_extend(top, module, leaves[(i * 7919) % len(leaves)], "attribute")
               for i in range(reps)]
    results["wide_reapply_after_extend_ns"] = median(samples)
    del module
    forget(top)

    top, _ = applied_tree(bench, fanouts)
    per_segment = {}
    for depth in range(1, len(fanouts) + 2):
        path = ".".join(([top] + ["c1"] * (depth - 1)))
        per_call = median([bench.modgraft_from(path, FROM_CALLS) for _ in range(reps)])
        per_segment[str(depth)] = {"per_call_ns": per_call, "per_segment_ns": per_call / depth}
    results["from"] = per_segment
    return results


def leaf_paths(top, fanouts):
    paths = [top]
    for fanout in fanouts:
        paths = [f"{path}.c{i}" for path in paths for i in range(fanout)]
    return paths


def run_threads(bench, reps):
    results = {}
    leaves = 1
    for fanout in THREAD_TREE:
        leaves *= fanout
    for mode in ["disjoint", "overlapping"]:
        for threads in THREADS:
            walls = [bench.modgraft_threaded_register(fresh_top("threads"), THREAD_TREE, threads,
                                                      mode == "overlapping") for _ in range(reps)]
            wall = median(walls)
            results[f"{mode}/{threads}"] = {"wall_ns": wall, "paths_per_s": threads * leaves / wall * 1e9}
    return results


def deep_paths_for(depth):
    return max(1, DEEP_SEGMENTS // depth)


def run_series(bench, reps):
    """Nanoseconds per registered path as one parent's children grow in number, and per
    segment as a path grows in depth; each point from fresh names."""
    wide = {}
    for children in WIDE_SERIES:
        parents = WIDE_PATHS // children
        # Fewer repetitions than elsewhere: the tree keeps every node.
        wide[str(children)] = median([bench.modgraft_register_wide(fresh_top("wide"), children, parents) / WIDE_PATHS
                                      for _ in range(min(reps, LARGE_REPS))])
    deep = {}
    for depth in DEEP_SERIES:
        paths = deep_paths_for(depth)
        bench.modgraft_register_deep(fresh_top("deep"), depth, paths)  # warm-up, not recorded
        deep[str(depth)] = median(
            [bench.modgraft_register_deep(fresh_top("deep"), depth, paths) / (depth * paths) for _ in range(reps)])
    return {"wide_per_path_ns": wide, "deep_per_segment_ns": deep}


# ---- callgrind -------------------------------------------------------------------------

def callgrind_child(bench):
    """Runs each counted region once; valgrind dumps each under its label."""
    fanouts = TREES["1,110"]
    for way in WAYS:
        build_once(bench, way, fanouts, "attribute")  # warm-up, not counted
    bench.set_count_instructions(True)
    for way in WAYS:
        build_once(bench, way, fanouts, "attribute")
    bench.set_count_instructions(False)
    top, module = applied_tree(bench, TREES["10,110"])
    bench.set_count_instructions(True)
    bench.modgraft_reapply_after_extend(top, module, f"{top}.c3.c4.c55", "attribute")
    bench.set_count_instructions(False)
    # The first application of the same tree, for the ratio.
    top = fresh_top("apply")
    bench.modgraft_register(top, TREES["10,110"], "attribute")
    bench.set_count_instructions(True)
    bench.modgraft_apply(top)
    bench.set_count_instructions(False)
    # Building the 10,110 tree: registration alone, and register+apply against
    # def_submodule.
    for way in ["register", "register_and_apply", "handwritten"]:
        build_once(bench, way, TREES["10,110"], "attribute")  # warm-up, not counted
        bench.set_count_instructions(True)
        build_once(bench, way, TREES["10,110"], "attribute")
        bench.set_count_instructions(False)
    # The same pair in the 100,000-wide package: its first application, then one extend.
    top = fresh_top("wide")
    bench.modgraft_register(top, WIDE, "attribute")
    bench.set_count_instructions(True)
    _, module = bench.modgraft_apply(top)
    bench.set_count_instructions(False)
    bench.set_count_instructions(True)
    bench.modgraft_reapply_after_extend(top, module, f"{top}.c55", "attribute")
    bench.set_count_instructions(False)
    # Building the 100,000-wide package: registration alone, and register+apply against
    # def_submodule.
    for way in ["register", "register_and_apply", "handwritten"]:
        build_once(bench, way, WIDE, "attribute")  # warm-up, not counted
        bench.set_count_instructions(True)
        build_once(bench, way, WIDE, "attribute")
        bench.set_count_instructions(False)
    # The two registration series, one counted run per point.
    bench.set_count_instructions(True)
    for children in WIDE_SERIES:
        bench.modgraft_register_wide(fresh_top("wide"), children, WIDE_PATHS // children)
    for depth in DEEP_SERIES:
        bench.modgraft_register_deep(fresh_top("deep"), depth, deep_paths_for(depth))
    bench.set_count_instructions(False)


def run_callgrind():
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        # String hashing is seeded at random per process, and with it the probing of every
        # dict: a fixed seed makes the counts of two builds comparable to the instruction.
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        f"--callgrind-out-file={out}", sys.executable, __file__, "callgrind-child"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env={**os.environ, "PYTHONHASHSEED": "0"})
        counts = {}
        for path in sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1])):
            text = open(path).read()
            label = re.search(r"^desc: Trigger: Client Request: (.+)$", text, re.M)
            total = re.search(r"^totals: (\d+)", text, re.M) or re.search(r"^summary: (\d+)", text, re.M)
            if label and total:
                counts.setdefault(label.group(1), []).append(int(total.group(1)))
    # "modgraft_apply" is dumped three times: the 1,110 tree, the 10,110 tree and the
    # 100,000-wide package; "modgraft_reapply_after_extend" twice, the last two of them;
    # register+apply and def_submodule once for each of the three trees; registration
    # four times: the 1,110 tree alone and within its "apply" way, then the 10,110 tree
    # and the 100,000-wide package.
    apply_counts = counts.get("modgraft_apply", [])
    reapply_counts = counts["modgraft_reapply_after_extend"]
    return {
        "1,110/attribute": {
            "register": counts["modgraft_register"][0],
            "apply": apply_counts[0],
            "register_and_apply": counts["modgraft_register_and_apply"][0],
            "handwritten": counts["handwritten"][0],
            "floor": counts["capi_floor"][0],
        },
        "10,110/attribute": {
            "reapply_after_extend": reapply_counts[0],
            "register": counts["modgraft_register"][2],
            "apply": apply_counts[1],
            "register_and_apply": counts["modgraft_register_and_apply"][1],
            "handwritten": counts["handwritten"][1],
        },
        "100,000 wide/attribute": {
            "reapply_after_extend": reapply_counts[1],
            "register": counts["modgraft_register"][3],
            "apply": apply_counts[2],
            "register_and_apply": counts["modgraft_register_and_apply"][2],
            "handwritten": counts["handwritten"][2],
        },
        "wide_per_path": {str(children): count / WIDE_PATHS
                          for children, count in zip(WIDE_SERIES, counts["modgraft_register_wide"])},
        "deep_per_segment": {str(depth): count / (depth * deep_paths_for(depth))
                             for depth, count in zip(DEEP_SERIES, counts["modgraft_register_deep"])},
    }


# ---- report ----------------------------------------------------------------------------

def load(paths):
    return [json.load(open(path)) for path in paths]


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def and_list(items):
    items = list(items)
    return ", ".join(items[:-1]) + " and " + items[-1] if len(items) > 1 else items[0]


def report(paths, stamp):
    """The tables of BENCHMARKS.md's current figures, one section per scenario, each headed
    by `stamp` (the commit and date of the run) and how its figures were taken."""
    runs = load(paths)
    pythons = "CPython " + and_list(run["python"] for run in runs)
    reps = runs[0]["reps"]
    lines = []

    def section(title, method):
        lines.append(f"### {title}\n")
        lines.append(f"{stamp}; {pythons}; {method}.\n")

    def table(header, rows):
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" * len(header))
        for row in rows:
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")

    section("Building a tree",
            f"medians of {reps} repetitions ({min(reps, LARGE_REPS)} at 100,000 modules), the ways interleaved "
            "within each repetition")
    rows = []
    for key in runs[0]["construction"]:
        for run in runs:
            c = run["construction"][key]
            rows.append([key.replace("/", " modules, ") + " leaf", run["python"],
                         us(c["register"]), us(c["apply"]), us(c["register_and_apply"]),
                         us(c["handwritten"]), us(c["floor"]),
                         f"{c['apply'] / c['floor']:.2f}x", f"{c['register_and_apply'] / c['handwritten']:.2f}x"])
    table(["tree, leaf work", "Python", "register", "apply", "register+apply", "def_submodule",
           "C-API floor", "apply / floor", "reg+apply / def_submodule"], rows)

    section("Re-application and lookup",
            f"medians of {reps} repetitions; each re-application follows one extend of another leaf")
    rows = []
    for run in runs:
        r = run["reapplication"]
        first = run["construction"]["10,110/attribute"]["apply"]
        wide = r.get("wide_reapply_after_extend_ns")
        wide_first = run["construction"]["100,000 wide/attribute"]["apply"]
        rows.append([run["python"],
                     " / ".join(f"{r['noop_apply_ns'][t]:.1f}" for t in TREES),
                     " / ".join(f"{r['noop_apply_init_ns'][t]:.1f}" for t in TREES),
                     f"{us(r['reapply_after_extend_ns'])} ({100 * r['reapply_after_extend_ns'] / first:.3f}%)",
                     f"{us(wide)} ({100 * wide / wide_first:.2f}%)" if wide else "-",
                     " / ".join(f"{v['per_segment_ns']:.1f}" for v in r["from"].values())])
    table(["Python", "no-op apply() ns (1,110 / 10,110)", "no-op apply_init(from()) ns",
           "re-apply after 1 extend at depth 3, 10,110 (of first apply)",
           "re-apply after 1 extend, 100,000 wide (of first apply)",
           "from() ns per segment (1 / 2 / 3 / 4 segments)"], rows)

    section("Registration threads",
            f"1,000 four-segment paths per thread, medians of {reps} repetitions; throughput is all paths over "
            "the wall time of the slowest thread")
    rows = []
    for mode in ["disjoint", "overlapping"]:
        for run in runs:
            t = run["threads"]
            one = t[f"{mode}/1"]["paths_per_s"]
            rows.append([mode, run["python"]] + [
                f"{t[f'{mode}/{n}']['paths_per_s'] / 1e6:.2f} M/s ({t[f'{mode}/{n}']['paths_per_s'] / one:.2f}x)"
                for n in THREADS])
    table(["subtrees", "Python"] + [f"{n} thread{'s' if n > 1 else ''}" for n in THREADS], rows)

    counted = all(run.get("callgrind") for run in runs)
    if counted:
        section("Instructions",
                "callgrind, one counted run of each region, PYTHONHASHSEED=0; the 1,110-module tree with one "
                "attribute per leaf, the re-applications after one extend against the same tree's first "
                "application, and building the 100,000-wide package")
        rows = []
        for run in runs:
            c = run["callgrind"]["1,110/attribute"]
            d = run["callgrind"]["10,110/attribute"]
            w = run["callgrind"]["100,000 wide/attribute"]
            rows.append([run["python"], f"{c['register']:,}", f"{c['apply']:,}", f"{c['register_and_apply']:,}",
                         f"{c['handwritten']:,}", f"{c['floor']:,}", f"{c['apply'] / c['floor']:.2f}x",
                         f"{c['register_and_apply'] / c['handwritten']:.2f}x",
                         f"{d['reapply_after_extend']:,} ({100 * d['reapply_after_extend'] / d['apply']:.3f}%)",
                         f"{w['reapply_after_extend']:,} ({100 * w['reapply_after_extend'] / w['apply']:.2f}%)"])
        table(["Python", "register", "apply", "register+apply", "def_submodule", "C-API floor",
               "apply / floor", "reg+apply / def_submodule", "re-apply after one extend, 10,110 (of first apply)",
               "re-apply after one extend, 100,000 wide (of first apply)"], rows)
        rows = []
        for run in runs:
            w = run["callgrind"]["100,000 wide/attribute"]
            rows.append([run["python"], f"{w['apply']:,}", f"{w['register_and_apply']:,}", f"{w['handwritten']:,}",
                         f"{w['register_and_apply'] / w['handwritten']:.3f}x"])
        table(["Python", "100,000 wide: apply", "register+apply", "def_submodule", "reg+apply / def_submodule"],
              rows)

    section("Registration as a parent widens and as a path deepens",
            f"per path of 100,000 below parents of 100 to 100,000 children, and per segment of 10,000 in paths "
            f"of 10 to 10,000 segments; medians of {min(reps, LARGE_REPS)} (widths) and {reps} (depths) "
            "repetitions" + (", and one counted run of each point" if counted else ""))
    rows = []
    for run in runs:
        series = run["series"]
        for label, key, points in [("per path, children of one parent", "wide_per_path_ns", WIDE_SERIES),
                                   ("per segment, path depth", "deep_per_segment_ns", DEEP_SERIES)]:
            values = [series[key][str(point)] for point in points]
            rows.append([label, run["python"]] + [f"{value:.1f} ns" for value in values] +
                        [f"{max(values) / min(values):.2f}x"])
        if run.get("callgrind"):
            for label, key, points in [("instructions per path, children of one parent", "wide_per_path",
                                        WIDE_SERIES),
                                       ("instructions per segment, path depth", "deep_per_segment", DEEP_SERIES)]:
                values = [run["callgrind"][key][str(point)] for point in points]
                rows.append([label, run["python"]] + [f"{value:,.0f}" for value in values] +
                            [f"{max(values) / min(values):.2f}x"])
    table(["series", "Python"] + [f"{a:,} / {b:,}" for a, b in zip(WIDE_SERIES, DEEP_SERIES)] +
          ["largest / smallest"], rows)
    print("\n".join(lines).rstrip("\n"))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--out", required=True)
    run.add_argument("--reps", type=int, default=21)
    run.add_argument("--callgrind", action="store_true")
    sub.add_parser("callgrind-child")
    rep = sub.add_parser("report")
    rep.add_argument("--stamp", required=True, help="the commit and date of the run, which heads each table")
    rep.add_argument("files", nargs="+")
    args = parser.parse_args()

    if args.command == "report":
        report(args.files, args.stamp)
        return
    import modgraft_bench as bench
    gc.disable()  # collections only between runs, in forget()
    if args.command == "callgrind-child":
        callgrind_child(bench)
        return
    if args.reps < 15:
        parser.error("at least 15 repetitions")
    results = {
        "python": platform.python_version(),
        "reps": args.reps,
        "construction": run_construction(bench, args.reps),
        "reapplication": run_reapplication(bench, args.reps),
        "threads": run_threads(bench, args.reps),
        "series": run_series(bench, args.reps),
    }
    if args.callgrind:
        if not bench.callgrind_available():
            sys.exit("the benchmark module was built without valgrind/callgrind.h")
        results["callgrind"] = run_callgrind()
    with open(args.out, "w") as out:
        json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
