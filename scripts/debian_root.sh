# The CPython versions that this machine's Debian release does not ship, 3.14 and 3.15,
# come from a root of Debian's testing suite, made with debootstrap from the package
# source that the machine's apt uses. Its binaries need a newer glibc than the machine's,
# so they run only inside the root, entered with chroot as root. Sourced after common.sh;
# run as a command, `bash scripts/debian_root.sh COMMAND...` runs COMMAND in the root.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
fi

# The root is kept between runs in the user's cache and made again when it is missing,
# when what it is made of changed, or when it is older than MODGRAFT_DEBIAN_ROOT_DAYS days
# (testing moves on; a root of that age still builds, but no longer tests what a user of
# the suite would install).
# The user's home is HOME, or, where that is unset (a command started with env -i, a
# minimal root), the one of the password database, which the shell's ~ gives then.
MODGRAFT_USER_HOME=~
MODGRAFT_DEBIAN_ROOT="${XDG_CACHE_HOME:-${MODGRAFT_USER_HOME}/.cache}/modgraft/debian-testing"
MODGRAFT_DEBIAN_ROOT_DAYS=14
# The interpreters that the root provides, newest first, as they are named inside it.
MODGRAFT_ROOT_PYTHONS=(/usr/bin/python3.15 /usr/bin/python3.14)
# Everything the suites run inside the root, so that nothing is installed there later:
# the interpreters with their headers and venv (_testcapi comes with the standard
# library); pip for the interpreters themselves (Debian's, in /usr/lib/python3/
# dist-packages, which every version's path holds), which the --user and --target
# layouts run; the compiler, make for the consumer project, pkg-config (pkgconf) for the
# meson-python package and the check of modgraft.pc, valgrind for the benchmarks'
# instruction counts. A change of this list makes the root again.
debian_root_packages=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv
    python3-pip g++ make pkgconf valgrind ca-certificates)

# The URI of the Debian archive that apt reads this machine's own release from
# (VERSION_CODENAME of /etc/os-release), in one-line .list or deb822 .sources form.
debian_mirror() {
    local codename files=()
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    [ -n "${codename}" ] || die "/etc/os-release names no VERSION_CODENAME: cannot tell which apt source is Debian's"
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "${file}" ] && files+=("${file}")
    done
    [ "${#files[@]}" -gt 0 ] || die "no apt sources in /etc/apt/sources.list*"
    awk -v codename="${codename}" '
        function found(uri) { sub(/\/+$/, "", uri); print uri; exit }
        # One-line form: deb [options] URI SUITE COMPONENT...
        FILENAME ~ /\.list$/ && $1 == "deb" {
            field = 2
            if ($field ~ /^\[/) { while ($field !~ /\]$/) field++; field++ }
            if ($(field + 1) == codename) found($field)
            next
        }
        # deb822 form: stanzas of "Field: value" lines, separated by blank lines.
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^[ \t]*$/ || FNR == 1) { types = ""; uris = ""; suites = "" }
            if ($0 ~ /^[ \t]*#/) next
            if (tolower($1) == "types:") types = " " substr($0, index($0, ":") + 1) " "
            if (tolower($1) == "uris:") uris = $2
            if (tolower($1) == "suites:") suites = " " substr($0, index($0, ":") + 1) " "
            if (types ~ / deb / && uris != "" && suites ~ (" " codename " ")) found(uris)
        }' "${files[@]}"
}

# What the root is made of; a root whose record differs is made again.
debian_root_recipe() {
    printf 'suite testing\nmirror %s\npackages %s\n' "$1" "${debian_root_packages[*]}"
}

# Fails when anything is mounted at or below the directory: removing it then would
# remove what the mount shows (the checkout, /dev).
refuse_if_mounted_below() {
    local dir="$1"
    if awk -v dir="${dir}" '$2 == dir || index($2, dir "/") == 1 { busy = 1 } END { exit !busy }' /proc/mounts; then
        die "${dir} has file systems mounted below it (another run inside the root?); unmount them first"
    fi
}

# Makes the root when it is missing or stale. The new root is made beside the old one and
# takes its place only once debootstrap succeeded.
ensure_debian_root() {
    local root="${MODGRAFT_DEBIAN_ROOT}" mirror recipe stamp age_days
    [ "$(id -u)" -eq 0 ] || die "CPython 3.14 and 3.15 run in a chroot of Debian testing, which takes root (CI runs as root)"
    mirror="$(debian_mirror)"
    [ -n "${mirror}" ] || die "no Debian apt source for this release in /etc/apt/sources.list*"
    recipe="$(debian_root_recipe "${mirror}")"
    stamp="${root}/.modgraft-root"
    mkdir -p "$(dirname "${root}")"
    # One run at a time checks and makes the root; another waits for it here.
    local lock
    exec {lock}>"${root}.lock"
    flock "${lock}"
    if [ -f "${stamp}" ] && [ "$(sed -n '1,3p' "${stamp}")" = "${recipe}" ]; then
        age_days=$((($(date +%s) - $(sed -n 's/^made //p' "${stamp}")) / 86400))
        if [ "${age_days}" -lt "${MODGRAFT_DEBIAN_ROOT_DAYS}" ]; then
            exec {lock}>&-
            return 0
        fi
        say "the Debian testing root is ${age_days} days old; making it again"
    fi
    ensure_debian_packages debootstrap
    local new="${root}.new" started=${SECONDS} packages
    refuse_if_mounted_below "${new}"
    rm -rf --one-file-system "${new}"
    packages="${debian_root_packages[*]}"
    say "making a root of Debian testing from ${mirror} in ${new} (a few minutes)"
    debootstrap --variant=minbase --include="${packages// /,}" testing "${new}" "${mirror}" >"${new}.log" 2>&1 ||
        die "debootstrap of Debian testing from ${mirror} failed; its log is ${new}.log"
    { echo "${recipe}"; echo "made $(date +%s)"; } >"${new}/.modgraft-root"
    if [ -e "${root}" ]; then
        refuse_if_mounted_below "${root}"
        rm -rf --one-file-system "${root}"
    fi
    mv "${new}" "${root}"
    rm -f "${new}.log"
    exec {lock}>&-
    say "made the Debian testing root in $((SECONDS - started)) s"
}

# copy_into_root PATH [TARGET]: copies a host file or directory to the same path (or
# TARGET) inside the root, replacing what is there.
copy_into_root() {
    local source="$1" target="${MODGRAFT_DEBIAN_ROOT}${2:-$1}"
    mkdir -p "$(dirname "${target}")"
    rm -rf --one-file-system "${target}"
    cp -rL "${source}" "${target}"
}

# The absolute paths that pip's configuration files (given as arguments) and the PIP_*
# variables name: files such as a certificate or a constraints file, and local
# directories of packages, also as file:// URLs.
pip_named_paths() {
    {
        if [ "$#" -gt 0 ]; then grep -hoE '(^|[ =]|file://)/[^ ,;"]+' "$@" 2>/dev/null; fi
        env | grep '^PIP_' | cut -d= -f2- | tr ' ' '\n'
    } | sed -E 's#^([ =]|file://)##' | grep '^/' | sed 's#/*$##' | sort -u
}

# What pip and the resolver of the root need to reach the package index as the machine
# does: the resolver configuration, pip's configuration files and the files that they or
# PIP_* variables name, and the certificate bundle, copied in. The directories that they
# name are mounted read-only in in_debian_root. Nothing names a host.
pip_named_directories=()
copy_network_configuration() {
    local file configs=() named
    copy_into_root /etc/resolv.conf
    if [ -f /etc/hosts ]; then copy_into_root /etc/hosts; fi
    for file in /etc/ssl/certs/ca-certificates.crt "${SSL_CERT_FILE:-}" "${REQUESTS_CA_BUNDLE:-}"; do
        if [ -n "${file}" ] && [ -f "${file}" ]; then copy_into_root "${file}"; fi
    done
    for file in /etc/pip.conf /etc/xdg/pip "${XDG_CONFIG_HOME:-${MODGRAFT_USER_HOME}/.config}/pip" \
        "${MODGRAFT_USER_HOME}/.pip" "${PIP_CONFIG_FILE:-}"; do
        [ -n "${file}" ] && [ -e "${file}" ] || continue
        case "${file}" in
            # The user's own files go to the home of root inside the root.
            "${MODGRAFT_USER_HOME}"/*) copy_into_root "${file}" "/root${file#"${MODGRAFT_USER_HOME}"}" ;;
            *) copy_into_root "${file}" ;;
        esac
        if [ -d "${file}" ]; then configs+=("${file}"/*); else configs+=("${file}"); fi
    done
    pip_named_directories=()
    while read -r named; do
        if [ -f "${named}" ]; then
            copy_into_root "${named}"
        elif [ -d "${named}" ] && [[ " ${configs[*]} " != *" ${named}/"* ]]; then
            # The pages of a local index (a directory "simple") may link to files beside it.
            [ "${named##*/}" = simple ] && named="$(dirname "${named}")"
            pip_named_directories+=("${named}")
        fi
    done < <(pip_named_paths "${configs[@]}")
}

# Whether a path is inside the root (an interpreter of the root, named from outside).
inside_debian_root() {
    case "$1" in "${MODGRAFT_DEBIAN_ROOT}"/*) return 0 ;; *) return 1 ;; esac
}

debian_root_mounts=()
# Unmounts what enter_debian_root mounted, innermost first; run on every exit.
leave_debian_root() {
    local index
    for ((index = ${#debian_root_mounts[@]} - 1; index >= 0; index--)); do
        umount "${debian_root_mounts[index]}" 2>/dev/null || umount -l "${debian_root_mounts[index]}" ||
            say "could not unmount ${debian_root_mounts[index]}"
    done
    debian_root_mounts=()
}

mount_in_root() {
    local target="${MODGRAFT_DEBIAN_ROOT}$1"
    shift
    mkdir -p "${target}"
    mount "$@" "${target}" || die "could not mount $* at ${target}"
    debian_root_mounts+=("${target}")
}

# Mounts /proc, /dev, /dev/pts, a /dev/shm and, read-only, the directories that pip's
# configuration names in the root MODGRAFT_DEBIAN_ROOT, after copy_network_configuration;
# they are unmounted again on exit, interruption or termination.
mount_root_file_systems() {
    trap leave_debian_root EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mount_in_root /proc -t proc proc
    mount_in_root /dev --bind /dev
    mount_in_root /dev/pts --bind /dev/pts
    mount_in_root /dev/shm -t tmpfs tmpfs
    local directory
    while read -r directory; do
        if [ -n "${directory}" ]; then mount_in_root "${directory}" --bind -o ro "${directory}"; fi
    done < <(printf '%s\n' "${pip_named_directories[@]}" | sort -u)
}

# in_debian_root COMMAND...: makes the root if needed and runs COMMAND in it as root, with
# /proc, /dev and this checkout (at its own path) mounted, the network configuration
# copied in and a clean environment but for the pip, proxy and CI variables. Everything
# is unmounted again, also when the command fails or the run is interrupted.
in_debian_root() {
    ensure_debian_root
    copy_network_configuration
    mount_root_file_systems
    mount_in_root "${MODGRAFT_ROOT}" --bind "${MODGRAFT_ROOT}"
    local environment=() variable status=0
    while IFS= read -r variable; do environment+=("${variable}"); done < <(env |
        grep -E '^(PIP_[A-Z_]*|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|CI|TERM)=')
    chroot "${MODGRAFT_DEBIAN_ROOT}" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 PIP_ROOT_USER_ACTION=ignore "${environment[@]}" "$@" || status=$?
    leave_debian_root
    trap - EXIT INT TERM
    return "${status}"
}

# reexec_in_debian_root SCRIPT ARGS...: when MODGRAFT_PYTHON names an interpreter of the
# root from outside it, runs SCRIPT inside the root with that interpreter instead, and
# exits with its status.
reexec_in_debian_root() {
    [ -n "${MODGRAFT_PYTHON:-}" ] && inside_debian_root "${MODGRAFT_PYTHON}" || return 0
    # chroot starts the command in the root's /.
    local script
    script="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    shift
    local status=0
    in_debian_root env MODGRAFT_PYTHON="${MODGRAFT_PYTHON#"${MODGRAFT_DEBIAN_ROOT}"}" bash "${script}" "$@" || status=$?
    exit "${status}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    [ "$#" -gt 0 ] || die "usage: bash scripts/debian_root.sh COMMAND [ARGS...]"
    in_debian_root "$@"
fi
