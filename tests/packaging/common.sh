# shellcheck shell=sh
# Sourced by the packaging tests. Each test script runs twice: on the host it
# finds the package, runs itself again inside tests/sandbox/sandbox-run, and
# checks afterwards that the host's packages are exactly as before; inside the
# sandbox it installs, upgrades and removes packages.

top=$(cd "$(dirname "$0")/../.." && pwd)
name=$(basename "$0")

fail() {
    echo "$name: FAIL: $*" >&2
    exit 1
}

# The package that scripts/build-deb made in DIR: sets $deb.
find_package() {
    [ -d "$1" ] || fail "$1 does not exist: build the package first with scripts/build-deb"
    set -- "$1"/sysrenew_*_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        fail "no single sysrenew_*.deb in $(dirname "$1"): build it with scripts/build-deb"
    fi
    # shellcheck disable=SC2034 # read by the test that sources this file
    deb=$1
}

# On the host: runs this script again on DIR inside the sandbox, with
# DIR bound there, and returns only inside it.
enter_sandbox() {
    [ "${SYSRENEW_SANDBOX:-}" = 1 ] && return 0
    [ "$(id -u)" = 0 ] || fail "needs root: it runs dpkg inside tests/sandbox/sandbox-run"
    dir=$(cd "$1" && pwd -P)
    before=$(dpkg -l | md5sum)
    status=0
    "$top/tests/sandbox/sandbox-run" --bind "$dir" -- "$0" "$dir" || status=$?
    [ "$(dpkg -l | md5sum)" = "$before" ] || fail "the host's package state changed"
    [ "$status" -eq 0 ] || exit "$status"
    echo "$name: ok"
    exit 0
}

# Polls a condition every 0.2 s for at most SECONDS; so that a fault shows as a
# failure instead of a hang, never as a measure of speed.
wait_until() {
    seconds=$1
    shift
    tries=$((seconds * 5))
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.2
    done
}
