#!/usr/bin/env bash
# The worked example: builds the modgraft wheel and the geometry example package, installs
# both into a fresh virtual environment and runs examples/geometry/demo.py in it.
# MODGRAFT_PYTHON chooses the interpreter; the environment is build/example-venv-pyX.Y.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"
# An interpreter of the Debian testing root, named from outside: the script runs in the root.
reexec_in_debian_root "${BASH_SOURCE[0]}" "$@"

mapfile -t pythons < <(available_pythons)
# A distribution that packages no CPython 3.12 or later (Debian 12 ships 3.11): as root,
# the example runs in the root of Debian testing that the test command uses, with its
# newest interpreter.
if [ "${#pythons[@]}" -eq 0 ] && [ -z "${MODGRAFT_PYTHON:-}" ] && [ ! -f /.modgraft-root ] && [ "$(id -u)" -eq 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
    say "no CPython 3.12 or later on $(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-this system}"): running the example in a root of Debian testing (${MODGRAFT_DEBIAN_ROOT}), with its ${MODGRAFT_ROOT_PYTHONS[0]##*/}"
    MODGRAFT_PYTHON="${MODGRAFT_DEBIAN_ROOT}${MODGRAFT_ROOT_PYTHONS[0]}" reexec_in_debian_root "${BASH_SOURCE[0]}" "$@"
fi
[ "${#pythons[@]}" -gt 0 ] || die "$(no_python_hint)"
ensure_debian_packages g++
interpreter="${pythons[0]}"
minor="$(python_minor_if_usable "${interpreter}")"
# The project environment holds the pinned build tools that build the modgraft wheel.
build_python="$(ensure_venv "${interpreter}")"
wheels="${MODGRAFT_BUILD}/example-wheels"
venv="${MODGRAFT_BUILD}/example-venv-py${minor}"

say "building the modgraft wheel for CPython ${minor}"
build_modgraft_wheel "${build_python}" "${wheels}"
say "the modgraft wheel meets ${MODGRAFT_WHEEL_POLICY}, as auditwheel finds it"

say "creating a fresh ${venv#"${MODGRAFT_ROOT}"/}"
rm -rf "${venv}"
"${interpreter}" -m venv "${venv}" >&2 || die "could not create ${venv}"
pip=("${venv}/bin/python" -m pip install --quiet)
# The build tools, pinned, so that the example builds against what it installed: its
# build requirements (scikit-build-core, nanobind, modgraft) and pytest for its tests.
"${pip[@]}" -r "${MODGRAFT_ROOT}/requirements-dev.txt" >&2 || die "could not install requirements-dev.txt"
# --no-index: modgraft is this checkout's wheel, never a package of that name on an index.
"${pip[@]}" --no-index --find-links "${wheels}" modgraft >&2 || die "could not install the modgraft wheel"

say "building and installing examples/geometry"
"${pip[@]}" --no-index --no-build-isolation \
    --config-settings=build-dir="${MODGRAFT_BUILD}/example-geometry-{wheel_tag}" \
    "${MODGRAFT_ROOT}/examples/geometry" >&2 || die "could not build and install examples/geometry"

say "running examples/geometry/demo.py"
cd "${MODGRAFT_BUILD}"
"${venv}/bin/python" "${MODGRAFT_ROOT}/examples/geometry/demo.py"
