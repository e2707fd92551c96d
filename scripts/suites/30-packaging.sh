#!/usr/bin/env bash
# Packaging: a consumer project built against an installed modgraft and against a
# checkout; the worked example and its behaviour in the Python ecosystem on each
# interpreter; then, on the first interpreter, the layouts that users install into, each
# imported and checked for one module tree from one libmodgraft in /proc/self/maps.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

ensure_debian_packages g++ make

load_suite_venv_pythons
primary="${venv_pythons[0]}"
PATH="$(venv_bin "${primary}"):${PATH}"
started=${SECONDS}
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

# The worked example, installed by the README's main command into a fresh environment of
# each interpreter, then the ecosystem tests in that environment.
for python in "${venv_pythons[@]}"; do
    minor="$(python_minor_if_usable "${python}")"
    say "worked example and ecosystem tests on CPython ${minor}"
    MODGRAFT_PYTHON="${python}" bash "${MODGRAFT_ROOT}/scripts/example.sh" >/dev/null
    example_python="${MODGRAFT_BUILD}/example-venv-py${minor}/bin/python"
    # The tools the ecosystem tests run (Sphinx), pinned, from PyPI.
    "${example_python}" -m pip install --quiet -r "${MODGRAFT_ROOT}/tests/python_ecosystem/requirements.txt" >&2 ||
        die "could not install tests/python_ecosystem/requirements.txt"
    # The second user package, which the tree tests import beside the example.
    "${example_python}" -m pip install --quiet --no-index --no-build-isolation --no-deps \
        --config-settings=build-dir="${MODGRAFT_BUILD}/example-surveying-{wheel_tag}" \
        "${MODGRAFT_ROOT}/tests/layouts/surveying" >&2 || die "could not install tests/layouts/surveying"
    (cd "${MODGRAFT_BUILD}" && "${example_python}" -m pytest -q "${MODGRAFT_ROOT}/tests/python_ecosystem")
done

# Layouts, on the first interpreter. The user packages are the example and the surveying
# fixture, whose registration the example's extension modules apply; their wheels are built
# in the example's environment, which holds modgraft and the build tools.
minor="$(python_minor_if_usable "${primary}")"
tag="$("${primary}" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
base="$("${primary}" -c 'import sys; print(sys._base_executable)')"
builder="${MODGRAFT_BUILD}/example-venv-py${minor}/bin/python"
layouts="${MODGRAFT_BUILD}/pkg-layouts"
wheels="${layouts}/wheels"
checker="${MODGRAFT_ROOT}/tests/layouts/check_one_tree.py"
rm -rf "${layouts}"
mkdir -p "${wheels}" "${layouts}/cwd"
# pip run by the base interpreter as root (--user, --target) warns about root on each call.
export PIP_ROOT_USER_ACTION=ignore

version="$(sed -n 's/^project(modgraft VERSION \([0-9.]*\).*/\1/p' "${MODGRAFT_ROOT}/CMakeLists.txt")"
modgraft_wheel="${MODGRAFT_BUILD}/example-wheels/modgraft-${version}-${tag}-${tag}-${MODGRAFT_WHEEL_POLICY}.whl"
[ -f "${modgraft_wheel}" ] || die "example.sh left no ${modgraft_wheel##*/}: the wheel is not tagged ${MODGRAFT_WHEEL_POLICY}"
cp "${modgraft_wheel}" "${wheels}/"
say "building the geometry and surveying wheels"
"${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${wheels}" \
    --config-settings=build-dir="${MODGRAFT_BUILD}/example-geometry-{wheel_tag}" "${MODGRAFT_ROOT}/examples/geometry" >&2
"${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${wheels}" \
    --config-settings=build-dir="${layouts}/surveying-build" "${MODGRAFT_ROOT}/tests/layouts/surveying" >&2
geometry_wheel="$(ls "${wheels}"/geometry-*.whl)"

# fresh_venv NAME [VENV OPTIONS...]: a new environment of the base interpreter; prints its python.
fresh_venv() {
    local dir="${layouts}/$1"
    shift
    "${base}" -m venv "$@" "${dir}" >&2
    echo "${dir}/bin/python"
}
# install_local PYTHON ARGS...: pip install from the wheels built here, never an index.
install_local() {
    local python="$1"
    shift
    "${python}" -m pip install --quiet --no-index --find-links "${wheels}" "$@" >&2
}
# check_layout NAME "CHECK ARGS" COMMAND...: runs the checker with the interpreter that
# COMMAND starts, from an empty directory so that nothing comes from the checkout.
check_layout() {
    local name="$1" args="$2"
    shift 2
    say "layout: ${name}"
    # shellcheck disable=SC2086 # the checker's arguments, split on purpose
    (cd "${layouts}/cwd" && "$@" "${checker}" ${args}) || die "layout ${name}: the check failed"
}
site_of() { "$1" -c 'import sysconfig; print(sysconfig.get_path("platlib"))'; }

together="$(fresh_venv together)"
install_local "${together}" surveying
check_layout "two packages in one environment" "--surveying" "${together}"

# modgraft in the base interpreter's user site, the packages in a --system-site-packages
# environment: pip there finds modgraft "already satisfied" and installs no copy of it.
userbase="${layouts}/userbase"
PYTHONUSERBASE="${userbase}" install_local "${base}" --user modgraft
system_site="$(fresh_venv system-site --system-site-packages)"
PYTHONUSERBASE="${userbase}" install_local "${system_site}" surveying
[ ! -e "$(site_of "${system_site}")/modgraft" ] || die "pip installed modgraft into the --system-site-packages environment"
check_layout "modgraft in the base's user site, packages in a --system-site-packages venv" \
    "--surveying --modgraft-in ${userbase}" env PYTHONUSERBASE="${userbase}" "${system_site}"

# One directory per distribution on PYTHONPATH, from pip install --target --no-deps.
install_local "${base}" --no-deps --target "${layouts}/target-modgraft" modgraft
install_local "${base}" --no-deps --target "${layouts}/target-packages" geometry surveying
check_layout "pip install --target --no-deps, one directory each on PYTHONPATH" \
    "--surveying --modgraft-in ${layouts}/target-modgraft" \
    env PYTHONPATH="${layouts}/target-packages:${layouts}/target-modgraft" "${base}" -s

# Both editable (scikit-build-core's default redirect mode): modgraft's __init__.py runs
# from the checkout, its library from site-packages; geometry's __path__ names both of its
# directories, and its build finds modgraft's CMake package where modgraft says it is.
editable="$(fresh_venv editable)"
"${editable}" -m pip install --quiet -r "${MODGRAFT_ROOT}/requirements-dev.txt" >&2
PATH="$(dirname "${editable}"):${PATH}" "${editable}" -m pip install --quiet --no-build-isolation \
    --config-settings=build-dir="${layouts}/editable-modgraft-build" -e "${MODGRAFT_ROOT}" >&2
for folder in cmake_dir:modgraftConfig.cmake include_dir:quillforge/modgraft/module.h; do
    printed="$("${editable}" -m modgraft "--${folder%%:*}")"
    [ -f "${printed}/${folder#*:}" ] || die "editable modgraft: --${folder%%:*} gave ${printed}, without ${folder#*:}"
done
PATH="$(dirname "${editable}"):${PATH}" "${editable}" -m pip install --quiet --no-build-isolation \
    --config-settings=build-dir="${layouts}/editable-geometry-build" \
    --config-settings=cmake.define.modgraft_DIR="$("${editable}" -m modgraft --cmake_dir)" \
    -e "${MODGRAFT_ROOT}/examples/geometry" >&2
check_layout "editable modgraft and editable geometry" "--modgraft-in $(site_of "${editable}")" "${editable}"

# A wheel repaired as the README says: libmodgraft left out, so the one of modgraft is used.
bin="$(venv_bin "${primary}")"
"${bin}/auditwheel" repair --exclude 'libmodgraft.so.*' --wheel-dir "${layouts}/excluded" "${geometry_wheel}" \
    >/dev/null 2>&1 || die "auditwheel repair --exclude 'libmodgraft.so.*' failed"
excluded_wheel="$(ls "${layouts}/excluded"/geometry-*.whl)"
"${primary}" -m zipfile -l "${excluded_wheel}" | grep -q 'libmodgraft' && die "${excluded_wheel##*/} carries libmodgraft"
repaired="$(fresh_venv repaired)"
install_local "${repaired}" "${excluded_wheel}" surveying
check_layout "auditwheel repair --exclude 'libmodgraft.so.*' (${excluded_wheel##*/})" "--surveying" "${repaired}"

# The same wheel repaired without the exclude vendors geometry.libs/libmodgraft-<hash>.so.
# modgraft imported first takes every call and the copy stays unused; a copy loaded before
# modgraft (a package that does not import it first) makes the other copy refuse.
LD_LIBRARY_PATH="$("${together}" -m modgraft --library_dir)" "${bin}/auditwheel" repair \
    --wheel-dir "${layouts}/vendoring" "${geometry_wheel}" >/dev/null 2>&1 || die "auditwheel repair failed"
vendoring_wheel="$(ls "${layouts}/vendoring"/geometry-*.whl)"
"${primary}" -m zipfile -l "${vendoring_wheel}" | grep -q 'geometry.libs/libmodgraft-' ||
    die "${vendoring_wheel##*/} carries no vendored libmodgraft"
vendored="$(fresh_venv vendored)"
install_local "${vendored}" "${vendoring_wheel}"
check_layout "vendored copy, modgraft imported first" "--mapped 2" "${vendored}"
check_layout "vendored copy loaded before modgraft" "--vendored-first" "${vendored}"

# The sdist: pip install from it with build isolation as a user runs it (build tools from
# PyPI), then plain CMake on it and on the checkout, which must build the library without
# GoogleTest or any option; tests asked for from the sdist are refused with a reason.
"${primary}" -m build --sdist --no-isolation --outdir "${layouts}/sdist" "${MODGRAFT_ROOT}" >/dev/null 2>&1 ||
    die "could not build the sdist"
sdist="$(ls "${layouts}/sdist"/modgraft-*.tar.gz)"
"${primary}" - "${sdist}" <<'PY' || die "the sdist lacks its license"
import sys, tarfile
names = {name.split("/", 1)[1] for name in tarfile.open(sys.argv[1]).getnames() if "/" in name}
assert "LICENSE" in names and "tests/CMakeLists.txt" not in names, sorted(names)
with tarfile.open(sys.argv[1]) as sdist:
    info = next(sdist.extractfile(m).read().decode() for m in sdist.getmembers() if m.name.endswith("/PKG-INFO"))
assert "License-Expression: MIT" in info and "License-File: LICENSE" in info, info
PY
from_sdist="$(fresh_venv from-sdist)"
(cd "${layouts}/cwd" && "${from_sdist}" -m pip install --quiet "${sdist}" >&2) || die "pip install of the sdist failed"
install_local "${from_sdist}" --no-deps geometry
check_layout "modgraft installed from the sdist" "--modgraft-in $(site_of "${from_sdist}")" "${from_sdist}"

tar -xzf "${sdist}" -C "${layouts}"
unpacked="${layouts}/$(basename "${sdist}" .tar.gz)"
for tree in "${unpacked}" "${MODGRAFT_ROOT}"; do
    plain="${layouts}/plain-$([ "${tree}" = "${MODGRAFT_ROOT}" ] && echo checkout || echo sdist)"
    say "plain cmake -S ${tree#"${MODGRAFT_BUILD}"/} -B build && cmake --build build"
    (cmake -S "${tree}" -B "${plain}" && cmake --build "${plain}") >/dev/null || die "plain CMake build of ${tree} failed"
    ls "${plain}"/libmodgraft.so.* >/dev/null || die "plain CMake build of ${tree} made no library"
    grep -qi gtest "${plain}/CMakeCache.txt" && die "plain CMake build of ${tree} looked for GoogleTest"
done
if refused="$(cmake -S "${unpacked}" -B "${layouts}/sdist-with-tests" -DMODGRAFT_BUILD_TESTS=ON 2>&1)"; then
    die "the sdist configured with MODGRAFT_BUILD_TESTS=ON"
fi
grep -q "this source tree has no tests/" <<<"${refused}" || die "tests asked from the sdist, without a reason: ${refused}"

# 0.x versioning: a later 0.x minor release (0.99.0), with its own SONAME, installed under
# geometry built against this one. The import must fail at once and name the library it needs.
say "layout: geometry built against modgraft ${version}, beside modgraft 0.99.0"
next="${layouts}/next-minor-source"
cp -r "${unpacked}" "${next}"
sed -i 's/^project(modgraft VERSION [0-9.]*/project(modgraft VERSION 0.99.0/' "${next}/CMakeLists.txt"
"${primary}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${layouts}/next-minor" \
    --config-settings=build-dir="${layouts}/next-minor-build" "${next}" >&2
"${base}" -m pip install --quiet --no-index --no-deps --target "${layouts}/target-next" "${layouts}/next-minor"/modgraft-*.whl >&2
soname="$(readelf -d "${layouts}/target-packages/geometry/_core".*.so | sed -n 's/.*Shared library: \[\(libmodgraft[^]]*\)\].*/\1/p')"
if failed="$(cd "${layouts}/cwd" && PYTHONPATH="${layouts}/target-packages:${layouts}/target-next" "${base}" -s \
        -c 'import geometry' 2>&1)"; then
    die "geometry imported beside another 0.x minor of modgraft"
fi
grep -q "ImportError: ${soname}: cannot open shared object file" <<<"${failed}" ||
    die "geometry beside another 0.x minor failed otherwise than by naming ${soname}: ${failed}"

say "packaging suite took $((SECONDS - started)) s"
