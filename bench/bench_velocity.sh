#!/usr/bin/env bash
# Velocity solving with and without the fast coupling (FASTFLW=T), in one
# call: one growth run of the growth example's aerosol (15 sections) on the
# default 50 x 50 grid, target supersaturation 0.45 %, 6 K-class column,
# depletion on, computed
#   - with the imposed velocity profile (the reference cost),
#   - with velocity solving and the fast coupling,
#   - with velocity solving and the segregated pressure correction,
#   - with the segregated pressure correction at a convergence threshold of
#     1e-9 (the reference values).
# Times are wall-clock, the faster of two alternating runs for the imposed
# profile and the fast coupling (other load only ever slows a run down), on
# one thread and on all cores. Prints counts, times, the time ratio fast /
# imposed and the differences of Sref, Sp (percentage points) and Tmax (K)
# from the reference values.
# Usage: bench_velocity.sh build-bench
set -euo pipefail
bdir=$(realpath "${1:-build-bench}")
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$bdir/bench_batch"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# one run: the example's first record with the target 0.45 %
{ head -2 "$root/examples/growth/ammonium_sulphate.ion"
  sed -n 3p "$root/examples/growth/ammonium_sulphate.ion" | awk '{ $4 = "0.45"; print }'
} > "$work/run.ion"

setup() {  # name, velocity solved (T/F), options, sormax, maxit
    local d="$work/$1"
    mkdir -p "$d"
    cp "$work/run.ion" "$d/"
    printf 'CALCDPL=T\n%b' "$3" > "$d/GrowthModelInputs.dat"
    sed -e "14s/.*/$2/" -e "19s/.*/$5/" -e "21s/.*/$4/" "$root/examples/growth/settings.inp" > "$d/settings.inp"
}
setup imposed F "" 1e-7 5000
setup fast T "FASTFLW=T\n" 1e-7 5000
setup segregated T "" 1e-7 5000
setup tight T "" 1e-9 100000

run() {  # name, threads -> "seconds counts"; leaves run.res
    local d="$work/$1" t0 t1
    t0=$(date +%s.%N)
    (cd "$d" && printf 'run.ion\n\n\n' | OMP_NUM_THREADS=$2 "$exe" >/dev/null 2>stderr.txt) ||
        { echo "bench_velocity: the $1 run failed: $(head -c 300 "$d/stderr.txt")" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f ", b - a }'
    grep COUNTS "$d/stderr.txt" | cut -d' ' -f2- ||
        { echo "bench_velocity: the $1 run printed no counts" >&2; exit 1; }
}

counts() {  # "seconds counts" -> flow calculations, outer iterations, factorisations
    echo "$1" | tr ' ' '\n' | awk -F= '
        $1 == "flow_calculations" { f = $2 } $1 == "outer_iterations" { o = $2 } $1 == "factorisations" { n = $2 }
        END { printf "%d flow calculations, %d outer iterations (%.0f per calculation), %d factorisations", f, o, o / f, n }'
}

values() {  # name -> Sref Sp Tmax of the result line
    tail -1 "$work/$1/run.res" | cut -c18-47
}

echo "== velocity solving: one growth run, 50 x 50, target 0.45 %, depletion on, 15 sections"
ncores=$(nproc)
for threads in 1 "$ncores"; do
    ti=1e9; tf=1e9
    for _ in 1 2; do
        r=$(run imposed "$threads"); ti=$(awk -v a="$ti" -v b="${r%% *}" 'BEGIN { print (b < a) ? b : a }'); ri=$r
        r=$(run fast "$threads"); tf=$(awk -v a="$tf" -v b="${r%% *}" 'BEGIN { print (b < a) ? b : a }'); rf=$r
    done
    echo "-- $threads thread(s)"
    echo "imposed profile:        ${ti} s; $(counts "$ri")"
    echo "velocity, FASTFLW=T:    ${tf} s; $(counts "$rf")"
    awk -v a="$tf" -v b="$ti" 'BEGIN { printf "ratio fast / imposed: %.2f (target <= 3)\n", a / b }'
done
r=$(run segregated 1)
echo "velocity, segregated:   ${r%% *} s (1 thread); $(counts "$r")"
r=$(run tight 1)
echo "velocity, segregated, threshold 1e-9: ${r%% *} s (1 thread); $(counts "$r")"
echo "Sref (%), Sp (%), Tmax (K):"
for n in imposed fast segregated tight; do printf '  %-11s %s\n' "$n" "$(values $n)"; done
read -r s0 p0 t0 <<<"$(values tight)"
read -r s1 p1 t1 <<<"$(values fast)"
awk -v s0="$s0" -v p0="$p0" -v t0="$t0" -v s1="$s1" -v p1="$p1" -v t1="$t1" 'BEGIN {
    ds = s1 - s0; dp = p1 - p0; dt = t1 - t0
    ds = ds < 0 ? -ds : ds; dp = dp < 0 ? -dp : dp; dt = dt < 0 ? -dt : dt
    ok = ds <= 2e-4 && dp <= 2e-4 && dt <= 0.01
    printf "fast vs 1e-9 reference: |dSref| %.6f pp, |dSp| %.6f pp, |dTmax| %.4f K (targets 2e-4, 2e-4, 0.01): %s\n",
           ds, dp, dt, ok ? "met" : "NOT met" }'
