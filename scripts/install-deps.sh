#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the program.
# Idempotent: a package already present is never reinstalled.
set -euo pipefail

# Extra package names may be given as arguments (the benchmarks add
# libbenchmark-dev).
pkgs=(g++ cmake make libsundials-dev libgtest-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then missing+=("$p"); fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
