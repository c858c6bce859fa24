#!/usr/bin/env bash
# The corpus store against the batch's own pace: the five example plugins (loudness, onsets,
# pitch, spectral-shape, chroma) over a corpus of short files (default 300 of 10 s) and over one
# long file (default an hour), stereo 44.1 kHz from ffmpeg's sine source, in rounds that
# interleave three runs of the same batch:
#   csv         --format csv, no store (the batch's own pace)
#   none+store  --format none --store FILE
#   csv+store   --format csv --store FILE
# and, with BEFORE=<another mirl-host>, the two store runs of that binary too. Prints the median
# seconds of each (from the batch's summary line), their ratio to csv (of the medians, and the
# median of each round's ratio), and the sizes on disk of the csv tree (with its records) and of
# the store.
#
#   bench/store_bench.sh [BUILD_DIR]          (default: build; run `make build` first)
#   ROUNDS=3 SHORT=300 LONG_S=3600 JOBS=8 LONG_JOBS=5 BEFORE=old/mirl-host bench/store_bench.sh
set -euo pipefail

build=${1:-build}
host=$build/host/mirl-host
examples=$build/examples
rounds=${ROUNDS:-3}
short=${SHORT:-300}
long_s=${LONG_S:-3600}
jobs=${JOBS:-8}
long_jobs=${LONG_JOBS:-5}
for f in "$host" "$examples/mirl-examples.so"; do
    [ -e "$f" ] || { echo "store_bench: $f is missing; run make build" >&2; exit 1; }
done
command -v ffmpeg > /dev/null || { echo "store_bench: needs ffmpeg" >&2; exit 1; }
host=$(realpath "$host")
before=${BEFORE:+$(realpath "$BEFORE")}
export MIRL_PATH=$(realpath "$examples")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
plugins=()
for p in loudness onsets pitch spectral-shape chroma; do plugins+=(--plugin "$p"); done

sine() { ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=$2:sample_rate=44100:duration=$3" \
    -ac 2 "$1"; }
mkdir -p "$work/short" "$work/long"
for i in $(seq 1 "$short"); do sine "$work/short/s$i.wav" $((200 + i)) 10; done
sine "$work/long/hour.wav" 440 "$long_s"

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Seconds from the batch's own summary line ("... in 4.7 s").
timed() {
    local err
    err=$("$@" 2>&1 > /dev/null | tail -1)
    echo "$err" | sed -n 's/.* in \([0-9.]*\) s$/\1/p'
}

declare -A secs size
variants=(csv none+store csv+store)
[ -z "$before" ] || variants+=(before:none+store before:csv+store)
run() { # corpus jobs variant
    local bin=$host variant=$3
    case $variant in before:*) bin=$before; variant=${variant#before:} ;; esac
    rm -rf "$work/out" "$work/store.sqlite" "$work/store.sqlite-wal" "$work/store.sqlite-shm"
    case $variant in
    csv) timed "$bin" batch "$work/$1" "${plugins[@]}" --out-dir "$work/out" --jobs "$2" ;;
    none+store) timed "$bin" batch "$work/$1" "${plugins[@]}" --out-dir "$work/out" --jobs "$2" \
        --format none --store "$work/store.sqlite" ;;
    csv+store) timed "$bin" batch "$work/$1" "${plugins[@]}" --out-dir "$work/out" --jobs "$2" \
        --store "$work/store.sqlite" ;;
    esac
}
for corpus in short long; do
    j=$jobs
    [ "$corpus" = short ] || j=$long_jobs
    for r in $(seq 1 "$rounds"); do
        for v in "${variants[@]}"; do
            t=$(run "$corpus" "$j" "$v")
            secs[$corpus/$v]="${secs[$corpus/$v]:-} $t"
            case $v in
            csv) size[$corpus/csv]=$(du -sb "$work/out" | cut -f1) ;;
            none+store) size[$corpus/store]=$(stat -c %s "$work/store.sqlite") ;;
            before:none+store) size[$corpus/before]=$(stat -c %s "$work/store.sqlite") ;;
            esac
        done
    done
done

echo "store_bench: $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
for corpus in short long; do
    if [ "$corpus" = short ]; then
        echo "$short files of 10 s, --jobs $jobs:"
    else
        echo "one file of $long_s s, --jobs $long_jobs:"
    fi
    base=$(echo "${secs[$corpus/csv]}" | median)
    for v in "${variants[@]}"; do
        m=$(echo "${secs[$corpus/$v]}" | median)
        # Each round's time over that round's csv: the load drifts less within a round.
        r=$(paste -d' ' <(echo "${secs[$corpus/$v]}" | tr ' ' '\n' | grep .) \
            <(echo "${secs[$corpus/csv]}" | tr ' ' '\n' | grep .) |
            awk '{ printf "%s ", $1 / $2 }' | median)
        printf '  %-20s %7.2f s  (%s)  over csv %.2f, by round %.2f\n' "$v" "$m" \
            "${secs[$corpus/$v]# }" "$(awk "BEGIN { print $m / $base }")" "$r"
    done
    printf '  size: csv %d MB, store %d MB (%.2fx)' "$((size[$corpus/csv] / 1000000))" \
        "$((size[$corpus/store] / 1000000))" \
        "$(awk "BEGIN { print ${size[$corpus/store]} / ${size[$corpus/csv]} }")"
    [ -z "$before" ] || printf ', before %d MB (%.2fx)' "$((size[$corpus/before] / 1000000))" \
        "$(awk "BEGIN { print ${size[$corpus/before]} / ${size[$corpus/csv]} }")"
    echo
done
