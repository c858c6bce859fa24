#!/usr/bin/python3
"""Per-call cost of mirl.run on a mono 44.1 kHz signal held in memory against the same run loop
called from C++ (mirl-bench's HostSupportRun), for both test plugin variants at signal lengths
that make C++ runs of about 1, 2 and 35 ms. The plugin is mirl.load()ed first, as a program
that runs it many times would. The two are timed in alternating rounds, so that the load of a
shared machine falls on both alike; the ratio printed is the median of the rounds' ratios, with
its range.

    [PIN_CPU=N] [ROUNDS=25] bench/python_bench.py [BUILD_DIR]   (default: build; `make build` first)
"""

import json
import os
import statistics
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
sys.path.insert(0, os.path.join(build, "python"))
os.environ["MIRL_PATH"] = os.path.join(build, "test-plugin")
import numpy as np  # noqa: E402

# PIN_CPU=N runs both sides on CPU N (the C++ side inherits it): the same core, cache and clock.
if os.environ.get("PIN_CPU"):
    os.sched_setaffinity(0, {int(os.environ["PIN_CPU"])})

import mirl  # noqa: E402

# Short rounds, many of them: the load of a shared machine changes by the second, and a ratio
# is only fair when both sides of it saw the same load.
rounds = int(os.environ.get("ROUNDS", "25"))
seconds = float(os.environ.get("SECONDS_PER_ROUND", "0.1"))
# (test plugin index, plugin, signal length in ms): the cases registered in
# bench/host_support_bench.cpp.
CASES = [(1, "mirl-test-plugin-freq", 1500), (0, "mirl-test-plugin", 20000),
         (1, "mirl-test-plugin-freq", 3000), (0, "mirl-test-plugin", 45000),
         (1, "mirl-test-plugin-freq", 55000)]


def cpp_ms(index, ms):
    out = subprocess.run(
        [os.path.join(build, "bench", "mirl-bench"),
         "--benchmark_filter=HostSupportRun/%d/%d/" % (index, ms),
         "--benchmark_format=json", "--benchmark_min_time=%g" % seconds],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["real_time"]


def python_ms(plugin, signal):
    # As Google Benchmark does: as many calls as fill the time, at least 5; the median call.
    times = []
    end = time.perf_counter() + seconds
    while len(times) < 5 or time.perf_counter() < end:
        start = time.perf_counter()
        mirl.run(plugin, signal, 44100)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


print("%-24s %8s %10s %10s %7s %15s" % ("plugin", "signal", "C++ ms", "Python ms", "ratio",
                                        "range"))
for index, plugin, ms in CASES:
    signal = np.sin(0.01 * np.arange(44100 * ms // 1000)).astype(np.float32)
    mirl.load(plugin)
    mirl.run(plugin, signal, 44100)  # outside the timing: first-touch of the caches
    c, p, ratios = [], [], []
    for r in range(rounds):
        if r % 2:
            p.append(python_ms(plugin, signal))
            c.append(cpp_ms(index, ms))
        else:
            c.append(cpp_ms(index, ms))
            p.append(python_ms(plugin, signal))
        ratios.append(p[-1] / c[-1])
    print("%-24s %7.1fs %10.3f %10.3f %7.3f %7.3f-%-7.3f" % (
        plugin, ms / 1000, statistics.median(c), statistics.median(p),
        statistics.median(ratios), min(ratios), max(ratios)), flush=True)
