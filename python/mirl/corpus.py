"""A batch's corpus store (``mirl-host batch ... --store corpus.sqlite``) as tables and arrays.

Reads the store with the standard library's sqlite3 and numpy; pandas is needed only for the
methods that return DataFrames. The schema is in docs/store.md.
"""

import json
import os
import sqlite3
import urllib.parse

import numpy as np

SCHEMA_VERSION = 2


def _pandas():
    try:
        import pandas
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError("mirl.Corpus needs pandas for tables (apt-get install python3-pandas); "
                          "Corpus.arrays() works without it") from e
    return pandas


class Corpus:
    """One corpus store, opened read-only.

    >>> corpus = mirl.Corpus("corpus.sqlite")
    >>> corpus.inputs()                          # one row per input file
    >>> corpus.features("loudness:integrated")   # one row per feature, a column per bin
    >>> corpus.arrays("chroma")                  # path -> (times, values) for ML loaders
    """

    def __init__(self, path):
        self.path = path
        uri = "file:" + urllib.parse.quote(os.path.abspath(os.fsdecode(path))) + "?mode=ro"
        try:
            self._db = sqlite3.connect(uri, uri=True)
            row = self._db.execute(
                "SELECT value FROM meta WHERE key = 'schema_version'").fetchone()
        except sqlite3.DatabaseError as e:
            raise ValueError(f"{path} is not a corpus store ({e})") from None
        version = int(row[0]) if row else -1
        if version != SCHEMA_VERSION:
            hint = ("run the batch again into a new store" if version < SCHEMA_VERSION
                    else "read it with the newer mirl that wrote it")
            raise ValueError(f"{path} is a store of schema version {version}; this mirl reads "
                             f"version {SCHEMA_VERSION} ({hint})")

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def inputs(self):
        """A DataFrame: path, duration (s), rate (Hz), channels, frames, status, reason."""
        pd = _pandas()
        return pd.read_sql_query(
            "SELECT path, duration, rate, channels, frames, status, reason, size, mtime_ns "
            "FROM inputs ORDER BY path", self._db)

    def _output(self, output, plugin):
        if plugin is None and ":" in output:
            plugin, output = output.split(":", 1)
        rows = self._db.execute(
            "SELECT o.id, r.plugin, o.bin_count, o.bin_names FROM outputs o JOIN runs r "
            "ON r.id = o.run WHERE o.identifier = ? AND (? IS NULL OR r.plugin = ?) "
            "ORDER BY o.bin_count DESC", (output, plugin, plugin)).fetchall()
        if not rows:
            raise LookupError(f"the store {self.path} has no output \"{output}\""
                              + (f" of plugin {plugin}" if plugin else ""))
        plugins = sorted({r[1] for r in rows})
        if len(plugins) > 1:
            raise LookupError(f"output \"{output}\" is given by several plugins; name one of "
                              + ", ".join(f"{p}:{output}" for p in plugins))
        ids = [r[0] for r in rows]
        bins = rows[0][2]
        names = json.loads(rows[0][3]) or []
        names = [n if i < len(names) and n else f"bin{i + 1}"
                 for i, n in enumerate(names + [""] * (bins - len(names)))]
        return ids, bins, names

    def _rows(self, ids, where=None):
        sql = ("SELECT i.path, f.time_ns, f.duration_ns, f.label, f.\"values\" FROM features f "
               "JOIN inputs i ON i.id = f.input WHERE f.output IN (%s)"
               % ",".join("?" * len(ids)))
        params = list(ids)
        if where:
            sql += " AND (" + where + ")"
        sql += " ORDER BY i.path, f.time_ns, f.seq"
        return self._db.execute(sql, params).fetchall()

    @staticmethod
    def _values(rows, bins):
        values = np.full((len(rows), bins), np.nan, dtype=np.float32)
        for k, r in enumerate(rows):
            v = np.frombuffer(r[4], dtype="<f4")
            values[k, :min(bins, v.size)] = v[:bins]
        return values

    def features(self, output, plugin=None, where=None):
        """One output over the corpus as a DataFrame: path, time (s), duration (s, NaN where
        none), label, then one float32 column per bin named by the bin names. `output` may be
        "PLUGIN:OUTPUT"; `where` is an SQL condition on the columns i.path, f.time_ns,
        f.duration_ns and f.label (e.g. "i.path LIKE 'live/%'")."""
        pd = _pandas()
        ids, bins, names = self._output(output, plugin)
        rows = self._rows(ids, where)
        values = self._values(rows, bins)
        columns = {
            "path": [r[0] for r in rows],
            "time": np.array([r[1] for r in rows], dtype=np.int64) / 1e9,
            "duration": np.array([np.nan if r[2] is None else r[2] / 1e9 for r in rows],
                                 dtype=np.float64),
            "label": [r[3] or "" for r in rows],
        }
        # Built in one go: adding a column at a time to a frame of a thousand bins is slow.
        bin_frame = pd.DataFrame(values, columns=names)
        return pd.concat([pd.DataFrame(columns), bin_frame], axis=1)

    def arrays(self, output, plugin=None):
        """A dict path -> (times in seconds as float64, values as float32 features x bins)."""
        ids, bins, _ = self._output(output, plugin)
        rows = self._rows(ids)
        values = self._values(rows, bins)
        out = {}
        start = 0
        for end in range(1, len(rows) + 1):
            if end == len(rows) or rows[end][0] != rows[start][0]:
                times = np.array([r[1] for r in rows[start:end]], dtype=np.int64) / 1e9
                out[rows[start][0]] = (times, values[start:end])
                start = end
        return out
