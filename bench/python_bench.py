#!/usr/bin/python3
"""Per-call cost of mirl.run on a 10-second mono 44.1 kHz signal against the same run loop
called from C++ (mirl-bench's HostSupportRun), for both test plugin variants.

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

rounds = int(os.environ.get("ROUNDS", "15"))
cpp = json.loads(subprocess.run(
    [os.path.join(build, "bench", "mirl-bench"), "--benchmark_filter=HostSupportRun",
     "--benchmark_format=json", "--benchmark_repetitions=%d" % rounds,
     "--benchmark_report_aggregates_only=true"],
    check=True, capture_output=True, text=True).stdout)
medians = {b["run_name"]: b["real_time"] for b in cpp["benchmarks"]
           if b.get("aggregate_name") == "median"}

signal = np.sin(0.01 * np.arange(44100 * 10)).astype(np.float32)
print("%-24s %12s %12s %7s" % ("plugin", "C++ ms", "Python ms", "ratio"))
for index, plugin in enumerate(("mirl-test-plugin", "mirl-test-plugin-freq")):
    mirl.run(plugin, signal, 44100)  # load the library outside the timing
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        mirl.run(plugin, signal, 44100)
        times.append((time.perf_counter() - start) * 1e3)
    py = statistics.median(times)
    c = next(v for k, v in medians.items() if k.endswith("/%d/real_time" % index))
    print("%-24s %12.3f %12.3f %7.3f" % (plugin, c, py, py / c))
