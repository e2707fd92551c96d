#!/usr/bin/env bash
# The worked example: builds the library and a program that registers a module
# hierarchy, then prints the module tree it made.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

mapfile -t pythons < <(select_pythons any)
[ "${#pythons[@]}" -gt 0 ] ||
    die "no CPython 3.12 or later with C headers found on PATH or under pyenv; set MODGRAFT_PYTHON"
python="$(ensure_venv "${pythons[0]}")"
PATH="$(venv_bin "${python}"):${PATH}"
build_dir="${MODGRAFT_BUILD}/example"
say "building the library and the example in ${build_dir#"${MODGRAFT_ROOT}"/}"
cmake -S "${MODGRAFT_ROOT}" -B "${build_dir}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="${python}" -DMODGRAFT_BUILD_TESTS=OFF -DMODGRAFT_BUILD_EXAMPLES=ON >/dev/null
cmake --build "${build_dir}" >/dev/null
"${build_dir}/examples/print_tree/print_tree"
