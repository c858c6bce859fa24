#!/usr/bin/python3
"""FFT::forward against numpy's FFT (pocketfft) on the same batch of complex rows, interleaved:
every round times one batch of each back to back, in an order that alternates from round to
round, and the script prints per n the median time per transform of each, the median of the
per-round ratios (ours / numpy) and their 10th to 90th percentiles.

    /usr/bin/python3 bench/fft_numpy_bench.py [build/bench/libmirl-bench-fft-abi.so] [seconds]

numpy's side is numpy.fft.fft over the last axis of a (rows, n) complex128 array, as a numpy
user writes a batched transform (it allocates its output, as every numpy.fft call does); ours is
one ctypes call that runs FFT::forward on each row of split real and imaginary arrays. Neither
threads: numpy's FFT does not use BLAS, so no OPENBLAS_* setting changes it.
"""

import ctypes
import os
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
library = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    here, "..", "build", "bench", "libmirl-bench-fft-abi.so")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0

abi = ctypes.CDLL(library)
forward_rows = abi.mirl_bench_fft_forward_rows
pointer = ctypes.POINTER(ctypes.c_double)
forward_rows.argtypes = [ctypes.c_uint, ctypes.c_size_t, pointer, pointer, pointer, pointer]
forward_rows.restype = None


def as_pointer(a):
    return a.ctypes.data_as(pointer)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


print(f"numpy {np.__version__}; ours / numpy.fft.fft, interleaved per round")
print(f"{'n':>6} {'rows':>6} {'mirl ns':>10} {'numpy ns':>10} {'ratio':>6} {'range':>11} "
      f"{'rounds':>6} {'max diff':>9}")
for n in (64, 256, 1024, 4096):
    rows = max(1, 65536 // n)  # the same 64 Ki points per batch as mirl-bench's rounds
    rng = np.random.default_rng(n)
    x = rng.uniform(-1.0, 1.0, (rows, n)) + 1j * rng.uniform(-1.0, 1.0, (rows, n))
    re, im = np.ascontiguousarray(x.real), np.ascontiguousarray(x.imag)
    out_re, out_im = np.empty_like(re), np.empty_like(im)
    args = (n, rows, as_pointer(re), as_pointer(im), as_pointer(out_re), as_pointer(out_im))

    def ours():
        t0 = time.perf_counter()
        forward_rows(*args)
        return time.perf_counter() - t0

    def theirs():
        t0 = time.perf_counter()
        np.fft.fft(x, axis=-1)
        return time.perf_counter() - t0

    ours()  # the one-time table build
    theirs()
    # The same transform: the two agree to rounding.
    difference = float(np.max(np.abs(out_re + 1j * out_im - np.fft.fft(x, axis=-1))))
    ours_ns, theirs_ns, ratios = [], [], []
    ours_first = True
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(ratios) < 10:
        if ours_first:
            a = ours()
            b = theirs()
        else:
            b = theirs()
            a = ours()
        ours_first = not ours_first
        ours_ns.append(a * 1e9 / rows)
        theirs_ns.append(b * 1e9 / rows)
        ratios.append(a / b)
    band = f"{percentile(ratios, 0.1):.2f}-{percentile(ratios, 0.9):.2f}"
    print(f"{n:>6} {rows:>6} {percentile(ours_ns, 0.5):>10.1f} {percentile(theirs_ns, 0.5):>10.1f} "
          f"{percentile(ratios, 0.5):>6.2f} {band:>11} {len(ratios):>6} {difference:>9.1e}")
