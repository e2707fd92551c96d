#!/usr/bin/env bash
# The binary interface of a built libmodgraft against its reference in tests/abi/, one
# file per ABI version, written by libabigail's abidw from the first release of it.
#
#   bash scripts/abi.sh check LIBRARY      fails on a change that breaks the binary interface
#   bash scripts/abi.sh check BUILD_DIR    the same for the library of a CMake build directory
#                                          of modgraft, of any build type
#   bash scripts/abi.sh update LIBRARY     writes the reference for LIBRARY's ABI version
#
# libabigail reads the types of the interface from the debugging information; a library
# without it shows only its symbols, and a changed layout of ModuleNode would pass. A
# LIBRARY without debugging information is refused. A BUILD_DIR's library is built again
# from the same source and options with debugging information (RelWithDebInfo), in
# BUILD_DIR-abi beside it, and that is what is compared: a Release build, as the wheel's
# and a plain `cmake -S . -B build` are, is checked by its build directory. The reference
# keeps the exported functions and the types of the public header that they reach; the
# check compares the library with it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages abigail-tools

[ "$#" -eq 2 ] && { [ "$1" = check ] || [ "$1" = update ]; } ||
    die "usage: bash scripts/abi.sh check LIBRARY|BUILD_DIR, or bash scripts/abi.sh update LIBRARY"
mode="$1" library="$2"

# A build directory: its library again, from the same source and cache, with debugging
# information.
if [ -d "${library}" ]; then
    [ "${mode}" = check ] || die "update takes the library of a first release, built with debugging information"
    cache="${library}/CMakeCache.txt"
    [ -f "${cache}" ] || die "${library} is no CMake build directory (it has no CMakeCache.txt)"
    source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "${cache}")"
    python="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "${cache}")"
    generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "${cache}")"
    debug_build="${library%/}-abi"
    say "building the library of ${source_dir} with debugging information in ${debug_build}"
    cmake -S "${source_dir}" -B "${debug_build}" -G "${generator}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        ${python:+-DPython_EXECUTABLE="${python}"} -DMODGRAFT_BUILD_TESTS=OFF -DMODGRAFT_INSTALL=OFF >/dev/null ||
        die "could not configure ${source_dir} in ${debug_build}"
    cmake --build "${debug_build}" --target modgraft >/dev/null || die "could not build the library in ${debug_build}"
    library="$(ls "${debug_build}"/libmodgraft.so.[0-9]* | head -n 1)"
fi
[ -f "${library}" ] || die "${library}: no such library"
# DWARF is what abidw and abidiff read the types from; without a .debug_info section
# they would compare symbol names alone.
if ! readelf -S --wide "${library}" | grep -q ' \.debug_info '; then
    die "${library} has no debugging information, from which the comparison reads the types of the interface: \
without it a changed layout of a public type passes unseen. Check its build directory instead (bash scripts/abi.sh \
check BUILD_DIR), which builds it again with debugging information, or build with -DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi
soname="$(readelf -d "${library}" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[ -n "${soname}" ] || die "${library} has no SONAME"
reference="${MODGRAFT_ROOT}/tests/abi/${soname}.abi"
headers="${MODGRAFT_ROOT}/include"

if [ "${mode}" = update ]; then
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms --drop-private-types \
        --headers-dir "${headers}" --out-file "${reference}" "${library}" || die "abidw failed on ${library}"
    say "wrote ${reference#"${MODGRAFT_ROOT}"/}"
    exit 0
fi

[ -f "${reference}" ] || die "no reference for ${soname} in tests/abi/: a new ABI version takes one, from its \
first release (bash scripts/abi.sh update ${library})"
# Leaf changes: each changed type once, with its change, rather than every function it
# reaches. abidiff's exit status is a bit mask: 1 an error, 2 a usage error, 4 a change of
# the interface, 8 an incompatible one (a symbol removed).
set +e
report="$(abidiff --leaf-changes-only "${reference}" "${library}")"
status=$?
set -e
[ $((status & 3)) -eq 0 ] || die "abidiff failed (exit status ${status}): ${report}"
# A change of the interface that only adds functions or variables keeps it compatible;
# any changed type, or a removed or changed function or variable, breaks it.
broken=0
if [ $((status & 8)) -ne 0 ]; then broken=1; fi
if [ $((status & 4)) -ne 0 ] && grep -qE '^Changed leaf types summary: [1-9]|summary: ([1-9][0-9]* Removed|[0-9]+ Removed( \([^)]*\))?, [1-9][0-9]* Changed)' <<<"${report}"; then
    broken=1
fi
if [ "${broken}" -ne 0 ]; then
    printf '%s\n' "${report}" >&2
    die "${library##*/} breaks the binary interface of ${soname} (tests/abi/${soname}.abi, above): undo the change, or \
raise MODGRAFT_ABI_VERSION in CMakeLists.txt, and write the new version's reference from its first release"
fi
if [ "${status}" -ne 0 ]; then
    say "${library##*/} adds to the binary interface of ${soname}:"
    printf '%s\n' "${report}" >&2
fi
say "binary interface of ${soname}: compatible with tests/abi/${soname}.abi"
