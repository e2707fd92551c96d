#!/usr/bin/env bash
# A longer fuzzing run of the registry with libFuzzer (clang, with ASan and UBSan):
#
#   bash scripts/fuzz.sh [SECONDS]     # default 600; MODGRAFT_FUZZ_JOBS processes (default nproc/2)
#
# Starts from fuzz/corpus and writes what it finds to build/hard-fuzz/corpus, and any
# failing input to build/hard-fuzz/artifacts/. To refresh the committed corpus with the
# smallest set of inputs that keeps the coverage:
#
#   build/hard-fuzz/registry_fuzzer -merge=1 -use_counters=0 fuzz/corpus build/hard-fuzz/corpus
#
# The tree never shrinks within a process, so each process runs a bounded number of inputs
# and is started again until the time is up.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages clang libclang-rt-14-dev

seconds="${1:-600}"
jobs="${MODGRAFT_FUZZ_JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}"
runs_per_process=50000

mapfile -t pythons < <(available_pythons)
[ "${#pythons[@]}" -gt 0 ] || die "no CPython 3.12 or later with C headers found"
python="$(ensure_venv "${pythons[0]}")"
PATH="$(venv_bin "${python}"):${PATH}"

build_dir="${MODGRAFT_BUILD}/hard-fuzz"
cmake -S "${MODGRAFT_ROOT}/fuzz" -B "${build_dir}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DMODGRAFT_FUZZ_ENGINE=ON -DPython_EXECUTABLE="${python}" >/dev/null
cmake --build "${build_dir}" >/dev/null
mkdir -p "${build_dir}/corpus" "${build_dir}/artifacts" "${build_dir}/logs"
cp -n "${MODGRAFT_ROOT}"/fuzz/corpus/* "${build_dir}/corpus/"

# fuzz_until END JOB: restarts the fuzzer until the time END (in SECONDS) is reached.
fuzz_until() {
    local end="$1" job="$2" round=0 remaining
    while remaining=$((end - SECONDS)) && [ "${remaining}" -gt 0 ]; do
        "${build_dir}/registry_fuzzer" -detect_leaks=0 -runs="${runs_per_process}" -max_total_time="${remaining}" \
            -artifact_prefix="${build_dir}/artifacts/" "${build_dir}/corpus" \
            >"${build_dir}/logs/job${job}-${round}.log" 2>&1 || return 1
        round=$((round + 1))
    done
}

say "fuzzing the registry for ${seconds} s in ${jobs} processes"
rm -f "${build_dir}"/logs/*.log
end=$((SECONDS + seconds))
pids=()
for job in $(seq 1 "${jobs}"); do
    fuzz_until "${end}" "${job}" &
    pids+=("$!")
done
failed=0
for pid in "${pids[@]}"; do wait "${pid}" || failed=1; done

executions="$(cat "${build_dir}"/logs/*.log | sed -n 's/^Done \([0-9]*\) runs.*/\1/p' | awk '{ total += $1 } END { print total + 0 }')"
say "${executions:-0} executions; corpus now $(ls "${build_dir}/corpus" | wc -l) inputs"
if [ "${failed}" -ne 0 ]; then
    grep -l -E "ERROR|registry fuzzer:" "${build_dir}"/logs/*.log | head -3 | xargs -r tail -n 30 >&2
    die "the fuzzer found a failing input; see ${build_dir}/artifacts/"
fi
