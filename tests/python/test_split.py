"""mirl-host run --split: one csv per output that pandas.read_csv opens as it is, with the
columns time, duration, label and the bin names; and to_pandas of a wide output at once."""
import os
import subprocess
import warnings

import numpy as np
import pytest

import mirl

HOST = os.environ["MIRL_HOST"]
TEST_PLUGIN_DIR = os.environ["MIRL_TEST_PLUGIN_DIR"]

pd = pytest.importorskip("pandas")


def run_host(*args):
    env = dict(os.environ, MIRL_PATH=TEST_PLUGIN_DIR)
    r = subprocess.run([HOST, *args], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r


def test_every_split_csv_reads_as_it_is_and_matches_the_plain_csv(tmp_path):
    split = tmp_path / "split"
    base = ["run", "mirl-test-plugin", "--signal", "noise", "--duration", "4", "--channels", "2"]
    run_host(*base, "--split", str(split))
    plain = run_host(*base, "--format", "csv").stdout
    rows = {}
    for line in plain.splitlines():
        fields = line.split(",")
        rows.setdefault(fields[0], []).append(fields[1:])
    assert sorted(p.name for p in split.iterdir()) == sorted(k + ".csv" for k in rows)
    for output, expected in rows.items():
        frame = pd.read_csv(split / (output + ".csv"), keep_default_na=False)
        assert list(frame.columns[:3]) == ["time", "duration", "label"], output
        assert len(frame) == len(expected), output
        for (_, got), want in zip(frame.iterrows(), expected):
            assert got["time"] == pytest.approx(float(want[0]), abs=1e-9)
            assert got["label"] == want[2]
            values = [float(v) for v in want[3:] if v != ""]
            assert list(got.iloc[3:3 + len(values)].astype(float)) == pytest.approx(values), output


def test_split_headers_name_the_bins(tmp_path):
    split = tmp_path / "split"
    run_host("run", "mirl-test-plugin", "--signal", "noise", "--duration", "2", "--channels",
             "3", "--split", str(split))
    head = {p.stem: p.read_text().splitlines()[0] for p in split.iterdir()}
    assert head["instants"] == "time,duration,label"
    assert head["curve-oss"] == "time,duration,label,value"
    assert head["input-summary"].count(",") == 2 + 3


def test_to_pandas_of_a_1025_bin_output_builds_at_once():
    values = np.arange(20 * 1025, dtype=np.float32).reshape(20, 1025)
    out = mirl.Output("spectrum", {
        "descriptor": {"bin_names": []}, "times": np.arange(20) * 0.01,
        "times_ns": np.arange(20, dtype=np.int64) * 10000000,
        "durations": np.full(20, np.nan), "labels": [""] * 20, "values": values})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        frame = out.to_pandas()
    assert frame.shape == (20, 3 + 1025)
    assert frame["value1024"].iloc[19] == values[19, 1024]


def test_run_file_with_several_plugins_gives_each_its_own_result(tmp_path, monkeypatch):
    path = str(tmp_path / "in.wav")
    run_host("conform", "--write-input", path, "--plugin", "mirl-test-plugin", "--rate", "8000",
             "--step", "64", "--block", "64", "--duration", "2")
    monkeypatch.setenv("MIRL_PATH", TEST_PLUGIN_DIR)
    both = mirl.run_file(["mirl-test-plugin", "mirl-test-plugin-freq"], path, block=128)
    alone = [mirl.run_file(p, path, block=128) for p in ("mirl-test-plugin",
                                                          "mirl-test-plugin-freq")]
    assert [r.run["plugin"] for r in both] == ["mirl-test-plugin", "mirl-test-plugin-freq"]
    for got, want in zip(both, alone):
        assert list(got) == list(want)
        for k in want:
            np.testing.assert_array_equal(got[k].times_ns, want[k].times_ns)
            if not isinstance(want[k].values, list):
                np.testing.assert_array_equal(got[k].values, want[k].values)
    with pytest.raises(LookupError):
        mirl.run_file(["mirl-test-plugin", "no-such-plugin"], path)


def test_batch_split_writes_each_files_outputs_apart(tmp_path):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for name in ("a", "b"):
        run_host("conform", "--write-input", str(corpus / (name + ".wav")), "--plugin",
                 "mirl-test-plugin", "--rate", "8000", "--step", "64", "--block", "64",
                 "--duration", "1")
    run_host("batch", str(corpus), "--plugin", "mirl-test-plugin", "--out-dir",
             str(tmp_path / "out"), "--split", str(tmp_path / "split"), "--jobs", "2")
    for name in ("a", "b"):
        frame = pd.read_csv(tmp_path / "split" / (name + ".wav.mirl-test-plugin") /
                            "curve-oss.csv")
        assert list(frame.columns) == ["time", "duration", "label", "value"]
        assert len(frame) > 0
