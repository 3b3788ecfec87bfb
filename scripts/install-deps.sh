#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the program,
# and fetches the Debian source of the installed SUNDIALS version (built
# optimised by scripts/build-sundials.sh). Idempotent: a package already
# present is never reinstalled, a source already fetched is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Without Debian's package tools nothing is installed: what the build needs
# is checked and, if anything is missing, named in one message.
if [ -n "${CCN_NO_APT:-}" ] || ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg >/dev/null 2>&1; then
    exec bash "$root/scripts/check-deps.sh"
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() { echo "install-deps: $*" >&2; exit 1; }
updated=0
apt_update() {  # the package lists may be empty or stale on a fresh machine
    if [ $updated -eq 0 ]; then
        $SUDO apt-get update || fail "apt-get update failed (see above): check the network and /etc/apt/sources.list.d/, then run make again"
        updated=1
    fi
}

# Extra package names may be given as arguments (the benchmarks add
# libbenchmark-dev, fuzzing adds clang).
pkgs=(g++ gcc cmake make libsundials-dev libsuitesparse-dev libgtest-dev dpkg-dev python3 python3-pytest python3-numpy python3-scipy
      python3-pandas python3-matplotlib python3-xarray python3-netcdf4 python3-tqdm python3-nbclient
      python3-nbformat python3-ipykernel python3-distributed parallel udunits-bin "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}" ||
        fail "apt-get install failed (see above) for: ${missing[*]}"
fi

# SUNDIALS source of exactly the installed version, from the machine's own
# Debian archive (a deb-src entry mirroring its deb entries is added if none).
if ! ls -d "$root/.deps/sundials-src"/sundials-*/ >/dev/null 2>&1; then
    ver=$(dpkg-query -W -f='${Version}' libsundials-dev 2>/dev/null) || fail "libsundials-dev is not installed"
    bash "$root/scripts/fetch-sundials-source.sh" "$ver" "$root/.deps/sundials-src" ||
        fail "the SUNDIALS source could not be fetched (see above)"
fi
