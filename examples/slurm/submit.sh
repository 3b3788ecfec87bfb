#!/bin/bash
# Submits a batch as N shards plus a merge that waits for them.
# Usage: submit.sh RUNFILE N   (CCNMODEL=/path/to/ccnmodel to choose the program)
set -euo pipefail
runfile=$1
n=$2
here=$(cd "$(dirname "$0")" && pwd)
jid=$(sbatch --parsable --array=1-"$n" --export=ALL,RUNFILE="$runfile",NSHARDS="$n" "$here/shards.sbatch")
mid=$(sbatch --parsable --dependency=afterok:"$jid" --export=ALL,RUNFILE="$runfile" "$here/merge.sbatch")
echo "shards: job $jid (array 1-$n), merge: job $mid"
