#!/usr/bin/env bash
# Builds the program as of a commit (once) for paired comparisons in the
# same benchmark call, and prints the path of its executable.
# Usage: build_baseline.sh COMMIT BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$1
bdir=$(realpath "$2")
src="$bdir/baseline-$commit-src"
build="$bdir/baseline-$commit-build"
if [ ! -x "$build/ccnmodel" ]; then
    rm -rf "$src" && mkdir -p "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
    # the optimised integrator of the working tree serves the old commit too
    [ -d "$root/.deps" ] && ln -sfn "$root/.deps" "$src/.deps"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCCN_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target ccnmodel >/dev/null
fi
echo "$build/ccnmodel"
