#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the program,
# and fetches the Debian source of the installed SUNDIALS version (built
# optimised by scripts/build-sundials.sh). Idempotent: a package already
# present is never reinstalled, a source already fetched is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
updated=0
apt_update() {
    if [ $updated -eq 0 ]; then $SUDO apt-get update; updated=1; fi
}

# Extra package names may be given as arguments (the benchmarks add
# libbenchmark-dev, fuzzing adds clang).
pkgs=(g++ gcc cmake make libsundials-dev libsuitesparse-dev libgtest-dev dpkg-dev python3 python3-pytest python3-numpy
      python3-pandas python3-matplotlib parallel "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# SUNDIALS source of exactly the installed version, from the machine's own
# Debian archive (a deb-src entry mirroring its deb entries is added if none).
src="$root/.deps/sundials-src"
if ! ls -d "$src"/sundials-*/ >/dev/null 2>&1; then
    ver=$(dpkg-query -W -f='${Version}' libsundials-dev)
    if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
                $SUDO tee /etc/apt/sources.list.d/ccnmodel-deb-src.sources >/dev/null
        else
            grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
                $SUDO tee /etc/apt/sources.list.d/ccnmodel-deb-src.list >/dev/null
        fi
        updated=0
    fi
    apt_update
    rm -rf "$src"
    mkdir -p "$src"
    (cd "$src" && apt-get source -q "sundials=$ver" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    if ! ls -d "$src"/sundials-*/ >/dev/null 2>&1; then
        echo "Could not fetch the source of sundials $ver" >&2
        exit 1
    fi
fi
