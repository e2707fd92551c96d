#!/usr/bin/env bash
# Interpreter tests: for each interpreter, builds the library and the nanobind test
# modules against it and runs pytest in that interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

load_suite_venv_pythons
for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    build_dir="${MODGRAFT_BUILD}/py${minor}"
    configure_and_build "${build_dir}" "${python}" -DCMAKE_BUILD_TYPE=Debug -DMODGRAFT_BUILD_TESTS=ON -DMODGRAFT_TEST_SUITES=python
    say "interpreter tests on CPython ${minor}"
    MODGRAFT_TEST_MODULE_DIR="$(cat "${build_dir}/tests/python/module_dir.txt")" \
        "${python}" -m pytest -q -p no:cacheprovider "${MODGRAFT_ROOT}/tests/python"
done
