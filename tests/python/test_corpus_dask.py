"""examples/python/corpus_dask.py on a real two-process Dask cluster equals a serial run, and a
file that cannot be read costs that file only."""

import os
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
pandas = pytest.importorskip("pandas")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))
import corpus_dask  # noqa: E402

from test_mirl import signal, write_float_wav  # noqa: E402


def test_a_two_worker_cluster_gives_the_serial_tables_and_goes_on_after_failures(
        tmp_path, monkeypatch):
    monkeypatch.setenv("MIRL_PATH", os.environ["MIRL_TEST_PLUGIN_DIR"])
    (tmp_path / "sub").mkdir()
    for i in range(6):
        write_float_wav(str(tmp_path / ("sub" if i % 2 else "") / ("f%d.wav" % i)),
                        signal(1, 8000 + 1000 * i, seed=i), 8000)
    (tmp_path / "notes.txt").write_text("not audio, and not named so\n")
    # Files that cannot be decoded, the first of them before the good ones in the sort.
    (tmp_path / "a-broken.wav").write_text("not audio, though named so\n")
    (tmp_path / "sub" / "z-empty.flac").write_bytes(b"")

    serial = {}
    for path in corpus_dask.audio_files(str(tmp_path)):
        table, reason = corpus_dask.table_for(path, "mirl-test-plugin", "input-summary", {})
        if reason is None:
            serial[os.path.relpath(path, str(tmp_path))] = table

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    try:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=60)
            pids = set(client.run(os.getpid).values())
            assert len(pids) == 2 and os.getpid() not in pids
            tables, failures = corpus_dask.run_corpus(str(tmp_path), "mirl-test-plugin",
                                                      "input-summary", client)
    finally:
        cluster.close()
    assert sorted(tables) == sorted(serial) and len(tables) == 6
    for name, table in tables.items():
        assert table.equals(serial[name]), name
        assert np.all(np.diff(table["time"].to_numpy()) > 0)
    assert sorted(failures) == ["a-broken.wav", os.path.join("sub", "z-empty.flac")]
    assert all("cannot open audio file" in r for r in failures.values()), failures

    target = str(tmp_path / "corpus.csv")
    corpus_dask.write_table(tables, failures, target)
    whole = pandas.read_csv(target)
    assert list(whole.columns[:4]) == ["path", "time", "duration", "label"]
    assert len(whole) == sum(len(t) for t in tables.values())
    assert sorted(set(whole["path"])) == sorted(tables)
    listed = pandas.read_csv(target + ".failures.csv")
    assert sorted(listed["path"]) == sorted(failures)
