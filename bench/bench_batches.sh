#!/usr/bin/env bash
# Runs the example growth and alpha batches and reports wall time, peak
# memory and the counts per run. Usage: bench_batches.sh build-dir
set -euo pipefail
bdir=$(realpath "${1:-build-bench}")
root=$(cd "$(dirname "$0")/.." && pwd)
for ex in growth:ammonium_sulphate.ion alpha:observed.inp; do
    dir=${ex%%:*}
    file=${ex##*:}
    work=$(mktemp -d)
    cp -r "$root/examples/$dir/." "$work/"
    runs=$(grep -cE '^[0-9]+ ' "$work/$file")
    start=$(date +%s.%N)
    (cd "$work" && printf '%s\n\n\n' "$file" | /usr/bin/env time -f 'PEAK_KB %M' "$bdir/bench_batch" >/dev/null 2>"$work/stderr.txt") || true
    end=$(date +%s.%N)
    # A batch that failed leaves no counts: reported as missing, not an exit.
    counts=$(grep COUNTS "$work/stderr.txt" | cut -d' ' -f2- || true)
    peak=$(grep PEAK_KB "$work/stderr.txt" | awk '{print $2}' || true)
    [ -n "$counts" ] || echo "warning: the $dir batch printed no counts: $(head -c 300 "$work/stderr.txt")" >&2
    echo "== $dir batch ($file, $runs runs)"
    awk -v s="$start" -v e="$end" -v r="$runs" 'BEGIN { printf "wall time %.2f s, %.2f s per run\n", e - s, (e - s) / r }'
    echo "peak memory ${peak:-?} kB"
    for kv in $counts; do
        k=${kv%%=*}; v=${kv##*=}
        awk -v k="$k" -v v="$v" -v r="$runs" 'BEGIN { printf "%s %d (%.1f per run)\n", k, v, v / r }'
    done
    rm -rf "$work"
done
