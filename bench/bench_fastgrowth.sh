#!/usr/bin/env bash
# The fast growth path (FASTGRW=T) against the program before it (a baseline
# commit built in the same call): both example batches at 1 thread and at
# all cores (the faster of two alternating runs each), the fitted alphas of
# the alpha example with and without the key, the alpha batch's rate
# evaluations against its time (the rate-evaluation floor), and the largest
# configuration (300 sections, 200 x 200 grid) with and without the key.
# Usage: bench_fastgrowth.sh BUILD_DIR [BASELINE_COMMIT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bdir=$(realpath "${1:-build-bench}")
base=$(bash "$root/bench/build_baseline.sh" "${2:-e94af74}" "$bdir")
exe="$bdir/ccnmodel"
cores=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
py=${PYTHON:-/usr/bin/python3}

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
run() {  # exe dir runfile threads -> seconds
    local t0
    t0=$(date +%s.%N)
    (cd "$2" && OMP_NUM_THREADS=$4 "$1" "$3" >/dev/null 2>&1)
    secs "$t0" "$(date +%s.%N)"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }

for ex in growth:ammonium_sulphate.ion alpha:observed.inp; do
    d=${ex%%:*}; f=${ex##*:}
    rm -rf "$tmp/b" "$tmp/f"
    cp -r "$root/examples/$d" "$tmp/b"; cp -r "$root/examples/$d" "$tmp/f"
    echo "FASTGRW=T" >> "$tmp/f/GrowthModelInputs.dat"
    for th in 1 "$cores"; do
        tb=1e9; tf=1e9
        for _ in 1 2; do
            tb=$(min "$tb" "$(run "$base" "$tmp/b" "$f" "$th")")
            tf=$(min "$tf" "$(run "$exe" "$tmp/f" "$f" "$th")")
        done
        awk -v d="$d" -v t="$th" -v b="$tb" -v f="$tf" 'BEGIN {
            printf "%s batch, %d thread(s): before %.2f s, FASTGRW=T %.2f s: ratio %.3f\n", d, t, b, f, f / b }'
    done
    if [ "$d" = alpha ]; then
        cp -r "$root/examples/alpha" "$tmp/s"
        run "$exe" "$tmp/s" "$f" "$cores" >/dev/null
        PYTHONPATH="$root/python" "$py" - "$tmp/s/observed.res" "$tmp/f/observed.res" <<'PY'
import sys
import ccnmodel
s, f = (ccnmodel.read_results(p) for p in sys.argv[1:3])
rel = ((f["Alpha"] - s["Alpha"]).abs() / s["Alpha"]).max()
print(f"fitted alphas of the alpha example, FASTGRW=T against the default path: largest difference {100 * rel:.3f} %")
PY
        # rate-evaluation floor of the alpha batch on one thread: twenty
        # alternating measurements of the batch and of one rate evaluation,
        # the fastest of each. A shared machine only ever slows either down,
        # the batch, which streams the flow model's arrays, more than the
        # evaluation, which stays in cache, and on a virtual machine for
        # spells of several seconds (batches 40 % slower); alternating for
        # half a minute exposes both to the same quiet moments.
        t=1e9; ns=1e9
        for _ in $(seq 20); do
            t0=$(date +%s.%N)
            counts=$(cd "$tmp/f" && printf '%s\n\n\n' "$f" | OMP_NUM_THREADS=1 "$bdir/bench_batch" 2>&1 >/dev/null | grep COUNTS) ||
                { echo "bench_fastgrowth: the alpha batch $f failed or printed no counts" >&2; exit 1; }
            t=$(min "$t" "$(secs "$t0" "$(date +%s.%N)")")
            ns=$(min "$ns" "$("$bdir/bench_growth" --benchmark_filter=BM_RateEvaluation --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
                 "$py" -c 'import json,sys; print(1e9 / json.load(sys.stdin)["benchmarks"][0]["items_per_second"])')")
        done
        # every rate evaluation of the growth passes: the integrator's and
        # the condensation rate at each cell's end
        evals=$(( $(echo "$counts" | grep -o ' rhs_evals=[0-9]*' | cut -d= -f2) + $(echo "$counts" | grep -o 'cell_rate_evals=[0-9]*' | cut -d= -f2) ))
        runs=$(grep -cE '^[0-9]+ ' "$tmp/f/$f")
        awk -v e="$evals" -v ns="$ns" -v t="$t" -v r="$runs" 'BEGIN {
            fl = e * ns * 1e-9
            printf "alpha batch, FASTGRW=T, 1 thread: %.2f s per run; %d rate evaluations per run at %.1f ns: floor %.3f s per run; time/floor %.2f\n",
                   t / r, e / r, ns, fl / r, t / fl }'
    fi
done

# largest configuration: one growth run of 300 sections on a 200 x 200 grid
mkdir -p "$tmp/big"
sed 's/^50 50$/200 200/' "$root/examples/growth/settings.inp" > "$tmp/big/settings.inp"
"$py" - > "$tmp/big/big.ion" <<'PY'
n = 300
dp = [10 * (1000 / 10) ** (k / (n - 1)) for k in range(n)]
print("Largest configuration: 300 sections")
print("# RunID Q P SS SAR Tin Tmin nkappa nalpha nN nDp kappa alpha N... Dp...")
print(" ".join(["1 0.5 1000 0.4 10 298.15 298.15 1 1", str(n), str(n), "0.6 1.0"]
               + ["%.3f" % (3000 / n)] * n + ["%.3f" % d for d in dp]))
PY
for key in F T; do
    echo "FASTGRW=$key" > "$tmp/big/GrowthModelInputs.dat"
    out=$( (cd "$tmp/big" && /usr/bin/env time -f '%e %M' "$exe" big.ion >/dev/null 2>"$tmp/big/time.txt"); tail -n 1 "$tmp/big/time.txt")
    echo "$out" | awk -v k="$key" -v c="$cores" '{ printf "300 sections, 200 x 200 grid, FASTGRW=%s, %d threads: %.1f s, peak memory %.0f MB\n", k, c, $1, $2 / 1024 }'
done
