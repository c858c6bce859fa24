#!/usr/bin/env bash
# What writing each text format costs over the analysis alone: mirl-host runs the test plugin
# on 10 minutes of built-in stereo noise at 48 kHz, --step 128 --block 128, with --format none,
# csv, json, table and labels (of the input-timestamp output, one feature per block), the
# formats taken in turn within each round so that all see the same load. Prints the best wall
# time of each over the rounds and its ratio to --format none.
#
#   bench/host_formats.sh [BUILD_DIR]      (default: build; run `make build` first)
#   MIRL_HOST=other/mirl-host bench/host_formats.sh   (another build's host, same plugin)
set -euo pipefail

build=${1:-build}
host=${MIRL_HOST:-$build/host/mirl-host}
plugins=$build/test-plugin
runs=${RUNS:-3}
for f in "$host" "$plugins/mirl-test-plugin.so"; do
    [ -e "$f" ] || { echo "host_formats: $f is missing; run make build" >&2; exit 1; }
done
export MIRL_PATH=$plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

formats=(none csv json table labels)
declare -A best
for _ in $(seq "$runs"); do
    for format in "${formats[@]}"; do
        extra=()
        [ "$format" = labels ] && extra=(--output input-timestamp)
        start=$(date +%s.%N)
        "$host" run mirl-test-plugin --signal noise --channels 2 --rate 48000 --duration 600 \
            --step 128 --block 128 --format "$format" "${extra[@]}" -o "$work/out" \
            2>"$work/err" || { cat "$work/err" >&2; exit 1; }
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        if [ -z "${best[$format]:-}" ] ||
            awk -v t="$t" -v b="${best[$format]}" 'BEGIN { exit !(t < b) }'; then
            best[$format]=$t
        fi
    done
done
printf '%-7s %9s %9s\n' format "best (s)" "/none"
for format in "${formats[@]}"; do
    printf '%-7s %9.3f %9.2f\n' "$format" "${best[$format]}" \
        "$(awk -v t="${best[$format]}" -v b="${best[none]}" 'BEGIN { print t / b }')"
done
