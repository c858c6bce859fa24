#!/bin/sh
# Checks a plugin library's dynamic linkage: it must define exactly one dynamic symbol,
# mirlGetPluginDescriptor (a function), and need nothing beyond the C and C++ runtimes and
# libm (plus the sanitizer runtimes when built with them). The dynamic loader counts as part of
# the C runtime: thread-local data in a loaded library is reached through it.
# Usage: check-plugin-exports.sh <library> <nm> <readelf> [allow-sanitizers]
set -eu
library=$1 nm=$2 readelf=$3 sanitizers=${4:-}
status=0

defined=$("$nm" -D --defined-only "$library" | awk '{ print $2, $3 }')
if [ "$defined" != "T mirlGetPluginDescriptor" ]; then
    echo "check-plugin-exports: $library must export only mirlGetPluginDescriptor; it defines:" >&2
    echo "$defined" >&2
    status=1
fi

allowed='^(libc|libm|libstdc\+\+|libgcc_s|ld-linux[-_a-z0-9]*|ld64)\.so'
[ -n "$sanitizers" ] && allowed='^(libc|libm|libstdc\+\+|libgcc_s|ld-linux[-_a-z0-9]*|ld64|libasan|libubsan|liblsan|libtsan)\.so'
needed=$("$readelf" -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
    if ! echo "$lib" | grep -Eq "$allowed"; then
        echo "check-plugin-exports: $library needs $lib at run time" >&2
        status=1
    fi
done
[ -n "$needed" ] || { echo "check-plugin-exports: no NEEDED entries read from $library" >&2; status=1; }
exit $status
