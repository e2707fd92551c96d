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

# The interpreter is neither built with the sanitizer nor linked with it, so its runtime
# is preloaded; libstdc++ goes first, or ASan aborts at the first C++ throw. The
# interpreter's own allocator would hide use-after-free of objects, so it is bypassed.
# The interpreter leaves memory behind at exit, so leaks are not reported; references
# that leak are found by the tests themselves, which count live objects.
sanitizer_preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
asan_options="detect_leaks=0 abort_on_error=0 halt_on_error=1 detect_stack_use_after_return=1"

for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    build_dir="${MODGRAFT_BUILD}/hard-asan-py${minor}"
    suites=python
    # The C++ tests need only one interpreter.
    [ "${python}" = "${primary}" ] && suites="cpp;python"
    say "ASan/UBSan build of the library and the test modules for CPython ${minor}"
    configure_and_build "${build_dir}" "${python}" -DCMAKE_BUILD_TYPE=Debug -DMODGRAFT_SANITIZE=address,undefined -DMODGRAFT_BUILD_TESTS=ON \
        "-DMODGRAFT_TEST_SUITES=${suites}"

    if [ "${python}" = "${primary}" ]; then
        say "C++ tests under ASan/UBSan"
        ASAN_OPTIONS="${asan_options}" ctest --test-dir "${build_dir}" --output-on-failure --no-tests=error \
            -j "$(nproc)" -LE slow -E library_exports_and_dependencies
    fi

    say "interpreter tests under ASan/UBSan on CPython ${minor}"
    LD_PRELOAD="${sanitizer_preload}" PYTHONMALLOC=malloc ASAN_OPTIONS="${asan_options}" \
        MODGRAFT_TEST_MODULE_DIR="$(cat "${build_dir}/tests/python/module_dir.txt")" \
        "${python}" -m pytest -q -p no:cacheprovider "${MODGRAFT_ROOT}/tests/python"
done

say "depth of an application (Release)"
cmake -S "${MODGRAFT_ROOT}" -B "${MODGRAFT_BUILD}/hard-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="${primary}" -DMODGRAFT_BUILD_TESTS=ON -DMODGRAFT_TEST_SUITES=cpp >/dev/null
cmake --build "${MODGRAFT_BUILD}/hard-release" --target apply_depth_benchmark >/dev/null
"${MODGRAFT_BUILD}/hard-release/tests/cpp/apply_depth_benchmark"

say "hardening suite took $((SECONDS - started)) s"
