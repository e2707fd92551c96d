#!/usr/bin/env bash
# Runs the benchmarks: builds the benchmark extension module (the bench preset, Release)
# for each supported CPython in build/bench-py<version>, runs every scenario there
# (medians of --reps runs, then one counted run of each construction under callgrind),
# then the whole-process import of the worked example against its hand-written nanobind
# peer (bench/geometry_peer), each installed from its wheels into a fresh environment,
# and prints BENCHMARKS.md's "Current figures": a head with the commit, the date, the
# machine and its load, then one Markdown table per scenario of all interpreters, each
# headed by the commit and date and how it was measured, to be pasted as they are.
# Then the lazy-materialisation benchmark: a generated package of 200 submodules
# (bench/lazy_binding.py) wired hand-written, modgraft eager and modgraft lazy, imported by
# fresh processes of each interpreter's environment that has the modgraft wheel installed,
# as shipped packages are (bench/lazy_driver.py), every interpreter side by side in one run.
#
#   bash scripts/bench.sh [--reps N] [--no-callgrind] [--whole-process-only]
#
# Figures are printed, never checked. Set MODGRAFT_PYTHON to run on one interpreter only.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"
# An interpreter of the Debian testing root, named from outside: the script runs in the root.
reexec_in_debian_root "${BASH_SOURCE[0]}" "$@"

# Fresh processes read cached bytecode, as a user's do: with PYTHONDONTWRITEBYTECODE set,
# every process of the generated packages compiled their .py files again.
unset PYTHONDONTWRITEBYTECODE

reps=21
callgrind=(--callgrind)
in_process=1
while [ "$#" -gt 0 ]; do
    case "$1" in
        --reps) reps="$2"; shift 2 ;;
        --no-callgrind) callgrind=(); shift ;;
        --whole-process-only) in_process=0; shift ;;
        *) die "unknown argument $1 (use --reps N, --no-callgrind, --whole-process-only)" ;;
    esac
done

ensure_debian_packages g++ valgrind

# The run's commit and date, which head every table; a load average at the start and at
# the end says how much else ran beside it. Inside the Debian testing root there may be no
# git: the commit is then unknown.
commit="$(git -C "${MODGRAFT_ROOT}" rev-parse --short HEAD 2>/dev/null)" || commit=unknown
if [ "${commit}" != unknown ] && ! git -C "${MODGRAFT_ROOT}" diff --quiet HEAD 2>/dev/null; then
    commit+=" with uncommitted changes"
fi
started_at="$(date -u '+%Y-%m-%d %H:%M UTC')"
stamp="Commit ${commit}, $(date -u +%F)"
load_at_start="$(cut -d' ' -f1 /proc/loadavg)"

mapfile -t pythons < <(available_pythons)
[ "${#pythons[@]}" -gt 0 ] || die "$(no_python_hint)"

# whole_process_environments VENV_PYTHON DIR: builds the modgraft, geometry and peer wheels
# with the project environment's tools and installs them into two fresh environments of
# the base interpreter, DIR/modgraft-venv (modgraft and the example) and DIR/peer-venv.
whole_process_environments() {
    local python="$1" dir="$2" base wheels
    base="$("${python}" -c 'import sys; print(sys._base_executable)')"
    wheels="${dir}/wheels"
    rm -rf "${dir}"
    mkdir -p "${wheels}"
    build_modgraft_wheel "${python}" "${wheels}"
    for side in modgraft peer; do "${base}" -m venv "${dir}/${side}-venv" >&2; done
    "${dir}/modgraft-venv/bin/python" -m pip install --quiet --no-index --find-links "${wheels}" modgraft >&2 ||
        die "could not install the modgraft wheel"
    local pip_wheel=("${python}" -m pip wheel --quiet --no-build-isolation --no-deps)
    PATH="$(venv_bin "${python}"):${PATH}" "${pip_wheel[@]}" --wheel-dir "${wheels}" --config-settings=build-dir="${dir}/geometry-build" \
        --config-settings=cmake.define.modgraft_DIR="$("${dir}/modgraft-venv/bin/python" -m modgraft --cmake_dir)" \
        "${MODGRAFT_ROOT}/examples/geometry" >&2 || die "could not build the geometry wheel"
    "${dir}/modgraft-venv/bin/python" -m pip install --quiet --no-index --find-links "${wheels}" \
        "${wheels}"/geometry-*.whl >&2 || die "could not install the geometry wheel"
    mkdir -p "${wheels}/peer"
    PATH="$(venv_bin "${python}"):${PATH}" "${pip_wheel[@]}" --wheel-dir "${wheels}/peer" \
        --config-settings=build-dir="${dir}/peer-build" "${MODGRAFT_ROOT}/bench/geometry_peer" >&2 ||
        die "could not build the nanobind peer's wheel"
    "${dir}/peer-venv/bin/python" -m pip install --quiet --no-index "${wheels}"/peer/geometry-*.whl >&2 ||
        die "could not install the nanobind peer's wheel"
}

results=()
whole=()
lazy_targets=()
for python in "${pythons[@]}"; do
    venv_python="$(ensure_venv "${python}")"
    minor="$(python_minor_if_usable "${venv_python}")"
    build_dir="${MODGRAFT_BUILD}/bench-py${minor}"
    if [ "${in_process}" = 1 ]; then
        preset_configure_and_build bench "${build_dir}" "${venv_python}"
        say "running the benchmarks on CPython ${minor} (${reps} repetitions)"
        PYTHONPATH="${build_dir}/bench" "${venv_python}" "${MODGRAFT_ROOT}/bench/driver.py" run \
            --out "${build_dir}/results.json" --reps "${reps}" "${callgrind[@]}"
        results+=("${build_dir}/results.json")
    fi
    say "building the example and its nanobind peer for CPython ${minor}"
    mkdir -p "${build_dir}"
    whole_process_environments "${venv_python}" "${build_dir}/whole-process"
    say "whole-process import on CPython ${minor} (${reps} alternating pairs)"
    "${venv_python}" "${MODGRAFT_ROOT}/bench/whole_process.py" run --pairs "${reps}" \
        --modgraft "${build_dir}/whole-process/modgraft-venv/bin/python" \
        --peer "${build_dir}/whole-process/peer-venv/bin/python" --out "${build_dir}/whole-process.json"
    whole+=("${build_dir}/whole-process.json")
    if [ "${in_process}" = 1 ]; then
        lazy_targets+=(--target "${build_dir}/whole-process/modgraft-venv/bin/python" "${build_dir}/bench/lazy_binding")
    fi
done
if [ "${in_process}" = 1 ]; then
    say "running the lazy-materialisation benchmark on every interpreter, side by side (${reps} repetitions)"
    "${venv_python}" "${MODGRAFT_ROOT}/bench/lazy_driver.py" run "${lazy_targets[@]}" \
        --out "${MODGRAFT_BUILD}/lazy-results.json" --reps "${reps}" "${callgrind[@]}"
fi

echo "## Current figures"
echo
echo "\`bash scripts/bench.sh\` at commit ${commit}, started ${started_at}, finished $(date -u '+%H:%M UTC')."\
     "Machine: $(nproc) logical CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'),"\
     "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory, $(uname -sr),"\
     "$(g++ -dumpfullversion 2>/dev/null | sed 's/^/g++ /'). Load average ${load_at_start} at the start and"\
     "$(cut -d' ' -f1 /proc/loadavg) at the end: work beside the run moves its times, not its instruction counts."
echo
if [ "${#results[@]}" -gt 0 ]; then
    "${venv_python}" "${MODGRAFT_ROOT}/bench/driver.py" report --stamp "${stamp}" "${results[@]}"
    echo
fi
"${venv_python}" "${MODGRAFT_ROOT}/bench/whole_process.py" report --stamp "${stamp}" "${whole[@]}"
if [ "${#results[@]}" -gt 0 ]; then
    echo
    "${venv_python}" "${MODGRAFT_ROOT}/bench/lazy_driver.py" report --stamp "${stamp}" "${MODGRAFT_BUILD}/lazy-results.json"
fi
