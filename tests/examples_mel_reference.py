#!/usr/bin/python3
"""The mel example's formulas in double precision with numpy, written from their definitions
alone, for examples_mel_test to compare with.

    examples_mel_reference.py RATE BLOCK BANDS FMIN FMAX COEFFICIENTS SPECTRA OUT

SPECTRA holds float32 frames of BLOCK / 2 + 1 interleaved (re, im) bins, as the plugin was fed;
OUT receives float64 frames of BANDS mel levels in dB, COEFFICIENTS MFCCs, and their deltas
(regression over two frames either side, the edge frames repeated).
"""

import sys

import numpy as np


def hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    linear = hz / (200.0 / 3.0)
    logarithmic = 15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(hz < 1000.0, linear, logarithmic)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    linear = mel * (200.0 / 3.0)
    logarithmic = 1000.0 * np.exp((np.log(6.4) / 27.0) * (mel - 15.0))
    return np.where(mel < 15.0, linear, logarithmic)


def main():
    rate, block, bands = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    fmin, fmax, coefficients = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
    bins = block // 2 + 1
    raw = np.fromfile(sys.argv[7], dtype=np.float32).astype(np.float64).reshape(-1, bins, 2)
    power = raw[:, :, 0] ** 2 + raw[:, :, 1] ** 2

    points = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), bands + 2))
    freqs = np.arange(bins) * rate / block
    lo, mid, hi = points[:-2, None], points[1:-1, None], points[2:, None]
    rising = (freqs[None, :] - lo) / (mid - lo)
    falling = (hi - freqs[None, :]) / (hi - mid)
    weights = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (hi - lo))

    mel = 10.0 * np.log10(np.maximum(power @ weights.T, 1e-10))
    m = np.arange(bands)
    q = np.arange(coefficients)[:, None]
    dct = np.cos(np.pi * q * (2 * m[None, :] + 1) / (2 * bands)) * np.sqrt(2.0 / bands)
    dct[0, :] = np.sqrt(1.0 / bands)
    mfcc = mel @ dct.T
    padded = np.pad(mfcc, ((2, 2), (0, 0)), mode="edge")
    n = len(mfcc)
    delta = (1 * (padded[3:3 + n] - padded[1:1 + n]) + 2 * (padded[4:4 + n] - padded[0:n])) / 10.0
    np.concatenate([mel, mfcc, delta], axis=1).astype(np.float64).tofile(sys.argv[8])


if __name__ == "__main__":
    main()
