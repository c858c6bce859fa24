"""The Python module against mirl-host: the same features, placed the same way, from arrays and
from files; errors as Python exceptions; threads."""

import concurrent.futures
import json
import math
import os
import struct
import subprocess

import numpy as np
import pytest

import mirl

HOST = os.environ["MIRL_HOST"]
TEST_PLUGIN_DIR = os.environ["MIRL_TEST_PLUGIN_DIR"]
HOST_FAKE_DIR = os.environ.get("HOST_FAKE_DIR", "")
HOST_BAD_DIR = os.environ.get("HOST_BAD_DIR", "")


def write_float_wav(path, samples, rate):
    """samples: channels x frames float32; written as 32-bit float WAV."""
    samples = np.asarray(samples, dtype="<f4")
    channels, frames = samples.shape
    data = samples.T.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels,
                                    4 * channels, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def signal(channels, frames, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-0.8, 0.8, size=(channels, frames)).astype(np.float32)
    x[:, ::97] = 0.0  # some exact zeros, which the input summary counts apart
    return x


def host_json(plugin, path, step, block):
    out = subprocess.run([HOST, "run", plugin, path, "--step", str(step), "--block", str(block),
                          "--format", "json"], check=True, capture_output=True,
                         env=dict(os.environ, MIRL_PATH=TEST_PLUGIN_DIR)).stdout
    return json.loads(out)


def assert_same_as_host(result, doc):
    assert list(result) == [o["identifier"] for o in doc["outputs"]]
    for o in doc["outputs"]:
        got = result[o["identifier"]]
        features = o["features"]
        assert len(got) == len(features), o["identifier"]
        assert list(got.times_ns) == [f["timeNs"] for f in features], o["identifier"]
        want_durations = [f["durationNs"] / 1e9 if "durationNs" in f else math.nan
                          for f in features]
        np.testing.assert_array_equal(got.durations, np.array(want_durations))
        want_values = np.array([[np.float32(v) for v in f["values"]] for f in features],
                               dtype=np.float32).reshape(len(features), -1)
        np.testing.assert_array_equal(got.values, want_values, err_msg=o["identifier"])
        assert got.labels == [f.get("label", "") for f in features], o["identifier"]


CONFIGS = [(plugin, rate, step, block)
           for rate in (8000, 44100, 96000)
           for step, time_block, freq_block in ((64, 64, 128), (512, 1024, 512), (777, 777, 1024))
           for plugin, block in (("mirl-test-plugin", time_block),
                                 ("mirl-test-plugin-freq", freq_block))]


@pytest.fixture(autouse=True)
def plugin_path(monkeypatch):
    monkeypatch.setenv("MIRL_PATH", TEST_PLUGIN_DIR)


@pytest.mark.parametrize("plugin,rate,step,block", CONFIGS)
def test_arrays_and_files_give_what_mirl_host_gives(tmp_path, plugin, rate, step, block):
    samples = signal(2, int(rate * 1.7))
    path = str(tmp_path / "in.wav")
    write_float_wav(path, samples, rate)
    doc = host_json(plugin, path, step, block)
    assert_same_as_host(mirl.run_file(plugin, path, step=step, block=block), doc)
    assert_same_as_host(mirl.run(plugin, samples, rate, step=step, block=block), doc)


def test_any_float_dtype_and_mono_shapes():
    x = signal(1, 8000)[0]
    want = mirl.run("mirl-test-plugin", x, 8000)
    for audio in (x.astype(np.float64), x.reshape(1, -1), np.asfortranarray(x.reshape(1, -1)),
                  x.astype(np.float16).astype(np.float32)[::1]):
        got = mirl.run("mirl-test-plugin", audio, 8000)
        np.testing.assert_array_equal(got["curve-oss"].times_ns, want["curve-oss"].times_ns)
    assert want.run["channels"] == 1 and want.run["blocks"] == 8


def test_results_carry_their_descriptor_and_variable_bins_as_lists():
    r = mirl.run("mirl-test-plugin", signal(3, 4000), 8000, outputs=["input-summary",
                                                                     "notes-regions"])
    assert list(r) == ["input-summary", "notes-regions"]
    summary = r["input-summary"]
    assert summary.descriptor["bin_count"] == 3
    assert summary.values.shape == (4, 3) and summary.values.dtype == np.float32
    assert summary.times.dtype == np.float64
    notes = r["notes-regions"]
    assert notes.descriptor["has_duration"] and notes.descriptor["sample_type"] == "VariableSampleRate"
    assert notes.durations[0] == 1.75


def test_to_pandas():
    pd = pytest.importorskip("pandas")
    frame = mirl.run("mirl-test-plugin", signal(1, 8000), 8000)["grid-oss"].to_pandas()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns[:3]) == ["time", "duration", "label"]
    assert frame.shape == (8, 3 + 10)


def test_plugins_lists_parameters_and_outputs():
    found = {p["identifier"]: p for p in mirl.plugins()}
    assert set(found) == {"mirl-test-plugin", "mirl-test-plugin-freq"}
    freq = found["mirl-test-plugin-freq"]
    assert freq["input_domain"] == "frequency"
    assert freq["parameters"][0]["identifier"] == "produce_output"
    assert freq["parameters"][0]["default_value"] == 1.0
    assert [o["identifier"] for o in freq["outputs"]][:2] == ["instants", "curve-oss"]
    assert found["mirl-test-plugin"]["library"].endswith("mirl-test-plugin.so")


def test_plugins_in_a_given_directory(tmp_path):
    assert mirl.plugins(str(tmp_path)) == []
    assert len(mirl.plugins([TEST_PLUGIN_DIR])) == 2


X = signal(1, 4000)


@pytest.mark.parametrize("call,error,text", [
    (lambda: mirl.run("no-such-plugin", X, 8000), LookupError, 'no plugin "no-such-plugin"'),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, outputs="nope"), LookupError, 'no output "nope"'),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, params={"gain": 1}), LookupError, 'no parameter "gain"'),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, params={"produce_output": 2}), ValueError, "out of range"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, params={"produce_output": "x"}), ValueError, "not a number"),
    (lambda: mirl.run("mirl-test-plugin", X, 0), ValueError, "sample rate 0"),
    (lambda: mirl.run("mirl-test-plugin", X, float("nan")), ValueError, "rate must be"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000.5), ValueError, "whole number"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, step=0), ValueError, "step 0"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, block=-1), ValueError, "block -1"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, step=2 ** 40), ValueError, "step"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, step="x"), ValueError, "step"),
    (lambda: mirl.run("mirl-test-plugin-freq", X, 8000, block=1000), ValueError, "not a power of two"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, block=2 ** 24 + 1), ValueError, "above the limit of 16777216"),
    (lambda: mirl.run("mirl-test-plugin", np.zeros((2, 2, 2)), 8000), ValueError, "1-D (mono) or 2-D"),
    (lambda: mirl.run("mirl-test-plugin", np.zeros((0, 10)), 8000), ValueError, "no channels"),
    (lambda: mirl.run("mirl-test-plugin", "not audio", 8000), ValueError, "array of numbers"),
    (lambda: mirl.run("mirl-test-plugin", X, 8000, params=[1]), ValueError, "params must be"),
    (lambda: mirl.run_file("mirl-test-plugin", "/no/such/file.wav"), ValueError, "cannot open audio file"),
])
def test_errors_are_python_exceptions_with_the_hosts_messages(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


@pytest.mark.skipif(not HOST_BAD_DIR, reason="the host's bad plugin libraries are not built")
def test_libraries_that_crash_or_exit_when_scanned_leave_the_interpreter_alone(tmp_path, monkeypatch):
    for name in ("host_bad_crash.so", "host_bad_exit.so"):
        os.symlink(os.path.join(HOST_BAD_DIR, name), str(tmp_path / name))
    os.symlink(os.path.join(TEST_PLUGIN_DIR, "mirl-test-plugin.so"), str(tmp_path / "mirl-test-plugin.so"))
    monkeypatch.setenv("MIRL_PATH", str(tmp_path))
    assert sorted(p["identifier"] for p in mirl.plugins()) == ["mirl-test-plugin",
                                                                  "mirl-test-plugin-freq"]
    assert len(mirl.run("mirl-test-plugin", X, 8000)["instants"]) == 10


@pytest.mark.skipif(not HOST_FAKE_DIR, reason="the host's fake plugin libraries are not built")
def test_a_refusing_plugin_is_a_runtime_error(monkeypatch):
    monkeypatch.setenv("MIRL_PATH", HOST_FAKE_DIR)
    with pytest.raises(RuntimeError, match='plugin "fake-refuse" refused'):
        mirl.run("host_fake_plugins:fake-refuse", X, 8000)


@pytest.mark.parametrize("threadsafe", [False, True])
def test_threads_give_the_results_of_serial_runs(threadsafe):
    mirl.load("mirl-test-plugin", threadsafe=threadsafe)
    jobs = [(plugin, signal(2, 8000 * 3, seed=i)) for i in range(8)
            for plugin in ("mirl-test-plugin", "mirl-test-plugin-freq")]
    serial = [mirl.run(p, x, 8000, step=256, block=512) for p, x in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(lambda j: mirl.run(j[0], j[1], 8000, step=256, block=512), jobs))
    for s, p in zip(serial, parallel):
        for name in s:
            np.testing.assert_array_equal(s[name].times_ns, p[name].times_ns)
            np.testing.assert_array_equal(s[name].values, p[name].values)
            assert s[name].labels == p[name].labels
    mirl.load("mirl-test-plugin", threadsafe=False)
