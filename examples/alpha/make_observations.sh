#!/usr/bin/env bash
# Regenerates observed.inp: runs the growth batch generate.ion (alpha 0.2 for
# runs 201-203, 1.0 for runs 204-206) and turns its predicted CCN
# concentration, mean droplet diameter and spread into the observations of an
# alpha run file with the same conditions and aerosol.
# Usage: make_observations.sh path/to/ccnmodel
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/generate.ion" "$here/settings.inp" "$work/"
(cd "$work" && printf 'generate.ion\n\n\n' | "$exe" >/dev/null)
{
    echo "Observed droplet sizes produced in growth mode by generate.ion (alpha 0.2: runs 201-203, 1.0: runs 204-206)"
    echo "# RunID Q P SS SAR Tin Tmin nkappa nN nDp kappa N(cm-3)... Dp(nm)... CCN(cm-3) DAVG(um) SIG(um)"
    # result columns: 1 RunID ... 11 CCN, 12 DAVG, 13 SIG
    awk 'NR > 1 { print $1, $11, $12, $13 }' "$work/generate.res" |
    while read -r id ccn davg sig; do
        rec=$(awk -v id="$id" '$1 == id' "$here/generate.ion")
        # drop the alpha count and the alpha value from the growth record
        echo "$rec" | awk -v c="$ccn" -v d="$davg" -v s="$sig" '{
            out = $1; for (k = 2; k <= 8; k++) out = out " " $k
            out = out " " $10 " " $11 " " $12
            for (k = 14; k <= NF; k++) out = out " " $k
            print out, c, d, s }'
    done
} > "$work/observed.inp"
# only a complete file replaces the stored observations
mv "$work/observed.inp" "$here/observed.inp"
echo "wrote $here/observed.inp"
