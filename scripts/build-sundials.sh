#!/usr/bin/env bash
# Builds the parts of SUNDIALS the program links (CVODE, the serial vector,
# dense matrix and linear solver, Newton solver), optimised, as static
# libraries. Debian's own build passes no optimisation flags; the same
# sources at -O3 give the same bits as long as no fused multiply-add is
# contracted, hence -ffp-contract=off (and no -march, no fast-math).
#
# Usage: build-sundials.sh [SOURCE PREFIX]
#   without arguments: the Debian source of the installed libsundials-dev
#   (fetched by scripts/install-deps.sh) into .deps/sundials-opt;
#   with them: any SUNDIALS 6.x or 7.x source tree into PREFIX.
# Idempotent: an existing build is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
if [ $# -ge 2 ]; then
    src=$1
    prefix=$2
else
    prefix="$deps/sundials-opt"
    # No unpacked source is not an error here: the message below says what to do.
    src=$(ls -d "$deps"/sundials-src/sundials-*/ 2>/dev/null | head -n 1 || true)
fi
if ls "$prefix"/lib*/libsundials_cvode.a >/dev/null 2>&1; then exit 0; fi
if [ -z "$src" ] || [ ! -f "$src/include/cvode/cvode.h" ]; then
    echo "SUNDIALS source not found (${src:-$deps/sundials-src}): run scripts/install-deps.sh on Debian," \
         "or give a source tree with -DCCN_SUNDIALS_SOURCE=DIR" >&2
    exit 1
fi
mkdir -p "$(dirname "$prefix")"
bdir="$prefix-build"
log="$prefix-build.log"
cc=${CC:-$(command -v gcc || command -v cc)}
rm -rf "$bdir"
trap 'echo "SUNDIALS build failed; see $log" >&2' ERR
echo "Building optimised SUNDIALS (CVODE) from $src"
cmake -S "$src" -B "$bdir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS_RELEASE="-O3 -ffp-contract=off" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_ARKODE=OFF -DBUILD_CVODE=ON -DBUILD_CVODES=OFF -DBUILD_IDA=OFF -DBUILD_IDAS=OFF \
    -DBUILD_KINSOL=OFF -DEXAMPLES_ENABLE_C=OFF -DEXAMPLES_ENABLE_CXX=OFF -DEXAMPLES_INSTALL=OFF \
    -DENABLE_MPI=OFF -DENABLE_OPENMP=OFF -DENABLE_PTHREAD=OFF -DENABLE_LAPACK=OFF >"$log" 2>&1
cmake --build "$bdir" -j "$(nproc 2>/dev/null || echo 2)" >>"$log" 2>&1
cmake --install "$bdir" >>"$log" 2>&1
rm -rf "$bdir"
echo "Optimised SUNDIALS installed in $prefix"
