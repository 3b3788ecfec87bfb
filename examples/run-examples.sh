#!/usr/bin/env bash
# Runs the example batches in a scratch copy under build/, so the example
# folders stay clean. Usage: run-examples.sh path/to/ccnmodel
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
out=$(dirname "$exe")/examples-run
rm -rf "$out"
mkdir -p "$out"
# the examples' figures that the docs quote, in one table
printf '# What make run measured\n\nEach fit against the alpha that made its data; `range` is the budget'"'"'s range over every input (the ALL line), `> lo` where only a lower bound is known.\n\n' > "$out/summary.md"

python=${PYTHON:-/usr/bin/python3}

run() {  # folder, run file
    cp -r "$here/$1" "$out/$1"
    echo "=== $1: $2 ==="
    # the answer, then Enter for the two pauses of the first run
    (cd "$out/$1" && printf '%s\n\n\n' "$2" | "$exe")
    echo
    echo "Results of $1 are in $out/$1:"
    ls -1 "$out/$1"
    echo
    echo "Figures of $1:"
    PYTHONPATH="$here/../python" "$python" -m ccnmodel.plot "$out/$1/${2%.*}.res" -o "$out/$1/figures"
    echo
}

run growth ammonium_sulphate.ion
run alpha observed.inp

# the column's calibration: the thermal efficiency from activation diameters
cp -r "$here/calibration" "$out/calibration"
echo "=== calibration: calibration.txt ==="
(cd "$out/calibration" && "$exe" calibrate calibration.txt)
echo
echo "Results of calibration are in $out/calibration:"
ls -1 "$out/calibration"
echo
echo "Figures of calibration:"
PYTHONPATH="$here/../python" "$python" -m ccnmodel.plot "$out/calibration/calibration.cal" -o "$out/calibration/figures"

# from the instruments' own files to fitted alphas in one command: an hour of
# the counter's 1 Hz record and an SMPS export made at known alphas, imported,
# fitted on the accurate path with the model seen through the counter's bins
# (OPCFIT=T), each run's budget of all six inputs with its own uncertainties;
# the campaign with results.nc and report.html in campaign/
cp -r "$here/instrument" "$out/instrument"
echo
echo "=== instrument: the counter's and the SMPS's files to fitted alphas ==="
(
    cd "$out/instrument"
    export PYTHONPATH="$here/../python" CCNMODEL_EXE="$exe"
    "$python" make_instrument_data.py "$exe" --out data
    "$python" -m ccnmodel.instruments data/CCN*.csv --smps data/smps.txt --kappa 0.6 --max-sections 16 \
        --figures figures --settings settings.inp --budget -o campaign --run
    {
        echo "## The instrument example, uncalibrated (SS +-7 %, sizing +-0.25 um)"
        echo
        echo '```'
        "$python" compare.py campaign/campaign.inp --figures figures
        echo '```'
        echo
    } | tee -a "$out/summary.md"
    "$python" -m ccnmodel.plot campaign/campaign.res -o figures
)

# the same hour from a column whose wall sees 0.8 of the set temperature
# difference and a counter that reports 1.06 times each droplet's diameter,
# calibrated with the reference aerosol's activation scans and droplets:
# alpha relative to a reference that grows at alpha 1 (ALPHAREF=1,1), and
# with the reference's alpha anywhere in [0.1, 1] (the default)
echo
echo "=== instrument, calibrated: eta 0.8, a counter of sizing scale 1.06 ==="
(
    cd "$out/instrument"
    export PYTHONPATH="$here/../python" CCNMODEL_EXE="$exe"
    "$python" make_instrument_data.py "$exe" --out data-cal --eta 0.8 --scale 1.06
    mkdir -p calibration
    cp settings.inp calibration/
    "$python" "$here/calibration/make_calibration.py" "$exe" --out calibration/scans.txt --eta 0.8 --droplets \
        --scale 1.06 --d50-err 0.01 --kappa-err 0.02 --sar 9 --flows 0.5 --grid 50 50
    for ref in relative default; do
        (
            cd calibration
            "$python" -c "import ccnmodel, sys; ccnmodel.write_options('.', FASTGRW=True, OPCFIT=True, ACCURATE=False, **({'ALPHAREF': (1, 1)} if sys.argv[1] == 'relative' else {}))" "$ref"
            cp scans.txt "$ref.txt"
            "$exe" calibrate "$ref.txt" | tail -3
        )
        "$python" -m ccnmodel.instruments data-cal/CCN*.csv --smps data-cal/smps.txt --kappa 0.6 --max-sections 16 \
            --settings settings.inp --calibration "calibration/$ref.cal" -o "campaign-calibrated-$ref" --run | tail -1
        {
            if [ "$ref" = relative ]; then what="relative to a reference at alpha 1 (ALPHAREF=1,1)"
            else what="with the reference's alpha anywhere in [0.1, 1] (the default)"; fi
            echo "## The instrument example, calibrated: alpha $what"
            echo
            echo '```'
            "$python" compare.py "campaign-calibrated-$ref/campaign.inp" --data data-cal
            echo '```'
            echo
        } | tee -a "$out/summary.md"
    done
)
