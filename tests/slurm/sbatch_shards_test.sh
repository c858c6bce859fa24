#!/usr/bin/env bash
# Which shard the job-array template hands mirl-host batch for a task, without a cluster: the
# array's own numbering is mapped onto 0..N-1, and an array with gaps is refused, since some
# shards would then never run.
#
# usage: sbatch_shards_test.sh SBATCH_SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\necho "$@"\n' > "$work/host"
chmod +x "$work/host"

status=0
# ID MIN MAX COUNT  expected (the shard, or "refused")
while read -r id min max count expected; do
    out=$(SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_MIN=$min SLURM_ARRAY_TASK_MAX=$max \
          SLURM_ARRAY_TASK_COUNT=$count MIRL_HOST=$work/host bash "$script" in --out-dir o 2>&1)
    rc=$?
    if [ "$expected" = refused ]; then
        [ $rc -eq 2 ] || { echo "FAILED: task $id of $min-$max ($count) ran: $out"; status=1; }
    elif [ $rc -ne 0 ] || [ "$out" != "batch in --out-dir o --shard $expected" ]; then
        echo "FAILED: task $id of $min-$max ($count): '$out', expected shard $expected"
        status=1
    fi
done << 'CASES'
0 0 3 4 0/4
3 0 3 4 3/4
1 1 4 4 0/4
4 1 4 4 3/4
2 0 14 8 refused
5 5 5 1 0/1
CASES
[ $status -eq 0 ] && echo "PASSED"
exit $status
