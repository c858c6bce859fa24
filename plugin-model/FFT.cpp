#include "plugin-model/FFT.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// This file is built with -ffp-contract=off: the butterflies and the twiddle recurrence must not
// be fused into multiply-adds, or the results (their 1e-16 residues included) would change with
// the target's instruction set.

namespace _MirlPlugin {
namespace Mirl {

namespace {

void fftTransform(unsigned int n, bool inverse, const double *realIn, const double *imagIn,
                  double *realOut, double *imagOut) {
    if (!realIn || !realOut || !imagOut) return;
    if (n < 2) return;
    if (n & (n - 1)) return;

    const double angle = inverse ? -6.283185307179586 : 6.283185307179586;

    unsigned int bits = 0;
    while (!(n & (1u << bits))) ++bits;

    // On the heap, so a large n cannot exhaust the caller's stack; when it cannot be had the
    // outputs are left untouched, as for any other refused call.
    std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[n]);
    if (!table) return;
    for (unsigned int i = 0; i < n; ++i) {
        uint32_t k = 0;
        uint32_t m = i;
        for (unsigned int b = 0; b < bits; ++b) {
            k = (k << 1) | (m & 1u);
            m >>= 1;
        }
        table[i] = k;
    }

    for (unsigned int i = 0; i < n; ++i) {
        realOut[table[i]] = realIn[i];
        imagOut[table[i]] = imagIn ? imagIn[i] : 0.0;
    }

    // size_t: doubling blockSize past n = 2^31 must not wrap a 32-bit count to zero.
    for (size_t half = 1, blockSize = 2; blockSize <= n; half = blockSize, blockSize *= 2) {
        const double delta = angle / double(blockSize);
        const double s2 = std::sin(2.0 * delta);
        const double s1 = std::sin(delta);
        const double c2 = std::cos(-2.0 * delta);
        const double c1 = std::cos(delta);
        const double w = 2.0 * c1;

        for (size_t b = 0; b < n; b += blockSize) {
            // Restarted per block so that the recurrence's rounding does not build up.
            double ar2 = c2, ar1 = c1;
            double ai2 = s2, ai1 = s1;
            for (size_t m = 0; m < half; ++m) {
                const double ar0 = w * ar1 - ar2;
                ar2 = ar1;
                ar1 = ar0;
                const double ai0 = w * ai1 - ai2;
                ai2 = ai1;
                ai1 = ai0;

                const size_t j = b + m;
                const size_t k = j + half;
                const double tr = ar0 * realOut[k] - ai0 * imagOut[k];
                const double ti = ar0 * imagOut[k] + ai0 * realOut[k];
                realOut[k] = realOut[j] - tr;
                imagOut[k] = imagOut[j] - ti;
                realOut[j] = realOut[j] + tr;
                imagOut[j] = imagOut[j] + ti;
            }
        }
    }

    if (inverse) {
        const double scale = double(n);
        for (unsigned int i = 0; i < n; ++i) {
            realOut[i] /= scale;
            imagOut[i] /= scale;
        }
    }
}

} // namespace

void FFT::forward(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                  double *imagOut) {
    fftTransform(n, false, realIn, imagIn, realOut, imagOut);
}

void FFT::inverse(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                  double *imagOut) {
    fftTransform(n, true, realIn, imagIn, realOut, imagOut);
}

} // namespace Mirl
} // namespace _MirlPlugin
