"""mirl.Corpus against the per-file csv of the same batch, and a store of another version."""

import csv
import os
import sqlite3
import subprocess
import wave

import numpy as np
import pytest

import mirl

HOST = os.environ["MIRL_HOST"]
PLUGINS = os.environ["MIRL_TEST_PLUGIN_DIR"]


def write_wav(path, seconds, rate=8000, freq=440.0):
    t = np.arange(int(seconds * rate)) / rate
    samples = (0.5 * np.sin(2 * np.pi * freq * t) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    corpus = root / "in"
    (corpus / "live").mkdir(parents=True)
    write_wav(corpus / "a.wav", 2.0)
    write_wav(corpus / "live" / "b.wav", 3.0, freq=220.0)
    (corpus / "junk.wav").write_text("not audio")
    store = root / "corpus.sqlite"
    env = dict(os.environ, MIRL_PATH=PLUGINS, XDG_CACHE_HOME=str(root / "cache"))
    subprocess.run([HOST, "batch", str(corpus), "--plugin", "mirl-test-plugin", "--out-dir",
                    str(root / "out"), "--store", str(store)], env=env, check=True,
                   capture_output=True)
    return root, store


def csv_rows(path, output):
    """The per-file csv's rows of one output: time, duration, label, values."""
    rows = []
    with open(path, newline="") as f:
        for r in csv.reader(f):
            if r[0] == output:
                rows.append((float(r[1]), float(r[2]) if r[2] else np.nan, r[3],
                             [float(v) for v in r[4:]]))
    return rows


@pytest.mark.parametrize("output", ["curve-oss", "grid-fsr", "notes-regions", "input-summary",
                                    "instants"])
def test_features_equal_the_per_file_csv(batch, output):
    root, store = batch
    corpus = mirl.Corpus(store)
    frame = corpus.features(output)
    arrays = corpus.arrays(output)
    for rel in ["a.wav", "live/b.wav"]:
        expected = csv_rows(root / "out" / (rel + ".mirl-test-plugin.csv"), output)
        got = frame[frame.path == rel]
        assert len(got) == len(expected)
        np.testing.assert_allclose(got.time.to_numpy(), [e[0] for e in expected], atol=1e-9)
        np.testing.assert_allclose(got.duration.to_numpy(), [e[1] for e in expected], atol=1e-9)
        assert list(got.label) == [e[2] for e in expected]
        bins = frame.columns[4:]
        for k, e in enumerate(expected):
            np.testing.assert_allclose(got[bins].to_numpy()[k][:len(e[3])], e[3], rtol=1e-6)
        times, values = arrays[rel]
        np.testing.assert_allclose(times, [e[0] for e in expected], atol=1e-9)
        assert values.dtype == np.float32 and values.shape[0] == len(expected)


def test_inputs_and_lookup_errors(batch):
    _, store = batch
    with mirl.Corpus(store) as corpus:
        inputs = corpus.inputs()
        assert list(inputs.path) == ["a.wav", "junk.wav", "live/b.wav"]
        assert list(inputs.status) == ["done", "skipped", "done"]
        assert inputs.duration[0] == pytest.approx(2.0)
        assert inputs.rate[2] == 8000 and inputs.channels[2] == 1
        with pytest.raises(LookupError, match='no output "nothing"'):
            corpus.features("nothing")
        named = corpus.features("mirl-test-plugin:grid-fsr", where="i.path LIKE 'live/%'")
        assert set(named.path) == {"live/b.wav"}


def test_a_store_of_another_version_is_refused(batch, tmp_path):
    _, store = batch
    old = tmp_path / "old.sqlite"
    old.write_bytes(store.read_bytes())
    for version, hint in [(1, "run the batch again into a new store"),
                          (3, "read it with the newer mirl that wrote it")]:
        with sqlite3.connect(old) as db:
            db.execute("UPDATE meta SET value = ? WHERE key = 'schema_version'", (str(version),))
        with pytest.raises(ValueError, match=rf"schema version {version}; this mirl reads "
                                             rf"version 2 \({hint}\)$"):
            mirl.Corpus(old)
    text = tmp_path / "text.sqlite"
    text.write_text("not a database " * 100)
    with pytest.raises(ValueError, match="is not a corpus store"):
        mirl.Corpus(text)
