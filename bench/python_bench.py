#!/usr/bin/python3
"""Per-call cost of mirl.run on a 10-second mono 44.1 kHz signal against the same run loop
called from C++ (mirl-bench's HostSupportRun), for both test plugin variants. The two are timed
in alternating rounds, so that the load of a shared machine falls on both alike; the ratio
printed is the median of the rounds' ratios, with its range.

    bench/python_bench.py [BUILD_DIR]        (default: build; run `make build` first)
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

import mirl  # noqa: E402

rounds = int(os.environ.get("ROUNDS", "9"))
calls = int(os.environ.get("CALLS", "15"))
signal = np.sin(0.01 * np.arange(44100 * 10)).astype(np.float32)


def cpp_ms(index):
    out = subprocess.run(
        [os.path.join(build, "bench", "mirl-bench"), "--benchmark_filter=HostSupportRun/%d/" % index,
         "--benchmark_format=json", "--benchmark_min_time=0.3"],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["real_time"]


def python_ms(plugin):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        mirl.run(plugin, signal, 44100)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


print("%-24s %10s %10s %7s %15s" % ("plugin", "C++ ms", "Python ms", "ratio", "range"))
for index, plugin in enumerate(("mirl-test-plugin", "mirl-test-plugin-freq")):
    mirl.run(plugin, signal, 44100)  # load the library outside the timing
    c, p, ratios = [], [], []
    for r in range(rounds):
        if r % 2:
            p.append(python_ms(plugin))
            c.append(cpp_ms(index))
        else:
            c.append(cpp_ms(index))
            p.append(python_ms(plugin))
        ratios.append(p[-1] / c[-1])
    print("%-24s %10.3f %10.3f %7.3f %7.3f-%-7.3f" % (plugin, statistics.median(c),
                                                     statistics.median(p),
                                                     statistics.median(ratios), min(ratios),
                                                     max(ratios)))
