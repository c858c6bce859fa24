#!/bin/bash
# A Slurm job array that runs one mirl-host batch over a corpus, each array task doing one
# shard of the files. The arguments are mirl-host batch's own (inputs, --plugin, --out-dir,
# ...); all tasks must be given the same ones, and --out-dir on a file system every node sees.
#
#   MIRL_SHARDS=16 sbatch --array=0-15 scripts/slurm/mirl-batch.sbatch \
#       /data/corpus --plugin loudness --plugin onsets --out-dir /data/features
#   MIRL_SHARDS=16 sbatch --array=5,9 scripts/slurm/mirl-batch.sbatch ...   (tasks 5 and 9 again)
#
# With MIRL_SHARDS=N, array task I does shard I of N, so that single tasks and lists of tasks
# can be submitted again. Without it the array must be one range (--array=0-15, or 1-16): its
# tasks are numbered onto the shards 0..N-1 in order, N being the array's size.
#
# What it runs: $MIRL_HOST, else mirl-host on PATH, with the plugins found through $MIRL_PATH
# (both taken from the submitting shell: sbatch passes the environment on). Each task uses the
# cores Slurm gives it (--cpus-per-task, default 4 here) as its --jobs, writes its log to
# mirl-batch-JOB_TASK.log in the submission directory (a progress line each minute) and lists
# its failures in OUT_DIR/failures-I-of-N.json; `mirl-host batch --merge-failures OUT_DIR`
# joins them into OUT_DIR/failures.json (and, with --report, the tasks' index-I-of-N.html into
# OUT_DIR/index.html). A task that is killed or times out is simply
# submitted again: complete outputs are kept and skipped.
#SBATCH --job-name=mirl-batch
#SBATCH --cpus-per-task=4
#SBATCH --output=mirl-batch-%A_%a.log
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
    echo "mirl-batch.sbatch: submit it as an array: MIRL_SHARDS=N sbatch --array=0-\$((N-1)) $0 ARGS..." >&2
    exit 2
fi
host=${MIRL_HOST:-mirl-host}
if ! command -v "$host" > /dev/null; then
    echo "mirl-batch.sbatch: cannot run $host: set MIRL_HOST to the path of mirl-host" \
         "(e.g. MIRL_HOST=\$PWD/build/host/mirl-host sbatch ...)" >&2
    exit 127
fi

if [ -n "${MIRL_SHARDS:-}" ]; then
    case $MIRL_SHARDS in
        '' | *[!0-9]*) echo "mirl-batch.sbatch: MIRL_SHARDS=$MIRL_SHARDS is not a count" >&2; exit 2 ;;
    esac
    if [ "$SLURM_ARRAY_TASK_ID" -ge "$MIRL_SHARDS" ]; then
        echo "mirl-batch.sbatch: task $SLURM_ARRAY_TASK_ID is no shard of MIRL_SHARDS=$MIRL_SHARDS" \
             "(tasks are 0 to $((MIRL_SHARDS - 1)))" >&2
        exit 2
    fi
    shard="$SLURM_ARRAY_TASK_ID/$MIRL_SHARDS"
else
    # Shards are numbered from 0 whatever the array's first index; an array with gaps would
    # leave some shards undone, and a single task's shard count is unknown.
    min=${SLURM_ARRAY_TASK_MIN:-0}
    max=${SLURM_ARRAY_TASK_MAX:-$((min + SLURM_ARRAY_TASK_COUNT - 1))}
    if [ $((max - min + 1)) -ne "$SLURM_ARRAY_TASK_COUNT" ] ||
       { [ "$SLURM_ARRAY_TASK_COUNT" -eq 1 ] && [ "$min" -gt 0 ]; }; then
        echo "mirl-batch.sbatch: the array $min-$max ($SLURM_ARRAY_TASK_COUNT tasks) is not" \
             "one range of all shards; to run some shards again, give their count:" \
             "MIRL_SHARDS=N sbatch --array=5,9 ..." >&2
        exit 2
    fi
    shard="$((SLURM_ARRAY_TASK_ID - min))/$SLURM_ARRAY_TASK_COUNT"
fi
# --store FILE: this task's own store beside FILE; the first task submits the merge.
args=()
store=""
while [ $# -gt 0 ]; do
    case $1 in
        --store)
            [ $# -ge 2 ] || { echo "mirl-batch.sbatch: --store needs a FILE" >&2; exit 2; }
            store=$2; shift 2; continue ;;
        --store=*) store=${1#--store=}; shift; continue ;;
    esac
    args+=("$1")
    shift
done
if [ -n "$store" ]; then
    count=${shard#*/}
    base=${store%.sqlite}
    args+=(--store "$base-shard-${shard%/*}-of-$count.sqlite")
    if [ "$SLURM_ARRAY_TASK_ID" -eq "${SLURM_ARRAY_TASK_MIN:-0}" ]; then
        printf -v quoted_host '%q' "$host"
        printf -v quoted_store '%q' "$store"
        printf -v quoted_base '%q' "$base"
        sbatch --dependency="afterany:${SLURM_ARRAY_JOB_ID}" --job-name=mirl-merge \
            --output="mirl-merge-%j.log" --wrap="exec $quoted_host store merge $quoted_store \
$quoted_base-shard-*-of-$count.sqlite" > /dev/null ||
            echo "mirl-batch.sbatch: cannot submit the job that merges the stores; run" \
                 "mirl-host store merge $store $base-shard-*-of-$count.sqlite" >&2
    fi
fi
exec "$host" batch "${args[@]}" --shard "$shard"
