#!/bin/bash
# A Slurm job array that runs one mirl-host batch over a corpus, each array task doing one
# shard of the files. The arguments are mirl-host batch's own (inputs, --plugin, --out-dir,
# ...); all tasks must be given the same ones, and --out-dir on a file system every node sees.
#
#   N=16
#   sbatch --array=0-$((N-1)) scripts/slurm/mirl-batch.sbatch \
#       /data/corpus --plugin loudness --plugin onsets --out-dir /data/features
#
# Each task takes the cores Slurm gives it (--cpus-per-task) as its --jobs. A task that is
# killed or times out is simply submitted again: complete outputs are kept and skipped. Each
# task lists its failures in OUT_DIR/failures-I-of-N.json. MIRL_HOST names the mirl-host to run
# when it is not on PATH; MIRL_PATH is passed on as usual.
#SBATCH --job-name=mirl-batch
#SBATCH --cpus-per-task=4
#SBATCH --output=mirl-batch-%A_%a.log
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
    echo "mirl-batch.sbatch: submit it as an array: sbatch --array=0-\$((N-1)) $0 ARGS..." >&2
    exit 2
fi
# Shards are numbered from 0 whatever the array's first index (--array=1-16 works too); an
# array with gaps (--array=0-15:2, --array=1,5) would leave some shards undone, so it is refused.
min=${SLURM_ARRAY_TASK_MIN:-0}
max=${SLURM_ARRAY_TASK_MAX:-$((min + SLURM_ARRAY_TASK_COUNT - 1))}
if [ $((max - min + 1)) -ne "$SLURM_ARRAY_TASK_COUNT" ]; then
    echo "mirl-batch.sbatch: the array $min-$max has gaps ($SLURM_ARRAY_TASK_COUNT tasks);" \
         "submit it as --array=0-\$((N-1))" >&2
    exit 2
fi
exec "${MIRL_HOST:-mirl-host}" batch "$@" \
    --shard "$((SLURM_ARRAY_TASK_ID - min))/$SLURM_ARRAY_TASK_COUNT"
