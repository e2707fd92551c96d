#!/usr/bin/env bash
# CPython 3.15 and 3.14, from a root of Debian testing (scripts/debian_root.sh): in the
# root, for each of them, the interpreter tests in a Debug build and under
# AddressSanitizer/UndefinedBehaviorSanitizer, then the packaging suite (the consumer
# project, the worked example and the ecosystem tests on both, the install layouts on
# 3.15). The root is made on the first run and kept in the user's cache.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"

if [ "${1:-}" != --in-root ]; then
    started=${SECONDS}
    in_debian_root bash "${MODGRAFT_ROOT}/scripts/suites/40-newer-pythons.sh" --in-root
    say "suite of CPython 3.15 and 3.14 took $((SECONDS - started)) s"
    exit 0
fi

[ -f /.modgraft-root ] || die "--in-root runs only inside the Debian testing root"

venv_pythons=()
for python in "${MODGRAFT_ROOT_PYTHONS[@]}"; do
    venv_python="$(ensure_venv "${python}")"
    venv_pythons+=("${venv_python}")
    minor="$(python_minor_if_usable "${venv_python}")"
    say "CPython $("${venv_python}" -c 'import platform; print(platform.python_version())'), g++ $(g++ -dumpfullversion), $(ldd --version | head -n 1)"

    build_dir="${MODGRAFT_BUILD}/py${minor}"
    preset_configure_and_build python "${build_dir}" "${venv_python}"
    say "interpreter tests on CPython ${minor}"
    run_interpreter_tests "${venv_python}" "${build_dir}"

    build_dir="${MODGRAFT_BUILD}/hard-asan-py${minor}"
    preset_configure_and_build asan "${build_dir}" "${venv_python}" -DMODGRAFT_TEST_SUITES=python
    say "interpreter tests under ASan/UBSan on CPython ${minor}"
    run_interpreter_tests "${venv_python}" "${build_dir}" --sanitized
done

# Debian marks its interpreters externally managed, so pip run by one of them (the --user
# and --target layouts) refuses to install; those layouts install under build/ only.
PIP_BREAK_SYSTEM_PACKAGES=1 MODGRAFT_VENV_PYTHONS="${venv_pythons[*]}" bash "${MODGRAFT_ROOT}/scripts/suites/30-packaging.sh"
