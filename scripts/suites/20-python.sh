#!/usr/bin/env bash
# Interpreter tests: for each interpreter, builds the library and the nanobind test
# modules against it (the python preset) and runs pytest in that interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

load_suite_venv_pythons
for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    build_dir="${MODGRAFT_BUILD}/py${minor}"
    preset_configure_and_build python "${build_dir}" "${python}"
    say "interpreter tests on CPython ${minor}"
    run_interpreter_tests "${python}" "${build_dir}"
done
