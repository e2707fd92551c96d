#!/usr/bin/env bash
# The README's two commands on a fresh machine of a Debian suite, as a new user has one:
#
#   bash scripts/fresh_machine.sh SUITE      (trixie, bookworm, ...; as root)
#
# makes a minimal root of SUITE with debootstrap (nothing but what minbase holds and the
# certificate bundle), copies in this machine's resolver, certificate bundle and pip
# configuration (naming no host), unpacks this checkout's HEAD into it, and runs
# `bash scripts/example.sh` and `bash scripts/test.sh` there, as root, with no standard
# input. Not part of the test command. The root is build/fresh-SUITE, made again on each
# run; the commands' output goes to build/fresh-SUITE-example.log and -test.log.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "${MODGRAFT_ROOT}/scripts/debian_root.sh"

[ "$#" -eq 1 ] || die "usage: bash scripts/fresh_machine.sh SUITE (trixie, bookworm, ...)"
suite="$1"
[ "$(id -u)" -eq 0 ] || die "a fresh root is made with debootstrap and entered with chroot, which takes root"
ensure_debian_packages debootstrap git

mirror="$(debian_mirror)"
[ -n "${mirror}" ] || die "no Debian apt source for this release in /etc/apt/sources.list*"
fresh="${MODGRAFT_BUILD}/fresh-${suite}"
refuse_if_mounted_below "${fresh}"
rm -rf --one-file-system "${fresh}"
mkdir -p "${MODGRAFT_BUILD}"
say "making a minimal root of Debian ${suite} from ${mirror} in ${fresh#"${MODGRAFT_ROOT}"/}"
debootstrap --variant=minbase --include=ca-certificates "${suite}" "${fresh}" "${mirror}" >"${fresh}.log" 2>&1 ||
    die "debootstrap of Debian ${suite} failed; its log is ${fresh}.log"

# The helpers of debian_root.sh copy into, and mount in, the root they are given.
MODGRAFT_DEBIAN_ROOT="${fresh}"
copy_network_configuration
mkdir -p "${fresh}/root/modgraft"
git -C "${MODGRAFT_ROOT}" archive --format=tar HEAD | tar -x -C "${fresh}/root/modgraft"

mount_root_file_systems
environment=()
while IFS= read -r variable; do environment+=("${variable}"); done < <(env |
    grep -E '^(PIP_[A-Z_]*|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY)=')

# run_command NAME COMMAND: runs the README command in the fresh root; its status.
statuses=()
run_command() {
    local name="$1" command="$2" status=0 started=${SECONDS}
    say "in Debian ${suite}: ${command}"
    chroot "${fresh}" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 "${environment[@]}" bash -c "cd /root/modgraft && ${command}" \
        </dev/null >"${fresh}-${name}.log" 2>&1 || status=$?
    say "${command}: exit status ${status} after $((SECONDS - started)) s; the last lines of its output:"
    tail -n 8 "${fresh}-${name}.log" >&2
    statuses+=("${command}: ${status}")
}
run_command example "bash scripts/example.sh"
run_command test "bash scripts/test.sh"
say "Debian ${suite}: ${statuses[*]}"
