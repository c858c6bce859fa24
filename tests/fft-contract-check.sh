#!/bin/sh
# Usage: fft-contract-check.sh COMPILER SOURCE_DIR WORK_DIR
# Builds plugin-model/FFT.cpp with COMPILER at -O2 -march=native and no contraction option
# (GNU mode, where GCC contracts by default; Clang contracts within expressions by default),
# links it with the reference check and runs it. Exit 77 (skipped) when COMPILER is missing
# or cannot target this machine.
set -eu
cxx=$1
src=$2
work=$3

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "skipped: $cxx is not installed"
    exit 77
fi
mkdir -p "$work"
if ! echo 'int main() { return 0; }' | "$cxx" -x c++ -march=native -o "$work/probe" - 2>/dev/null; then
    echo "skipped: $cxx cannot build for -march=native here"
    exit 77
fi
"$cxx" -std=gnu++17 -O2 -march=native -I"$src" -c "$src/plugin-model/FFT.cpp" -o "$work/fft.o"
"$cxx" -std=gnu++17 -O2 -march=native -ffp-contract=off -I"$src" -I"$src/tests" \
    -c "$src/tests/fft_contract_check.cpp" -o "$work/check.o"
"$cxx" "$work/fft.o" "$work/check.o" -o "$work/check"
"$work/check"
