#!/usr/bin/env python3
"""Report pages in headless Chromium: load times, not a test.

1. A 1-hour input with the five example plugins at step 512, written without audio: its size
   (goal: at most about 20 MB) and the time to its load event (goal: under 2 s), interleaved
   with a baseline page of the same size that draws nothing.
2. batch --report over a corpus of 1,000 short generated files: the index's load time, and
   that sorting and filtering work on all its rows.

    bench/report_bench.py [BUILD_DIR]      (default: build; needs mirl-host and mirl-examples)
"""
import os
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
from conftest import Browser  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
host = os.path.join(build, "host", "mirl-host")
env = dict(os.environ, MIRL_PATH=os.path.join(build, "examples"))


def load_ms(browser, path):
    browser.driver.get("file://" + os.path.abspath(path))
    return browser.driver.execute_script(
        "const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd")


def main():
    work = tempfile.mkdtemp(prefix="mirl-report-bench-")
    hour = os.path.join(work, "hour.html")
    started = time.time()
    subprocess.run([host, "run", "loudness,onsets,pitch,spectral-shape,chroma", "--signal",
                    "noise", "--duration", "3600", "--step", "512", "--report", hour,
                    "--report-audio", "none"], env=env, check=True, stderr=subprocess.DEVNULL)
    written = time.time() - started
    size = os.path.getsize(hour)
    baseline = os.path.join(work, "baseline.html")
    with open(baseline, "w") as f:
        f.write("<!DOCTYPE html><title>baseline</title><script type='text/plain'>")
        f.write("x" * (size - 100))
        f.write("</script>")
    browser = Browser()
    try:
        ours, base = [], []
        for _ in range(5):
            ours.append(load_ms(browser, hour))
            base.append(load_ms(browser, baseline))
        errors = browser.console_errors()
        ours.sort()
        base.sort()
        print("1-hour report: %.1f MB without audio (goal <= ~20), written in %.1f s" %
              (size / 1e6, written))
        print("  load event: median %.0f ms (goal < 2000), baseline of the same size %.0f ms, "
              "ratio %.2f; console errors: %d" %
              (ours[2], base[2], ours[2] / max(base[2], 1), len(errors)))

        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        frame = b"\x00\x10" * 2205
        for i in range(1000):
            with wave.open(os.path.join(corpus, "take-%04d.wav" % i), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(22050)
                w.writeframes(frame * (1 + i % 5))
        started = time.time()
        subprocess.run([host, "batch", corpus, "--plugin", "loudness", "--out-dir",
                        os.path.join(work, "out"), "--report"], env=env, check=True,
                       stderr=subprocess.DEVNULL)
        batch = time.time() - started
        index = os.path.join(work, "out", "index.html")
        ms = load_ms(browser, index)
        d = browser.driver
        rows = d.execute_script("return document.querySelectorAll('#files tbody tr').length")
        d.find_elements("css selector", "#files th")[1].click()
        first = d.execute_script(
            "return document.querySelector('#files tbody tr').children[1].textContent")
        d.find_element("id", "filter").send_keys("take-09")
        filtered = d.execute_script("return document.querySelectorAll('#files tbody tr').length")
        print("index of 1000 files: batch --report %.1f s, load event %.0f ms, %d rows, "
              "shortest first %s s, filter 'take-09' leaves %d rows; console errors: %d" %
              (batch, ms, rows, first, filtered, len(browser.console_errors())))
    finally:
        browser.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
