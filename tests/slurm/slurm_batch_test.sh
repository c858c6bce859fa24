#!/usr/bin/env bash
# Starts a throw-away single-node Slurm cluster (munged, slurmctld, slurmd from Debian's
# packages, configuration in a temporary directory), runs mirl-host batch over 20 files and a
# damaged one as a 4-task job array with sbatch --wait, and checks that the union of the
# tasks' outputs equals a local --jobs 1 run byte for byte, that the tasks' failure lists merge
# into the local one, and that one task submitted again alone (MIRL_SHARDS) redoes its shard
# only; with --store, that the job the template submits after the array merges the tasks'
# stores into one holding what the local run's store holds. Exits 77 (skipped) with the reason
# when the daemons cannot run here.
#
# usage: slurm_batch_test.sh MIRL_HOST PLUGIN_DIR SBATCH_SCRIPT
set -uo pipefail
host=$(realpath "$1")
plugin_dir=$(realpath "$2")
script=$(realpath "$3")

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons need root (SlurmUser=root)"
for c in munged mungekey slurmctld slurmd sbatch sinfo; do
    command -v "$c" > /dev/null || skip "$c not found (install munge, slurmctld, slurmd, slurm-client)"
done

work=$(mktemp -d /tmp/mirl-slurm.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    for f in "$work"/log/*; do echo "== $f"; tail -20 "$f"; done
    exit 1
}

mkdir -p "$work"/{munge,state,spool,log,corpus,local,cluster}
mungekey -c -k "$work/munge/munge.key" > /dev/null 2>&1 || skip "mungekey cannot make a key"
chmod 600 "$work/munge/munge.key"
munged -F -f --socket="$work/munge/sock" --key-file="$work/munge/munge.key" \
    --log-file="$work/log/munged.log" --pid-file="$work/munge/munged.pid" \
    --seed-file="$work/munge/seed" > "$work/log/munged.out" 2>&1 &
pids+=($!)

node=$(hostname -s)
# Ports of our own, so that a cluster already on the machine is not disturbed.
port=$((20000 + RANDOM % 20000))
cat > "$work/slurm.conf" << CONF
ClusterName=mirltest
SlurmctldHost=$node
AuthType=auth/munge
AuthInfo=socket=$work/munge/sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$(nproc) State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

# munged answers first; the daemons authenticate through it.
for _ in $(seq 50); do
    [ -S "$work/munge/sock" ] && break
    sleep 0.1
done
[ -S "$work/munge/sock" ] || skip "munged did not start: $(tail -1 "$work/log/munged.out")"
slurmctld -D -f "$SLURM_CONF" > "$work/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" > "$work/log/slurmd.out" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
    if sinfo -h -o '%T' 2> /dev/null | grep -q idle; then up=1; break; fi
    sleep 0.1
done
[ -n "$up" ] || skip "slurmctld/slurmd did not come up within 10 s: $(tail -2 "$work/log/slurmctld.out" "$work/log/slurmd.out" | tr '\n' ' ')"

# 20 files of different lengths, in two directories.
for i in $(seq 0 19); do
    sub=$((i % 2))
    mkdir -p "$work/corpus/d$sub"
    "$host" conform --write-input "$work/corpus/d$sub/f$i.wav" --plugin mirl-test-plugin \
        --rate 8000 --step 512 --block 512 --duration "0.$((i + 1))" || fail "cannot write input"
done

# A WAV cut off before its data: a failure for each plugin, in whichever shard it falls.
printf 'RIFF\026\0\0\0WAVEfmt \020\0\0\0\001\0\0\0\0\0\0\0\0\0' > "$work/corpus/damaged.wav"

export MIRL_PATH=$plugin_dir
# The plugin scan cache of this test's own, not the user's.
export XDG_CACHE_HOME=$work/cache
args=(--plugin mirl-test-plugin --plugin mirl-test-plugin-freq --allow-failures=2)
"$host" batch "$work/corpus" "${args[@]}" --out-dir "$work/local" --jobs 1 \
    --store "$work/local.sqlite" 2> "$work/log/local.err" || fail "local batch failed"

# As the template's header says: MIRL_HOST and MIRL_PATH come from the submitting shell.
MIRL_SHARDS=4 MIRL_HOST=$host sbatch --wait --array=0-3 --cpus-per-task=2 -D "$work" \
    -o "$work/log/task-%a.log" "$script" "$work/corpus" "${args[@]}" \
    --out-dir "$work/cluster" --store "$work/cluster.sqlite" > "$work/log/sbatch.out" 2>&1 ||
    fail "sbatch --wait failed"

# The merge runs as a job of its own once the array has ended: wait for the queue to empty.
for _ in $(seq 600); do
    [ -z "$(squeue -h -o %i 2> /dev/null)" ] && break
    sleep 0.1
done
[ -z "$(squeue -h -o %i 2> /dev/null)" ] || fail "the merge job did not end within 60 s"
content() {
    sqlite3 "$1" "SELECT path, status, coalesce(reason, ''), frames FROM inputs ORDER BY path;
        SELECT i.path, r.plugin, o.identifier, f.time_ns, coalesce(f.duration_ns, ''),
               coalesce(f.label, ''), hex(f.\"values\")
        FROM features f JOIN inputs i ON i.id = f.input JOIN outputs o ON o.id = f.output
             JOIN runs r ON r.id = o.run
        ORDER BY 1, 2, 3, 4, f.seq;"
}
[ -f "$work/cluster.sqlite" ] || fail "no merged store: $(cat "$work"/mirl-merge-*.log 2> /dev/null)"
content "$work/local.sqlite" > "$work/log/local-store.txt"
content "$work/cluster.sqlite" > "$work/log/cluster-store.txt"
diff "$work/log/local-store.txt" "$work/log/cluster-store.txt" > "$work/log/store.diff" ||
    fail "the merged store differs from the local run's: $(head -6 "$work/log/store.diff")"

# Each task lists its own failures; everything else must be the same, byte for byte.
ls "$work"/cluster/failures-*-of-4.json > /dev/null 2>&1 || fail "no per-task failure lists"
if ! diff -r -x 'failures*.json' "$work/local" "$work/cluster" > "$work/log/diff" 2>&1; then
    fail "the array's outputs differ from the local run: $(head -5 "$work/log/diff")"
fi
count=$(find "$work/cluster" -name '*.csv' | wc -l)
[ "$count" -eq 40 ] || fail "expected 40 outputs, found $count"
for t in 0 1 2 3; do
    grep -q "batch: [0-9]* done" "$work/log/task-$t.log" || fail "task $t did not run"
done
"$host" batch --merge-failures "$work/cluster" 2> "$work/log/merge.err" || fail "merge failed"
cmp -s "$work/local/failures.json" "$work/cluster/failures.json" ||
    fail "merged failures differ: $(diff "$work/local/failures.json" "$work/cluster/failures.json" | head -5)"

# One task again, alone: it does its own shard, up to date, and not the whole corpus.
task=$(grep -l "batch: [1-9][0-9]* done" "$work"/log/task-*.log | head -1 | sed 's/.*task-\([0-9]\).log/\1/')
[ -n "$task" ] || fail "no task wrote outputs"
mine=$(grep -o "batch: [0-9]* done" "$work/log/task-$task.log" | head -1 | cut -d' ' -f2)
MIRL_SHARDS=4 MIRL_HOST=$host sbatch --wait --array="$task" --cpus-per-task=2 -D "$work" \
    -o "$work/log/again-%a.log" "$script" "$work/corpus" "${args[@]}" \
    --out-dir "$work/cluster" > "$work/log/sbatch-again.out" 2>&1 || fail "resubmitting task $task failed"
grep -q "batch: 0 done, $mine up to date" "$work/log/again-$task.log" ||
    fail "task $task alone did not find its $mine outputs up to date: $(tail -1 "$work/log/again-$task.log")"
echo "PASSED: 4 array tasks wrote the same 40 outputs, failures and merged store as a local run; task $task alone was shard $task/4"
