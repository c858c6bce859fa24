"""A batch's pages and index in headless Chromium: each page is made from the batch's own
results and links to the input's csv files, its lanes read what those csv files say, and the
index shows the same rows whether it reads them from the store or from the output tree, for a
batch resumed over a grown corpus too."""
import json
import math
import os
import re
import shutil
import subprocess
import urllib.parse
import wave

import numpy as np
import pytest

from test_report import (EXAMPLES, HOST, OUT, RATE, first_number, lanes, move_to, open_page,
                         write_melody)

FIXTURES = os.environ.get("MIRL_BATCH_FIXTURE_DIR", "")
# chroma for the key, the one figure that depends on how long the input ran.
PLUGINS = ["loudness", "onsets", "pitch", "chroma"]


def write_tone(path, seconds, amplitude, freq, start_high=False):
    t = np.arange(int(seconds * RATE)) / RATE
    x = amplitude * np.sin(2 * np.pi * freq * t) * np.minimum(1, t * 50)
    if start_high:
        x[0] = 0.95  # the batch fixture crashes on a file that starts this high
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def batch(corpus, out, *extra):
    path = EXAMPLES + (":" + FIXTURES if FIXTURES else "")
    env = dict(os.environ, MIRL_PATH=path)
    args = [HOST, "batch", corpus, "--out-dir", out, "--report", "--jobs", "2"]
    for p in PLUGINS + (["batch-fixture"] if FIXTURES else []):
        args += ["--plugin", p]
    r = subprocess.run(args + list(extra), env=env, capture_output=True, text=True, timeout=300)
    # A damaged file fails, and with the fixture a crash: the batch says so in its status.
    assert r.returncode == 1, r.stderr
    return r


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """The same corpus through two batches, one with a store and one without, each run first
    over part of it and then again over all of it."""
    d = tmp_path_factory.mktemp("batch-report")
    src = d / "corpus"
    (src / "sub dir").mkdir(parents=True)
    write_melody(str(src / "melody.wav"), seconds=4.0)
    write_tone(str(src / "sub dir" / "tone #1.wav"), 1.2, 0.3, 330)
    # A WAV header cut off before its data: a failure for every plugin, and no page.
    with open(src / "damaged.wav", "wb") as f:
        f.write(b"RIFF\x16\0\0\0WAVEfmt \x10\0\0\0\x01\0" + b"\0" * 8)
    plain, stored = str(d / "plain"), str(d / "stored")
    store = str(d / "corpus.sqlite")
    first = {}
    runs = ((plain, ["--split", str(d / "split")]), (stored, ["--store", store]))
    for out, extra in runs:
        batch(str(src), out, *extra)
        first[out] = index_data(out)
    # Grown: the next batch runs only the new file, and its index still has them all.
    write_tone(str(src / "late.wav"), 0.9, 0.6, 440, start_high=True)
    for out, extra in runs:
        r = batch(str(src), out, *extra)
        done = re.search(r"(\d+) done, (\d+) up to date", r.stderr)
        assert done and int(done.group(1)) == len(PLUGINS) and int(done.group(2)) > 0, r.stderr
    return {"dir": d, "plain": plain, "stored": stored, "first": first,
            "files": ["damaged.wav", "late.wav", "melody.wav", "sub dir/tone #1.wav"]}


def index_data(out):
    with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r'<script type="application/json" id="mirl-index">(.*?)</script>', text, re.S)
    return json.loads(m.group(1))


def page_links(browser):
    return browser.driver.execute_script(
        "return [...document.querySelectorAll('a')].map((a) => [a.textContent, a.href])")


def read_csv_first_values(path):
    """output -> [(time, first value)] of a one-plugin csv (output, time, duration, label,
    values...)."""
    import csv
    rows = {}
    with open(path, newline="") as f:
        for row in csv.reader(f):
            value = float(row[4]) if len(row) > 4 and row[4] != "" else None
            rows.setdefault(row[0], []).append((float(row[1]), value))
    return rows


def test_pages_link_to_their_csv_files(browser, corpus):
    out = corpus["plain"]
    for name in corpus["files"]:
        page = os.path.join(out, name + ".report.html")
        if name == "damaged.wav":
            assert not os.path.exists(page), "a file that failed everywhere has a page"
            continue
        open_page(browser, page)
        links = page_links(browser)
        found = {}
        for label, href in links:
            target = urllib.parse.unquote(urllib.parse.urlparse(href).path)
            assert os.path.isfile(target), "%s links %s, which is not there" % (name, href)
            found[label] = target
        # One link per plugin that gave this file an output, each to that output, and one per
        # csv that --split wrote.
        fixture_ok = FIXTURES and name != "late.wav"
        want = PLUGINS + (["batch-fixture"] if fixture_ok else [])
        split = os.path.join(str(corpus["dir"]), "split")
        want_links = {p + ".csv": os.path.join(out, name + "." + p + ".csv") for p in want}
        for p in want:
            for csv_name in os.listdir(os.path.join(split, name + "." + p)):
                want_links[p + "/" + csv_name] = os.path.join(split, name + "." + p, csv_name)
        assert found == want_links, links
        # The page shows the plugins that ran, and nothing of the one that failed.
        ids = {l["id"].split(":")[0] for l in lanes(browser) if ":" in l["id"]}
        assert ids == set(want), ids
        assert browser.console_errors() == []
    browser.screenshot(os.path.join(OUT, "batch-page.png"))


@pytest.mark.parametrize("lane_id", ["pitch:f0", "loudness:momentary", "onsets:detection-function"])
def test_batch_page_lanes_read_the_batch_csv(browser, corpus, lane_id):
    plugin, output = lane_id.split(":")
    out = corpus["plain"]
    rows = read_csv_first_values(os.path.join(out, "melody.wav.%s.csv" % plugin))[output]
    open_page(browser, os.path.join(out, "melody.wav.report.html"))
    browser.driver.execute_script(
        "document.querySelector('[data-id=\"%s\"]').scrollIntoView({block: 'center'})" % lane_id)
    for fraction in (0.17, 0.44, 0.71, 0.93):
        lane = next(l for l in lanes(browser) if l["id"] == lane_id)
        move_to(browser, lane["x"] + lane["w"] * fraction, lane["y"] + lane["h"] / 2)
        t = float(browser.driver.execute_script("return document.body.dataset.hoverTime"))
        readout = next(l for l in lanes(browser) if l["id"] == lane_id)["readout"]
        before = [v for (when, v) in rows if when <= t]
        assert before, "no feature before %g" % t
        assert math.isclose(first_number(readout), before[-1], rel_tol=2e-5, abs_tol=1e-6), \
            "%s at %.6f s: readout %r, csv %r" % (lane_id, t, readout, before[-1])
    assert browser.console_errors() == []


def table(browser):
    return browser.driver.execute_script("""
        return [...document.querySelectorAll('#files tbody tr')].map((tr) =>
            [...tr.children].map((td) => {
                const a = td.querySelector('a');
                return a ? [td.textContent, a.getAttribute('href')] : td.textContent;
            }));""")


def test_index_from_the_store_equals_the_index_from_the_output_tree(browser, corpus):
    plain, stored = index_data(corpus["plain"]), index_data(corpus["stored"])
    assert stored == plain
    assert corpus["first"][corpus["stored"]] == corpus["first"][corpus["plain"]]
    # The resumed batch's index has every file, those of the first batch too.
    assert [r["file"] for r in plain["rows"]] == corpus["files"]
    assert len(corpus["first"][corpus["plain"]]["rows"]) == 3

    shown = {}
    for which in ("plain", "stored"):
        open_page(browser, os.path.join(corpus[which], "index.html"))
        shown[which] = table(browser)
        heads = browser.driver.find_elements("css selector", "#files th")
        [h for h in heads if h.text.startswith("Integrated loudness")][0].click()
        shown[which + " by loudness"] = table(browser)
        assert browser.console_errors() == []
    assert shown["plain"] == shown["stored"]
    assert shown["plain by loudness"] == shown["stored by loudness"]
    browser.screenshot(os.path.join(OUT, "batch-index.png"))

    rows = {r["file"]: r for r in plain["rows"]}
    # A file that failed everywhere has no page; its row says why.
    damaged = rows["damaged.wav"]
    assert "href" not in damaged
    assert damaged["failures"] and all("cannot open audio file" in f for f in damaged["failures"])
    melody = rows["melody.wav"]
    assert melody["href"] == "melody.wav.report.html" and melody["failures"] == []
    assert math.isclose(melody["duration"], 4.0)
    assert melody["figures"]["Integrated loudness"].endswith(" LUFS")
    assert melody["figures"]["Key"] == "C major"
    assert rows["sub dir/tone #1.wav"]["href"] == "sub%20dir/tone%20%231.wav.report.html"
    if FIXTURES:
        assert rows["late.wav"]["failures"] == ["batch-fixture: crashed (SIGABRT)"]
        assert rows["late.wav"]["href"] == "late.wav.report.html"
