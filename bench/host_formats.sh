#!/usr/bin/env bash
# What writing each text format costs over the analysis alone: mirl-host runs the test plugin
# on 10 minutes of built-in stereo noise at 48 kHz, --step 128 --block 128, with --format none,
# csv, json, table and labels (of the input-timestamp output, one feature per block). Each
# round runs every format once, in turn, so that all see the same load; a format's ratio in a
# round is its time over that round's --format none. Prints each format's best wall time, the
# ratio of the best times, and the median of the rounds' ratios, which a burst of load on a
# shared machine moves least.
#
#   bench/host_formats.sh [BUILD_DIR]      (default: build; run `make build` first)
#   RUNS=11 bench/host_formats.sh          (rounds; default 7)
#   MIRL_HOST=other/mirl-host bench/host_formats.sh   (another build's host, same plugin)
#   BASELINE=old/mirl-host bench/host_formats.sh      (that host too, interleaved in each round:
#                                                      a second set of rows, "base")
#   FORMATS="csv table" bench/host_formats.sh          (only those formats, with none: more rounds
#                                                      in the same time)
set -euo pipefail

build=${1:-build}
host=${MIRL_HOST:-$build/host/mirl-host}
plugins=$build/test-plugin
runs=${RUNS:-7}
hosts=(ours="$host")
[ -n "${BASELINE:-}" ] && hosts+=(base="$BASELINE")
for f in "$host" ${BASELINE:+"$BASELINE"} "$plugins/mirl-test-plugin.so"; do
    [ -e "$f" ] || { echo "host_formats: $f is missing; run make build" >&2; exit 1; }
done
export MIRL_PATH=$plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

read -r -a chosen <<<"${FORMATS:-csv json table labels}"
formats=(none "${chosen[@]}")
# One line per run: round, host, format, seconds.
for round in $(seq "$runs"); do
    for entry in "${hosts[@]}"; do
        name=${entry%%=*}
        binary=${entry#*=}
        for format in "${formats[@]}"; do
            extra=()
            [ "$format" = labels ] && extra=(--output input-timestamp)
            # The last run's file goes first, so that freeing its pages is not timed as this one's.
            rm -f "$work/out"
            start=$(date +%s.%N)
            "$binary" run mirl-test-plugin --signal noise --channels 2 --rate 48000 \
                --duration 600 --step 128 --block 128 --format "$format" "${extra[@]}" \
                -o "$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
            end=$(date +%s.%N)
            echo "$round $name $format $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
        done
    done
done >"$work/times"

printf '%-4s %-7s %9s %9s %9s   (%s rounds)\n' host format "best (s)" "best/none" "median" "$runs"
awk -v order="${formats[*]}" '
    {
        t[$1, $2, $3] = $4; rounds[$1] = 1; hosts[$2] = 1
        if (!(($2, $3) in best) || $4 < best[$2, $3]) best[$2, $3] = $4
    }
    END {
        n = split(order, names, " ")
        for (h in hosts) {
            for (i = 1; i <= n; ++i) {
                f = names[i]; m = 0
                for (r in rounds) ratio[++m] = t[r, h, f] / t[r, h, "none"]
                # Insertion sort: a handful of rounds.
                for (a = 2; a <= m; ++a) {
                    v = ratio[a]
                    for (b = a - 1; b >= 1 && ratio[b] > v; --b) ratio[b + 1] = ratio[b]
                    ratio[b + 1] = v
                }
                median = m % 2 ? ratio[(m + 1) / 2] : (ratio[m / 2] + ratio[m / 2 + 1]) / 2
                printf "%-4s %-7s %9.3f %9.2f %9.2f\n", h, f, best[h, f], best[h, f] / best[h, "none"], median
            }
        }
    }' "$work/times" | sort -s -k1,1r
