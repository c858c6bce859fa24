#!/usr/bin/env bash
# Times mirl-host on a 10-minute stereo 44.1 kHz WAV for each test plugin variant, writing
# nothing (--format none) and writing CSV, against two baselines from mirl-bench: the plugin
# driven directly on synthetic input (TestPluginRun, same channels and sizes), and decoding the
# same WAV with libsndfile plus the plugin calls, nothing else (HostBaseline; for the
# frequency-domain variant it also windows and transforms each block, as a host must). Prints
# host time / baseline time. Goal: --format none within 1.10x of decoding plus plugin calls.
#
#   bench/host_bench.sh [BUILD_DIR]        (default: build; run `make build` first)
set -euo pipefail

build=${1:-build}
host=${MIRL_HOST:-$build/host/mirl-host}  # MIRL_HOST: another build to compare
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

# Google Benchmark names runs measured in real time "NAME/real_time"; the filter and the
# lookup below accept the name with or without it.
MIRL_BENCH_AUDIO=$wav "$bench" \
    --benchmark_filter='^(TestPluginRun/(time|freq)/2|HostBaseline/(time|freq))(/real_time)?$' \
    --benchmark_format=json --benchmark_min_time=0.5 \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=false \
    >"$work/bench.json" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }

# Seconds for the whole 600 s file: the fastest repetition of benchmark $1.
baseline_seconds() {
    python3 - "$work/bench.json" "$1" <<'PY'
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except ValueError as e:
    sys.exit("host_bench: mirl-bench wrote no JSON: %s" % e)
name = sys.argv[2]
best = None
for b in doc.get("benchmarks", []):
    if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
        continue
    if b["name"] not in (name, name + "/real_time"):
        continue
    if "audio_s_per_s" in b:
        s = 600.0 / b["audio_s_per_s"]
    else:
        # Real time per iteration, in the benchmark's unit, for the whole file.
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        s = b["real_time"] * scale
    best = s if best is None or s < best else best
if best is None:
    sys.exit("host_bench: no benchmark named %s in mirl-bench's output" % name)
print("%.3f" % best)
PY
}

printf '%-22s %-5s %9s %12s %15s %9s %9s\n' plugin format "host (s)" "plugin (s)" "decode+plugin" "/plugin" "/d+p"
status=0
for variant in time freq; do
    if [ "$variant" = time ]; then id=mirl-test-plugin; sizes=(--step 1024 --block 1024)
    else id=mirl-test-plugin-freq; sizes=(--step 2048 --block 2048); fi
    plugin=$(baseline_seconds "TestPluginRun/$variant/2")
    both=$(baseline_seconds "HostBaseline/$variant")
    for format in none csv; do
        t=$(best_of "$host" run "$id" "$wav" "${sizes[@]}" \
            --format "$format" -o "$work/out.$format")
        printf '%-22s %-5s %9s %12s %15s %9.2f %9.2f\n' "$id" "$format" "$t" "$plugin" "$both" \
            "$(awk -v t="$t" -v b="$plugin" 'BEGIN { print t / b }')" \
            "$(awk -v t="$t" -v b="$both" 'BEGIN { print t / b }')"
        if [ "$format" = none ] && awk -v t="$t" -v b="$both" 'BEGIN { exit !(t / b > 1.10) }'; then
            status=1
        fi
    done
done
if [ "$status" = 0 ]; then echo "goal met: --format none within 1.10x of decoding plus plugin calls"
else echo "goal missed: --format none above 1.10x of decoding plus plugin calls"; fi
exit "$status"
