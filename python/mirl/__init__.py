"""Mirl feature-extraction plugins on numpy arrays.

Any Mirl plugin library found on MIRL_PATH (or the default plugin path) runs on an array or an
audio file, and its features come back as numpy arrays placed in time exactly as mirl-host
places them, because the same C++ run loop does the work::

    import mirl
    result = mirl.run_file("mirl-test-plugin", "take.wav")
    curve = result["curve-oss"]
    curve.times, curve.values          # float64 seconds, float32 features x bins

Errors are LookupError (no such plugin, output or parameter), ValueError (an argument or an
input to change), RuntimeError (the plugin refused, or broke its contract) and OSError (a file
that could not be read or written), with mirl-host's messages; TypeError for an integer array
with no PCM reading (see run).
"""

import math
import numbers
import os

from . import _mirl

__all__ = ["Output", "Result", "load", "plugins", "run", "run_file"]


class Output:
    """One output's features.

    times       float64 seconds, one per feature
    times_ns    int64 nanoseconds, exact
    durations   float64 seconds, NaN where a feature has none
    values      float32 array of features x bins, or a list of arrays when the bin count varies
    labels      list of str, "" where a feature has none
    descriptor  dict: identifier, name, unit, bin_count, bin_names, sample_type, ...
    """

    __slots__ = ("identifier", "times", "times_ns", "durations", "values", "labels",
                 "descriptor")

    def __init__(self, identifier, fields):
        self.identifier = identifier
        self.times = fields["times"]
        self.times_ns = fields["times_ns"]
        self.durations = fields["durations"]
        self.values = fields["values"]
        self.labels = fields["labels"]
        self.descriptor = fields["descriptor"]

    def __len__(self):
        return len(self.times)

    def __repr__(self):
        return "<mirl.Output %r: %d features>" % (self.identifier, len(self))

    def to_pandas(self):
        """A DataFrame with columns time, duration, label and one per bin (named by the
        output's bin names where it has them). Needs pandas."""
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError("to_pandas needs pandas: apt-get install python3-pandas") from e
        base = {"time": self.times, "duration": self.durations, "label": self.labels}
        if isinstance(self.values, list):
            return pd.DataFrame(dict(base, values=self.values))
        names = list(self.descriptor.get("bin_names") or [])
        bins = self.values.shape[1]
        columns = [names[i] if i < len(names) and names[i] else "value%d" % i
                   for i in range(bins)]
        # One frame from the whole array at once: a column added at a time fragments the
        # frame (a PerformanceWarning per column past 100 bins).
        values = pd.DataFrame(self.values, columns=columns)
        return pd.concat([pd.DataFrame(base), values], axis=1)


class Result(dict):
    """Output identifier -> Output, in the plugin's order; `run` describes the run (library,
    plugin, sample_rate, channels, step, block, frames, blocks)."""

    def __init__(self, raw):
        super().__init__((k, Output(k, v)) for k, v in raw["outputs"].items())
        self.run = raw["run"]


def _check_keywords(step, block, params, outputs):
    if params is not None and not isinstance(params, dict):
        raise ValueError("params must be a dict of parameter identifier -> value")
    if outputs is not None and not isinstance(outputs, (str, list, tuple)):
        raise ValueError("outputs must be an output identifier or a list of them")


def _path(name):
    # File names are bytes: str, bytes and os.PathLike go to the library as os.fsencode gives
    # them, so that a name that is not UTF-8 opens too.
    if isinstance(name, (str, bytes, os.PathLike)):
        return os.fsencode(name)
    return str(name).encode()


def _rate(rate):
    if isinstance(rate, numbers.Real) and not isinstance(rate, bool):
        try:
            value = float(rate)
        except (OverflowError, ValueError):
            value = math.nan
        if math.isfinite(value):
            return value
    raise ValueError("rate must be a number of Hz, not %r" % (rate,))


def run(plugin, audio, rate, *, step=None, block=None, params=None, outputs=None):
    """Run `plugin` (any name mirl-host accepts: IDENTIFIER or LIBRARY:IDENTIFIER) on `audio`,
    a 1-D (mono) or 2-D (channels x frames) array, at `rate` Hz (any real number type: int,
    float, numpy scalars, Fraction; a whole number of Hz).

    Float arrays of any dtype are taken as they are. Integer arrays are PCM samples, scaled to
    [-1, 1) as libsndfile reads a PCM file: int8 by 1/128, int16 by 1/32768, int32 by 1/2**31,
    uint8 (8-bit WAV) as (x - 128) / 128 (int32's largest values round to 1.0 in float32, as
    in libsndfile). Other integer dtypes (int64, uint16 and wider, bool)
    raise TypeError: convert them to float first.

    step, block: sizes in frames (default: the plugin's preference, else as mirl-host);
    params: {identifier: value}; outputs: an identifier or a list of them (default all).
    Returns a Result. Processing releases the GIL; Ctrl-C (any signal handler's exception)
    stops the run within about 50 ms of the current block."""
    _check_keywords(step, block, params, outputs)
    return Result(_mirl.run(_path(plugin), audio, _rate(rate), step, block, params, outputs))


def run_file(plugin, path, *, step=None, block=None, params=None, outputs=None):
    """As run, on an audio file read with libsndfile block by block (never whole). `path` is a
    str, bytes or os.PathLike. With a list of plugins, the file is decoded once and each plugin
    runs on a thread of its own; the result is then a list of one Result per plugin, in
    order."""
    _check_keywords(step, block, params, outputs)
    if isinstance(plugin, (list, tuple)):
        return [Result(r) for r in _mirl.run_file_many([_path(p) for p in plugin], _path(path),
                                                       step, block, params, outputs)]
    return Result(_mirl.run_file(_path(plugin), _path(path), step, block, params, outputs))


def load(plugin, *, threadsafe=False):
    """Find `plugin` and open its library now. Calls into one library are serialised unless it
    is loaded with threadsafe=True, for libraries that let different instances run on
    different threads at once (as every library built with this SDK does). Returns the
    library's path.

    A plugin is found once per name and search path: later runs reuse its open library, its
    descriptor and the descriptor dicts of its outputs, so a loaded plugin's runs cost little
    beyond the plugin's own work."""
    return _mirl.set_threadsafe(_path(plugin), bool(threadsafe))


def plugins(path=None):
    """Every plugin found on MIRL_PATH (or `path`, a directory or a list of them): a list of
    dicts with library, identifier, name, description, maker, version, input_domain,
    parameters (identifier, name, unit, min_value, max_value, default_value, ...) and outputs
    (identifier, bin_count, unit, sample_type, ...)."""
    if path is not None and not isinstance(path, (str, bytes, os.PathLike, list, tuple)):
        raise ValueError("path must be a directory or a list of directories")
    if isinstance(path, (str, bytes, os.PathLike)):
        path = [path]
    return _mirl.plugins(None if path is None else [_path(p) for p in path])
