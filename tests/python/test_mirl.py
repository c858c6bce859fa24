"""The Python module against mirl-host: the same features, placed the same way, from arrays and
from files; errors as Python exceptions; threads."""

import concurrent.futures
import ctypes
import fractions
import gc
import json
import math
import os
import pathlib
import re
import signal as signals
import struct
import subprocess
import sys
import textwrap
import time
import tracemalloc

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


def write_pcm_wav(path, samples, rate):
    """samples: a 1-D int16, int32 or uint8 array, written as mono PCM WAV of that width."""
    data = samples.astype(samples.dtype.newbyteorder("<")).tobytes()
    width = samples.dtype.itemsize
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * width, width, 8 * width)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def pcm(dtype, frames=6000):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(7)
    x = rng.integers(info.min, info.max, size=frames, endpoint=True).astype(dtype)
    x[:4] = [info.min, info.max, info.min + 1, (info.min + info.max + 1) // 2]
    return x


def assert_same_results(a, b):
    assert list(a) == list(b)
    for name in a:
        np.testing.assert_array_equal(a[name].times_ns, b[name].times_ns, err_msg=name)
        if isinstance(a[name].values, list):
            for x, y in zip(a[name].values, b[name].values):
                np.testing.assert_array_equal(x, y, err_msg=name)
        else:
            np.testing.assert_array_equal(a[name].values, b[name].values, err_msg=name)
        assert a[name].labels == b[name].labels, name


# dtype, its float32 reading, and whether libsndfile reads a WAV of that width the same way.
PCM_DTYPES = [
    (np.int8, lambda x: x.astype(np.float32) / 128, False),
    (np.uint8, lambda x: (x.astype(np.float32) - 128) / 128, True),
    (np.int16, lambda x: x.astype(np.float32) / 32768, True),
    (np.int32, lambda x: x.astype(np.float32) / 2.0 ** 31, True),
]


@pytest.mark.parametrize("dtype,scaled,as_wav", PCM_DTYPES)
def test_integer_arrays_are_pcm_scaled_as_libsndfile_reads_them(tmp_path, dtype, scaled, as_wav):
    x = pcm(dtype)
    got = mirl.run("mirl-test-plugin", x, 8000)
    want = scaled(x)
    # In float32 the largest int32 values round up to 1.0, in libsndfile too.
    assert want.min() >= -1 and want.max() <= 1
    assert_same_results(got, mirl.run("mirl-test-plugin", want, 8000))
    if as_wav:
        path = str(tmp_path / "pcm.wav")
        write_pcm_wav(path, x, 8000)
        assert_same_results(got, mirl.run_file("mirl-test-plugin", path))


@pytest.mark.parametrize("dtype", [np.int64, np.uint16, np.uint32, np.uint64, np.bool_])
def test_integer_arrays_without_a_pcm_reading_are_refused(dtype):
    with pytest.raises(TypeError, match="dtype %s is not taken" % np.dtype(dtype)):
        mirl.run("mirl-test-plugin", np.zeros(4000, dtype=dtype), 8000)


@pytest.mark.parametrize("rate", [8000, 8000.0, np.float32(8000), np.float64(8000), np.int64(8000),
                                  np.uint16(8000), np.int32(8000), fractions.Fraction(16000, 2)])
def test_any_real_number_type_is_a_sample_rate(rate):
    r = mirl.run("mirl-test-plugin", X, rate)
    assert r.run["sample_rate"] == 8000 and len(r["instants"]) == 10


@pytest.mark.parametrize("rate,text", [
    (True, "rate must be"), (np.bool_(True), "rate must be"), ("8000", "rate must be"),
    (10 ** 400, "rate must be"), (np.float32("inf"), "rate must be"), (1j, "rate must be"),
    (fractions.Fraction(16001, 2), "whole number"), (np.float32(0.5), "sample rate 0.5"),
])
def test_sample_rates_that_are_not_a_whole_number_of_hz_are_refused(rate, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        mirl.run("mirl-test-plugin", X, rate)


@pytest.fixture
def bytes_dir(tmp_path):
    """A directory whose name is not valid UTF-8, holding a link to the test plugin library and
    a WAV file, both with such names too."""
    d = os.path.join(os.fsencode(str(tmp_path)), b"bad\xffdir")
    os.mkdir(d)
    os.symlink(os.fsencode(os.path.join(TEST_PLUGIN_DIR, "mirl-test-plugin.so")),
               os.path.join(d, b"lib\xfe.so"))
    write_float_wav(os.path.join(d, b"in\xff.wav"), signal(1, 8000), 8000)
    return d


@pytest.mark.parametrize("as_name", [bytes, os.fsdecode, lambda b: pathlib.Path(os.fsdecode(b))])
def test_paths_that_are_not_utf8_open(bytes_dir, as_name):
    wav = os.path.join(bytes_dir, b"in\xff.wav")
    library = os.path.join(bytes_dir, b"lib\xfe.so")
    want = mirl.run("mirl-test-plugin", signal(1, 8000), 8000)
    assert_same_results(mirl.run_file("mirl-test-plugin", as_name(wav)), want)
    loaded = mirl.load(as_name(library + b":mirl-test-plugin"))
    assert os.fsencode(loaded) == library
    r = mirl.run_file(as_name(library + b":mirl-test-plugin"), as_name(wav))
    assert os.fsencode(r.run["library"]) == library
    assert_same_results(r, want)
    assert {os.fsencode(p["library"]) for p in mirl.plugins(as_name(bytes_dir))} == {library}


def test_errors_naming_a_path_that_is_not_utf8_say_it_with_replacement_characters():
    with pytest.raises(ValueError, match="cannot open audio file /no/such\ufffd.wav"):
        mirl.run_file("mirl-test-plugin", b"/no/such\xff.wav")


def malloc_in_use():
    """Bytes the C allocator has handed out (glibc's mallinfo2), or None where it cannot tell
    (an allocator that does not keep these counts, as a sanitizer's)."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd if info.arena else None


@pytest.mark.parametrize("call", [
    lambda wav: mirl.run("mirl-test-plugin", X[0, :2000], 8000),
    lambda wav: mirl.run("mirl-test-plugin-freq", X[0, :2000], 8000, params={"produce_output": 1}),
    lambda wav: mirl.run(os.path.join(TEST_PLUGIN_DIR, "mirl-test-plugin.so:mirl-test-plugin"),
                         X[0, :2000], 8000, outputs=["instants"]),
    lambda wav: mirl.run_file("mirl-test-plugin", wav),
], ids=["identifier", "parameters", "library-path", "file"])
def test_many_calls_keep_memory_flat(tmp_path, call):
    wav = str(tmp_path / "short.wav")
    write_float_wav(wav, signal(1, 2000), 8000)
    for _ in range(200):  # the caches, numpy's and the allocator's pools fill first
        call(wav)
    gc.collect()
    if malloc_in_use() is None:
        pytest.skip("this allocator keeps no malloc statistics")
    calls = 3000
    tracemalloc.start()
    before_c, before_py = malloc_in_use(), tracemalloc.get_traced_memory()[0]
    for _ in range(calls):
        call(wav)
    gc.collect()
    grown_c = malloc_in_use() - before_c
    grown_py = tracemalloc.get_traced_memory()[0] - before_py
    tracemalloc.stop()
    # A leak of one small object per call is 3000 times its size; these bounds are 30 bytes a
    # call, well above what the allocator's own bookkeeping varies by.
    assert grown_c < 30 * calls, "C heap grew by %d bytes over %d calls" % (grown_c, calls)
    assert grown_py < 30 * calls, "Python objects grew by %d bytes over %d calls" % (grown_py,
                                                                                     calls)


INTERRUPTED_CHILD = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    import mirl

    kind, wav, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
    options = dict(step=1, block=4096, outputs="instants")
    # The run's natural length, from the same run on a small part of its input.
    start = time.monotonic()
    mirl.run("mirl-test-plugin", np.zeros(frames // 200, np.float32), 8000, **options)
    natural = (time.monotonic() - start) * 200
    # Zeros that are never written take no memory, however long the input.
    audio = np.zeros(frames, np.float32)
    print("running", flush=True)
    start = time.monotonic()
    try:
        if kind == "run":
            mirl.run("mirl-test-plugin", audio, 8000, **options)
        elif kind == "run_file":
            mirl.run_file("mirl-test-plugin", wav, **options)
        else:  # each plugin on a thread of its own: slower than the one measured
            mirl.run_file(["mirl-test-plugin", "mirl-test-plugin-freq"], wav, **options)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    elapsed = time.monotonic() - start
    # The instance and the library's lock were let go: the next run works.
    after = len(mirl.run("mirl-test-plugin", np.zeros(8000, np.float32), 8000)["instants"])
    print(json.dumps(dict(outcome=outcome, elapsed=elapsed, natural=natural, after=after)))
""")


@pytest.mark.parametrize("kind", ["run", "run_file", "run_file_of_two"])
def test_ctrl_c_stops_a_long_run_soon_and_releases_the_plugin(tmp_path, kind):
    frames = 60_000_000
    wav = str(tmp_path / "long.wav")
    if kind != "run":
        # A float WAV whose data is a hole: read as zeros, stored as nothing.
        write_float_wav(wav, np.zeros((1, 0), np.float32), 8000)
        with open(wav, "r+b") as f:
            f.seek(4)
            f.write(struct.pack("<I", 36 + 4 * frames))
            f.seek(40)
            f.write(struct.pack("<I", 4 * frames))
            f.truncate(44 + 4 * frames)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, kind, wav, str(frames)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.5)  # into the run loop, past the GIL's release
        child.send_signal(signals.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    report = json.loads(out)
    assert report["outcome"] == "interrupted", report
    assert report["after"] == 10
    # Stopped long before the natural end (minutes here), whatever the machine's load.
    assert report["natural"] > 20 and report["elapsed"] < report["natural"] / 4, report


def test_changing_a_results_descriptor_changes_no_other():
    first = mirl.run("mirl-test-plugin", X, 8000)["grid-oss"]
    first.descriptor["bin_names"].append("mine")
    first.descriptor["unit"] = "mine"
    again = mirl.run("mirl-test-plugin", X, 8000)["grid-oss"]
    assert "mine" not in again.descriptor["bin_names"] and again.descriptor["unit"] != "mine"
    assert again.descriptor == mirl.run("mirl-test-plugin", X, 8000)["grid-oss"].descriptor
