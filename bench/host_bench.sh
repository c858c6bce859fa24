#!/usr/bin/env bash
# Times mirl-host on a 10-minute stereo 44.1 kHz WAV for each test plugin variant, writing
# nothing (--format none) and writing CSV, and compares it with the plugin driven directly
# (mirl-bench's TestPluginRun, same channels and sizes). Prints the host's overhead as
# host time / plugin-only time.
#
#   bench/host_bench.sh [BUILD_DIR]        (default: build; run `make build` first)
set -euo pipefail

build=${1:-build}
host=$build/host/mirl-host
bench=$build/bench/mirl-bench
plugins=$build/test-plugin
runs=${RUNS:-3}
for f in "$host" "$bench" "$plugins/mirl-test-plugin.so"; do
    [ -e "$f" ] || { echo "host_bench: $f is missing; run make build" >&2; exit 1; }
done

export MIRL_PATH=$plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wav=$work/ten-minutes.wav

# A 440 Hz sine on the left and noise on the right, one second built and repeated.
python3 - "$wav" <<'PY'
import array, math, random, sys, wave
rate, seconds = 44100, 600
random.seed(1)
second = array.array('h')
for i in range(rate):
    second.append(int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
    second.append(random.randint(-8000, 8000))
data = second.tobytes()
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(rate)
    for _ in range(seconds):
        w.writeframesraw(data)
PY

# Best wall time of $runs runs, in seconds.
best_of() {
    local best=""
    for _ in $(seq "$runs"); do
        local start end t
        start=$(date +%s.%N)
        "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    printf '%.3f' "$best"
}

# Plugin-only: mirl-bench reports audio seconds per second for 60 s of stereo input.
"$bench" --benchmark_filter='TestPluginRun/(time|freq)/2$' --benchmark_format=json \
    --benchmark_min_time=0.5 >"$work/plugin.json" 2>/dev/null
plugin_seconds() {
    python3 - "$work/plugin.json" "$1" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for b in doc["benchmarks"]:
    if b["name"].startswith(sys.argv[2]):
        print("%.3f" % (600.0 / b["audio_s_per_s"]))
        break
PY
}

printf '%-24s %-6s %10s %14s %9s\n' plugin output "host (s)" "plugin-only (s)" ratio
for variant in time freq; do
    if [ "$variant" = time ]; then id=mirl-test-plugin; sizes=(--step 1024 --block 1024)
    else id=mirl-test-plugin-freq; sizes=(--step 2048 --block 2048); fi
    base=$(plugin_seconds "TestPluginRun/$variant/2")
    for format in none csv; do
        t=$(best_of "$host" run "$id" "$wav" "${sizes[@]}" \
            --format "$format" -o "$work/out.$format")
        ratio=$(awk -v t="$t" -v b="$base" 'BEGIN { print t / b }')
        printf '%-24s %-6s %10s %14s %9.2f\n' "$id" "$format" "$t" "$base" "$ratio"
    done
done
