#!/usr/bin/env bash
# Formatting and static analysis of the C++ code, and the links of the documentation:
# every file under include/, src/, python/, tests/, bench/, fuzz/ and examples/ must be
# formatted as .clang-format says; the library's sources under src/ and include/, with
# the Python package's view module under python/, must have no .clang-tidy finding
# against the compile database of the dev preset; and every relative link of the
# Markdown files must name a file, and a heading, that exists. scripts/test.sh runs this
# first.
#
#   bash scripts/lint.sh          # check; a misformatted file or a finding fails
#   bash scripts/lint.sh --fix    # reformat the files in place, then check
#
# The versions are pinned by package, since another version formats differently.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fix=0
case "${1:-}" in
    "") ;;
    --fix) fix=1 ;;
    *) die "unknown argument $1 (use --fix)" ;;
esac

clang_format=clang-format-19
clang_tidy=clang-tidy-19
# The compiler and GoogleTest, for configuring the dev preset that gives the compile database.
ensure_debian_packages g++ libgtest-dev "${clang_format}" "${clang_tidy}"

cd "${MODGRAFT_ROOT}"
mapfile -t sources < <(find include src python tests bench fuzz examples -type f \
    \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) | LC_ALL=C sort)
[ "${#sources[@]}" -gt 0 ] || die "no C++ files found under ${MODGRAFT_ROOT}"

if [ "${fix}" = 1 ]; then
    say "reformatting ${#sources[@]} C++ files"
    "${clang_format}" -i "${sources[@]}"
fi
say "formatting of ${#sources[@]} C++ files ($("${clang_format}" --version | sed 's/.*version \([0-9.]*\).*/clang-format \1/'))"
# Both checks run, so that one run shows every finding.
failures=()
"${clang_format}" --dry-run --Werror "${sources[@]}" ||
    failures+=("C++ files above are not formatted as .clang-format says; bash scripts/lint.sh --fix reformats them")

# clang-tidy reads the flags of each translation unit from the compile database, which a
# configure of the dev preset writes; the headers are checked through the sources that
# include them (HeaderFilterRegex).
# One interpreter is enough: scripts/test.sh's first, or when run alone the first found.
if [ -n "${MODGRAFT_VENV_PYTHONS:-}" ]; then
    python="${MODGRAFT_VENV_PYTHONS%% *}"
else
    mapfile -t pythons < <(available_pythons)
    [ "${#pythons[@]}" -gt 0 ] ||
        die "$(no_python_hint)"
    python="$(ensure_venv "${pythons[0]}")"
fi
build_dir="${MODGRAFT_BUILD}/cpp-debug"
(PATH="$(venv_bin "${python}"):${PATH}" cmake --preset dev -DPython_EXECUTABLE="${python}" >/dev/null)
[ -f "${build_dir}/compile_commands.json" ] || die "the dev preset wrote no ${build_dir}/compile_commands.json"

# The library's sources, and the Python package's view module beside them.
mapfile -t units < <(find src python -type f \( -name '*.cpp' -o -name '*.cc' \) | LC_ALL=C sort)
say "clang-tidy of ${#units[@]} sources under src/ and python/ and the headers they include ($("${clang_tidy}" --version | sed -n 's/.*LLVM version \([0-9.]*\).*/clang-tidy \1/p'))"
report="$(mktemp)"
trap 'rm -f "${report}"' EXIT
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc)" -n 1 "${clang_tidy}" -p "${build_dir}" --quiet >"${report}" 2>&1; then
    grep -v -E '^[0-9]+ warnings? generated\.$' "${report}" >&2
    failures+=("clang-tidy findings above; fix each, or suppress it on its line with // NOLINT(check): reason")
fi

say "relative links of the Markdown files (tests/check_links.py)"
"${python}" "${MODGRAFT_ROOT}/tests/check_links.py" "${MODGRAFT_ROOT}" >&2 ||
    failures+=("links above name a file or a heading that does not exist")

say "error messages of src/ against docs/reference.md (tests/check_error_messages.py)"
"${python}" "${MODGRAFT_ROOT}/tests/check_error_messages.py" >&2 ||
    failures+=("error messages above are thrown by the library and missing from docs/reference.md's Errors")

[ "${#failures[@]}" -eq 0 ] || die "$(printf '%s\n' "${failures[@]}")"
say "lint passed"
