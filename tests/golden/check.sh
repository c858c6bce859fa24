#!/usr/bin/env bash
# Runs mirl-host on the reference input of every configuration in configs.txt, checks the
# output with mirl-host conform and compares it byte for byte with the file kept here, so that
# no change of placement or format goes unnoticed. With --regenerate, rewrites the kept files
# instead (review the diff before committing it).
#
# usage: check.sh MIRL_HOST PLUGIN_DIR [--regenerate]
set -euo pipefail
host=$1
export MIRL_PATH=$2
regenerate=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The plugin scan cache of this run's own, not the user's.
export XDG_CACHE_HOME=$work/cache

status=0
while read -r plugin rate step block channels; do
    case "$plugin" in ''|'#'*) continue ;; esac
    name="$plugin-$rate-$step-$block-${channels}ch"
    config=(--plugin "$plugin" --rate "$rate" --step "$step" --block "$block"
            --channels "$channels" --duration 16)
    "$host" conform --write-input "$work/$name.wav" "${config[@]}"
    "$host" run "$plugin" "$work/$name.wav" --step "$step" --block "$block" --format csv \
        -o "$work/$name.csv"
    if ! "$host" conform "$work/$name.csv" "${config[@]}" --reference > "$work/$name.report"; then
        echo "golden: $name: mirl-host's own output does not conform:" >&2
        head -20 "$work/$name.report" >&2
        status=1
    fi
    if [ "$regenerate" = --regenerate ]; then
        cp "$work/$name.csv" "$here/$name.csv"
    elif ! cmp -s "$work/$name.csv" "$here/$name.csv"; then
        echo "golden: $name: output differs from tests/golden/$name.csv:" >&2
        diff "$here/$name.csv" "$work/$name.csv" | head -20 >&2 || true
        status=1
    fi
done < "$here/configs.txt"
exit $status
