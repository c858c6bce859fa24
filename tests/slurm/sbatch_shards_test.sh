#!/usr/bin/env bash
# Which shard the job-array template hands mirl-host batch for a task, without a cluster: with
# MIRL_SHARDS=N the task's index is its shard (so single tasks and lists can be resubmitted);
# without, the array's own numbering is mapped onto 0..N-1, and an array with gaps or a lone
# task past 0 is refused, since its shard count is unknown.
#
# usage: sbatch_shards_test.sh SBATCH_SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\necho "$@"\n' > "$work/host"
chmod +x "$work/host"

status=0
# ID MIN MAX COUNT MIRL_SHARDS ("-": unset)  expected (the shard, or "refused")
while read -r id min max count shards expected; do
    [ "$shards" = - ] && shards=""
    out=$(SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_MIN=$min SLURM_ARRAY_TASK_MAX=$max \
          SLURM_ARRAY_TASK_COUNT=$count MIRL_SHARDS=$shards MIRL_HOST=$work/host \
          bash "$script" in --out-dir o 2>&1)
    rc=$?
    if [ "$expected" = refused ]; then
        [ $rc -eq 2 ] || { echo "FAILED: task $id of $min-$max ($count) ran: $out"; status=1; }
    elif [ $rc -ne 0 ] || [ "$out" != "batch in --out-dir o --shard $expected" ]; then
        echo "FAILED: task $id of $min-$max ($count): '$out', expected shard $expected"
        status=1
    fi
done << 'CASES'
0 0 3 4 - 0/4
3 0 3 4 - 3/4
1 1 4 4 - 0/4
4 1 4 4 - 3/4
2 0 14 8 - refused
5 5 5 1 - refused
0 0 0 1 - 0/1
5 5 5 1 16 5/16
9 5 9 2 16 9/16
5 5 9 2 16 5/16
16 16 16 1 16 refused
3 3 3 1 x refused
CASES
# Without a mirl-host to run, the task says how to name one.
out=$(SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=1 MIRL_HOST=/nonexistent/mirl-host \
      bash "$script" in --out-dir o 2>&1)
rc=$?
if [ $rc -ne 127 ] || [[ "$out" != *"set MIRL_HOST to the path of mirl-host"* ]]; then
    echo "FAILED: a missing mirl-host gave $rc: $out"
    status=1
fi
[ $status -eq 0 ] && echo "PASSED"
exit $status
