#!/usr/bin/env bash
# Fetches the Debian source package of a SUNDIALS version (for the optimised
# build) into DEST: VERSION is an upstream version (7.1.1) or a full Debian
# version (7.1.1+dfsg1-10). When no configured source list carries it, a
# deb-src entry for Debian's next release is added (source packages only,
# nothing installed from it). Idempotent.
# Usage: fetch-sundials-source.sh VERSION DEST
set -euo pipefail
want=$1
dest=$2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ls -d "$dest"/sundials-*/ >/dev/null 2>&1; then exit 0; fi

have_srcs() { grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; }
find_version() {  # the Debian version of the source package matching $want
    apt-cache showsrc sundials 2>/dev/null | awk '/^Version:/ { print $2 }' |
        awk -v w="$want" '$0 == w || index($0, w "+") == 1 || index($0, w "-") == 1' | sort -V | tail -n 1
}
add_list() {  # suite: deb-src entries of Debian's archive for it
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$1" |
        $SUDO tee "/etc/apt/sources.list.d/ccnmodel-$1-src.sources" >/dev/null
}

ver=$(find_version)
if [ -z "$ver" ]; then
    if ! have_srcs && [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $SUDO tee /etc/apt/sources.list.d/ccnmodel-deb-src.sources >/dev/null
    fi
    $SUDO apt-get update -q >/dev/null
    ver=$(find_version)
fi
if [ -z "$ver" ]; then
    add_list trixie
    $SUDO apt-get update -q >/dev/null
    ver=$(find_version)
fi
if [ -z "$ver" ]; then
    echo "No Debian source package of sundials $want found" >&2
    exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
(cd "$dest" && apt-get source -q "sundials=$ver" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
if ! ls -d "$dest"/sundials-*/ >/dev/null 2>&1; then
    echo "Could not fetch the source of sundials $ver" >&2
    exit 1
fi
echo "SUNDIALS $ver source in $(ls -d "$dest"/sundials-*/)"
