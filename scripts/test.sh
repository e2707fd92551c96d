#!/usr/bin/env bash
# Runs the whole test suite: formatting and static analysis (scripts/lint.sh), the C++
# tests of the module tree (the dev, release and tsan presets of CMakePresets.json), then
# every suite under scripts/suites/ (the interpreter tests on each supported CPython
# among them).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages g++ libgtest-dev

mapfile -t pythons < <(available_pythons)
[ "${#pythons[@]}" -gt 0 ] || die "$(no_python_hint)"
covered=()
for python in "${pythons[@]}"; do covered+=("$(python_minor_if_usable "${python}")"); done
say "suites run on CPython ${covered[*]} found here (and 3.15 and 3.14 in a root of Debian testing)"
venv_pythons=()
for python in "${pythons[@]}"; do venv_pythons+=("$(ensure_venv "${python}")"); done
# The lint step and the suites use the same interpreters.
export MODGRAFT_VENV_PYTHONS="${venv_pythons[*]}"

primary="${venv_pythons[0]}"
PATH="$(venv_bin "${primary}"):${PATH}"
# The presets are read from the checkout's CMakePresets.json.
cd "${MODGRAFT_ROOT}"

# First, as it fails in seconds: a misformatted file or a clang-tidy finding.
bash scripts/lint.sh

# run_preset PRESET: the same configure, build and test as
#   cmake --preset PRESET && cmake --build --preset PRESET && ctest --preset PRESET
# with this run's interpreter in place of the preset's default.
run_preset() {
    local preset="$1"
    say "building preset ${preset}"
    cmake --preset "${preset}" -DPython_EXECUTABLE="${primary}" >/dev/null
    cmake --build --preset "${preset}" >/dev/null
    say "C++ tests of preset ${preset}"
    ctest --preset "${preset}"
}

run_preset dev
run_preset release
# A ThreadSanitizer report exits 66 and fails the test that caused it (the preset's
# TSAN_OPTIONS).
run_preset tsan

# Further suites, one script each, run in name order with the same interpreters.
for suite in "${MODGRAFT_ROOT}"/scripts/suites/*.sh; do
    [ -e "${suite}" ] || continue
    say "suite ${suite##*/}"
    bash "${suite}"
done

say "all tests passed"
