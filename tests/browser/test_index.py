"""The batch index in headless Chromium: one row per file, sorted by any column (numbers as
numbers), filtered by name, each row linking to its report."""
import os
import subprocess
import time
import wave

import numpy as np
import pytest

from test_report import EXAMPLES, HOST, OUT, RATE, open_page

# name, seconds, amplitude: durations and loudness in an order that neither name nor time
# of writing gives.
CORPUS = [("kick", 1.5, 0.5), ("alto", 0.8, 0.05), ("zither", 2.2, 0.2), ("bass", 1.1, 0.9),
          ("cello", 0.6, 0.3), ("drone", 1.9, 0.01)]


def write_tone(path, seconds, amplitude, freq):
    t = np.arange(int(seconds * RATE)) / RATE
    x = amplitude * np.sin(2 * np.pi * freq * t) * np.minimum(1, t * 50)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((x * 32767).astype("<i2").tobytes())


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    d = tmp_path_factory.mktemp("batch")
    corpus = d / "corpus"
    corpus.mkdir()
    for i, (name, seconds, amplitude) in enumerate(CORPUS):
        write_tone(str(corpus / (name + ".wav")), seconds, amplitude, 220 * (i + 1))
    env = dict(os.environ, MIRL_PATH=EXAMPLES)
    r = subprocess.run([HOST, "batch", str(corpus), "--plugin", "loudness", "--plugin", "onsets",
                        "--out-dir", str(d / "out"), "--report", "--jobs", "2"],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return str(d / "out" / "index.html")


def column(browser, n):
    return browser.driver.execute_script(
        "return [...document.querySelectorAll('#files tbody tr')].map("
        "(tr) => tr.children[%d].textContent)" % n)


def header(browser, name):
    heads = browser.driver.find_elements("css selector", "#files th")
    names = [h.text.replace("\u25b2", "").replace("\u25bc", "").strip() for h in heads]
    return heads[names.index(name)], names.index(name)


def test_index_sorts_by_any_column_and_filters_by_name(browser, index):
    open_page(browser, index)
    files = column(browser, 0)
    assert files == sorted(name + ".wav" for name, _, _ in CORPUS)

    th, n = header(browser, "Duration (s)")
    th.click()
    by_duration = [float(v) for v in column(browser, n)]
    assert by_duration == sorted(by_duration) and len(by_duration) == len(CORPUS)
    th.click()
    assert [float(v) for v in column(browser, n)] == sorted(by_duration, reverse=True)

    # Loudness as numbers: "-30 LUFS" comes before "-4 LUFS".
    th, n = header(browser, "Integrated loudness")
    th.click()
    loudness = [float(v.split()[0]) for v in column(browser, n)]
    assert loudness == sorted(loudness)
    quietest = column(browser, 0)[0]
    assert quietest == "drone.wav"

    box = browser.driver.find_element("id", "filter")
    box.send_keys("o")
    assert sorted(column(browser, 0)) == sorted(
        name + ".wav" for name, _, _ in CORPUS if "o" in name)
    browser.screenshot(os.path.join(OUT, "index.png"))
    box.clear()
    box.send_keys("cello")
    assert column(browser, 0) == ["cello.wav"]

    # Each row links to its report, which opens.
    link = browser.driver.find_element("css selector", "#files tbody a")
    link.click()
    for _ in range(200):
        if browser.driver.execute_script("return document.body.dataset.ready === '1' && "
                                         "!!window.mirlReport"):
            break
        time.sleep(0.05)
    assert browser.driver.execute_script("return mirlReport.lanes.length") > 2
    assert browser.console_errors() == []
