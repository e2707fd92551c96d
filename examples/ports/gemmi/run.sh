#!/usr/bin/env bash
# Builds gemmi 0.7.5 from its sdist twice, as released and with gemmi.patch (its bindings
# ported to modgraft), against this checkout's modgraft wheel, and compares the two:
# gemmi's own test suite (each test file alone in a fresh interpreter, then the whole
# suite in one), the stubs, every docstring and signature of the API, and the time of
# `import gemmi`; and runs modgraft's order checker on the port. Exits non-zero when the
# test outcomes, the stubs' entries or the docstrings differ, or the checker reports a
# dependency that is not declared. Entries of a stub in another order are reported, not
# failed: see README.md.
#
#   bash examples/ports/gemmi/run.sh
#
# Environment:
#   GEMMI_PORT_PYTHON        the CPython (3.12 or later) to build and test with
#                            (default /root/.pyenv/versions/3.13.0/bin/python3, else
#                            python3.13 or python3.12 on PATH)
#   GEMMI_PORT_WORK          the work directory (default: a new /tmp/gemmi-port.XXXXXX);
#                            it is kept, with the build logs, the test reports and stubs
#   GEMMI_PORT_TOOLS_PYTHON  an existing environment with requirements-dev.txt installed,
#                            used read-only to build the modgraft wheel, instead of a new one
#   GEMMI_PORT_NANOBIND      the nanobind of both builds (default 2.15.0: gemmi 0.7.5's CMake
#                            asks for nanobind 2.x, find_package(nanobind 2.4.0))
#   GEMMI_PORT_IMPORT_RUNS   fresh processes per build for the import time (default 21)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "${HERE}/../../.." && pwd)"
GEMMI_VERSION=0.7.5
NANOBIND_VERSION="${GEMMI_PORT_NANOBIND:-2.15.0}"
IMPORT_RUNS="${GEMMI_PORT_IMPORT_RUNS:-21}"
JOBS="$(nproc)"

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 2; }

python_ok() { [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; }
PYTHON="${GEMMI_PORT_PYTHON:-}"
if [ -z "${PYTHON}" ]; then
    for candidate in /root/.pyenv/versions/3.13.0/bin/python3 "$(command -v python3.13 || true)" \
        "$(command -v python3.12 || true)"; do
        if [ -n "${candidate}" ] && python_ok "${candidate}"; then PYTHON="${candidate}"; break; fi
    done
fi
[ -n "${PYTHON}" ] && python_ok "${PYTHON}" || die "no CPython 3.12 or later found; set GEMMI_PORT_PYTHON"
command -v patch >/dev/null || die "patch(1) is needed"

WORK="${GEMMI_PORT_WORK:-$(mktemp -d /tmp/gemmi-port.XXXXXX)}"
mkdir -p "${WORK}"
WORK="$(cd "${WORK}" && pwd)"
say "work directory ${WORK} (interpreter ${PYTHON})"

# The tool pins of this checkout, shared by both gemmi environments.
pin() { grep -E "^$1==" "${ROOT}/requirements-dev.txt"; }
TOOL_PINS=("$(pin scikit-build-core)" "$(pin cmake)" "$(pin ninja)" "$(pin pytest)")

# 1. The modgraft wheel of this checkout.
TOOLS_PY="${GEMMI_PORT_TOOLS_PYTHON:-}"
if [ -z "${TOOLS_PY}" ]; then
    TOOLS_PY="${WORK}/venv-tools/bin/python"
    if [ ! -x "${TOOLS_PY}" ]; then
        say "creating the tools environment"
        "${PYTHON}" -m venv "${WORK}/venv-tools"
        "${TOOLS_PY}" -m pip install --quiet --upgrade pip
        "${TOOLS_PY}" -m pip install --quiet -r "${ROOT}/requirements-dev.txt"
    fi
fi
say "building the modgraft wheel"
mkdir -p "${WORK}/wheels" "${WORK}/modgraft-build"
(
    # shellcheck source=../../../scripts/common.sh
    source "${ROOT}/scripts/common.sh"
    MODGRAFT_BUILD="${WORK}/modgraft-build"  # keeps the build out of the checkout
    build_modgraft_wheel "${TOOLS_PY}" "${WORK}/wheels"
)
tag="$("${PYTHON}" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
MODGRAFT_WHEEL="$(ls "${WORK}"/wheels/modgraft-*-"${tag}"-*.whl)"

# 2. gemmi's sdist, unpacked twice; the second copy patched.
say "downloading gemmi ${GEMMI_VERSION}'s sdist"
mkdir -p "${WORK}/sdist"
"${TOOLS_PY}" -m pip download --quiet "gemmi==${GEMMI_VERSION}" --no-binary :all: --no-deps -d "${WORK}/sdist"
SDIST="${WORK}/sdist/gemmi-${GEMMI_VERSION}.tar.gz"
for variant in orig port; do
    rm -rf "${WORK:?}/${variant}"
    mkdir -p "${WORK}/${variant}"
    tar xzf "${SDIST}" -C "${WORK}/${variant}"
done
patch -s -p1 -d "${WORK}/port/gemmi-${GEMMI_VERSION}" <"${HERE}/gemmi.patch"

# 3. One fresh environment and build per variant, with gemmi's wheel settings (those of
#    its cibuildwheel configuration that need no download), and the optional packages that
#    gemmi's tests use (NumPy, Biopython).
build_variant() {
    local variant="$1" venv="${WORK}/venv-$1" src="${WORK}/$1/gemmi-${GEMMI_VERSION}"
    say "building gemmi (${variant}) in ${venv}"
    rm -rf "${venv}" "${WORK}/build-${variant}"
    "${PYTHON}" -m venv "${venv}"
    "${venv}/bin/python" -m pip install --quiet --upgrade pip
    "${venv}/bin/python" -m pip install --quiet "nanobind==${NANOBIND_VERSION}" "${TOOL_PINS[@]}" numpy biopython typing_extensions
    if [ "${variant}" = port ]; then
        "${venv}/bin/python" -m pip install --quiet "${MODGRAFT_WHEEL}"
    fi
    PATH="${venv}/bin:${PATH}" CMAKE_BUILD_PARALLEL_LEVEL="${JOBS}" \
        "${venv}/bin/python" -m pip install --no-build-isolation \
        --config-settings=build-dir="${WORK}/build-${variant}" \
        --config-settings=cmake.define.BUILD_GEMMI_PROGRAM=OFF \
        --config-settings=cmake.define.INSTALL_DEV_FILES=OFF \
        --config-settings=cmake.define.BUILD_SHARED_LIBS=OFF \
        "${src}" >"${WORK}/build-${variant}.log" 2>&1 ||
        die "the ${variant} build failed; see ${WORK}/build-${variant}.log"
}
build_variant orig
build_variant port

# 4. gemmi's test suite: each file alone in a fresh interpreter, then all in one.
run_tests() {
    local variant="$1" venv="${WORK}/venv-$1" src="${WORK}/$1/gemmi-${GEMMI_VERSION}"
    local out="${WORK}/results/$1" test
    rm -rf "${out}"
    mkdir -p "${out}"
    say "running gemmi's tests (${variant})"
    for test in "${src}"/tests/test_*.py; do
        test="$(basename "${test}" .py)"
        (cd "${src}" && PATH="${venv}/bin:${PATH}" timeout 1200 "${venv}/bin/python" -m pytest \
            -p no:cacheprovider -q "--junitxml=${out}/alone-${test}.xml" "tests/${test}.py" \
            >"${out}/alone-${test}.log" 2>&1) || true
    done
    (cd "${src}" && PATH="${venv}/bin:${PATH}" timeout 3600 "${venv}/bin/python" -m pytest \
        -p no:cacheprovider -q "--junitxml=${out}/suite.xml" tests >"${out}/suite.log" 2>&1) || true
}
run_tests orig
run_tests port

# 5. Stubs, as the build installed them and freshly generated; the API's text.
cat >"${WORK}/apidump.py" <<'PY'
# Every public object of gemmi and gemmi.cif with its __doc__ and __nb_signature__, and
# the help() page of each module (paths of the environment replaced), as JSON.
import json, pydoc, sys
import gemmi, gemmi.cif
KEEP = {"__init__", "__call__", "__getitem__", "__setitem__", "__iter__", "__len__",
        "__repr__", "__eq__", "__contains__", "__add__", "__sub__", "__mul__"}
out = {}
def record(name, obj):
    entry = {"type": type(obj).__name__, "doc": getattr(obj, "__doc__", None)}
    signature = getattr(obj, "__nb_signature__", None)
    if signature is not None:
        entry["signature"] = repr(signature)
    out[name] = entry
def walk(prefix, namespace, depth=0):
    for key, value in list(vars(namespace).items()):
        if key.startswith("__") and key not in KEEP:
            continue
        record(f"{prefix}.{key}", value)
        if isinstance(value, type) and depth < 3 and value.__module__.startswith("gemmi"):
            walk(f"{prefix}.{key}", value, depth + 1)
prefix = gemmi.__file__.rsplit("/gemmi/", 1)[0]
for module in (gemmi, gemmi.cif):
    record(module.__name__, module)
    walk(module.__name__, module)
    page = pydoc.render_doc(module, renderer=pydoc.plaintext).replace(prefix, "<site-packages>")
    out[module.__name__ + " help()"] = {"help": page}
json.dump(out, open(sys.argv[1], "w"), indent=1, sort_keys=True)
PY
for variant in orig port; do
    venv="${WORK}/venv-${variant}"
    src="${WORK}/${variant}/gemmi-${GEMMI_VERSION}"
    stubs="${WORK}/stubs/${variant}"
    rm -rf "${stubs}"
    mkdir -p "${stubs}/installed" "${stubs}/generated"
    site="$("${venv}/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
    cp "${site}/gemmi/__init__.pyi" "${site}/gemmi/cif.pyi" "${stubs}/installed/"
    (cd "${WORK}" &&
        "${venv}/bin/python" -m nanobind.stubgen -q -m gemmi -p "${src}/python/stubs.pat" \
            -o "${stubs}/generated/__init__.pyi" &&
        "${venv}/bin/python" -m nanobind.stubgen -q -m gemmi.cif -o "${stubs}/generated/cif.pyi" &&
        "${venv}/bin/python" "${WORK}/apidump.py" "${WORK}/api-${variant}.json")
done

# 6. Import time, the two builds' fresh processes interleaved.
say "timing import gemmi (${IMPORT_RUNS} fresh processes each)"
: >"${WORK}/import-orig.txt"
: >"${WORK}/import-port.txt"
timer='import time; t = time.perf_counter(); import gemmi; print(time.perf_counter() - t)'
for variant in orig port; do (cd "${WORK}" && "${WORK}/venv-${variant}/bin/python" -I -c "${timer}" >/dev/null); done
for _ in $(seq "${IMPORT_RUNS}"); do
    for variant in orig port; do
        (cd "${WORK}" && "${WORK}/venv-${variant}/bin/python" -I -c "${timer}") >>"${WORK}/import-${variant}.txt"
    done
done

# 7. The port's declared order, tried in other orders by modgraft's checker.
say "python -m modgraft check-order gemmi (port)"
(cd "${WORK}" && "${WORK}/venv-port/bin/python" -m modgraft check-order gemmi) >"${WORK}/check-order.txt" 2>&1 &&
    echo 0 >"${WORK}/check-order.status" || echo $? >"${WORK}/check-order.status"

# 8. The comparison.
cat >"${WORK}/compare.py" <<'PY'
import collections, difflib, json, pathlib, statistics, sys
import xml.etree.ElementTree as ET

work = pathlib.Path(sys.argv[1])
failed = []

def outcomes(report):
    """{test id: outcome} of a junit report, and the test file of each id."""
    result = {}
    if not report.exists():
        return None
    for case in ET.parse(report).iter("testcase"):
        classname, name = case.get("classname", ""), case.get("name", "")
        parts = [p for p in classname.split(".") if p]
        module = next((p for p in parts if p.startswith("test_")), None) or name.split(".")[-1]
        tags = {child.tag for child in case}
        outcome = ("failed" if "failure" in tags or "error" in tags
                   else "skipped" if "skipped" in tags else "passed")
        result[(module, classname, name)] = outcome
    return result

def counts(result, module):
    c = collections.Counter(o for (m, _, _), o in result.items() if m == module)
    return f"{c['passed']}/{c['failed']}/{c['skipped']}"

files = sorted(p.stem for p in (work / "orig" / "gemmi-0.7.5" / "tests").glob("test_*.py"))
runs = {}
for variant in ("orig", "port"):
    suite = outcomes(work / "results" / variant / "suite.xml") or {}
    alone = {}
    for f in files:
        alone.update(outcomes(work / "results" / variant / f"alone-{f}.xml") or {})
    runs[variant] = {"alone": alone, "suite": suite}

print("\ngemmi's tests, passed/failed/skipped (failed includes errors)\n")
header = f"{'test file':<22} {'orig alone':>11} {'port alone':>11} {'orig suite':>11} {'port suite':>11}"
print(header)
print("-" * len(header))
totals = {k: collections.Counter() for k in ("oa", "pa", "os", "ps")}
for f in files:
    cells = [counts(runs["orig"]["alone"], f), counts(runs["port"]["alone"], f),
             counts(runs["orig"]["suite"], f), counts(runs["port"]["suite"], f)]
    mark = "" if cells[0] == cells[1] and cells[2] == cells[3] else "  <- differs"
    print(f"{f:<22} {cells[0]:>11} {cells[1]:>11} {cells[2]:>11} {cells[3]:>11}{mark}")
for key, result in (("oa", runs["orig"]["alone"]), ("pa", runs["port"]["alone"]),
                    ("os", runs["orig"]["suite"]), ("ps", runs["port"]["suite"])):
    totals[key].update(result.values())
def total(c):
    return f"{c['passed']}/{c['failed']}/{c['skipped']}"
print("-" * len(header))
print(f"{'total':<22} {total(totals['oa']):>11} {total(totals['pa']):>11} "
      f"{total(totals['os']):>11} {total(totals['ps']):>11}")
for mode in ("alone", "suite"):
    o, p = runs["orig"][mode], runs["port"][mode]
    if not o or not p:
        failed.append(f"no test report for the {mode} runs")
        continue
    differing = sorted(k for k in set(o) | set(p) if o.get(k) != p.get(k))
    for k in differing[:20]:
        print(f"  {mode}: {k[0]}::{k[1]}::{k[2]}: orig {o.get(k, 'absent')}, port {p.get(k, 'absent')}")
    if differing:
        failed.append(f"{len(differing)} test outcomes differ ({mode})")

def blocks(text):
    """The stub's top-level entries (a decorator kept with what it decorates)."""
    out, cur = [], []
    for line in text.split("\n"):
        top = line and not line[0].isspace() and not line.startswith((")", "]", "}"))
        if top and cur and not cur[-1].startswith("@"):
            out.append("\n".join(cur).rstrip())
            cur = []
        cur.append(line)
    out.append("\n".join(cur).rstrip())
    return collections.Counter(b for b in out if b.strip())

print("\nstubs, original vs port")
for kind in ("installed", "generated"):
    for name in ("__init__.pyi", "cif.pyi"):
        a = (work / "stubs" / "orig" / kind / name).read_text()
        b = (work / "stubs" / "port" / kind / name).read_text()
        ba, bb = blocks(a), blocks(b)
        if a == b:
            verdict = "byte-identical"
        elif ba == bb:
            verdict = (f"same {sum(ba.values())} entries, in another order "
                       f"({len(a.splitlines())} lines each)")
        else:
            verdict = (f"DIFFER: {sum((ba - bb).values())} entries only in the original, "
                       f"{sum((bb - ba).values())} only in the port")
            failed.append(f"{kind} {name} differs")
        diff = "\n".join(difflib.unified_diff(a.split("\n"), b.split("\n"), "orig/" + name,
                                              "port/" + name, lineterm=""))
        (work / "stubs" / f"{kind}-{name}.diff").write_text(diff + "\n")
        print(f"  {kind:>9} {name:<13} {verdict}")

a = json.loads((work / "api-orig.json").read_text())
b = json.loads((work / "api-port.json").read_text())
objects = sorted(k for k in set(a) | set(b) if not k.endswith(" help()"))
text_diffs = [k for k in objects if a.get(k) != b.get(k)]
print(f"\nAPI text: {len(objects)} objects; __doc__ or __nb_signature__ differ for {len(text_diffs)}")
for k in text_diffs[:20]:
    print(f"  {k}: {a.get(k)!r} vs {b.get(k)!r}"[:240])
if text_diffs:
    failed.append(f"{len(text_diffs)} docstrings or signatures differ")
for page in ("gemmi help()", "gemmi.cif help()"):
    lines = [l for l in difflib.unified_diff(a[page]["help"].split("\n"), b[page]["help"].split("\n"),
                                               lineterm="", n=0)
             if l[:1] in "+-" and not l.startswith(("+++", "---"))]
    print(f"  {page}: {'identical' if not lines else str(len(lines)) + ' lines differ:'}")
    for l in lines[:12]:
        print("    " + l)

print(f"\nimport gemmi, fresh processes (seconds)")
for variant in ("orig", "port"):
    t = [float(x) for x in (work / f"import-{variant}.txt").read_text().split()]
    print(f"  {variant}: median {statistics.median(t) * 1000:.1f} ms, min {min(t) * 1000:.1f} ms "
          f"over {len(t)} runs")
to = statistics.median(float(x) for x in (work / "import-orig.txt").read_text().split())
tp = statistics.median(float(x) for x in (work / "import-port.txt").read_text().split())
print(f"  port / orig (medians): {tp / to:.3f}")

status = (work / "check-order.status").read_text().strip()
report = (work / "check-order.txt").read_text().strip()
print(f"\npython -m modgraft check-order gemmi (port), exit status {status}:")
for line in report.splitlines()[:20]:
    print("  " + line[:300])
if status != "0":
    failed.append("check-order reports undeclared dependencies")

print()
if failed:
    print("RESULT: the port differs: " + "; ".join(failed))
    sys.exit(1)
print("RESULT: same test outcomes, same stub entries and API text")
PY
versions="$("${WORK}/venv-port/bin/python" -c 'import modgraft, nanobind, gemmi, sys
print(f"gemmi {gemmi.__version__}, nanobind {nanobind.__version__}, modgraft {modgraft.__version__}, "
      f"CPython {sys.version.split()[0]}")')"
echo
echo "${versions}; work directory ${WORK}"
"${PYTHON}" "${WORK}/compare.py" "${WORK}"
