#!/usr/bin/python3
"""The numpy baseline for the mel example's benchmark: mel levels and MFCCs of ten seconds of
mono 44.1 kHz noise, block 2048 every 512 (periodic Hann, real FFT, dense filter matrix, 10 log10,
orthonormal DCT-II), vectorised over all blocks as a numpy user writes it. Prints the seconds
the computation took, without the interpreter's start-up and the imports.

    mel_numpy_baseline.py      (run by mirl-bench's ExamplesMel_numpy_baseline)
"""

import time

import numpy as np

rate, block, step, bands, coefficients = 44100.0, 2048, 512, 128, 20
signal = np.random.default_rng(5).normal(0.0, 0.1, int(10 * rate)).astype(np.float32)


def hz_to_mel(hz):
    return np.where(hz < 1000.0, hz / (200.0 / 3.0),
                    15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / (np.log(6.4) / 27.0))


def mel_to_hz(mel):
    return np.where(mel < 15.0, mel * (200.0 / 3.0),
                    1000.0 * np.exp((np.log(6.4) / 27.0) * (mel - 15.0)))


start = time.perf_counter()
# The filters and the DCT are part of the work, as the plugin's initialise is part of its run.
points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(rate / 2), bands + 2))
freqs = np.arange(block // 2 + 1) * rate / block
lo, mid, hi = points[:-2, None], points[1:-1, None], points[2:, None]
weights = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
weights *= 2.0 / (hi - lo)
q, m = np.arange(coefficients)[:, None], np.arange(bands)[None, :]
dct = np.cos(np.pi * q * (2 * m + 1) / (2 * bands)) * np.sqrt(2.0 / bands)
dct[0] = np.sqrt(1.0 / bands)

padded = np.concatenate([signal, np.zeros(block, dtype=np.float32)])
frames = np.lib.stride_tricks.sliding_window_view(padded, block)[: len(signal) : step]
window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(block) / block)
spectrum = np.fft.rfft(frames * window, axis=1)
power = spectrum.real ** 2 + spectrum.imag ** 2
mel = 10.0 * np.log10(np.maximum(power @ weights.T, 1e-10))
mfcc = mel @ dct.T
elapsed = time.perf_counter() - start
assert mfcc.shape == (len(range(0, len(signal), step)), coefficients)
print("%.9f" % elapsed)
