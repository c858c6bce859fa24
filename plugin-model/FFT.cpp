#include "plugin-model/FFT.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// This file is built with -ffp-contract=off: the butterflies and the twiddle recurrence must not
// be fused into multiply-adds, or the results (their 1e-16 residues included) would change with
// the target's instruction set.
//
// Every block of a pass restarts the twiddle recurrence from the same values, so the twiddle of
// step m is the same in every block. The passes below run the recurrence once per pass and
// apply each step's twiddle to all blocks; the results are the same bits as restarting it per
// block, only the order of the (independent) butterflies within a pass changes.

namespace _MirlPlugin {
namespace Mirl {

namespace {

// The three-term cosine recurrence of one pass: step m yields cos(m delta) and -sin(m delta),
// starting from m = 0, where the values come out of the arithmetic close to, not exactly, 1 and 0.
// sinCarry holds sin(2 delta) on entry and sin(delta) on return: each pass's delta is exactly
// half the one before (dividing by a power of two is exact), so the previous pass's sin(delta)
// is this pass's sin(2 delta), and each pass calls sin once less.
struct Twiddles {
    double w, ar1, ar2, ai1, ai2;

    Twiddles(double delta, double &sinCarry)
        : w(2.0 * std::cos(delta)), ar1(std::cos(delta)), ar2(std::cos(-2.0 * delta)),
          ai1(std::sin(delta)), ai2(sinCarry) {
        sinCarry = ai1;
    }

    void next(double &ar0, double &ai0) {
        ar0 = w * ar1 - ar2;
        ar2 = ar1;
        ar1 = ar0;
        ai0 = w * ai1 - ai2;
        ai2 = ai1;
        ai1 = ai0;
    }
};

// One butterfly; T is double, or Lanes for the same butterfly on several independent points.
template <class T, class W>
inline void butterfly(T &xr, T &xi, T &yr, T &yi, W wr, W wi) {
    const T tr = wr * yr - wi * yi;
    const T ti = wr * yi + wi * yr;
    yr = xr - tr;
    yi = xi - ti;
    xr = xr + tr;
    xi = xi + ti;
}

// Two doubles operated on element by element: each operation is the same IEEE operation as on a
// scalar, so the bits are those of the scalar butterfly.
typedef double Lanes __attribute__((vector_size(2 * sizeof(double))));
constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);

// Through memcpy: callers' arrays need only be aligned for double.
inline void load(Lanes &v, const double *p) { std::memcpy(&v, p, sizeof v); }
inline void store(double *p, const Lanes &v) { std::memcpy(p, &v, sizeof v); }

// The passes of half 1 .. G/2 mix only points within a group of G consecutive outputs, so they
// run on each group in registers, straight after the bit-reversal gather, and the outputs are
// written once. The twiddles of these passes are held with pass half h at offset h - 1.
template <size_t G>
void smallPassTwiddles(double angle, double &sinCarry, double *wr, double *wi) {
    for (size_t h = 1; h < G; h *= 2) {
        Twiddles tw(angle / double(2 * h), sinCarry);
        for (size_t m = 0; m < h; ++m) tw.next(wr[h - 1 + m], wi[h - 1 + m]);
    }
}

template <size_t G, class T>
inline void smallPasses(T *xr, T *xi, const double *wr, const double *wi) {
    for (size_t h = 1; h < G; h *= 2)
        for (size_t b = 0; b < G; b += 2 * h)
            for (size_t m = 0; m < h; ++m)
                butterfly(xr[b + m], xi[b + m], xr[b + m + h], xi[b + m + h], wr[h - 1 + m],
                          wi[h - 1 + m]);
}

// The same for G = 8, written out so that the compiler keeps the group in registers.
inline void eightPointPasses(Lanes *xr, Lanes *xi, const double *wr, const double *wi) {
    butterfly(xr[0], xi[0], xr[1], xi[1], wr[0], wi[0]);
    butterfly(xr[2], xi[2], xr[3], xi[3], wr[0], wi[0]);
    butterfly(xr[4], xi[4], xr[5], xi[5], wr[0], wi[0]);
    butterfly(xr[6], xi[6], xr[7], xi[7], wr[0], wi[0]);
    butterfly(xr[0], xi[0], xr[2], xi[2], wr[1], wi[1]);
    butterfly(xr[1], xi[1], xr[3], xi[3], wr[2], wi[2]);
    butterfly(xr[4], xi[4], xr[6], xi[6], wr[1], wi[1]);
    butterfly(xr[5], xi[5], xr[7], xi[7], wr[2], wi[2]);
    butterfly(xr[0], xi[0], xr[4], xi[4], wr[3], wi[3]);
    butterfly(xr[1], xi[1], xr[5], xi[5], wr[4], wi[4]);
    butterfly(xr[2], xi[2], xr[6], xi[6], wr[5], wi[5]);
    butterfly(xr[3], xi[3], xr[7], xi[7], wr[6], wi[6]);
}

// Reading realIn[table[i]] into position i is the scatter the other way round, as reversing the
// bits twice gives the index back.

// Transforms below 64 points, one group of G at a time.
template <size_t G>
void gatherSmall(size_t n, double angle, double &sinCarry, const uint32_t *table,
                 const double *realIn, const double *imagIn, double *realOut, double *imagOut) {
    double wr[G - 1], wi[G - 1];
    smallPassTwiddles<G>(angle, sinCarry, wr, wi);
    for (size_t g = 0; g < n; g += G) {
        double xr[G], xi[G];
        for (size_t t = 0; t < G; ++t) {
            xr[t] = realIn[table[g + t]];
            xi[t] = imagIn ? imagIn[table[g + t]] : 0.0;
        }
        smallPasses<G>(xr, xi, wr, wi);
        for (size_t t = 0; t < G; ++t) {
            realOut[g + t] = xr[t];
            imagOut[g + t] = xi[t];
        }
    }
}

// From 64 points, in groups of 8. With span = n / 64, group low + k * span reads, at every
// position, the input rev3[k] places after group low's: those eight groups together use eight
// whole input lines, so they are visited one after another (in plain order a large transform
// would fetch every input line eight times), and kLanes of them, in rev3 order, share a vector.
void gatherWide(size_t n, double angle, double &sinCarry, const uint32_t *table,
                const double *realIn, const double *imagIn, double *realOut, double *imagOut) {
    static const unsigned char rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    double wr[7], wi[7];
    smallPassTwiddles<8>(angle, sinCarry, wr, wi);
    const size_t span = n / 64;
    for (size_t low = 0; low < span; ++low) {
        for (size_t j = 0; j < 8; j += kLanes) {
            const size_t first = 8 * (low + rev3[j] * span);
            Lanes xr[8], xi[8];
            for (size_t t = 0; t < 8; ++t) {
                load(xr[t], realIn + table[first + t]);
                if (imagIn)
                    load(xi[t], imagIn + table[first + t]);
                else
                    xi[t] = Lanes{};
            }
            eightPointPasses(xr, xi, wr, wi);
            // Lane l of positions t and t + 1 are neighbours in group l's output.
            const size_t out0 = 8 * (low + rev3[j] * span), out1 = 8 * (low + rev3[j + 1] * span);
            for (size_t t = 0; t < 8; t += 2) {
                store(realOut + out0 + t, Lanes{xr[t][0], xr[t + 1][0]});
                store(realOut + out1 + t, Lanes{xr[t][1], xr[t + 1][1]});
                store(imagOut + out0 + t, Lanes{xi[t][0], xi[t + 1][0]});
                store(imagOut + out1 + t, Lanes{xi[t][1], xi[t + 1][1]});
            }
        }
    }
}

// Butterflies of the later passes are applied to runs of up to this many consecutive steps
// across all blocks: long enough to stream whole cache lines and to vectorise, short enough
// that the run's twiddles stay in a small buffer on the stack.
constexpr size_t kRun = 64;

// One pass of half h >= 8 over the whole array, a run of up to kRun steps at a time across all
// blocks. Used once at most, for h = 8, where a run covers the pass; the others go in pairs.
void pass(size_t n, size_t half, double angle, double &sinCarry, double *re, double *im) {
    const size_t blockSize = 2 * half;
    const size_t run = half < kRun ? half : kRun;
    Twiddles tw(angle / double(blockSize), sinCarry);
    double wr[kRun], wi[kRun];
    for (size_t m0 = 0; m0 < half; m0 += run) {
        for (size_t t = 0; t < run; ++t) tw.next(wr[t], wi[t]);
        for (size_t b = m0; b < n; b += blockSize) {
            for (size_t t = 0; t < run; t += kLanes) {
                Lanes ar, ai, ur, ui, vr, vi;
                load(ar, wr + t);
                load(ai, wi + t);
                load(ur, re + b + t);
                load(ui, im + b + t);
                load(vr, re + b + half + t);
                load(vi, im + b + half + t);
                butterfly(ur, ui, vr, vi, ar, ai);
                store(re + b + t, ur);
                store(im + b + t, ui);
                store(re + b + half + t, vr);
                store(im + b + half + t, vi);
            }
        }
    }
}

// Two passes at once, of half h and 2h, on blocks of 4h: at each step m the four points m,
// h + m, 2h + m and 3h + m of a block go through the first pass's two butterflies and then the
// second's, each exactly as the two passes would do them one after the other, with the array
// read and written once instead of twice. Step m needs the first pass's twiddle m and the
// second's m and h + m, from three recurrences: the last is the second pass's own, run h steps
// ahead beforehand.
struct PairTwiddles {
    double ar[kRun], ai[kRun], br[kRun], bi[kRun], cr[kRun], ci[kRun];
};

struct PairRecurrences {
    Twiddles a, b, c;

    void next(PairTwiddles &w, size_t t) {
        a.next(w.ar[t], w.ai[t]);
        b.next(w.br[t], w.bi[t]);
        c.next(w.cr[t], w.ci[t]);
    }
};

// One run of the pair's butterflies on the block at re, im (offset to the run's first step),
// with the run's twiddles w; length is a multiple of kLanes. Along with each vector it takes
// Steps steps of the next run's recurrences into next: each recurrence is one long dependency
// chain, and spread finely among independent butterflies its latency hides behind them.
// Scaled multiplies the results by scale on their way out (the inverse's 1/n, in its last
// pair), the same operation on the same values as a pass of its own would do.
template <size_t Steps, bool Scaled>
inline void pairRun(size_t length, size_t half, double *re, double *im, const PairTwiddles &w,
                    PairRecurrences &rec, PairTwiddles &next, double scale) {
    for (size_t t = 0; t < length; t += kLanes) {
        for (size_t s = 0; s < Steps; ++s) rec.next(next, t / kLanes * Steps + s);
        Lanes ar, ai, br, bi, cr, ci;
        load(ar, w.ar + t);
        load(ai, w.ai + t);
        load(br, w.br + t);
        load(bi, w.bi + t);
        load(cr, w.cr + t);
        load(ci, w.ci + t);
        double *r0 = re + t, *r1 = r0 + half, *r2 = r1 + half, *r3 = r2 + half;
        double *i0 = im + t, *i1 = i0 + half, *i2 = i1 + half, *i3 = i2 + half;
        Lanes x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
        load(x0r, r0);
        load(x0i, i0);
        load(x1r, r1);
        load(x1i, i1);
        load(x2r, r2);
        load(x2i, i2);
        load(x3r, r3);
        load(x3i, i3);
        butterfly(x0r, x0i, x1r, x1i, ar, ai);
        butterfly(x2r, x2i, x3r, x3i, ar, ai);
        butterfly(x0r, x0i, x2r, x2i, br, bi);
        butterfly(x1r, x1i, x3r, x3i, cr, ci);
        if (Scaled) {
            x0r *= scale;
            x0i *= scale;
            x1r *= scale;
            x1i *= scale;
            x2r *= scale;
            x2i *= scale;
            x3r *= scale;
            x3i *= scale;
        }
        store(r0, x0r);
        store(i0, x0i);
        store(r1, x1r);
        store(i1, x1i);
        store(r2, x2r);
        store(i2, x2i);
        store(r3, x3r);
        store(i3, x3i);
    }
}

// The pair of passes of half h and 2h over the whole array, a run of up to kRun steps at a time
// across all blocks, while the next run's twiddles are computed among the butterflies.
template <bool Scaled>
void passPair(size_t n, size_t half, double angle, double &sinCarry, double *re, double *im,
              double scale) {
    const size_t blockSize = 4 * half;
    const size_t run = half < kRun ? half : kRun;
    const size_t blocks = n / blockSize;
    Twiddles first(angle / double(2 * half), sinCarry);
    Twiddles second(angle / double(4 * half), sinCarry);
    PairRecurrences rec{first, second, second};
    for (size_t m = 0; m < half; ++m) {
        double r, i;
        rec.c.next(r, i);
    }
    PairTwiddles w[2];
    for (size_t t = 0; t < run; ++t) rec.next(w[0], t);
    for (size_t m0 = 0, cur = 0; m0 < half; m0 += run, cur ^= 1) {
        const bool more = m0 + run < half;
        if (more && blocks == 1) {
            // The last two passes: the whole next run's recurrences within the butterflies.
            pairRun<2, Scaled>(run, half, re + m0, im + m0, w[cur], rec, w[cur ^ 1], scale);
            continue;
        }
        // Four or more blocks (or the last run): a share of the next run's recurrences
        // before each block, which its butterflies outweigh.
        const size_t toDo = more ? run : 0;
        const size_t share = (run + blocks - 1) / blocks;
        size_t done = 0;
        for (size_t b = m0; b < n; b += blockSize) {
            for (const size_t upTo = done + share < toDo ? done + share : toDo; done < upTo; ++done)
                rec.next(w[cur ^ 1], done);
            pairRun<0, Scaled>(run, half, re + b, im + b, w[cur], rec, w[cur ^ 1], scale);
        }
    }
}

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
    // Reversing the bits of 2j and 2j + 1 is reversing j's and putting 0 or 1 on top; entry j
    // is always written before it is read.
    const uint32_t top = 1u << (bits - 1);
    table[0] = 0;
    for (uint32_t j = 0; j < n / 2; ++j) {
        const uint32_t k = table[j] >> 1;
        table[2 * j] = k;
        table[2 * j + 1] = k | top;
    }

    // The first three passes (fewer for n below 8) are done as part of the gather. The first
    // pass's delta is angle / 2, so its sin(2 delta) is sin(angle).
    double sinCarry = std::sin(angle);
    size_t half;
    if (n >= 64) {
        gatherWide(n, angle, sinCarry, table.get(), realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n >= 8) {
        gatherSmall<8>(n, angle, sinCarry, table.get(), realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n == 4) {
        gatherSmall<4>(n, angle, sinCarry, table.get(), realIn, imagIn, realOut, imagOut);
        half = 4;
    } else {
        gatherSmall<2>(n, angle, sinCarry, table.get(), realIn, imagIn, realOut, imagOut);
        half = 2;
    }
    // The remaining passes in pairs; with an odd number left, the first goes alone, so that
    // the last two (whose recurrences are longest) share a pair. size_t: growing half past
    // n = 2^31 must not wrap a 32-bit count to zero.
    if (half < n && (bits & 1u) == 0) {
        pass(n, half, angle, sinCarry, realOut, imagOut);
        half *= 2;
    }
    // The inverse divides by n. n is a power of two, so 1/n is exact and multiplying by it
    // rounds exactly as dividing by n does. The last pair does it as it stores its results.
    const double scale = 1.0 / double(n);
    for (; half < n; half *= 4) {
        if (inverse && half * 4 == n)
            passPair<true>(n, half, angle, sinCarry, realOut, imagOut, scale);
        else
            passPair<false>(n, half, angle, sinCarry, realOut, imagOut, scale);
    }

    if (inverse && n < 32) { // no pair ran
        for (unsigned int i = 0; i < n; ++i) {
            realOut[i] *= scale;
            imagOut[i] *= scale;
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
