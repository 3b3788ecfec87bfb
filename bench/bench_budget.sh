#!/usr/bin/env bash
# Cost of the alpha budget on the alpha example (FASTGRW=T, --independent):
# the plain fits, the six-key budget and SSERR= with DAVGERR=, at one thread
# (ratios to the plain fits) and at two (ratios to their own one-thread
# time); the same batches of a baseline commit built in the same call; and
# the best two threads over one that the host allows in the same spell.
# Usage: bench_budget.sh BUILD_DIR [BASELINE_COMMIT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bdir=$(realpath "${1:-build-bench}")
exe="$bdir/ccnmodel"
base=""
[ $# -ge 2 ] && base=$(bash "$root/bench/build_baseline.sh" "$2" "$bdir")
repeats=${REPEATS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
six="SSERR=0.05\nQERR=0.02\nPERR=0.01\nDPERR=0.03\nKAPERR=0.1\nDAVGERR=0.01\n"
two="SSERR=0.05\nDAVGERR=0.01\n"

run() {  # exe, threads, option lines -> seconds
    local d="$tmp/run"
    rm -rf "$d"
    cp -r "$root/examples/alpha" "$d"
    printf "FASTGRW=T\n$3" >> "$d/GrowthModelInputs.dat"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$d" && "$1" --threads "$2" --independent observed.inp >/dev/null 2>&1) ||
        { echo "bench_budget: the batch failed ($1, $2 threads)" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a) ? b : a }'; }

# The host's own ceiling: two one-thread batches of the plain fits at once,
# against one alone. Work split into two equal halves, one per core, cannot
# take less than (the pair's time) / (twice the lone time) of its one-thread
# time: 0.5 on two equal idle cores, more where they are unequal or shared.
ceiling() {  # exe -> ratio
    local d1="$tmp/c1" d2="$tmp/c2" t0 t1 t2
    for d in "$d1" "$d2"; do
        rm -rf "$d"
        cp -r "$root/examples/alpha" "$d"
        printf "FASTGRW=T\n" >> "$d/GrowthModelInputs.dat"
    done
    t0=$(date +%s.%N)
    (cd "$d1" && "$1" --threads 1 --independent observed.inp >/dev/null 2>&1)
    t1=$(date +%s.%N)
    (cd "$d1" && "$1" --threads 1 --independent observed.inp >/dev/null 2>&1) &
    (cd "$d2" && "$1" --threads 1 --independent observed.inp >/dev/null 2>&1)
    wait
    t2=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.3f", (c - b) / (2 * (b - a)) }'
}

# Each repeat times the plain fits, the six keys and SSERR+DAVGERR back to
# back, so that its ratios compare runs made in the same spell of the
# (shared) host; the figures are the medians over the repeats, the times
# the best.
median() { tr ' ' '\n' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
declare -A best ratios
ceilings=""
for _ in $(seq "$repeats"); do
    ceilings+=" $(ceiling "$exe")"
    for e in now ${base:+base}; do
        x=$exe; [ "$e" = base ] && x=$base
        declare -A t=()
        for th in 1 2; do
            for c in plain six two; do
                o=""; [ "$c" = six ] && o=$six; [ "$c" = two ] && o=$two
                t[$th-$c]=$(run "$x" "$th" "$o")
                k="$e-$th-$c"
                best[$k]=$(min "${best[$k]:-1e9}" "${t[$th-$c]}")
            done
            for c in six two; do
                ratios[$e-$th-$c]+=" $(ratio "${t[$th-$c]}" "${t[$th-plain]}")"
            done
        done
        for c in six two; do ratios[$e-par-$c]+=" $(ratio "${t[2-$c]}" "${t[1-$c]}")"; done
        unset t
    done
done
for e in now ${base:+base}; do
    label="this build"; [ "$e" = base ] && label="baseline $2"
    echo "== alpha budget, $label (times best of $repeats, ratios median of $repeats paired repeats)"
    for th in 1 2; do
        printf "  %d thread(s): plain fits %.2f s; six keys %.2f s (%.2fx the plain fits); SSERR+DAVGERR %.2f s (%.2fx)\n" \
            "$th" "${best[$e-$th-plain]}" "${best[$e-$th-six]}" "$(echo "${ratios[$e-$th-six]}" | median)" \
            "${best[$e-$th-two]}" "$(echo "${ratios[$e-$th-two]}" | median)"
    done
    printf "  2 threads over 1: six keys %.2f, SSERR+DAVGERR %.2f (target <= 0.6)\n" \
        "$(echo "${ratios[$e-par-six]}" | median)" "$(echo "${ratios[$e-par-two]}" | median)"
done
echo "  targets at one thread: six keys <= 5x, SSERR+DAVGERR <= 2.5x the plain fits"
printf "  host ceiling (two one-thread plain-fit batches at once over twice one alone, median): %.2f\n" \
    "$(echo "$ceilings" | median)"
