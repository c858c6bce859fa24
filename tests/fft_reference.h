#ifndef MIRL_TESTS_FFT_REFERENCE_H
#define MIRL_TESTS_FFT_REFERENCE_H

// The transform written out independently, straight from its recurrence: a swap-based bit
// reversal instead of reading in reversed order, the twiddles kept as a complex pair and the
// recurrence restarted in every block. Whoever includes this must build without floating-point
// contraction (-ffp-contract=off), so that it pins the exact bits the library must give.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace fftReference {

using Vec = std::vector<double>;

inline void transform(bool inverse, const Vec &realIn, const Vec *imagIn, Vec &re, Vec &im) {
    const size_t n = realIn.size();
    re = realIn;
    im = imagIn ? *imagIn : Vec(n, 0.0);
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const double angle = inverse ? -6.283185307179586 : 6.283185307179586;
    for (size_t len = 2; len <= n; len *= 2) {
        const double d = angle / double(len);
        const double w = 2.0 * std::cos(d);
        for (size_t b = 0; b < n; b += len) {
            double c[3] = {0.0, std::cos(d), std::cos(-2.0 * d)}; // c[1] newer, c[2] older
            double s[3] = {0.0, std::sin(d), std::sin(2.0 * d)};
            for (size_t m = 0; m < len / 2; ++m) {
                c[0] = w * c[1] - c[2];
                c[2] = c[1];
                c[1] = c[0];
                s[0] = w * s[1] - s[2];
                s[2] = s[1];
                s[1] = s[0];
                const size_t j = b + m, k = j + len / 2;
                const double tr = c[0] * re[k] - s[0] * im[k];
                const double ti = c[0] * im[k] + s[0] * re[k];
                re[k] = re[j] - tr;
                im[k] = im[j] - ti;
                re[j] = re[j] + tr;
                im[j] = im[j] + ti;
            }
        }
    }
    if (inverse) {
        for (size_t i = 0; i < n; ++i) {
            re[i] /= double(n);
            im[i] /= double(n);
        }
    }
}

inline uint64_t bitsOf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Index of the first of n elements whose bits differ, or -1.
inline long firstBitDifference(const double *a, const double *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bitsOf(a[i]) != bitsOf(b[i])) return long(i);
    return -1;
}

} // namespace fftReference

#endif
