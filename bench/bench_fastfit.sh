#!/usr/bin/env bash
# Cost of the fast alpha search (FASTFIT=T) against the bisection search, in
# one build and one call: the plain fits at one thread on the alpha example
# and on bench/fastfit/other.inp (other flows, pressures and sheath ratios),
# and the six-key budget with FASTFIT=T at two threads against the bisection
# search's plain fits at one thread (FASTGRW=T, --independent). Medians of
# paired repeats (each repeat times its batches back to back).
# Usage: bench_fastfit.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-build-bench}")/ccnmodel
repeats=${REPEATS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
six="SSERR=0.05\nQERR=0.02\nPERR=0.01\nDPERR=0.03\nKAPERR=0.1\nDAVGERR=0.01\n"

run() {  # folder, run file, threads, option lines -> seconds
    local d="$tmp/run"
    rm -rf "$d"
    cp -r "$1" "$d"
    printf "FASTGRW=T\n$4" > "$d/GrowthModelInputs.dat"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$d" && "$exe" --threads "$3" --independent "$2" >/dev/null 2>&1) ||
        { echo "bench_fastfit: the batch failed ($2, $3 threads, $4)" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

declare -A r
for _ in $(seq "$repeats"); do
    for b in "alpha:$root/examples/alpha:observed.inp" "other:$root/bench/fastfit:other.inp"; do
        IFS=: read -r name dir file <<<"$b"
        bis=$(run "$dir" "$file" 1 "")
        fast=$(run "$dir" "$file" 1 "FASTFIT=T\n")
        r[$name-plain]+=" $(ratio "$fast" "$bis")"
        r[$name-bis]+=" $bis"
        r[$name-fast]+=" $fast"
        if [ "$name" = alpha ]; then
            b6=$(run "$dir" "$file" 2 "FASTFIT=T\n$six")
            r[$name-six]+=" $(ratio "$b6" "$bis")"
        fi
    done
done
echo "fast alpha search (FASTFIT=T), medians of $repeats paired repeats:"
for name in alpha other; do
    echo "  $name: plain fits at one thread, fast / bisection: $(echo "${r[$name-plain]}" | median)" \
         "(bisection $(echo "${r[$name-bis]}" | median) s, fast $(echo "${r[$name-fast]}" | median) s; target 0.4)"
done
echo "  alpha: six-key budget with FASTFIT=T at two threads / bisection search's plain fits at one thread:" \
     "$(echo "${r[alpha-six]}" | median) (target 1.8)"
