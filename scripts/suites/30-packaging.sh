#!/usr/bin/env bash
# Packaging: a consumer project built against an installed modgraft and against a
# checkout, the modgraft wheel, and the worked example's behaviour in the Python
# ecosystem on each interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

ensure_debian_packages g++

load_suite_venv_pythons
primary="${venv_pythons[0]}"
PATH="$(venv_bin "${primary}"):${PATH}"
consumer_source="${MODGRAFT_ROOT}/tests/consumer"

# consumer_check NAME [CMAKE ARGS...]: configures, builds and installs the consumer
# project afresh, then imports the module from its install directory, so that the
# installed run-time search path is what finds libmodgraft.so.0.
consumer_check() {
    local name="$1" build_dir="${MODGRAFT_BUILD}/pkg-consumer-$1"
    shift
    say "consumer project, modgraft ${name}"
    rm -rf "${build_dir}"
    cmake -S "${consumer_source}" -B "${build_dir}" -G Ninja -DPython_EXECUTABLE="${primary}" "$@" >/dev/null
    cmake --build "${build_dir}" >/dev/null
    cmake --install "${build_dir}" --prefix "${build_dir}/installed" >/dev/null
    "${primary}" "${consumer_source}/check_greeter.py" "${build_dir}/installed"
}

prefix="${MODGRAFT_BUILD}/pkg-prefix"
say "installing modgraft into ${prefix#"${MODGRAFT_ROOT}"/}"
rm -rf "${prefix}"
configure_and_build "${MODGRAFT_BUILD}/pkg-lib" "${primary}" -DCMAKE_BUILD_TYPE=Release -DMODGRAFT_BUILD_TESTS=OFF
cmake --install "${MODGRAFT_BUILD}/pkg-lib" --prefix "${prefix}" >/dev/null

consumer_check installed -DCMAKE_PREFIX_PATH="${prefix}"
consumer_check build-tree -Dmodgraft_DIR="${MODGRAFT_BUILD}/pkg-lib"
consumer_check subdirectory -DMODGRAFT_SOURCE_DIR="${MODGRAFT_ROOT}"

# pip install . as a user runs it: a fresh environment, build isolation fetching the build
# requirements from PyPI; the CMake package must then be where the package says.
isolated="${MODGRAFT_BUILD}/pkg-isolated-venv"
say "pip install . with build isolation into ${isolated#"${MODGRAFT_ROOT}"/}"
rm -rf "${isolated}"
"$("${primary}" -c 'import sys; print(sys._base_executable)')" -m venv "${isolated}"
(cd "${MODGRAFT_BUILD}" && "${isolated}/bin/python" -m pip install --quiet "${MODGRAFT_ROOT}" >&2)
cmake_dir="$("${isolated}/bin/python" -m modgraft --cmake_dir)"
[ -f "${cmake_dir}/modgraftConfig.cmake" ] || die "python -m modgraft --cmake_dir gave ${cmake_dir}, without modgraftConfig.cmake"

# The worked example, installed by the README's main command into a fresh environment of
# each interpreter, then the ecosystem tests in that environment.
for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    say "worked example and ecosystem tests on CPython ${minor}"
    MODGRAFT_PYTHON="${python}" bash "${MODGRAFT_ROOT}/scripts/example.sh" >/dev/null
    (cd "${MODGRAFT_BUILD}" &&
        "${MODGRAFT_BUILD}/example-venv-py${minor}/bin/python" -m pytest -q "${MODGRAFT_ROOT}/tests/python_ecosystem")
done
