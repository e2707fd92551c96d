#!/usr/bin/env bash
# Interpreter tests: for each interpreter, builds the library and the nanobind test
# modules against it and runs pytest in that interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

load_suite_venv_pythons
for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    build_dir="${MODGRAFT_BUILD}/py${minor}"
    bin="$(venv_bin "${python}")"
    say "building the interpreter test modules for CPython ${minor}"
    PATH="${bin}:${PATH}" cmake -S "${MODGRAFT_ROOT}" -B "${build_dir}" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DPython_EXECUTABLE="${python}" -DMODGRAFT_TEST_SUITES=python >/dev/null
    PATH="${bin}:${PATH}" cmake --build "${build_dir}" >/dev/null
    say "interpreter tests on CPython ${minor}"
    MODGRAFT_TEST_MODULE_DIR="$(cat "${build_dir}/tests/python/module_dir.txt")" \
        "${python}" -m pytest -q -p no:cacheprovider "${MODGRAFT_ROOT}/tests/python"
done
