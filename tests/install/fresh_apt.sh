#!/usr/bin/env bash
# Proves that scripts/install-deps.sh works from a fresh Debian machine's apt
# state, on this machine's real apt: in a private mount namespace the source
# lists keep only the distribution's deb entries (no deb-src), apt's package
# lists and caches are empty tmpfs folders, and the script runs in a scratch
# clone of this tree. It must end with status 0 and the SUNDIALS source
# unpacked. Nothing outside the namespace changes: every apt folder the script
# writes to is a tmpfs of the namespace. Skips (status 0, saying why) where it
# cannot run: not root, no unshare, no apt.
# Usage: tests/install/fresh_apt.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "fresh-apt install test: SKIPPED: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a private mount namespace)"
command -v unshare >/dev/null 2>&1 || skip "no unshare (util-linux)"
command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1 || skip "no apt-get/dpkg"
unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The scratch clone: the committed tree plus the working tree's scripts, so an
# edit of the install path is tested before it is committed.
git clone -q "$root" "$scratch/clone" 2>/dev/null || cp -a "$root/." "$scratch/clone"
rm -rf "$scratch/clone/scripts" "$scratch/clone/.deps"
cp -a "$root/scripts" "$scratch/clone/scripts"

unshare -m --propagation private bash -s "$scratch" <<'INNER'
set -euo pipefail
scratch=$1
# The distribution's deb entries only: deb822 stanzas of deb.debian.org with
# deb-src dropped from their types, and the one-line format's deb lines.
keep=$scratch/sources
mkdir -p "$keep"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /URIs:[^\n]*(deb|security)\.debian\.org/ && /Types:[^\n]*deb([ \n]|$)/ {
             gsub(/ deb-src/, ""); gsub(/Types: deb-src deb/, "Types: deb"); print }' "$f" >"$keep/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list >"$scratch/sources.list" || true
fi
mount -t tmpfs tmpfs /etc/apt/sources.list.d
cp "$keep"/* /etc/apt/sources.list.d/ 2>/dev/null || true
[ -f /etc/apt/sources.list ] && mount --bind "$scratch/sources.list" /etc/apt/sources.list
# Empty package lists and caches, as before the first apt-get update.
mount -t tmpfs tmpfs /var/lib/apt/lists
mkdir -p /var/lib/apt/lists/partial
mount -t tmpfs tmpfs /var/cache/apt
mkdir -p /var/cache/apt/archives/partial
if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "fresh-apt install test: FAILED to hide the deb-src entries" >&2; exit 1
fi
cd "$scratch/clone"
bash scripts/install-deps.sh >"$scratch/install.log" 2>&1 || {
    rc=$?; cat "$scratch/install.log" >&2
    echo "fresh-apt install test: FAILED: scripts/install-deps.sh ended with status $rc" >&2; exit 1; }
ls "$scratch"/clone/.deps/sundials-src/sundials-*/include/cvode/cvode.h >/dev/null 2>&1 || {
    cat "$scratch/install.log" >&2
    echo "fresh-apt install test: FAILED: no SUNDIALS source unpacked" >&2; exit 1; }
INNER
rc=$?
[ $rc -eq 0 ] && echo "fresh-apt install test: passed (no deb-src entries, empty package lists)"
exit $rc
