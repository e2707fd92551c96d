#!/usr/bin/env bash
# The lowest glibc that the library can be built for on this project's machines: builds
# libmodgraft in a minimal root of Debian 11 (bullseye: glibc 2.31, GCC 10), which is the
# oldest suite that debootstrap still gets from the machine's apt archive, and prints the
# newest symbol versions that it binds, the ones that set a wheel's manylinux floor.
#
#   bash scripts/glibc_floor.sh [PYTHON]     (as root; not part of the test command)
#
# Debian 11 packages no CPython 3.12 or later, so the C API headers come from PYTHON (a
# CPython of at least 3.12 on this machine, by default the first found), as the library
# takes only headers from the interpreter. The library is left in
# build/bullseye/root/floor/libmodgraft.so.1; a Python of the same minor version can run
# the interpreter tests against it with LD_LIBRARY_PATH=build/bullseye/root/floor (its
# SONAME is the one the test modules need).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"

[ "$(id -u)" -eq 0 ] || die "the root is made with debootstrap and entered with chroot, which takes root"
ensure_debian_packages debootstrap binutils
python="${1:-$(available_pythons | head -n 1)}"
[ -n "${python}" ] || die "$(no_python_hint)"
root="${MODGRAFT_BUILD}/bullseye"
if [ ! -x "${root}/usr/bin/g++" ]; then
    mirror="$(debian_mirror)"
    [ -n "${mirror}" ] || die "no Debian apt source for this release in /etc/apt/sources.list*"
    rm -rf --one-file-system "${root}"
    say "making a minimal root of Debian 11 in ${root#"${MODGRAFT_ROOT}"/}"
    debootstrap --variant=minbase --include=g++,make,binutils bullseye "${root}" "${mirror}" >"${root}.log" 2>&1 ||
        die "debootstrap of Debian 11 failed; its log is ${root}.log"
fi

# The sources, the headers that CMake generates and those of CPython and nanobind.
generated="${MODGRAFT_BUILD}/glibc-floor-configure"
venv_python="$(ensure_venv "${python}")"
(PATH="$(venv_bin "${venv_python}"):${PATH}" cmake -S "${MODGRAFT_ROOT}" -B "${generated}" -G Ninja \
    -DPython_EXECUTABLE="${venv_python}" -DMODGRAFT_INSTALL=OFF >/dev/null) || die "could not configure ${generated}"
floor="${root}/root/floor"
rm -rf "${floor}"
mkdir -p "${floor}/generated"
cp -r "${MODGRAFT_ROOT}/src" "${MODGRAFT_ROOT}/include" "${floor}/"
cp -r "${generated}/generated/." "${generated}/include" "${floor}/generated/"
cp -r "$("${venv_python}" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" "${floor}/python"
cp -r "$("${venv_python}" -c 'import nanobind, os; print(os.path.dirname(nanobind.__file__))')" "${floor}/nanobind"
release="$(sed -n 's/^project(modgraft VERSION \([0-9.]*\).*/\1/p' "${MODGRAFT_ROOT}/CMakeLists.txt")"
soname="libmodgraft.so.$(sed -n 's/^set(MODGRAFT_ABI_VERSION \([0-9]*\))/\1/p' "${MODGRAFT_ROOT}/CMakeLists.txt")"

say "building ${soname} with Debian 11's $(chroot "${root}" g++ --version | head -n 1)"
# The flags of the library's Release build: CMakeLists.txt gives the same.
chroot "${root}" /bin/bash -c "cd /root/floor && g++ -std=c++20 -O3 -DNDEBUG -fPIC -shared -fvisibility=hidden \
    -fvisibility-inlines-hidden -Wall -Wextra -Wpedantic -Werror -DMODGRAFT_LIBRARY_RELEASE='\"${release}\"' \
    -Iinclude -Igenerated -Igenerated/include -Ipython -Inanobind/include -Inanobind/ext/robin_map/include \
    -Wl,-soname,${soname} -Wl,--enable-new-dtags '-Wl,-rpath,\$ORIGIN' -o ${soname} src/*.cpp -pthread -ldl" ||
    die "Debian 11's GCC could not build the library (above)"

say "the newest symbol versions that ${soname} binds, built on glibc 2.31:"
objdump -T "${floor}/${soname}" | sed -n 's/.*(\(GLIBC_[0-9.]*\|GLIBCXX_[0-9.]*\|CXXABI_[0-9.]*\)).* \([^ ]*\)$/\1 \2/p' |
    sort -t_ -k2,2V | awk '{ newest[substr($1, 1, index($1, "_") - 1)] = $1 } { line[NR] = $0 }
        END { for (i = 1; i <= NR; i++) { split(line[i], f, " "); family = substr(f[1], 1, index(f[1], "_") - 1)
              if (f[1] == newest[family]) print line[i] } }' | c++filt
