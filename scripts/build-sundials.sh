#!/usr/bin/env bash
# Builds the parts of SUNDIALS the program links (CVODE, the serial vector,
# dense matrix and linear solver, Newton solver) from the Debian source of the
# installed libsundials-dev, optimised, as static libraries, into
# .deps/sundials-opt. Debian's own build passes no optimisation flags; the
# same sources at -O3 give the same bits as long as no fused multiply-add is
# contracted, hence -ffp-contract=off (and no -march, no fast-math).
# Idempotent: an existing build is kept. The source is fetched by
# scripts/install-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
prefix="$deps/sundials-opt"
if ls "$prefix"/lib*/libsundials_cvode.a >/dev/null 2>&1; then exit 0; fi
src=$(ls -d "$deps"/sundials-src/sundials-*/ 2>/dev/null | head -n 1)
if [ -z "$src" ]; then
    echo "SUNDIALS source not found under $deps/sundials-src: run scripts/install-deps.sh" >&2
    exit 1
fi
bdir="$deps/sundials-build"
log="$deps/sundials-build.log"
rm -rf "$bdir"
trap 'echo "SUNDIALS build failed; see $log" >&2' ERR
echo "Building optimised SUNDIALS (CVODE) from $src"
cmake -S "$src" -B "$bdir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc \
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
