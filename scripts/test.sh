#!/usr/bin/env bash
# Runs the whole test suite: the C++ tests of the module tree (Debug, Release and under
# ThreadSanitizer), then every suite under scripts/suites/ (the interpreter tests on each
# supported CPython among them).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages g++ libgtest-dev

mapfile -t pythons < <(select_pythons all)
[ "${#pythons[@]}" -gt 0 ] || die "no CPython 3.12 or later with C headers found"
venv_pythons=()
for python in "${pythons[@]}"; do venv_pythons+=("$(ensure_venv "${python}")"); done

run_ctest() {
    local build_dir="$1"
    shift
    say "C++ tests in ${build_dir#"${MODGRAFT_ROOT}"/}"
    ctest --test-dir "${build_dir}" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
}

primary="${venv_pythons[0]}"
PATH="$(venv_bin "${primary}"):${PATH}"

configure_and_build "${MODGRAFT_BUILD}/cpp-debug" "${primary}" -DCMAKE_BUILD_TYPE=Debug -DMODGRAFT_BUILD_TESTS=ON -DMODGRAFT_TEST_SUITES=cpp
run_ctest "${MODGRAFT_BUILD}/cpp-debug" -LE slow

configure_and_build "${MODGRAFT_BUILD}/cpp-release" "${primary}" -DCMAKE_BUILD_TYPE=Release -DMODGRAFT_BUILD_TESTS=ON -DMODGRAFT_TEST_SUITES=cpp
run_ctest "${MODGRAFT_BUILD}/cpp-release"

# A ThreadSanitizer report exits 66 and fails the test that caused it.
configure_and_build "${MODGRAFT_BUILD}/cpp-tsan" "${primary}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMODGRAFT_SANITIZE=thread -DMODGRAFT_BUILD_TESTS=ON -DMODGRAFT_TEST_SUITES=cpp
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" run_ctest "${MODGRAFT_BUILD}/cpp-tsan" -LE slow

# Further suites, one script each, run in name order with the same interpreters.
export MODGRAFT_VENV_PYTHONS="${venv_pythons[*]}"
for suite in "${MODGRAFT_ROOT}"/scripts/suites/*.sh; do
    [ -e "${suite}" ] || continue
    say "suite ${suite##*/}"
    bash "${suite}"
done

say "all tests passed"
