#!/bin/bash
# One shard of a campaign batch per array task. Submit from the folder that
# holds the run file, GrowthModelInputs.dat and settings.inp:
#   N=16 RUNFILE=campaign.ion
#   jid=$(sbatch --parsable --array=1-$N --export=ALL,RUNFILE=$RUNFILE,NSHARDS=$N shards.sbatch)
#   sbatch --dependency=afterok:$jid --export=ALL,RUNFILE=$RUNFILE merge.sbatch
# Each task runs on one core's worth of threads; the shards write
# PREFIX.shard-K-of-N beside the run file.
#SBATCH --job-name=ccn-shard
#SBATCH --cpus-per-task=1
#SBATCH --output=ccn-shard-%A_%a.out
set -euo pipefail
: "${RUNFILE:?RUNFILE must name the run file}"
: "${NSHARDS:?NSHARDS must give the number of shards (the array size)}"
CCNMODEL=${CCNMODEL:-ccnmodel}
export OMP_NUM_THREADS=${SLURM_CPUS_PER_TASK:-1}
exec "$CCNMODEL" --shard "${SLURM_ARRAY_TASK_ID}/${NSHARDS}" "$RUNFILE"
