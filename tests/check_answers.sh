#!/usr/bin/env bash
# Runs the example batches and compares every file they write, and the
# console output less its time line, byte for byte with the stored answers.
# Usage: check_answers.sh EXE [--update]   (environment passes through, so
# OMP_NUM_THREADS=2 check_answers.sh EXE checks a threaded run)
set -euo pipefail
exe=$(realpath "$1")
update=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
answers="$root/tests/answers"
status=0
for ex in growth:ammonium_sulphate.ion alpha:observed.inp; do
    dir=${ex%%:*}
    file=${ex##*:}
    work=$(mktemp -d)
    cp -r "$root/examples/$dir/." "$work/"
    before=$(cd "$work" && ls)
    # A batch that ends badly is reported with its status, and a batch that
    # wrote nothing is a list of no files: neither may end this script
    # before the comparison says what went wrong.
    rc=0
    (cd "$work" && printf '%s\n\n\n' "$file" | "$exe" 2>stderr.txt >console.raw) || rc=$?
    grep -v '^ Total time' "$work/console.raw" > "$work/console.txt" || true
    rm -f "$work/console.raw"
    if [ $rc -ne 0 ]; then
        echo "FAIL $dir: the batch ended with status $rc: $(head -c 500 "$work/stderr.txt")"
        status=1
    fi
    rm -f "$work/stderr.txt"
    produced=$(cd "$work" && ls | grep -vxF -f <(echo "$before") || true)
    if [ "$update" = "--update" ]; then
        rm -rf "${answers:?}/$dir"
        mkdir -p "$answers/$dir"
        for f in $produced; do cp "$work/$f" "$answers/$dir/"; done
        echo "stored answers of $dir: $(echo $produced)"
    else
        expected=$(cd "$answers/$dir" && ls)
        if [ "$(echo "$produced" | sort)" != "$(echo "$expected" | sort)" ]; then
            echo "FAIL $dir: files written differ: got [$(echo $produced)], expected [$(echo $expected)]"
            status=1
        fi
        for f in $expected; do
            if ! cmp -s "$work/$f" "$answers/$dir/$f"; then
                echo "FAIL $dir: $f differs from the stored answer"
                diff "$answers/$dir/$f" "$work/$f" | head -10 || true
                status=1
            fi
        done
        [ $status -eq 0 ] && echo "ok $dir: $(echo $expected | wc -w) files identical"
    fi
    rm -rf "$work"
done
exit $status
