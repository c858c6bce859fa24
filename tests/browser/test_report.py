"""The report as a person uses it, in headless Chromium: every output has its lane of the
right kind, zooming moves every lane together, the readout under the pointer is the csv's
value at that time, and play moves the cursor. Screenshots go to $MIRL_BROWSER_OUT."""
import csv
import math
import os
import pathlib
import re
import subprocess
import time
import wave

import numpy as np
import pytest

HOST = os.environ.get("MIRL_HOST", "mirl-host")
EXAMPLES = os.environ.get("MIRL_EXAMPLES_DIR", "")
OUT = os.environ.get("MIRL_BROWSER_OUT", "browser-out")
PLUGINS = "loudness,onsets,pitch,spectral-shape,chroma"
RATE = 44100

# What each example output is drawn as, by what its data is: a curve per single-bin series, a
# heat map per grid, ticks for instants, bars for notes, text for key changes and for outputs
# of one value.
EXPECTED_KINDS = {
    "waveform": "wave",
    "spectrogram": "grid",
    "loudness:momentary": "curve",
    "loudness:short-term": "curve",
    "loudness:integrated": "value",
    "loudness:range": "value",
    "loudness:true-peak": "value",
    "onsets:onsets": "instants",
    "onsets:detection-function": "curve",
    "pitch:f0": "curve",
    "pitch:voicing": "curve",
    "pitch:notes": "regions",
    "spectral-shape:centroid": "curve",
    "spectral-shape:spread": "curve",
    "spectral-shape:rolloff": "curve",
    "spectral-shape:flatness": "curve",
    "spectral-shape:flux": "curve",
    "spectral-shape:rms": "curve",
    "spectral-shape:block-rms": "curve",
    "spectral-shape:spectrum": "grid",
    "chroma:chroma": "grid",
    "chroma:key": "labels",
}


def write_melody(path, seconds=8.0):
    """Plucked tones of a C major phrase with a pause: notes, onsets, a key, loudness."""
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.zeros_like(t)
    notes = [(0.2, 60), (1.0, 64), (1.8, 67), (2.6, 72), (3.4, 67), (4.2, 64), (5.0, 60),
             (6.4, 57), (7.0, 60)]
    for start, midi in notes:
        f = 440.0 * 2 ** ((midi - 69) / 12)
        k = t >= start
        tt = t[k] - start
        env = np.exp(-tt * 2.5) * np.minimum(1, tt * 200)
        out[k] += 0.4 * env * (np.sin(2 * np.pi * f * tt) + 0.3 * np.sin(4 * np.pi * f * tt))
    stereo = np.stack([out, 0.8 * out], axis=1)
    pcm = (np.clip(stereo, -1, 1) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def run_host(*args):
    env = dict(os.environ, MIRL_PATH=EXAMPLES)
    r = subprocess.run([HOST, *args], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return r


def read_csv(path):
    """(plugin, output) -> [(time, first value)] in file order."""
    rows = {}
    with open(path, newline="") as f:
        for row in csv.reader(f):
            key = row[0] + ":" + row[1]
            value = float(row[5]) if len(row) > 5 and row[5] != "" else None
            rows.setdefault(key, []).append((float(row[2]), value))
    return rows


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    d = tmp_path_factory.mktemp("report")
    audio = str(d / "melody.wav")
    write_melody(audio)
    page, data = str(d / "melody.html"), str(d / "melody.csv")
    run_host("run", PLUGINS, audio, "--report", page, "-o", data)
    return {"page": page, "csv": read_csv(data), "dir": d}


def open_page(browser, path):
    browser.driver.get(pathlib.Path(os.path.abspath(path)).as_uri())
    for _ in range(200):
        if browser.driver.execute_script("return document.body.dataset.ready === '1'"):
            return
        time.sleep(0.05)
    raise AssertionError("the page never finished starting: %s" % browser.console_errors())


def lanes(browser):
    return browser.driver.execute_script("""
        return [...document.querySelectorAll('.lane')].map((el) => {
            const c = el.querySelector('canvas'), r = c.getBoundingClientRect();
            const ctx = c.getContext('2d');
            const px = ctx.getImageData(0, 0, c.width, c.height).data;
            let inked = 0;
            for (let i = 3; i < px.length; i += 16) if (px[i] > 0) ++inked;
            return {id: el.dataset.id, kind: el.dataset.kind, t0: +el.dataset.t0,
                    t1: +el.dataset.t1, readout: el.dataset.readout || '', inked: inked,
                    x: r.left, y: r.top, w: r.width, h: r.height,
                    text: el.querySelector('.value').textContent};
        });""")


def move_to(browser, x, y):
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    a = ActionBuilder(browser.driver)
    a.pointer_action.move_to_location(int(x), int(y))
    a.perform()


def test_every_output_has_its_lane(browser, report):
    open_page(browser, report["page"])
    got = {l["id"]: l for l in lanes(browser) if l["kind"] != "axis"}
    expected_ids = set(report["csv"]) | {"waveform", "spectrogram"}
    assert set(got) == expected_ids
    for lane_id, lane in got.items():
        assert lane_id in EXPECTED_KINDS, "output %s is new: add its kind above" % lane_id
        assert lane["kind"] == EXPECTED_KINDS[lane_id], lane_id
        assert lane["inked"] > 0, "lane %s draws nothing" % lane_id
    assert browser.console_errors() == []
    browser.screenshot(os.path.join(OUT, "report.png"))
    # A single value reads as text with its unit, the csv's value to two decimals.
    wave_lane = got["waveform"]
    move_to(browser, wave_lane["x"] + wave_lane["w"] / 2, wave_lane["y"] + wave_lane["h"] / 2)
    integrated = report["csv"]["loudness:integrated"][0][1]
    text = next(l for l in lanes(browser) if l["id"] == "loudness:integrated")["readout"]
    assert text == "%.2f LUFS" % integrated


def same_view(ls):
    views = {(round(l["t0"], 9), round(l["t1"], 9)) for l in ls}
    assert len(views) == 1, views
    return views.pop()


def test_zoom_and_pan_move_every_lane_together(browser, report):
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    open_page(browser, report["page"])
    duration = browser.driver.execute_script("return mirlReport.duration")
    t0, t1 = same_view(lanes(browser))
    assert (t0, t1) == (0, round(duration, 9))

    # Keyboard: + halves the span.
    browser.driver.find_element("tag name", "body").send_keys("+")
    time.sleep(0.2)
    a0, a1 = same_view(lanes(browser))
    assert math.isclose(a1 - a0, duration / 2, rel_tol=1e-6)

    # Wheel over a lane zooms in further around the pointer.
    canvas = browser.driver.find_element("css selector", '[data-id="pitch:f0"] canvas')
    ActionChains(browser.driver).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -300).perform()
    time.sleep(0.2)
    b0, b1 = same_view(lanes(browser))
    assert b1 - b0 < a1 - a0

    # Dragging a range zooms to it.
    f0 = next(l for l in lanes(browser) if l["id"] == "pitch:f0")
    x0, x1, y = f0["x"] + f0["w"] * 0.25, f0["x"] + f0["w"] * 0.5, f0["y"] + f0["h"] / 2
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    ab = ActionBuilder(browser.driver)
    ab.pointer_action.move_to_location(int(x0), int(y)).pointer_down()
    ab.pointer_action.move_to_location(int((x0 + x1) / 2), int(y)).move_to_location(int(x1), int(y)).pointer_up()
    ab.perform()
    time.sleep(0.2)
    c0, c1 = same_view(lanes(browser))
    want0 = b0 + (int(x0) - f0["x"]) / f0["w"] * (b1 - b0)
    want1 = b0 + (int(x1) - f0["x"]) / f0["w"] * (b1 - b0)
    assert math.isclose(c0, want0, abs_tol=(b1 - b0) / 200)
    assert math.isclose(c1, want1, abs_tol=(b1 - b0) / 200)

    # Panning keeps the span.
    browser.driver.find_element("tag name", "body").send_keys(Keys.ARROW_RIGHT)
    time.sleep(0.2)
    d0, d1 = same_view(lanes(browser))
    assert d0 > c0 and math.isclose(d1 - d0, c1 - c0, rel_tol=1e-6)
    browser.screenshot(os.path.join(OUT, "report-zoomed.png"))
    assert browser.console_errors() == []


def first_number(text):
    m = re.search(r"-?\d+(\.\d+)?(e-?\d+)?", text)
    assert m, "no number in readout %r" % text
    return float(m.group(0))


@pytest.mark.parametrize("lane_id", ["pitch:f0", "loudness:momentary", "spectral-shape:centroid",
                                     "onsets:detection-function"])
def test_readout_under_the_pointer_is_the_csv_value(browser, report, lane_id):
    open_page(browser, report["page"])
    rows = report["csv"][lane_id]
    browser.driver.execute_script(
        "document.querySelector('[data-id=\"%s\"]').scrollIntoView({block: 'center'})" % lane_id)
    for fraction in (0.13, 0.41, 0.58, 0.86):
        lane = next(l for l in lanes(browser) if l["id"] == lane_id)
        move_to(browser, lane["x"] + lane["w"] * fraction, lane["y"] + lane["h"] / 2)
        time.sleep(0.05)
        t = float(browser.driver.execute_script("return document.body.dataset.hoverTime"))
        readout = next(l for l in lanes(browser) if l["id"] == lane_id)["readout"]
        before = [v for (when, v) in rows if when <= t]
        assert before, "no feature before %g" % t
        expected = before[-1]
        assert math.isclose(first_number(readout), expected, rel_tol=2e-5, abs_tol=1e-6), \
            "%s at %.6f s: readout %r, csv %r" % (lane_id, t, readout, expected)
    assert browser.console_errors() == []


def test_play_moves_the_cursor(browser, report):
    open_page(browser, report["page"])
    browser.driver.find_element("id", "play").click()
    moved = 0.0
    for _ in range(100):
        moved = float(browser.driver.execute_script("return document.body.dataset.playTime"))
        if moved > 0.5:
            break
        time.sleep(0.1)
    assert moved > 0.5, "the cursor stayed at %g s" % moved
    browser.driver.find_element("id", "play").click()
    browser.screenshot(os.path.join(OUT, "report-playing.png"))
    assert browser.console_errors() == []


# ---- heat maps: each grid's colours on a scale of its own, its readout in its unit

GRID_PLUGINS = ["mel,chroma,spectral-shape", "--output", "spectral-shape:spectrum"]

# The colour scale each grid gets from its descriptor and data: a cepstrum and its deltas per row
# (c0 dwarfs the other coefficients), a magnitude spectrum in dB, levels already in dB (the mel
# spectrogram, the spectrogram in dBFS) and chroma linearly on one scale.
EXPECTED_SCALES = {
    "spectrogram": "linear",
    "mel:mel": "linear",
    "mel:mfcc": "rows",
    "mel:mfcc-delta": "rows",
    "chroma:chroma": "linear",
    "spectral-shape:spectrum": "db",
}


def read_grid_csv(path):
    """(plugin:output) -> [(time, [values])] in file order."""
    rows = {}
    with open(path, newline="") as f:
        for row in csv.reader(f):
            rows.setdefault(row[0] + ":" + row[1], []).append(
                (float(row[2]), [float(v) for v in row[5:]]))
    return rows


@pytest.fixture(scope="module")
def grid_report(tmp_path_factory):
    d = tmp_path_factory.mktemp("grids")
    audio = str(d / "melody.wav")
    write_melody(audio)
    page, data = str(d / "grids.html"), str(d / "grids.csv")
    run_host("run", *GRID_PLUGINS, audio, "--report", page, "-o", data, "--report-audio", "none")
    return {"page": page, "csv": read_grid_csv(data)}


def grid_lanes(browser):
    """id -> the lane's JSON (rows, rowNames, scale) and where it is on the page."""
    found = browser.driver.execute_script("""
        const data = JSON.parse(document.getElementById('mirl-data').textContent);
        return data.lanes.filter((l) => l.kind === 'grid').map((l) => {
            const id = l.plugin ? l.plugin + ':' + l.output : l.output;
            const el = document.querySelector('.lane[data-id="' + id + '"]');
            const r = el.querySelector('canvas').getBoundingClientRect();
            return {id: id, rows: l.series.rows, names: l.rowNames, scale: el.dataset.scale,
                    limits: [...el.querySelectorAll('.scale .limits span')].map((s) => s.textContent),
                    x: r.left, y: r.top, w: r.width, h: r.height};
        });""")
    return {g["id"]: g for g in found}


def test_each_heat_map_has_its_scale_and_colour_bar(browser, grid_report):
    open_page(browser, grid_report["page"])
    grids = grid_lanes(browser)
    assert {k: g["scale"] for k, g in grids.items()} == EXPECTED_SCALES
    for lane_id, g in grids.items():
        lo, mid, hi = g["limits"]
        if g["scale"] == "rows":
            assert (lo, hi) == ("", "") and mid, (lane_id, g["limits"])
        else:
            assert first_number(lo) < first_number(hi), (lane_id, g["limits"])
    assert grids["spectral-shape:spectrum"]["limits"][0].endswith(" dB")
    assert grids["spectrogram"]["limits"][0].endswith(" dBFS")
    assert browser.console_errors() == []


def luminance_rows(browser, lane_id, rows, skip_left=90):
    """Per row of the lane's heat map, the luminance (0-255) of the pixels along its centre line,
    leaving out the row names at the left."""
    return browser.driver.execute_script("""
        const c = document.querySelector('.lane[data-id="' + arguments[0] + '"] canvas');
        const ctx = c.getContext('2d'), W = c.width, H = c.height, rows = arguments[1];
        const from = Math.round(arguments[2] * W / c.clientWidth);
        const px = ctx.getImageData(0, 0, W, H).data, out = [];
        for (let r = 0; r < rows; ++r) {
            const y = Math.min(H - 1, Math.floor(H - (r + 0.5) * H / rows)), line = [];
            for (let x = from; x < W; ++x) {
                const o = (y * W + x) * 4;
                line.push(0.2126 * px[o] + 0.7152 * px[o + 1] + 0.0722 * px[o + 2]);
            }
            out.push(line);
        }
        return out;""", lane_id, rows, skip_left)


def test_mfcc_heat_map_rows_are_not_uniform(browser, grid_report):
    """Every coefficient's row shows its own changes over time, and the rows differ from each
    other at one time: on one shared scale c0 took the whole range and the rest were one band."""
    open_page(browser, grid_report["page"])
    time.sleep(0.3)
    grids = grid_lanes(browser)
    browser.driver.execute_script(
        "document.querySelector('[data-id=\"mel:mfcc\"]').scrollIntoView({block: 'center'})")
    lum = np.array(luminance_rows(browser, "mel:mfcc", grids["mel:mfcc"]["rows"]))
    # Where the melody sounds (it starts at 0.2 s and ends at 8 s).
    lum = lum[:, int(lum.shape[1] * 0.05):int(lum.shape[1] * 0.95)]
    along_time = np.percentile(lum, 90, axis=1) - np.percentile(lum, 10, axis=1)
    across_rows = np.percentile(lum, 90, axis=0) - np.percentile(lum, 10, axis=0)
    assert np.mean(along_time > 40) >= 0.75, "rows nearly uniform over time: %s" % np.round(along_time)
    assert np.median(across_rows) > 60, "columns nearly uniform across rows: %s" % \
        np.round(np.percentile(across_rows, [10, 50, 90]))
    browser.driver.execute_script("window.scrollTo(0, 0)")
    browser.screenshot(os.path.join(OUT, "report-heatmaps.png"))
    assert browser.console_errors() == []


def readout_parts(text):
    """'c3: -12.5 (unit) (-20.1 dB)' -> ('c3', -12.5)."""
    name, _, rest = text.partition(": ")
    assert rest, "no value in readout %r" % text
    return name, first_number(rest)


@pytest.mark.parametrize("lane_id", ["mel:mfcc", "chroma:chroma", "spectral-shape:spectrum"])
def test_heat_map_readout_is_the_csv_value(browser, grid_report, lane_id):
    """The readout is the bin's value in the output's unit (a pooled row's largest bin), whatever
    the colours, to within the two-byte step of the row's range."""
    open_page(browser, grid_report["page"])
    features = grid_report["csv"][lane_id]
    bins = len(features[0][1])
    browser.driver.execute_script(
        "document.querySelector('[data-id=\"%s\"]').scrollIntoView({block: 'center'})" % lane_id)
    g = grid_lanes(browser)[lane_id]
    rows = g["rows"]
    pooled = np.full((len(features), rows), -np.inf)
    for b in range(bins):
        r = b * rows // bins
        pooled[:, r] = np.maximum(pooled[:, r], [v[b] for (_, v) in features])
    times = np.array([t for (t, _) in features])
    for fx, fy in [(0.13, 0.1), (0.41, 0.35), (0.58, 0.62), (0.86, 0.9), (0.3, 0.5)]:
        move_to(browser, g["x"] + g["w"] * fx, g["y"] + g["h"] * fy)
        time.sleep(0.05)
        t = float(browser.driver.execute_script("return document.body.dataset.hoverTime"))
        text = browser.driver.execute_script(
            "return document.querySelector('.lane[data-id=\"%s\"]').dataset.readout" % lane_id)
        name, value = readout_parts(text)
        r = g["names"].index(name)
        i = np.searchsorted(times, t, side="right") - 1
        assert i >= 0, "no feature before %g" % t
        expected, column = pooled[i, r], pooled[:, r]
        if g["scale"] == "db":
            assert math.isclose(value, expected, rel_tol=2e-3, abs_tol=1e-12), (lane_id, t, text, expected)
        else:
            step = (column.max() - column.min()) / 65534
            assert math.isclose(value, expected, abs_tol=2 * step + 1e-6, rel_tol=1e-5), \
                (lane_id, t, text, expected)
        if g["scale"] == "rows":
            limits = grid_lanes(browser)[lane_id]["limits"]
            assert limits[1] == name and first_number(limits[0]) < first_number(limits[2]), limits
    assert browser.console_errors() == []
