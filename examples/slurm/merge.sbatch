#!/bin/bash
# Combines the shard files of RUNFILE into PREFIX.res, PREFIX.log, the
# centreline files and iodat.tmp, byte-identical to the serial
# `ccnmodel --independent RUNFILE`. Submit with a dependency on the shard
# array (see shards.sbatch); it refuses an incomplete set of shards.
#SBATCH --job-name=ccn-merge
#SBATCH --output=ccn-merge-%j.out
set -euo pipefail
: "${RUNFILE:?RUNFILE must name the run file}"
CCNMODEL=${CCNMODEL:-ccnmodel}
exec "$CCNMODEL" merge "$RUNFILE"
