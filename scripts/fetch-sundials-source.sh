#!/usr/bin/env bash
# Fetches the Debian source package of a SUNDIALS version (for the optimised
# build) into DEST: VERSION is an upstream version (7.1.1) or a full Debian
# version (7.1.1+dfsg1-10). When no configured source list carries it, deb-src
# entries mirroring the machine's deb entries are added and, failing that, one
# for Debian's next release (source packages only, nothing installed from
# it). Works from a fresh machine's apt state: no deb-src entries, package
# lists empty or stale. Idempotent.
# Usage: fetch-sundials-source.sh VERSION DEST
set -euo pipefail
want=$1
dest=$2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ls -d "$dest"/sundials-*/ >/dev/null 2>&1; then exit 0; fi

fail() { echo "fetch-sundials-source: $*" >&2; exit 1; }
have_srcs() { grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; }
find_version() {  # the Debian version of the source package matching $want, or nothing
    # apt-cache exits 100 while no deb-src entry has been read: that is "not
    # found yet", not an error, so its status must not end the script.
    { apt-cache showsrc sundials 2>/dev/null || true; } | awk '/^Version:/ { print $2 }' |
        awk -v w="$want" '$0 == w || index($0, w "+") == 1 || index($0, w "-") == 1' | sort -V | tail -n 1
}
add_list() {  # suite: deb-src entries of Debian's archive for it
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$1" |
        $SUDO tee "/etc/apt/sources.list.d/ccnmodel-$1-src.sources" >/dev/null ||
        fail "cannot write /etc/apt/sources.list.d/ccnmodel-$1-src.sources (run as root or with sudo)"
}
update_lists() {
    local log
    log=$(mktemp)
    if ! $SUDO apt-get update -q >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "apt-get update failed (see above): check the network and /etc/apt/sources.list.d/, then run make again"
    fi
    rm -f "$log"
}

ver=$(find_version)
if [ -z "$ver" ]; then
    # Source entries mirroring the distribution's deb entries (deb822 or
    # one-line format); then re-read the lists, which may be empty or stale.
    if ! have_srcs; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
                $SUDO tee /etc/apt/sources.list.d/ccnmodel-deb-src.sources >/dev/null ||
                fail "cannot write /etc/apt/sources.list.d/ccnmodel-deb-src.sources (run as root or with sudo)"
        elif [ -f /etc/apt/sources.list ] && grep -qs '^deb ' /etc/apt/sources.list; then
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
                $SUDO tee /etc/apt/sources.list.d/ccnmodel-deb-src.list >/dev/null ||
                fail "cannot write /etc/apt/sources.list.d/ccnmodel-deb-src.list (run as root or with sudo)"
        fi
    fi
    update_lists
    ver=$(find_version)
fi
if [ -z "$ver" ]; then
    add_list trixie
    update_lists
    ver=$(find_version)
fi
[ -n "$ver" ] || fail "no Debian source package of sundials $want found in the configured archives"
rm -rf "$dest"
mkdir -p "$dest"
log=$(mktemp)
if ! (cd "$dest" && apt-get source -q "sundials=$ver") >"$log" 2>&1; then
    grep -v '^W: Download is performed unsandboxed' "$log" >&2 || true
fi
rm -f "$log"
ls -d "$dest"/sundials-*/ >/dev/null 2>&1 ||
    fail "could not fetch the source of sundials $ver (apt-get source needs dpkg-dev and the network)"
echo "SUNDIALS $ver source in $(ls -d "$dest"/sundials-*/)"
