#!/usr/bin/env bash
# Peak memory (ru_maxrss) of mirl-host runs of the test plugin that write every format:
# a 1-hour stereo 48 kHz WAV at --step 128 --block 128, and a 10-hour stereo 48 kHz input at
# the default sizes (the built-in noise signal, which goes through the same run loop and
# spares writing a 7 GB file). Goal: every run under 64 MB. Prints one line per run.
#
#   bench/host_memory.sh [BUILD_DIR]       (default: build; run `make build` first)
#
# The runs write their outputs (several GB in all) to a temporary directory under $TMPDIR,
# removed at the end.
set -euo pipefail

build=${1:-build}
host=${MIRL_HOST:-$build/host/mirl-host}  # MIRL_HOST: another build to compare
plugins=$build/test-plugin
for f in "$host" "$plugins/mirl-test-plugin.so"; do
    [ -e "$f" ] || { echo "host_memory: $f is missing; run make build" >&2; exit 1; }
done
export MIRL_PATH=$plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wav=$work/one-hour.wav

# A 440 Hz sine on the left and noise on the right, one second built and repeated.
python3 - "$wav" <<'PY'
import array, math, random, sys, wave
rate, seconds = 48000, 3600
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

# Runs mirl-host with the given arguments; prints its peak RSS in MB and its wall time.
peak() {
    python3 - "$host" "$@" <<'PY'
import resource, subprocess, sys, time
start = time.time()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
if done.returncode != 0:
    sys.exit("host_memory: %s failed: %s" % (" ".join(sys.argv[1:]), done.stderr.decode()))
mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
print("%.1f %.1f" % (mb, time.time() - start))
PY
}

status=0
printf '%-44s %-7s %12s %9s\n' input format "peak RSS MB" "time (s)"
report() {
    local input=$1 format=$2; shift 2
    read -r mb seconds < <(peak "$@")
    printf '%-44s %-7s %12s %9s\n' "$input" "$format" "$mb" "$seconds"
    if awk -v m="$mb" 'BEGIN { exit !(m >= 64) }'; then status=1; fi
}
for format in csv labels json table plot; do
    case $format in
    labels) args=(--format labels --output input-summary -o "$work/out") ;;
    plot) args=(--format none --plot "$work/out.png") ;;
    *) args=(--format "$format" -o "$work/out") ;;
    esac
    report "1 h stereo 48 kHz WAV, --step 128 --block 128" "$format" \
        run mirl-test-plugin "$wav" --step 128 --block 128 "${args[@]}"
    rm -f "$work/out" "$work/out.png"
done
for format in csv labels json table plot; do
    case $format in
    labels) args=(--format labels --output input-summary -o "$work/out") ;;
    plot) args=(--format none --plot "$work/out.png") ;;
    *) args=(--format "$format" -o "$work/out") ;;
    esac
    report "10 h stereo 48 kHz signal, default sizes" "$format" \
        run mirl-test-plugin --signal noise --duration 36000 --rate 48000 --channels 2 "${args[@]}"
    rm -f "$work/out" "$work/out.png"
done
if [ "$status" = 0 ]; then echo "goal met: every run under 64 MB"
else echo "goal missed: a run reached 64 MB"; fi
exit "$status"
