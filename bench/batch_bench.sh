#!/usr/bin/env bash
# The corpus figures of mirl-host batch: files per second and audio hours per hour for the five
# example plugins over a corpus of short and long files (default 200 files of 5 s and 4 of 60 s,
# stereo 44.1 kHz) at --jobs 1, 2, 4 and 8, against two baselines measured in the same rounds,
# interleaved with the batch runs: the same audio and plugins in one process (one `mirl-host
# run` per plugin over one file as long as the whole corpus: no per-file cost at all), and a
# shell loop that starts `mirl-host run` per file and plugin (xargs -P at the same --jobs: a
# process per job, as batch itself did before its workers took several files).
#
#   bench/batch_bench.sh [BUILD_DIR]        (default: build; run `make build` first)
#   ROUNDS=3 SHORT=200 LONG=4 bench/batch_bench.sh build
#
# Prints a table of medians over the rounds: seconds, files/s, audio h/h, the speed-up over
# --jobs 1, the efficiency (the one-process time over jobs x the batch's time: 1.0 would be
# perfect scaling with no per-file cost) and the batch's time over the per-file loop's.
set -euo pipefail

build=${1:-build}
host=$build/host/mirl-host
examples=$build/examples
rounds=${ROUNDS:-3}
short=${SHORT:-200}
long=${LONG:-4}
for f in "$host" "$examples/mirl-examples.so"; do
    [ -e "$f" ] || { echo "batch_bench: $f is missing; run make build" >&2; exit 1; }
done
host=$(realpath "$host")
export MIRL_PATH=$(realpath "$examples")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
plugins=(loudness onsets pitch spectral-shape chroma)

write() { "$host" conform --write-input "$1" --plugin mirl-test-plugin --rate 44100 --step 1024 \
    --block 1024 --channels 2 --duration "$2"; }
mkdir -p "$work/corpus/short" "$work/corpus/long"
for i in $(seq 1 "$short"); do write "$work/corpus/short/s$i.wav" 5; done
for i in $(seq 1 "$long"); do write "$work/corpus/long/l$i.wav" 60; done
total=$((short * 5 + long * 60))
write "$work/all.wav" "$total"
files=$((short + long))

calc() { awk "BEGIN { print $1 }"; }
seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1 || true; e=$(date +%s.%N); calc "$e - $s"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

plugin_args=()
for p in "${plugins[@]}"; do plugin_args+=(--plugin "$p"); done
one_process() { for p in "${plugins[@]}"; do "$host" run "$p" "$work/all.wav" --format csv -o /dev/null; done; }
per_file() {
    find "$work/corpus" -name '*.wav' | while read -r f; do
        for p in "${plugins[@]}"; do printf '%s\0%s\0' "$p" "$f"; done
    done | xargs -0 -n 2 -P "$1" sh -c '"$0" run "$1" "$2" --format csv -o /dev/null' "$host"
}

declare -A batch loop
single=""
for r in $(seq 1 "$rounds"); do
    single="$single $(seconds one_process)"
    for jobs in 1 2 4 8; do
        rm -rf "$work/out"
        batch[$jobs]="${batch[$jobs]:-} $(seconds "$host" batch "$work/corpus" "${plugin_args[@]}" \
            --out-dir "$work/out" --jobs "$jobs")"
        loop[$jobs]="${loop[$jobs]:-} $(seconds per_file "$jobs")"
    done
done

one=$(echo "$single" | median)
echo "corpus: $short files of 5 s and $long of 60 s ($total s of audio), ${#plugins[@]} plugins," \
     "$rounds rounds; cores available: $(nproc), load $(cut -d' ' -f1 /proc/loadavg)"
echo "the same audio and plugins in one process: $(printf '%.3f' "$one") s"
printf '%5s %9s %9s %10s %9s %11s %13s\n' jobs seconds files/s "audio h/h" speed-up efficiency "over per-file"
first=""
for jobs in 1 2 4 8; do
    t=$(echo "${batch[$jobs]}" | median)
    l=$(echo "${loop[$jobs]}" | median)
    [ -n "$first" ] || first=$t
    printf '%5d %9.3f %9.1f %10.0f %9.2f %11.2f %13.2f\n' "$jobs" "$t" "$(calc "$files / $t")" \
        "$(calc "$total / $t")" "$(calc "$first / $t")" "$(calc "$one / ($jobs * $t)")" \
        "$(calc "$t / $l")"
done
printf 'fixed cost per job at --jobs 1: %.2f ms\n' \
    "$(calc "($first - $one) * 1000 / ($files * ${#plugins[@]})")"
