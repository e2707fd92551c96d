#!/usr/bin/env bash
# Runs the benchmarks: builds the benchmark extension module (the bench preset, Release)
# for each supported CPython in build/bench-py<version>, runs every scenario there
# (medians of --reps runs, then one counted run of each construction under callgrind),
# and prints one Markdown table of all interpreters and the machine it ran on, as
# BENCHMARKS.md holds it.
#
#   bash scripts/bench.sh [--reps N] [--no-callgrind]
#
# Figures are printed, never checked. Set MODGRAFT_PYTHON to run on one interpreter only.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

reps=21
callgrind=(--callgrind)
while [ "$#" -gt 0 ]; do
    case "$1" in
        --reps) reps="$2"; shift 2 ;;
        --no-callgrind) callgrind=(); shift ;;
        *) die "unknown argument $1 (use --reps N, --no-callgrind)" ;;
    esac
done

ensure_debian_packages g++ valgrind

mapfile -t pythons < <(select_pythons all)
[ "${#pythons[@]}" -gt 0 ] || die "no CPython 3.12 or later with C headers found"

results=()
for python in "${pythons[@]}"; do
    venv_python="$(ensure_venv "${python}")"
    minor="$(python_minor_if_usable "${venv_python}")"
    build_dir="${MODGRAFT_BUILD}/bench-py${minor}"
    preset_configure_and_build bench "${build_dir}" "${venv_python}"
    say "running the benchmarks on CPython ${minor} (${reps} repetitions)"
    PYTHONPATH="${build_dir}/bench" "${venv_python}" "${MODGRAFT_ROOT}/bench/driver.py" run \
        --out "${build_dir}/results.json" --reps "${reps}" "${callgrind[@]}"
    results+=("${build_dir}/results.json")
done

echo "Machine: $(nproc) logical CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'),"\
     "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory, $(uname -sr),"\
     "$(g++ -dumpfullversion 2>/dev/null | sed 's/^/g++ /')."
echo
"${venv_python}" "${MODGRAFT_ROOT}/bench/driver.py" report "${results[@]}"
