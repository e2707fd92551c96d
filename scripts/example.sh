#!/usr/bin/env bash
# The worked example: builds the modgraft wheel and the geometry example package, installs
# both into a fresh virtual environment and runs examples/geometry/demo.py in it.
# MODGRAFT_PYTHON chooses the interpreter; the environment is build/example-venv-pyX.Y.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"
# An interpreter of the Debian testing root, named from outside: the script runs in the root.
reexec_in_debian_root "${BASH_SOURCE[0]}" "$@"

ensure_debian_packages g++

mapfile -t pythons < <(select_pythons any)
[ "${#pythons[@]}" -gt 0 ] ||
    die "no CPython 3.12 or later with C headers found on PATH or under pyenv; set MODGRAFT_PYTHON"
interpreter="${pythons[0]}"
minor="$(python_minor_if_usable "${interpreter}")"
# The project environment holds the pinned build tools that build the modgraft wheel.
build_python="$(ensure_venv "${interpreter}")"
wheels="${MODGRAFT_BUILD}/example-wheels"
venv="${MODGRAFT_BUILD}/example-venv-py${minor}"

say "building the modgraft wheel for CPython ${minor} (${MODGRAFT_WHEEL_POLICY})"
build_modgraft_wheel "${build_python}" "${wheels}"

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
