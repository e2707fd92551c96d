#!/usr/bin/env bash
# Packaging: a consumer project built against an installed modgraft and against a
# checkout; the worked example and its behaviour in the Python ecosystem on each
# interpreter; then, on the first interpreter, the layouts that users install into, each
# imported and checked for one module tree from one libmodgraft in /proc/self/maps.
#
#   bash scripts/suites/30-packaging.sh                  # every layout, in the order of LAYOUTS
#   bash scripts/suites/30-packaging.sh LAYOUT [...]     # those layouts only, in that order
#   bash scripts/suites/30-packaging.sh --list           # the layouts' names, in order
#
# Each layout is one function, layout_<name> with - as _, below. What several layouts build
# from (the installed prefix, the worked example, the wheels, the sdist, ...) is made once
# per run by the first layout that needs it (`once`), so that a layout also runs alone.
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

LAYOUTS=(
    abi
    consumer-installed
    consumer-build-tree
    consumer-subdirectory
    consumer-nanobind2
    consumer-twice
    example
    together
    system-site
    target
    editable
    inplace
    prefix
    shared-prefix
    prefix-copy
    zip
    pkg-config
    meson
    quickstart-scikit-build-core
    quickstart-cmake
    quickstart-meson
    private-copy
    misnamed
    misnamed-owned
    auditwheel-exclude
    vendored
    registering-copy
    sdist
    pypi-page
    from-sdist
    plain-cmake
    sdist-tests-refused
    next-release
    next-geometry
    bumped-abi
    broken-abi
)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${LAYOUTS[@]}"
    exit 0
fi
selected=("$@")
[ "${#selected[@]}" -gt 0 ] || selected=("${LAYOUTS[@]}")
for name in "${selected[@]}"; do
    [[ " ${LAYOUTS[*]} " == *" ${name} "* ]] || die "no layout ${name} in the packaging suite (--list names them)"
done

# In the root of Debian testing (scripts/suites/40-newer-pythons.sh), which is made with
# its packages and gets nothing installed later, the binary interface is not checked
# again: that check is of the library, not of an interpreter, and runs on the machine.
# The reference in tests/abi/ was written from a GCC 12 build (Debian 12's): the
# debugging information of another GCC describes the same interface otherwise (GCC 14's
# destructors, say), and the comparison would report changes that are none. With another
# GCC the check is left to a machine with GCC 12, and says so.
abi_unchecked_because=""
if [ -f /.modgraft-root ]; then
    abi_unchecked_because="in the root of Debian testing (checked once, on the machine)"
    ensure_debian_packages g++ make pkgconf
else
    ensure_debian_packages g++ make pkgconf abigail-tools
    gcc_major="$(g++ -dumpversion | cut -d. -f1)"
    if [ "${gcc_major}" != 12 ]; then
        abi_unchecked_because="with GCC ${gcc_major}: the reference comes from a GCC 12 build, whose debugging information the comparison needs"
    fi
fi
abi_checked=false
if [ -z "${abi_unchecked_because}" ]; then abi_checked=true; fi

load_suite_venv_pythons
primary="${venv_pythons[0]}"
bin="$(venv_bin "${primary}")"
PATH="${bin}:${PATH}"
started=${SECONDS}
consumer_source="${MODGRAFT_ROOT}/tests/consumer"
prefix="${MODGRAFT_BUILD}/pkg-prefix"
abi_version="$(sed -n 's/^set(MODGRAFT_ABI_VERSION \([0-9]*\))/\1/p' "${MODGRAFT_ROOT}/CMakeLists.txt")"
version="$(sed -n 's/^project(modgraft VERSION \([0-9.]*\).*/\1/p' "${MODGRAFT_ROOT}/CMakeLists.txt")"
minor="$(python_minor_if_usable "${primary}")"
tag="$("${primary}" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
base="$("${primary}" -c 'import sys; print(sys._base_executable)')"
builder="${MODGRAFT_BUILD}/example-venv-py${minor}/bin/python"
layouts="${MODGRAFT_BUILD}/pkg-layouts"
wheels="${layouts}/wheels"
checker="${MODGRAFT_ROOT}/tests/layouts/check_one_tree.py"
prefix_python="${prefix}/lib/python${minor}/site-packages"

# once STEP [ARGS...]: runs the set-up function STEP with ARGS the first time a layout
# asks for it in this run, and not again, so that layouts run in any selection and
# share what the first of them made.
declare -A done_once=()
once() {
    [ -z "${done_once["$*"]:-}" ] || return 0
    done_once["$*"]=1
    "$@"
}

# ---- set-up shared by several layouts ---------------------------------------------------

# modgraft built with debugging information (build/pkg-lib), from which libabigail reads
# the types of the interface, and installed into build/pkg-prefix.
installed_prefix() {
    say "installing modgraft into ${prefix#"${MODGRAFT_ROOT}"/}"
    # Configured afresh: a build directory configured for another interpreter keeps that
    # interpreter's cached settings (the Python package's install directory among them).
    rm -rf "${prefix}" "${MODGRAFT_BUILD}/pkg-lib"
    configure_and_build "${MODGRAFT_BUILD}/pkg-lib" "${primary}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODGRAFT_BUILD_TESTS=OFF
    cmake --install "${MODGRAFT_BUILD}/pkg-lib" --prefix "${prefix}" >/dev/null
}

# consumer_check NAME [CMAKE ARGS...]: configures, builds and installs the consumer
# project afresh, then imports the module from its install directory, so that the
# installed run-time search path is what finds libmodgraft.so.<ABI version>.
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

# The worked example, installed by the README's main command into a fresh environment of
# one interpreter (build/example-venv-pyX.Y), with its wheels in build/example-wheels.
worked_example() {
    MODGRAFT_PYTHON="$1" bash "${MODGRAFT_ROOT}/scripts/example.sh" >/dev/null
}

# The set-up of the layouts, on the first interpreter. The user packages are the example
# and the surveying fixture, whose registration the example's extension modules apply;
# their wheels are built in the example's environment (builder), which holds modgraft and
# the build tools.
setup_layouts() {
    once worked_example "${primary}"
    # The --user and --target layouts run pip by the base interpreter itself, as a user
    # without a virtual environment does: a distribution's interpreter has it from its own
    # package (python3-pip), which a fresh machine lacks.
    if ! "${base}" -m pip --version >/dev/null 2>&1; then
        case "${base}" in
            /usr/bin/*) ensure_debian_packages python3-pip ;;
            *) die "${base} has no pip, which the --user and --target layouts need: ${base} -m ensurepip" ;;
        esac
    fi
    # A distribution's interpreter is marked externally managed; these layouts install into
    # directories of their own (a PYTHONUSERBASE and --target folders under build/), as the
    # suite in the root of Debian testing does.
    case "${base}" in /usr/bin/*) export PIP_BREAK_SYSTEM_PACKAGES=1 ;; esac
    rm -rf "${layouts}"
    mkdir -p "${wheels}" "${layouts}/cwd"
    # pip run by the base interpreter as root (--user, --target) warns about root on each call.
    export PIP_ROOT_USER_ACTION=ignore

    local policy
    policy="$(modgraft_wheel_policy "${MODGRAFT_BUILD}/example-wheels" "${tag}")"
    modgraft_wheel="${MODGRAFT_BUILD}/example-wheels/modgraft-${version}-${tag}-${tag}-${policy}.whl"
    [ -n "${policy}" ] && [ -f "${modgraft_wheel}" ] || die "example.sh left no manylinux modgraft wheel for ${tag}"
    cp "${modgraft_wheel}" "${wheels}/"
    say "building the geometry and surveying wheels"
    "${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${wheels}" \
        --config-settings=build-dir="${MODGRAFT_BUILD}/example-geometry-{wheel_tag}" "${MODGRAFT_ROOT}/examples/geometry" >&2
    "${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${wheels}" \
        --config-settings=build-dir="${layouts}/surveying-build" "${MODGRAFT_ROOT}/tests/layouts/surveying" >&2
    geometry_wheel="$(ls "${wheels}"/geometry-*.whl)"
}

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

# An environment with geometry and surveying installed from their wheels (together).
together_environment() {
    together="$(fresh_venv together)"
    install_local "${together}" surveying
}

# One directory per distribution, from pip install --target --no-deps:
# build/pkg-layouts/target-modgraft and target-packages (geometry and surveying).
target_directories() {
    install_local "${base}" --no-deps --target "${layouts}/target-modgraft" modgraft
    install_local "${base}" --no-deps --target "${layouts}/target-packages" geometry surveying
}

# geometry's wheel repaired as the README says, libmodgraft left out (excluded_wheel).
excluded_geometry_wheel() {
    "${bin}/auditwheel" repair --exclude 'libmodgraft.so.*' --wheel-dir "${layouts}/excluded" "${geometry_wheel}" \
        >/dev/null 2>&1 || die "auditwheel repair --exclude 'libmodgraft.so.*' failed"
    excluded_wheel="$(ls "${layouts}/excluded"/geometry-*.whl)"
}

# The README's quick start, its files extracted from it whole into build/pkg-layouts/quickstart.
quickstart_files() {
    quickstart="${layouts}/quickstart"
    "${primary}" "${MODGRAFT_ROOT}/tests/layouts/extract_quickstart.py" "${MODGRAFT_ROOT}/README.md" "${quickstart}" \
        >/dev/null || die "the README's quick start could not be extracted"
    cp -r "${quickstart}/skyline/src" "${quickstart}/skyline-meson/"
}

# surveying as the distribution surveying-bindings, without wheel.packages.
misnamed_source() {
    misnamed="${layouts}/misnamed-source"
    cp -r "${MODGRAFT_ROOT}/tests/layouts/surveying" "${misnamed}"
    sed -i -e 's/^name = "surveying"/name = "surveying-bindings"/' -e '/^wheel.packages/d' "${misnamed}/pyproject.toml"
}

# This checkout's sdist, in build/pkg-layouts/sdist.
sdist_built() {
    "${primary}" -m build --sdist --no-isolation --outdir "${layouts}/sdist" "${MODGRAFT_ROOT}" >/dev/null 2>&1 ||
        die "could not build the sdist"
    sdist="$(ls "${layouts}/sdist"/modgraft-*.tar.gz)"
}

# The sdist unpacked into build/pkg-layouts (unpacked).
sdist_unpacked() {
    once sdist_built
    tar -xzf "${sdist}" -C "${layouts}"
    unpacked="${layouts}/$(basename "${sdist}" .tar.gz)"
}

# other_release NAME TARGET SED_SCRIPT: another release of modgraft, the sdist's source
# copied to build/pkg-layouts/NAME-source and its CMakeLists.txt edited by SED_SCRIPT,
# its wheel built into NAME and installed by --target into TARGET.
other_release() {
    local name="$1" target="$2" sed_script="$3"
    once sdist_unpacked
    cp -r "${unpacked}" "${layouts}/${name}-source"
    sed -i "${sed_script}" "${layouts}/${name}-source/CMakeLists.txt"
    "${primary}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${layouts}/${name}" \
        --config-settings=build-dir="${layouts}/${name}-build" "${layouts}/${name}-source" >&2
    "${base}" -m pip install --quiet --no-index --no-deps --target "${layouts}/${target}" \
        "${layouts}/${name}"/modgraft-*.whl >&2
}

# modgraft 0.99.0, of the same ABI version, installed into build/pkg-layouts/target-next.
next_release_installed() {
    other_release next-release target-next 's/^project(modgraft VERSION [0-9.]*/project(modgraft VERSION 0.99.0/'
}

# wheel_against_next_release WHEEL_DIR BUILD_DIR SOURCE: the wheel of the package SOURCE,
# built in the example's environment against modgraft 0.99.0's CMake package.
wheel_against_next_release() {
    "${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "$1" \
        --config-settings=build-dir="$2" \
        --config-settings=cmake.define.modgraft_DIR="${layouts}/target-next/modgraft/cmake" "$3" >&2
}

# ---- the layouts ----------------------------------------------------------------------

# The library's binary interface is the one recorded in tests/abi/.
layout_abi() {
    once installed_prefix
    if "${abi_checked}"; then
        say "binary interface against tests/abi/libmodgraft.so.${abi_version}.abi"
        bash "${MODGRAFT_ROOT}/scripts/abi.sh" check "${MODGRAFT_BUILD}/pkg-lib/libmodgraft.so.${abi_version}"
    else
        say "binary interface: not checked ${abi_unchecked_because}"
    fi
}

# A consumer project finds modgraft installed in a prefix (CMAKE_PREFIX_PATH).
layout_consumer_installed() {
    once installed_prefix
    consumer_check installed -DCMAKE_PREFIX_PATH="${prefix}"
}

# A consumer project finds modgraft in its build tree (modgraft_DIR).
layout_consumer_build_tree() {
    once installed_prefix
    consumer_check build-tree -Dmodgraft_DIR="${MODGRAFT_BUILD}/pkg-lib"
}

# A consumer project builds modgraft from a checkout as its subdirectory.
layout_consumer_subdirectory() {
    consumer_check subdirectory -DMODGRAFT_SOURCE_DIR="${MODGRAFT_ROOT}"
}

# The same project on the latest nanobind 2.x, against the installed library (built with
# nanobind 3): its binding files compile as C++17 on either.
layout_consumer_nanobind2() {
    once installed_prefix
    local nanobind2="${MODGRAFT_BUILD}/nanobind2"
    if ! cmp -s "${consumer_source}/nanobind2-requirements.txt" "${nanobind2}/.requirements" 2>/dev/null; then
        rm -rf "${nanobind2}"
        "${primary}" -m pip install --quiet --target "${nanobind2}" -r "${consumer_source}/nanobind2-requirements.txt" >&2 ||
            die "could not install tests/consumer/nanobind2-requirements.txt"
        cp "${consumer_source}/nanobind2-requirements.txt" "${nanobind2}/.requirements"
    fi
    PYTHONPATH="${nanobind2}" consumer_check nanobind2 -DCMAKE_PREFIX_PATH="${prefix}"
}

# A project that installs its module itself as well as through the helper: the install
# refuses the second copy, which would have gone into its wheel unseen.
layout_consumer_twice() {
    once installed_prefix
    say "consumer project that installs its module itself too: the second copy refused"
    local twice="${MODGRAFT_BUILD}/pkg-consumer-twice" refusal
    rm -rf "${twice}"
    cmake -S "${consumer_source}" -B "${twice}" -G Ninja -DPython_EXECUTABLE="${primary}" -DCMAKE_PREFIX_PATH="${prefix}" \
        -DGREETER_INSTALL_TWICE=ON >/dev/null
    cmake --build "${twice}" >/dev/null
    if refusal="$(cmake --install "${twice}" --prefix "${twice}/installed" 2>&1)"; then
        die "a module installed twice was not refused"
    fi
    grep -q "the module is installed twice" <<<"${refusal}" || die "the second install failed otherwise: ${refusal}"
}

# The worked example, installed by the README's main command into a fresh environment of
# each interpreter, then the ecosystem tests in that environment.
layout_example() {
    local python minor example_python undeclared undeclared_dir
    for python in "${venv_pythons[@]}"; do
        minor="$(python_minor_if_usable "${python}")"
        say "worked example and ecosystem tests on CPython ${minor}"
        once worked_example "${python}"
        example_python="${MODGRAFT_BUILD}/example-venv-py${minor}/bin/python"
        # The tools the ecosystem tests run (Sphinx), pinned, from PyPI.
        "${example_python}" -m pip install --quiet -r "${MODGRAFT_ROOT}/tests/python_ecosystem/requirements.txt" >&2 ||
            die "could not install tests/python_ecosystem/requirements.txt"
        # The second user package, which the tree tests import beside the example.
        "${example_python}" -m pip install --quiet --no-index --no-build-isolation --no-deps \
            --config-settings=build-dir="${MODGRAFT_BUILD}/example-surveying-{wheel_tag}" \
            "${MODGRAFT_ROOT}/tests/layouts/surveying" >&2 || die "could not install tests/layouts/surveying"
        # The package of lazy submodules that the documentation tools run on.
        "${example_python}" -m pip install --quiet --no-index --no-build-isolation --no-deps \
            --config-settings=build-dir="${MODGRAFT_BUILD}/example-almanac-{wheel_tag}" \
            "${MODGRAFT_ROOT}/tests/layouts/almanac" >&2 || die "could not install tests/layouts/almanac"
        # Its variant without the dependencies, for the lazy-module checker: on the first
        # interpreter only, into a directory of its own that the checker's tests put first on
        # the module search path. A Debug build, in which nanobind says why it aborts.
        undeclared=()
        if [ "${python}" = "${primary}" ]; then
            undeclared_dir="${MODGRAFT_BUILD}/example-almanac-undeclared-py${minor}"
            rm -rf "${undeclared_dir}"
            "${example_python}" -m pip install --quiet --no-index --no-build-isolation --no-deps --target "${undeclared_dir}" \
                --config-settings=build-dir="${MODGRAFT_BUILD}/example-almanac-undeclared-{wheel_tag}" \
                --config-settings=cmake.define.ALMANAC_UNDECLARED_DEPENDENCIES=ON --config-settings=cmake.build-type=Debug \
                "${MODGRAFT_ROOT}/tests/layouts/almanac" >&2 || die "could not install tests/layouts/almanac without dependencies"
            undeclared=("MODGRAFT_ALMANAC_UNDECLARED=${undeclared_dir}")
        fi
        (cd "${MODGRAFT_BUILD}" && env "${undeclared[@]}" "${example_python}" -m pytest -q "${MODGRAFT_ROOT}/tests/python_ecosystem")
    done
}

# Two packages that share modgraft, installed together in one environment.
layout_together() {
    once setup_layouts
    once together_environment
    check_layout "two packages in one environment" "--surveying" "${together}"
}

# modgraft in the base interpreter's user site, the packages in a --system-site-packages
# environment: pip there finds modgraft "already satisfied" and installs no copy of it.
layout_system_site() {
    once setup_layouts
    local userbase="${layouts}/userbase" system_site
    PYTHONUSERBASE="${userbase}" install_local "${base}" --user modgraft
    system_site="$(fresh_venv system-site --system-site-packages)"
    PYTHONUSERBASE="${userbase}" install_local "${system_site}" surveying
    [ ! -e "$(site_of "${system_site}")/modgraft" ] || die "pip installed modgraft into the --system-site-packages environment"
    check_layout "modgraft in the base's user site, packages in a --system-site-packages venv" \
        "--surveying --modgraft-in ${userbase}" env PYTHONUSERBASE="${userbase}" "${system_site}"
}

# One directory per distribution on PYTHONPATH, from pip install --target --no-deps.
layout_target() {
    once setup_layouts
    once target_directories
    check_layout "pip install --target --no-deps, one directory each on PYTHONPATH" \
        "--surveying --modgraft-in ${layouts}/target-modgraft" \
        env PYTHONPATH="${layouts}/target-packages:${layouts}/target-modgraft" "${base}" -s
}

# Both editable (scikit-build-core's default redirect mode): modgraft's __init__.py runs
# from the checkout, its library from site-packages; geometry's __path__ names both of its
# directories, and its build finds modgraft's CMake package where modgraft says it is.
layout_editable() {
    once setup_layouts
    local editable folder printed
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
}

# scikit-build-core's editable.mode=inplace: the build runs in the source tree (a copy
# here), and modgraft_add_extension puts the modules into the package's source directory.
layout_inplace() {
    once setup_layouts
    local inplace
    inplace="$(fresh_venv inplace)"
    "${inplace}" -m pip install --quiet -r "${MODGRAFT_ROOT}/requirements-dev.txt" >&2
    install_local "${inplace}" modgraft
    cp -r "${MODGRAFT_ROOT}/examples/geometry" "${layouts}/inplace-geometry"
    PATH="$(dirname "${inplace}"):${PATH}" "${inplace}" -m pip install --quiet --no-build-isolation \
        --config-settings=editable.mode=inplace -e "${layouts}/inplace-geometry" >&2
    ls "${layouts}/inplace-geometry/src/geometry"/_core.*.so >/dev/null || die "the inplace build left no _core in src/geometry"
    check_layout "editable.mode=inplace geometry" "--modgraft-in $(site_of "${inplace}")" "${inplace}"
}

# modgraft from a CMake install prefix alone: the install also holds the Python package,
# under lib/pythonX.Y/site-packages, which goes on PYTHONPATH; geometry is built by plain
# CMake against the prefix and installed beside its __init__.py.
layout_prefix() {
    once installed_prefix
    once setup_layouts
    [ -f "${prefix_python}/modgraft/__init__.py" ] || die "the CMake install has no Python package in ${prefix_python}"
    (PATH="${bin}:${PATH}" cmake -S "${MODGRAFT_ROOT}/examples/geometry" -B "${layouts}/prefix-geometry-build" -G Ninja \
        -DPython_EXECUTABLE="${primary}" -DCMAKE_PREFIX_PATH="${prefix}" -DCMAKE_BUILD_TYPE=Release \
        -Dnanobind_DIR="$("${primary}" -m nanobind --cmake_dir)" &&
        cmake --build "${layouts}/prefix-geometry-build" &&
        cmake --install "${layouts}/prefix-geometry-build" --prefix "${layouts}/prefix-packages") >/dev/null ||
        die "plain CMake build of geometry against the install prefix failed"
    cp "${MODGRAFT_ROOT}/examples/geometry/src/geometry/__init__.py" "${layouts}/prefix-packages/geometry/"
    check_layout "modgraft from a CMake install prefix, PYTHONPATH=<prefix>/lib/python${minor}/site-packages" \
        "--modgraft-in ${prefix}" env PYTHONPATH="${layouts}/prefix-packages:${prefix_python}" "${base}" -s
}

# One prefix serves one interpreter: installed into it for a second CPython as well, the
# library is replaced by that CPython's build, which `import modgraft` of the first then
# refuses, naming both versions and the file, instead of running it until its first call
# of a C API function that the first lacks. Needs a second interpreter.
layout_shared_prefix() {
    if [ "${#venv_pythons[@]}" -le 1 ]; then
        say "one CMake install prefix for two interpreters: not run, with one interpreter"
        return 0
    fi
    once installed_prefix
    once setup_layouts
    local other other_minor shared failed
    other="${venv_pythons[1]}"
    other_minor="$(python_minor_if_usable "${other}")"
    say "one CMake install prefix for CPython ${minor} and then ${other_minor}: refused by ${minor}"
    shared="${layouts}/shared-prefix"
    cmake --install "${MODGRAFT_BUILD}/pkg-lib" --prefix "${shared}" >/dev/null
    configure_and_build "${layouts}/shared-prefix-build" "${other}" -DCMAKE_BUILD_TYPE=Release
    cmake --install "${layouts}/shared-prefix-build" --prefix "${shared}" >/dev/null
    if failed="$(cd "${layouts}/cwd" && PYTHONPATH="${shared}/lib/python${minor}/site-packages" "${base}" -s \
            -c 'import modgraft' 2>&1)"; then
        die "CPython ${minor} imported modgraft from a prefix whose library was built for CPython ${other_minor}"
    fi
    grep -q "ImportError: modgraft: .*libmodgraft.so.* was built for CPython ${other_minor}, and this is CPython ${minor}" \
        <<<"${failed}" || die "the prefix of two interpreters failed otherwise: ${failed}"
}

# No symbolic link loop: the prefix copies and archives as a whole (`cp -rL`, `zip -r`),
# and the copy imports.
layout_prefix_copy() {
    once installed_prefix
    once setup_layouts
    find -L "${prefix}" -type f >/dev/null 2>"${layouts}/prefix-find.log" ||
        die "the CMake install prefix has a symbolic link loop: $(cat "${layouts}/prefix-find.log")"
    cp -rL "${prefix}" "${layouts}/prefix-copy"
    (cd "${layouts}/cwd" && PYTHONPATH="${layouts}/prefix-copy/lib/python${minor}/site-packages" "${base}" -s -c 'import modgraft') ||
        die "a copy of the CMake install prefix made by cp -rL does not import modgraft"
}

# From a zip archive on sys.path (zipimport), which cannot hold loadable extension
# modules: refused with a message that says so, not as a circular import.
layout_zip() {
    once installed_prefix
    once setup_layouts
    local failed
    (cd "${prefix_python}" && "${primary}" -m zipfile -c "${layouts}/modgraft.zip" modgraft)
    if failed="$(cd "${layouts}/cwd" && PYTHONPATH="${layouts}/modgraft.zip" "${base}" -s -c 'import modgraft' 2>&1)"; then
        die "modgraft imported from a zip archive"
    fi
    grep -q "ImportError: modgraft cannot run from a zip archive" <<<"${failed}" ||
        die "modgraft from a zip archive failed otherwise: ${failed}"
}

# The CMake install's `python -m modgraft --pkgconfig_dir` names its modgraft.pc, whose
# flags name the include directory with the header.
layout_pkg_config() {
    once installed_prefix
    once setup_layouts
    local printed flags
    printed="$(cd "${layouts}/cwd" && PYTHONPATH="${prefix_python}" "${base}" -s -m modgraft --pkgconfig_dir)"
    [ "${printed}" = "$(realpath "${prefix}/lib/pkgconfig")" ] || die "--pkgconfig_dir of the CMake install gave ${printed}"
    flags="$(PKG_CONFIG_PATH="${printed}" pkg-config --cflags --libs modgraft)" || die "pkg-config found no modgraft.pc"
    [ -f "$(sed -n 's/^-I\([^ ]*\).*/\1/p' <<<"${flags}")/quillforge/modgraft/module.h" ] ||
        die "modgraft.pc of the CMake install names no include directory with the header: ${flags}"
}

# A meson-python package, built with build isolation: pip installs its build requirements
# (pinned, downloaded here from PyPI) and modgraft's wheel into a fresh build environment,
# and meson reads modgraft.pc where `python -m modgraft --pkgconfig_dir` says. It adds
# geometry.charts to geometry's tree.
layout_meson() {
    once setup_layouts
    local meson_built
    "${primary}" -m pip download --quiet --only-binary :all: --dest "${wheels}" \
        -r "${MODGRAFT_ROOT}/tests/layouts/charting/build-requirements.txt" >&2 ||
        die "could not download tests/layouts/charting/build-requirements.txt"
    cp -r "${MODGRAFT_ROOT}/tests/layouts/charting" "${layouts}/charting-source"
    meson_built="$(fresh_venv meson)"
    install_local "${meson_built}" "${layouts}/charting-source"
    check_layout "meson-python package built against modgraft.pc, beside geometry" "--charting" "${meson_built}"
}

# quickstart_build BUILD: the README's quick start, built as a reader would by BUILD
# (scikit-build-core, plain-cmake or meson-python): with build isolation and the modgraft
# wheel found through PIP_FIND_LINKS (the wheel built above, as its first lines build
# one), then imported and checked against the output the README shows.
quickstart_build() {
    local build="$1" expected quickstart_python printed
    once setup_layouts
    once quickstart_files
    expected="$(cat "${quickstart}/skyline/check.out")"
    say "the README's quick start, built by ${build}"
    quickstart_python="$(fresh_venv "quickstart-${build}")"
    # shellcheck disable=SC1091 # the fresh environment's own activation script
    if ! (source "$(dirname "${quickstart_python}")/activate" && export PIP_FIND_LINKS="${wheels}" &&
        cd "${quickstart}" && case "${build}" in
            scikit-build-core) bash skyline/install.sh ;;
            plain-cmake) python -m pip install modgraft nanobind && bash skyline/plain-cmake.sh ;;
            meson-python) cd skyline-meson && python -m pip install . ;;
        esac) >"${layouts}/quickstart-${build}.log" 2>&1; then
        tail -n 30 "${layouts}/quickstart-${build}.log" >&2
        die "the README's quick start does not build with ${build} (${layouts}/quickstart-${build}.log)"
    fi
    printed="$(cd "${layouts}/cwd" && "${quickstart_python}" "${quickstart}/skyline/check.py" 2>&1)" ||
        die "the README's quick start built by ${build} does not import: ${printed}"
    [ "${printed}" = "${expected}" ] ||
        die "the README's quick start built by ${build} printed ${printed}, not what the README shows: ${expected}"
}

# The README's quick start built by scikit-build-core (its skyline/install.sh).
layout_quickstart_scikit_build_core() { quickstart_build scikit-build-core; }

# The README's quick start built by plain CMake (its skyline/plain-cmake.sh).
layout_quickstart_cmake() { quickstart_build plain-cmake; }

# The README's quick start built by meson-python.
layout_quickstart_meson() { quickstart_build meson-python; }

# A scikit-build-core wheel with modgraft by add_subdirectory would carry a private copy:
# modgraft_add_extension refuses it, saying what to do. With the opt-out it builds,
# carrying its private copy, and nothing of modgraft's own Python package: installed
# beside modgraft's wheel, that would overwrite its files, and uninstalled, delete them.
layout_private_copy() {
    once setup_layouts
    local refused private_wheel
    if refused="$("${builder}" -m pip wheel --no-build-isolation --no-deps --wheel-dir "${layouts}/private-copy" \
            --config-settings=build-dir="${layouts}/private-copy-build" \
            --config-settings=cmake.define.MODGRAFT_SOURCE_DIR="${MODGRAFT_ROOT}" \
            "${MODGRAFT_ROOT}/tests/layouts/surveying" 2>&1)"; then
        die "a wheel with modgraft by add_subdirectory was built"
    fi
    grep -q "would carry a private copy of libmodgraft" <<<"${refused}" ||
        die "the add_subdirectory wheel failed otherwise than by the refusal: ${refused}"
    "${builder}" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "${layouts}/private-copy" \
        --config-settings=build-dir="${layouts}/private-copy-build" \
        --config-settings=cmake.define.MODGRAFT_SOURCE_DIR="${MODGRAFT_ROOT}" \
        --config-settings=cmake.define.MODGRAFT_ALLOW_PRIVATE_COPY=ON \
        "${MODGRAFT_ROOT}/tests/layouts/surveying" >&2 || die "the add_subdirectory wheel with the opt-out did not build"
    private_wheel="$(ls "${layouts}/private-copy"/surveying-*.whl)"
    if "${primary}" -c 'import sys, zipfile
sys.exit(not any(name.startswith("modgraft/") for name in zipfile.ZipFile(sys.argv[1]).namelist()))' \
        "${private_wheel}"; then
        die "the opt-out wheel ${private_wheel##*/} carries files of modgraft's own package"
    fi
}

# A distribution named unlike its import package (surveying-bindings for src/surveying)
# without wheel.packages: scikit-build-core would leave surveying/__init__.py out, and
# `import surveying` would be an empty namespace package. The build refuses it,
# naming the setting.
layout_misnamed() {
    once setup_layouts
    say "a wheel whose package scikit-build-core would leave out: refused"
    once misnamed_source
    local refused
    if refused="$("${builder}" -m pip wheel --no-build-isolation --no-deps --wheel-dir "${layouts}/misnamed" \
            --config-settings=build-dir="${layouts}/misnamed-build" "${misnamed}" 2>&1)"; then
        die "a wheel without its package's __init__.py was built"
    fi
    # CMake wraps its messages: compared with the lines joined.
    grep -qF 'Set wheel.packages = ["src/surveying"] under [tool.scikit-build]' <<<"$(tr -s ' \n' '  ' <<<"${refused}")" ||
        die "the wheel without its package failed otherwise than by naming wheel.packages: ${refused}"
}

# The same distribution whose own CMake install puts the package's __init__.py into the
# wheel: the package is whole, and the wheel builds.
layout_misnamed_owned() {
    once setup_layouts
    say "a wheel whose CMake install puts its package's __init__.py in itself: built"
    once misnamed_source
    local owned="${layouts}/misnamed-owned-source" owned_listing
    cp -r "${misnamed}" "${owned}"
    echo 'install(FILES src/surveying/__init__.py DESTINATION surveying)' >>"${owned}/CMakeLists.txt"
    "${builder}" -m pip wheel --no-build-isolation --no-deps --wheel-dir "${layouts}/misnamed-owned" \
        --config-settings=build-dir="${layouts}/misnamed-owned-build" "${owned}" >"${layouts}/misnamed-owned.log" 2>&1 ||
        die "a wheel whose CMake install puts its package's __init__.py in was refused (${layouts}/misnamed-owned.log)"
    owned_listing="$("${primary}" -m zipfile -l "${layouts}"/misnamed-owned/*.whl)"
    grep -q 'surveying/__init__.py' <<<"${owned_listing}" || die "the wheel of ${owned} has no surveying/__init__.py"
}

# A wheel repaired as the README says: libmodgraft left out, so the one of modgraft is used.
layout_auditwheel_exclude() {
    once setup_layouts
    once excluded_geometry_wheel
    local listing repaired
    # The listing is read whole first: grep -q on a pipe may close it before the listing ends.
    listing="$("${primary}" -m zipfile -l "${excluded_wheel}")"
    if grep -q 'libmodgraft' <<<"${listing}"; then die "${excluded_wheel##*/} carries libmodgraft"; fi
    repaired="$(fresh_venv repaired)"
    install_local "${repaired}" "${excluded_wheel}" surveying
    check_layout "auditwheel repair --exclude 'libmodgraft.so.*' (${excluded_wheel##*/})" "--surveying" "${repaired}"
}

# The same wheel repaired without the exclude vendors geometry.libs/libmodgraft-<hash>.so.
# modgraft imported first takes every call and the copy stays unused; a copy loaded before
# modgraft (a package that does not import it first) makes the other copy refuse.
layout_vendored() {
    once setup_layouts
    once together_environment
    local vendoring_wheel listing vendored
    LD_LIBRARY_PATH="$("${together}" -m modgraft --library_dir)" "${bin}/auditwheel" repair \
        --wheel-dir "${layouts}/vendoring" "${geometry_wheel}" >/dev/null 2>&1 || die "auditwheel repair failed"
    vendoring_wheel="$(ls "${layouts}/vendoring"/geometry-*.whl)"
    listing="$("${primary}" -m zipfile -l "${vendoring_wheel}")"
    grep -q 'geometry.libs/libmodgraft-' <<<"${listing}" ||
        die "${vendoring_wheel##*/} carries no vendored libmodgraft"
    vendored="$(fresh_venv vendored)"
    install_local "${vendored}" "${vendoring_wheel}"
    check_layout "vendored copy, modgraft imported first" "--mapped 2" "${vendored}"
    check_layout "vendored copy loaded before modgraft" "--vendored-first" "${vendored}"
}

# A copy that only registers: surveying's wheel with a vendored copy, loaded after the copy
# that geometry's modules use, with modgraft never imported. Its registrations are reported
# by the first copy's next pass instead of being lost.
layout_registering_copy() {
    once setup_layouts
    once together_environment
    once excluded_geometry_wheel
    local surveying_wheel registering
    surveying_wheel="$(ls "${wheels}"/surveying-*.whl)"
    LD_LIBRARY_PATH="$("${together}" -m modgraft --library_dir)" "${bin}/auditwheel" repair \
        --wheel-dir "${layouts}/vendoring-surveying" "${surveying_wheel}" >/dev/null 2>&1 || die "auditwheel repair of surveying failed"
    registering="$(fresh_venv registering)"
    install_local "${registering}" "${excluded_wheel}" "$(ls "${layouts}/vendoring-surveying"/surveying-*.whl)"
    check_layout "a vendored copy that only registers, loaded second" "--registering-copy" "${registering}"
}

# The sdist carries its license and no tests/, and its metadata says so.
layout_sdist() {
    once setup_layouts
    once sdist_built
    "${primary}" - "${sdist}" <<'PY' || die "the sdist lacks its license"
import sys, tarfile
names = {name.split("/", 1)[1] for name in tarfile.open(sys.argv[1]).getnames() if "/" in name}
assert "LICENSE" in names and "tests/CMakeLists.txt" not in names, sorted(names)
with tarfile.open(sys.argv[1]) as sdist:
    info = next(sdist.extractfile(m).read().decode() for m in sdist.getmembers() if m.name.endswith("/PKG-INFO"))
assert "License-Expression: MIT" in info and "License-File: LICENSE" in info, info
PY
}

# The PyPI page: twine's check of the sdist's and the wheel's metadata, whose long
# description must render, and links in it that resolve on PyPI, not in the repository.
layout_pypi_page() {
    once setup_layouts
    once sdist_built
    "${builder}" -m pip install --quiet -r "${MODGRAFT_ROOT}/tests/layouts/release-requirements.txt" >&2 ||
        die "could not install tests/layouts/release-requirements.txt"
    "$(dirname "${builder}")/twine" check --strict "${sdist}" "${modgraft_wheel}" >&2 || die "twine check failed"
    "${primary}" - "${modgraft_wheel}" <<'PY' || die "the wheel's metadata lacks its PyPI page"
import re, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as wheel:
    metadata = wheel.read(next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))).decode()
headers, description = metadata.split("\n\n", 1)
for field in ("Author: ", "Project-URL: Source, https://", "Classifier: Programming Language :: Python :: 3.13",
              "Description-Content-Type: text/markdown"):
    assert field in headers, (field, headers)
assert "modgraft_add_extension(_core DESTINATION skyline PACKAGE skyline)" in description, "no quick start"
relative = [link for link in re.findall(r"\]\(([^)]*)\)", description) if not link.startswith("https://")]
assert not relative, f"links that do not resolve on PyPI: {relative}"
assert "## Building, tests and benchmarks" not in description, "the contributor sections are on the PyPI page"
PY
}

# pip install from the sdist with build isolation as a user runs it (build tools from PyPI).
layout_from_sdist() {
    once setup_layouts
    once sdist_built
    local from_sdist
    from_sdist="$(fresh_venv from-sdist)"
    (cd "${layouts}/cwd" && "${from_sdist}" -m pip install --quiet "${sdist}" >&2) || die "pip install of the sdist failed"
    install_local "${from_sdist}" --no-deps geometry
    check_layout "modgraft installed from the sdist" "--modgraft-in $(site_of "${from_sdist}")" "${from_sdist}"
}

# Plain CMake on the sdist and on the checkout builds the library, Release, without
# GoogleTest or any option.
layout_plain_cmake() {
    once setup_layouts
    once sdist_unpacked
    local tree plain
    for tree in "${unpacked}" "${MODGRAFT_ROOT}"; do
        plain="${layouts}/plain-$([ "${tree}" = "${MODGRAFT_ROOT}" ] && echo checkout || echo sdist)"
        say "plain cmake -S ${tree#"${MODGRAFT_BUILD}"/} -B build && cmake --build build"
        (cmake -S "${tree}" -B "${plain}" && cmake --build "${plain}") >/dev/null || die "plain CMake build of ${tree} failed"
        ls "${plain}"/libmodgraft.so.* >/dev/null || die "plain CMake build of ${tree} made no library"
        grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "${plain}/CMakeCache.txt" ||
            die "plain CMake build of ${tree} is not a Release build"
        if grep -qi gtest "${plain}/CMakeCache.txt"; then die "plain CMake build of ${tree} looked for GoogleTest"; fi
    done
}

# Tests asked for from the sdist, which has no tests/, are refused with a reason.
layout_sdist_tests_refused() {
    once setup_layouts
    once sdist_unpacked
    local refused
    if refused="$(cmake -S "${unpacked}" -B "${layouts}/sdist-with-tests" -DMODGRAFT_BUILD_TESTS=ON 2>&1)"; then
        die "the sdist configured with MODGRAFT_BUILD_TESTS=ON"
    fi
    grep -q "this source tree has no tests/" <<<"${refused}" || die "tests asked from the sdist, without a reason: ${refused}"
}

# Versions and the binary interface. A later release of the same ABI version (0.99.0):
# geometry built against this release and surveying built against 0.99.0 install together
# with it, pip finding one modgraft for both pins, and share one tree.
layout_next_release() {
    once setup_layouts
    say "layout: modgraft 0.99.0 of ABI version ${abi_version}, geometry built against ${version}, surveying against 0.99.0"
    once next_release_installed
    local skew
    wheel_against_next_release "${layouts}/next-release" "${layouts}/next-surveying-build" \
        "${MODGRAFT_ROOT}/tests/layouts/surveying"
    grep -q "^modgraft_DIR:.*=${layouts}/target-next/modgraft/cmake$" "${layouts}/next-surveying-build/CMakeCache.txt" ||
        die "surveying was not built against modgraft 0.99.0"
    skew="$(fresh_venv skew)"
    "${skew}" -m pip install --quiet --no-index --find-links "${layouts}/next-release" "${geometry_wheel}" surveying >&2 ||
        die "pip could not install geometry and surveying, built against two releases of one ABI version, together"
    [ "$("${skew}" -c 'import modgraft; print(modgraft.__version__)')" = 0.99.0 ] || die "the skew environment lacks modgraft 0.99.0"
    check_layout "packages built against ${version} and 0.99.0, with 0.99.0" "--surveying --modgraft-in $(site_of "${skew}")" "${skew}"
}

# The other way round: geometry built against 0.99.0 beside this older release, as pip
# leaves it when an older modgraft already satisfies a pin. Its init refuses to apply,
# naming both releases and the command that mends it, before anything is bound.
layout_next_geometry() {
    once setup_layouts
    say "layout: geometry built against 0.99.0, beside modgraft ${version}"
    once next_release_installed
    once target_directories
    local failed
    wheel_against_next_release "${layouts}/next-geometry" "${layouts}/next-geometry-build" "${MODGRAFT_ROOT}/examples/geometry"
    "${base}" -m pip install --quiet --no-index --no-deps --target "${layouts}/target-next-geometry" \
        "${layouts}/next-geometry"/geometry-*.whl >&2
    if failed="$(cd "${layouts}/cwd" && PYTHONPATH="${layouts}/target-next-geometry:${layouts}/target-modgraft" \
            "${base}" -s -c 'import geometry' 2>&1)"; then
        die "geometry built against 0.99.0 imported beside modgraft ${version}"
    fi
    grep -qF "ImportError: this extension module was built against modgraft 0.99.0, and the libmodgraft loaded is the \
older modgraft ${version}" <<<"${failed}" && grep -qF "pip install 'modgraft>=0.99.0'" <<<"${failed}" ||
        die "geometry built against 0.99.0 beside modgraft ${version} failed otherwise: ${failed}"
}

# A release that raises the ABI version has a SONAME of its own: geometry, built against
# this one, fails at import by naming the library it needs.
layout_bumped_abi() {
    once setup_layouts
    local bumped_abi=$((abi_version + 1)) soname failed
    say "layout: geometry built against ABI version ${abi_version}, beside modgraft of ABI version ${bumped_abi}"
    once target_directories
    other_release bumped-abi target-bumped "s/^set(MODGRAFT_ABI_VERSION [0-9]*)/set(MODGRAFT_ABI_VERSION ${bumped_abi})/"
    soname="$(readelf -d "${layouts}/target-packages/geometry/_core".*.so | sed -n 's/.*Shared library: \[\(libmodgraft[^]]*\)\].*/\1/p')"
    [ "${soname}" = "libmodgraft.so.${abi_version}" ] || die "geometry needs ${soname}, not libmodgraft.so.${abi_version}"
    if failed="$(cd "${layouts}/cwd" && PYTHONPATH="${layouts}/target-packages:${layouts}/target-bumped" "${base}" -s \
            -c 'import geometry' 2>&1)"; then
        die "geometry imported beside modgraft of another ABI version"
    fi
    grep -q "ImportError: ${soname}: cannot open shared object file" <<<"${failed}" ||
        die "geometry beside another ABI version failed otherwise than by naming ${soname}: ${failed}"
}

# An accidental break of the binary interface fails the check: a member added to
# ModuleNode moves the others, on which the header's inline accessors rely. Planted in a
# Release configuration, as a plain `cmake -S . -B build` and the wheel make it, whose
# library has no debugging information: the check builds the library of that build
# directory again with it. A library without debugging information, such as the
# wheel's, is refused outright, since the comparison would pass any changed layout.
layout_broken_abi() {
    if ! "${abi_checked}"; then
        say "binary interface check of a changed ModuleNode: not run ${abi_unchecked_because}"
        return 0
    fi
    once setup_layouts
    once sdist_unpacked
    local broken verdict
    say "binary interface check of a Release configuration with a changed ModuleNode"
    broken="${layouts}/broken-abi-source"
    cp -r "${unpacked}" "${broken}"
    sed -i 's/^    const std::string name_;/    std::uint64_t added_member_ = 0;\n&/' "${broken}/include/quillforge/modgraft/module.h"
    cmake -S "${broken}" -B "${layouts}/broken-abi-build" -G Ninja -DPython_EXECUTABLE="${primary}" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null || die "could not configure the library with a changed ModuleNode"
    if verdict="$(bash "${MODGRAFT_ROOT}/scripts/abi.sh" check "${layouts}/broken-abi-build" 2>&1)"; then
        die "the binary interface check passed a library whose ModuleNode changed"
    fi
    grep -q "breaks the binary interface of libmodgraft.so.${abi_version}" <<<"${verdict}" ||
        die "the binary interface check failed otherwise than by the break: ${verdict}"
    "${primary}" -m zipfile -e "${modgraft_wheel}" "${layouts}/wheel-contents"
    if verdict="$(bash "${MODGRAFT_ROOT}/scripts/abi.sh" check \
            "${layouts}/wheel-contents/modgraft/lib/libmodgraft.so.${abi_version}" 2>&1)"; then
        die "the binary interface check compared a library without debugging information"
    fi
    grep -q "has no debugging information" <<<"${verdict}" ||
        die "the check of a library without debugging information failed otherwise: ${verdict}"
}

# Under set -e a layout that returns a failure ends the run, and a function returns the
# status of its last command: a check that dies when a test holds is written as
# `if TEST; then die ...; fi`, never `TEST && die ...`, which leaves TEST's failure, a
# passed check, as that status.
for name in "${selected[@]}"; do
    "layout_${name//-/_}"
done

say "packaging suite took $((SECONDS - started)) s"
