#!/usr/bin/env bash
# Paired speed comparison against a baseline commit (default: the program as
# it was before the optimised integrator and threads, b379547), in one call
# on this machine: both example batches with each executable (wall time, all
# cores for the current one, the faster of two alternating runs each, since
# other load on the machine only ever slows a run down), checking that they
# write the same files, and the large growth pass on 2 threads against 1
# (fastest of three repetitions). Prints ratios.
# Usage: compare_baseline.sh build-bench [commit]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bdir=$(realpath "${1:-build-bench}")
base=${2:-b379547}
bexe=$(bash "$root/bench/build_baseline.sh" "$base" "$bdir")

wall() {  # exe, example dir, run file -> seconds; leaves outputs in $work
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$work" && printf '%s\n\n\n' "$3" | "$1" >console.txt 2>/dev/null)
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

for ex in growth:ammonium_sulphate.ion alpha:observed.inp; do
    dir=${ex%%:*}
    file=${ex##*:}
    runs=$(grep -cE '^[0-9]+ ' "$root/examples/$dir/$file")
    work=$(mktemp -d); cp -r "$root/examples/$dir/." "$work/"
    tb=1e9; tn=1e9
    for _ in 1 2; do
        t=$(wall "$bexe" "$dir" "$file"); tb=$(awk -v a="$tb" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
        grep -v 'Total time' "$work/console.txt" > "$work/console.base"
        rm -f "$work"/*.res.base; for f in "$work"/*.res; do mv "$f" "$f.base"; done
        t=$(wall "$bdir/ccnmodel" "$dir" "$file"); tn=$(awk -v a="$tn" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
        grep -v 'Total time' "$work/console.txt" > "$work/console.new"
    done
    same=identical
    for f in "$work"/*.res; do cmp -s "$f" "$f.base" || same=DIFFERENT; done
    cmp -s "$work/console.base" "$work/console.new" || same=DIFFERENT
    awk -v d="$dir" -v r="$runs" -v b="$tb" -v n="$tn" -v s="$same" 'BEGIN {
        printf "%s batch (%d runs): baseline %.2f s (%.2f s/run), now %.2f s (%.2f s/run): ratio %.3f; results %s\n",
               d, r, b, b / r, n, n / r, n / b, s }'
    rm -rf "$work"
done

json=$("$bdir/bench_growth" --benchmark_filter=BM_GrowthPassLarge --benchmark_repetitions=3 \
    --benchmark_format=json 2>/dev/null)
python3 - "$json" <<'PY'
import json, sys
runs = [b for b in json.loads(sys.argv[1])["benchmarks"] if b.get("run_type") == "iteration"]
t1 = min(b["real_time"] for b in runs if b["name"].startswith("BM_GrowthPassLarge/1"))
t2 = min(b["real_time"] for b in runs if b["name"].startswith("BM_GrowthPassLarge/2"))
print(f"growth pass 200 x 100, 30 sections: 1 thread {t1:.0f} ms, 2 threads {t2:.0f} ms: speed-up {t1 / t2:.2f}x")
PY

# The two cores of a machine need not be equally fast (here one ran the pass
# 1.6 times slower than the other, from load outside this machine): the
# 2-thread time is compared with the ideal for these two cores, from
# 1-thread runs pinned to each.
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
    one() {
        OMP_NUM_THREADS=1 taskset -c "$1" "$bdir/bench_growth" --benchmark_filter='BM_GrowthPassLarge/1' \
            --benchmark_format=json 2>/dev/null |
            python3 -c 'import json,sys; print(min(b["real_time"] for b in json.load(sys.stdin)["benchmarks"]))'
    }
    two=$(OMP_NUM_THREADS=2 "$bdir/bench_growth" --benchmark_filter='BM_GrowthPassLarge/2' --benchmark_format=json \
          2>/dev/null | python3 -c 'import json,sys; print(min(b["real_time"] for b in json.load(sys.stdin)["benchmarks"]))')
    c0=$(one 0)
    c1=$(one 1)
    awk -v a="$c0" -v b="$c1" -v t="$two" 'BEGIN {
        ideal = 1 / (1 / a + 1 / b)
        printf "growth pass pinned to core 0: %.0f ms, core 1: %.0f ms; 2 threads %.0f ms = %.1f%% of the ideal %.0f ms;\n", a, b, t, 100 * ideal / t, ideal
        printf "  speed-up %.2fx against the mean core, %.2fx against the faster one\n", (a + b) / 2 / t, (a < b ? a : b) / t }'
fi
