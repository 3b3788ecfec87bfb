#!/usr/bin/env bash
# Throughput when several batches share the machine: the core count plus one
# processes started at once, each with the default thread count, against the
# same processes with one thread each (total wall time; the faster of two
# rounds each). Workloads: the growth and alpha example batches and a small
# alpha batch (12 x 10 grid, 3 records) repeated, as campaigns run it. Also
# one process alone: the growth example batch on all cores against one
# thread. With a second executable (a baseline build) its figures are
# printed beside, measured in the same call.
# Usage: bench_sharing.sh EXE [BASELINE_EXE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exes=("$(realpath "$1")")
[ $# -ge 2 ] && exes+=("$(realpath "$2")")
cores=$(nproc)
procs=$((cores + 1))
small_repeats=${SMALL_REPEATS:-8}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# the small alpha batch: three records of the alpha example on a 12 x 10 grid
mkdir -p "$tmp/small"
cp "$root/examples/alpha/GrowthModelInputs.dat" "$tmp/small/"
sed 's/^50 50$/12 10/' "$root/examples/alpha/settings.inp" > "$tmp/small/settings.inp"
head -n 5 "$root/examples/alpha/observed.inp" > "$tmp/small/observed.inp"

now() { date +%s.%N; }
# one process of a workload, in its own folder: growth, alpha, small
job() {  # exe workload folder
    local exe=$1 w=$2 d=$3
    case $w in
        growth) cp -r "$root/examples/growth/." "$d/"; (cd "$d" && "$exe" ammonium_sulphate.ion >/dev/null 2>&1) ;;
        alpha) cp -r "$root/examples/alpha/." "$d/"; (cd "$d" && "$exe" observed.inp >/dev/null 2>&1) ;;
        small) cp -r "$tmp/small/." "$d/"
               for _ in $(seq "$small_repeats"); do (cd "$d" && "$exe" --independent observed.inp >/dev/null 2>&1); done ;;
    esac
}
# wall time of n processes of a workload at once, threads per process (empty: default)
together() {  # exe workload n threads
    local t0 t1 pids=() i
    t0=$(now)
    for i in $(seq "$3"); do
        mkdir -p "$tmp/run$i"; rm -rf "${tmp:?}/run$i"/*
        if [ -n "$4" ]; then OMP_NUM_THREADS=$4 job "$1" "$2" "$tmp/run$i" &
        else (unset OMP_NUM_THREADS; job "$1" "$2" "$tmp/run$i") & fi
        pids+=($!)
    done
    wait "${pids[@]}"
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
best() {  # best of two rounds of together
    local a b
    a=$(together "$@"); b=$(together "$@")
    awk -v a="$a" -v b="$b" 'BEGIN { print (a < b) ? a : b }'
}

echo "Machine: $cores cores; $procs processes at once"
for exe in "${exes[@]}"; do
    label=$([ "$exe" = "${exes[0]}" ] && echo "now" || echo "baseline")
    for w in growth alpha small; do
        td=$(best "$exe" "$w" "$procs" "")
        t1=$(best "$exe" "$w" "$procs" 1)
        awk -v l="$label" -v w="$w" -v p="$procs" -v d="$td" -v o="$t1" 'BEGIN {
            printf "%-8s %-6s x%d at once: default threads %6.2f s, one thread each %6.2f s: ratio %.2f\n", l, w, p, d, o, d / o }'
    done
    ta=$(best "$exe" growth 1 "")
    t1=$(best "$exe" growth 1 1)
    awk -v l="$label" -v a="$ta" -v o="$t1" -v c="$cores" 'BEGIN {
        printf "%-8s growth alone: 1 thread %.2f s, %d threads %.2f s: speed-up %.2fx\n", l, o, c, a, o / a }'
done
