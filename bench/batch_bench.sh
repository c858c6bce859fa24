#!/usr/bin/env bash
# Files per second of mirl-host batch over 200 short files (5 s, stereo 44.1 kHz) with the
# time-domain test plugin at --jobs 1, 2, 4 and 8, and the cost of a worker process per file
# over running the same audio in one process.
#
#   bench/batch_bench.sh [BUILD_DIR]        (default: build; run `make build` first)
set -euo pipefail

build=${1:-build}
host=$build/host/mirl-host
plugins=$build/test-plugin
files=${FILES:-200}
for f in "$host" "$plugins/mirl-test-plugin.so"; do
    [ -e "$f" ] || { echo "batch_bench: $f is missing; run make build" >&2; exit 1; }
done
export MIRL_PATH=$plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/corpus"
for i in $(seq 1 "$files"); do
    "$host" conform --write-input "$work/corpus/f$i.wav" --plugin mirl-test-plugin --rate 44100 \
        --step 1024 --block 1024 --channels 2 --duration 5
done
"$host" conform --write-input "$work/all.wav" --plugin mirl-test-plugin --rate 44100 --step 1024 \
    --block 1024 --channels 2 --duration $((5 * files))

calc() { awk "BEGIN { print $1 }"; }
seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); calc "$e - $s"; }

echo "cores available: $(nproc)"
printf '%6s %10s %10s %8s\n' jobs seconds files/s speed-up
one=""
for jobs in 1 2 4 8; do
    rm -rf "$work/out"
    t=$(seconds "$host" batch "$work/corpus" --plugin mirl-test-plugin --out-dir "$work/out" --jobs "$jobs")
    [ -n "$one" ] || one=$t
    printf '%6d %10.3f %10.1f %8.2f\n' "$jobs" "$t" "$(calc "$files / $t")" "$(calc "$one / $t")"
done
inproc=$(seconds "$host" run mirl-test-plugin "$work/all.wav" --format csv -o "$work/all.csv")
echo "the same audio in one process: $(printf '%.3f' "$inproc") s"
printf 'worker overhead per file: %.2f ms\n' "$(calc "($one - $inproc) * 1000 / $files")"
