#!/usr/bin/env bash
# Hardening: the fuzz corpus replayed under AddressSanitizer and UndefinedBehaviorSanitizer,
# the C++ tests and the whole interpreter test suite with the library and the test modules
# built with both sanitizers, and the depth that an application reaches.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

ensure_debian_packages g++ libgtest-dev

load_suite_venv_pythons
primary="${venv_pythons[0]}"
PATH="$(venv_bin "${primary}"):${PATH}"
started=${SECONDS}

# A sanitizer report must end the process with a failure, whatever the program does.
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

say "fuzz corpus replay under ASan/UBSan (g++)"
cmake -S "${MODGRAFT_ROOT}/fuzz" -B "${MODGRAFT_BUILD}/hard-fuzz-replay" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=g++ -DPython_EXECUTABLE="${primary}" >/dev/null
cmake --build "${MODGRAFT_BUILD}/hard-fuzz-replay" >/dev/null
ASAN_OPTIONS="detect_leaks=1" "${MODGRAFT_BUILD}/hard-fuzz-replay/registry_fuzz_replay" "${MODGRAFT_ROOT}/fuzz/corpus"

for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    build_dir="${MODGRAFT_BUILD}/hard-asan-py${minor}"
    suites=python
    # The C++ tests need only one interpreter.
    [ "${python}" = "${primary}" ] && suites="cpp;python"
    say "ASan/UBSan build of the library and the test modules for CPython ${minor}"
    preset_configure_and_build asan "${build_dir}" "${python}" "-DMODGRAFT_TEST_SUITES=${suites}"

    if [ "${python}" = "${primary}" ]; then
        say "C++ tests under ASan/UBSan"
        (cd "${MODGRAFT_ROOT}" && ctest --preset asan --test-dir "${build_dir}")
    fi

    say "interpreter tests under ASan/UBSan on CPython ${minor}"
    run_interpreter_tests "${python}" "${build_dir}" --sanitized
done

say "depth of an application (Release)"
# The release preset's build, which scripts/test.sh has made already.
preset_configure_and_build release "${MODGRAFT_BUILD}/cpp-release" "${primary}"
"${MODGRAFT_BUILD}/cpp-release/tests/cpp/apply_depth_benchmark"

say "hardening suite took $((SECONDS - started)) s"
