#include "plugin-model/FFT.h"
#include "plugin-model/FFTVariants.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The butterflies and the twiddle recurrence must not be fused into multiply-adds, or the
// results (their 1e-16 residues included) would change with the target's instruction set. The
// build passes -ffp-contract=off as well; these pragmas keep the bits when this file is built
// elsewhere, at -march=native or with FMA enabled. Clang honours its pragma under its default
// -ffp-contract=on and under =off, but ignores it under -ffp-contract=fast: do not build this
// file with that option.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Every block of a pass restarts the twiddle recurrence from the same values, so the twiddle of
// step m is the same in every block. The passes below run the recurrence once per pass and
// apply each step's twiddle to all blocks; the results are the same bits as restarting it per
// block, only the order of the (independent) butterflies within a pass changes.
//
// Nothing is allocated: the bit reversal is computed as the input is read, and the twiddles of
// a pass live in fixed buffers on the stack (a few KiB whatever n is).

#if defined(__x86_64__) || defined(__i386__)
#define MIRL_FFT_X86 1
#endif

// Every kernel below is inlined into one entry point per instruction set, so that it is
// compiled for that entry point's vector width.
#define MIRL_FFT_INLINE inline __attribute__((always_inline))
// Loops over the points of a group (at most 16), unrolled so that the group stays in registers.
#define MIRL_FFT_UNROLL _Pragma("GCC unroll 16")

namespace _MirlPlugin {
namespace Mirl {

namespace {

// Element-wise vectors of 2, 4 and 8 doubles: each operation is the same IEEE operation as on a
// scalar, lane by lane, so the bits are those of the scalar butterfly whatever the width.
typedef double V2 __attribute__((vector_size(2 * sizeof(double))));
typedef double V4 __attribute__((vector_size(4 * sizeof(double))));
typedef double V8 __attribute__((vector_size(8 * sizeof(double))));

// Through memcpy: callers' arrays need only be aligned for double.
template <class V>
MIRL_FFT_INLINE void load(V &v, const double *p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
MIRL_FFT_INLINE void store(double *p, const V &v) {
    std::memcpy(p, &v, sizeof v);
}

// sin and cos of angle / 2^k for k = 0 .. L, with cos(-angle) at k = 0: all that the passes
// need, evaluated once each, up front. The pass of block size 2^k has delta = angle / 2^k; its
// 2 delta is exactly the delta of block size 2^(k-1) (dividing by a power of two is exact), so
// its sin(2 delta) and cos(-2 delta) are entries k - 1 (cos being even to the bit).
struct Angles {
    double sin[33], cos[33];

    MIRL_FFT_INLINE Angles(double angle, unsigned int bits) {
        sin[0] = std::sin(angle);
        cos[0] = std::cos(-angle);
        for (unsigned int k = 1; k <= bits; ++k) {
            const double delta = angle / double(size_t(1) << k);
            sin[k] = std::sin(delta);
            cos[k] = std::cos(delta);
        }
    }
};

// The three-term cosine recurrence of one pass: step m yields cos(m delta) and -sin(m delta),
// starting from m = 0, where the values come out of the arithmetic close to, not exactly, 1 and 0.
// The cosine and the sine recurrence are the same operations on different values, so they run
// as the two lanes of one vector: (ar, ai).
struct Twiddles {
    V2 x1, x2; // the last two steps' (cos, -sin), x1 the newer
    double w;

    Twiddles() = default;
    // The pass of block size 2^k.
    MIRL_FFT_INLINE Twiddles(const Angles &angles, unsigned int k)
        : x1{angles.cos[k], angles.sin[k]}, x2{angles.cos[k - 1], angles.sin[k - 1]},
          w(2.0 * angles.cos[k]) {}

    MIRL_FFT_INLINE void next(double &ar0, double &ai0) {
        const V2 x0 = w * x1 - x2;
        x2 = x1;
        x1 = x0;
        ar0 = x0[0];
        ai0 = x0[1];
    }
};

// The exponent of a power of two: of a block size, or of n.
MIRL_FFT_INLINE unsigned int log2Of(size_t blockSize) {
    return unsigned(__builtin_ctzll(blockSize)); // a power of two
}

// Each pair of passes (of half h and 2h) needs its second recurrence run h steps ahead before
// it starts: a chain of h dependent steps with nothing to hide behind if run on its own, n/4
// steps for the last pair. Instead every pair's chain is stepped a few times per chunk of the
// butterflies of the passes before it, whose work hides the latency, spread so that each
// chain is done as its pair begins.
struct Lookahead {
    // Work is counted in points and the chains are stepped once per `chunk` points of it: n/16,
    // from 64 to 1024, coarse enough that stepping costs little beside the steps themselves.
    uint64_t chunk;

    struct Chain {
        Twiddles tw;
        uint64_t left; // steps still to take
        uint64_t total;
        uint64_t perChunk; // steps per chunk of earlier work, rounded up
        double *re, *im;   // where its values go, or null; kept for the pair's use
    };
    Chain chains[16];
    unsigned int count = 0, next = 0; // chains[next ..] belong to pairs still to come
    uint64_t pending = 0;             // points of work since the chains were last stepped

    explicit Lookahead(size_t n) : chunk(n / 16 < 64 ? 64 : n / 16 > 1024 ? 1024 : n / 16) {}

    MIRL_FFT_INLINE void add(const Twiddles &tw, uint64_t steps, uint64_t pointsBefore, double *re,
                             double *im) {
        const uint64_t per = (steps * chunk + pointsBefore - 1) / pointsBefore;
        chains[count++] = Chain{tw, steps, steps, per, re, im};
    }

    MIRL_FFT_INLINE void advance(size_t points) {
        pending += points;
        if (pending < chunk) return;
        pending -= chunk;
        for (unsigned int i = next; i < count; ++i) {
            Chain &c = chains[i];
            step(c, c.perChunk < c.left ? c.perChunk : c.left);
        }
    }

    // The chain of the pair now starting, with what the earlier passes have not taken of it.
    MIRL_FFT_INLINE const Chain &take() {
        Chain &c = chains[next++];
        step(c, c.left);
        return c;
    }

    // On a local copy: the outputs being written in between could alias this object as far as
    // the compiler knows, which would put the chain through memory.
    static MIRL_FFT_INLINE void step(Chain &c, uint64_t k) {
        Twiddles local = c.tw;
        if (c.re) {
            const uint64_t from = c.total - c.left;
            for (uint64_t j = 0; j < k; ++j) local.next(c.re[from + j], c.im[from + j]);
        } else {
            for (uint64_t j = 0; j < k; ++j) {
                double r, i;
                local.next(r, i);
            }
        }
        c.tw = local;
        c.left -= k;
    }
};

// One butterfly; T is double or a vector for the same butterfly on several independent points,
// W double (one twiddle for all lanes) or T.
template <class T, class W>
MIRL_FFT_INLINE void butterfly(T &xr, T &xi, T &yr, T &yi, const W &wr, const W &wi) {
    const T tr = wr * yr - wi * yi;
    const T ti = wr * yi + wi * yr;
    yr = xr - tr;
    yi = xi - ti;
    xr = xr + tr;
    xi = xi + ti;
}

// In place: rows[r][c] becomes rows[c][r].
MIRL_FFT_INLINE void transpose(V2 *rows) {
    const V2 a = rows[0], b = rows[1];
    rows[0] = __builtin_shufflevector(a, b, 0, 2);
    rows[1] = __builtin_shufflevector(a, b, 1, 3);
}

MIRL_FFT_INLINE void transpose(V4 *rows) {
    const V4 a0 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 2, 6);
    const V4 a1 = __builtin_shufflevector(rows[0], rows[1], 1, 5, 3, 7);
    const V4 a2 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 2, 6);
    const V4 a3 = __builtin_shufflevector(rows[2], rows[3], 1, 5, 3, 7);
    rows[0] = __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
    rows[1] = __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
    rows[2] = __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
    rows[3] = __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
}

MIRL_FFT_INLINE void transpose(V8 *rows) {
    V8 a[8], b[8];
    MIRL_FFT_UNROLL
    for (int r = 0; r < 8; r += 2) {
        a[r] = __builtin_shufflevector(rows[r], rows[r + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        a[r + 1] = __builtin_shufflevector(rows[r], rows[r + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    // b[q + s]: rows q..q+3 of columns s and s + 4 (s = 0..3).
    MIRL_FFT_UNROLL
    for (int q = 0; q < 8; q += 4) {
        b[q + 0] = __builtin_shufflevector(a[q], a[q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        b[q + 1] = __builtin_shufflevector(a[q + 1], a[q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        b[q + 2] = __builtin_shufflevector(a[q], a[q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        b[q + 3] = __builtin_shufflevector(a[q + 1], a[q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    MIRL_FFT_UNROLL
    for (int s = 0; s < 4; ++s) {
        rows[s] = __builtin_shufflevector(b[s], b[s + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        rows[s + 4] = __builtin_shufflevector(b[s], b[s + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The lowest `bits` bits of i in reverse order.
MIRL_FFT_INLINE size_t reverseBits(size_t i, unsigned int bits) {
    size_t k = 0;
    for (unsigned int b = 0; b < bits; ++b, i >>= 1) k = (k << 1) | (i & 1);
    return k;
}

// The passes of half 1 .. G/2 mix only points within a group of G consecutive outputs, so they
// run on each group in registers, straight after the bit-reversal gather, and the outputs are
// written once. The twiddles of these passes are held with pass half h at offset h - 1.
template <size_t G>
MIRL_FFT_INLINE void smallPassTwiddles(const Angles &angles, double *wr, double *wi) {
    for (size_t h = 1; h < G; h *= 2) {
        Twiddles tw(angles, log2Of(2 * h));
        for (size_t m = 0; m < h; ++m) tw.next(wr[h - 1 + m], wi[h - 1 + m]);
    }
}

template <size_t G, class T>
MIRL_FFT_INLINE void smallPasses(T *xr, T *xi, const double *wr, const double *wi) {
    for (size_t h = 1; h < G; h *= 2)
        for (size_t b = 0; b < G; b += 2 * h)
            for (size_t m = 0; m < h; ++m)
                butterfly(xr[b + m], xi[b + m], xr[b + m + h], xi[b + m + h], wr[h - 1 + m],
                          wi[h - 1 + m]);
}

// The same for G = 8, written out so that the compiler keeps the group in registers.
template <class V>
MIRL_FFT_INLINE void eightPointPasses(V *xr, V *xi, const double *wr, const double *wi) {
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

// Transforms below 64 points, one group of G at a time: output position p reads input
// reverseBits(p), the scatter the other way round (reversing the bits twice gives p back).
template <size_t G>
MIRL_FFT_INLINE void gatherSmall(size_t n, unsigned int bits, const Angles &angles,
                                 const double *realIn, const double *imagIn, double *realOut,
                                 double *imagOut) {
    double wr[G - 1], wi[G - 1];
    smallPassTwiddles<G>(angles, wr, wi);
    for (size_t g = 0; g < n; g += G) {
        double xr[G], xi[G];
        for (size_t t = 0; t < G; ++t) {
            const size_t from = reverseBits(g + t, bits);
            xr[t] = realIn[from];
            xi[t] = imagIn ? imagIn[from] : 0.0;
        }
        smallPasses<G>(xr, xi, wr, wi);
        for (size_t t = 0; t < G; ++t) {
            realOut[g + t] = xr[t];
            imagOut[g + t] = xi[t];
        }
    }
}

// From 64 points, in groups of G = 8 or 16 consecutive outputs, with W lanes per vector.
// Output position G g + t reads input revG[t] n/G + reverseBits(g) (over L - log2 G bits,
// n = 2^L). With span = n / (8 G), the eight groups g = low + k span (k = 0..7) read at position
// t the inputs revG[t] n/G + 8 r + rev3[k], where r = reverseBits(low) over the remaining bits:
// together eight whole input lines at each t, visited one after another (in plain order a large
// transform would fetch every line eight times). Lane l of a vector holds group
// low + rev3[j + l] span, so that each vector loads consecutive inputs; a transpose turns the
// lanes back into each group's consecutive outputs. With G = 16 the group's fourth pass runs in
// registers too, which saves a sweep over the array.
template <size_t G, class V>
MIRL_FFT_INLINE void gatherWide(size_t n, const Angles &angles, Lookahead &ahead,
                                const double *realIn, const double *imagIn, double *realOut,
                                double *imagOut) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    static const unsigned char rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    static const unsigned char rev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const unsigned char *revG = G == 8 ? rev3 : rev4;
    double wr[G - 1], wi[G - 1];
    smallPassTwiddles<G>(angles, wr, wi);
    const size_t span = n / (8 * G), line = n / G, eighth = n / 8;
    size_t r = 0; // reverseBits(low), stepped along with low
    for (size_t low = 0; low < span; ++low) {
        for (size_t j = 0; j < 8; j += W) {
            const size_t first = 8 * r + j;
            V xr[G], xi[G];
            MIRL_FFT_UNROLL
            for (size_t t = 0; t < G; ++t) {
                load(xr[t], realIn + first + revG[t] * line);
                if (imagIn)
                    load(xi[t], imagIn + first + revG[t] * line);
                else
                    xi[t] = V{};
            }
            eightPointPasses(xr, xi, wr, wi);
            if (G == 16) {
                eightPointPasses(xr + 8, xi + 8, wr, wi);
                MIRL_FFT_UNROLL
                for (size_t t = 0; t < 8; ++t)
                    butterfly(xr[t], xi[t], xr[t + 8], xi[t + 8], wr[7 + t], wi[7 + t]);
            }
            MIRL_FFT_UNROLL
            for (size_t t0 = 0; t0 < G; t0 += W) {
                transpose(xr + t0);
                transpose(xi + t0);
                MIRL_FFT_UNROLL
                for (size_t l = 0; l < W; ++l) {
                    const size_t out = G * low + rev3[j + l] * eighth + t0;
                    store(realOut + out, xr[t0 + l]);
                    store(imagOut + out, xi[t0 + l]);
                }
            }
        }
        ahead.advance(8 * G);
        // Reversed increment: add one at the top bit and carry downwards.
        size_t bit = span >> 1;
        for (; r & bit; bit >>= 1) r ^= bit;
        r |= bit;
    }
}

// Butterflies of the later passes are applied to runs of up to this many consecutive steps
// across all blocks: long enough to stream whole cache lines and to vectorise, short enough
// that the run's twiddles stay in a small buffer on the stack.
constexpr size_t kRun = 64;

// One pass of half h >= 8 over the whole array, a run of up to kRun steps at a time across all
// blocks. Used once at most, for h = 8, where a run covers the pass; the others go in pairs.
template <class V>
MIRL_FFT_INLINE void pass(size_t n, size_t half, const Angles &angles, Lookahead &ahead, double *re,
                          double *im) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const size_t blockSize = 2 * half;
    const size_t run = half < kRun ? half : kRun;
    Twiddles tw(angles, log2Of(blockSize));
    double wr[kRun], wi[kRun];
    for (size_t m0 = 0; m0 < half; m0 += run) {
        for (size_t t = 0; t < run; ++t) tw.next(wr[t], wi[t]);
        for (size_t b = m0; b < n; b += blockSize) {
            ahead.advance(2 * run);
            for (size_t t = 0; t < run; t += W) {
                V ar, ai, ur, ui, vr, vi;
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
// ahead beforehand. Up to kStored steps, that run ahead keeps its values, the second's m, and
// the pair needs no recurrence of its own for them (WithB false).
constexpr size_t kStored = 256;

struct PairTwiddles {
    double ar[kRun], ai[kRun], br[kRun], bi[kRun], cr[kRun], ci[kRun];
};

template <bool WithB>
struct PairRecurrences {
    Twiddles a, b, c;

    MIRL_FFT_INLINE void next(PairTwiddles &w, size_t t) {
        a.next(w.ar[t], w.ai[t]);
        if (WithB) b.next(w.br[t], w.bi[t]);
        c.next(w.cr[t], w.ci[t]);
    }
};

// One run of the pair's butterflies on the block at re, im (offset to the run's first step),
// with the run's twiddles w; length is a multiple of the vector width. Along with each vector
// it takes Steps steps of the next run's recurrences into next: each recurrence is one long
// dependency chain, and spread finely among independent butterflies its latency hides behind
// them. Scaled multiplies the results by scale on their way out (the inverse's 1/n, in its last
// pair), the same operation on the same values as a pass of its own would do.
template <class V, size_t Steps, bool Scaled, class Recurrences>
MIRL_FFT_INLINE void pairRun(size_t length, size_t half, double *re, double *im,
                             const PairTwiddles &w, const double *wbr, const double *wbi,
                             Recurrences &rec, PairTwiddles &next, double scale) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    for (size_t t = 0; t < length; t += W) {
        for (size_t s = 0; s < Steps; ++s) rec.next(next, t / W * Steps + s);
        V ar, ai, br, bi, cr, ci;
        load(ar, w.ar + t);
        load(ai, w.ai + t);
        load(br, wbr + t);
        load(bi, wbi + t);
        load(cr, w.cr + t);
        load(ci, w.ci + t);
        double *r0 = re + t, *r1 = r0 + half, *r2 = r1 + half, *r3 = r2 + half;
        double *i0 = im + t, *i1 = i0 + half, *i2 = i1 + half, *i3 = i2 + half;
        V x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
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
template <class V, bool Scaled, bool WithB>
MIRL_FFT_INLINE void passPairWith(size_t n, size_t half, const Twiddles &first,
                                  const Twiddles &second, const Lookahead::Chain &ahead,
                                  Lookahead &later, double *re, double *im, double scale) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const size_t blockSize = 4 * half;
    const size_t run = half < kRun ? half : kRun;
    const size_t blocks = n / blockSize;
    PairRecurrences<WithB> rec{first, second, ahead.tw};
    PairTwiddles w[2];
    for (size_t t = 0; t < run; ++t) rec.next(w[0], t);
    for (size_t m0 = 0, cur = 0; m0 < half; m0 += run, cur ^= 1) {
        const bool more = m0 + run < half;
        const double *wbr = WithB ? w[cur].br : ahead.re + m0;
        const double *wbi = WithB ? w[cur].bi : ahead.im + m0;
        if (more && blocks == 1) {
            // The last two passes: the whole next run's recurrences within the butterflies.
            pairRun<V, W, Scaled>(run, half, re + m0, im + m0, w[cur], wbr, wbi, rec, w[cur ^ 1],
                                  scale);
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
            later.advance(4 * run);
            pairRun<V, 0, Scaled>(run, half, re + b, im + b, w[cur], wbr, wbi, rec, w[cur ^ 1],
                                  scale);
        }
    }
}

template <class V, bool Scaled>
MIRL_FFT_INLINE void passPair(size_t n, size_t half, const Angles &angles, Lookahead &ahead,
                              double *re, double *im, double scale) {
    const unsigned int k = log2Of(4 * half);
    const Twiddles first(angles, k - 1), second(angles, k);
    const Lookahead::Chain &chain = ahead.take();
    if (chain.re)
        passPairWith<V, Scaled, false>(n, half, first, second, chain, ahead, re, im, scale);
    else
        passPairWith<V, Scaled, true>(n, half, first, second, chain, ahead, re, im, scale);
}

// Guards as FFT::forward and FFT::inverse document them: refused calls write nothing.
bool accepted(unsigned int n, const double *realIn, const double *realOut, const double *imagOut) {
    if (!realIn || !realOut || !imagOut) return false;
    if (n < 2) return false;
    if (n & (n - 1)) return false;
    return true;
}

// The whole transform with vectors V; called only after accepted().
template <class V>
MIRL_FFT_INLINE void fftTransform(unsigned int n, bool inverse, const double *realIn,
                                  const double *imagIn, double *realOut, double *imagOut) {
    const double angle = inverse ? -6.283185307179586 : 6.283185307179586;

    const unsigned int bits = log2Of(n);

    const Angles angles(angle, bits);
    // The gather does the first four passes when that leaves an even count (from 256 points),
    // else the first three (fewer below 8 points), followed by a lone pass when the count left
    // is odd; then pairs.
    const bool gather16 = n >= 256 && (bits & 1u) == 0;
    const unsigned int lone = !gather16 && n >= 16 && (bits & 1u) == 0 ? 1 : 0;
    // Every pair's lookahead chain, with the points the passes before it process: n per pass
    // sweep (the gather, the lone pass, the pairs before it). The gather of transforms below
    // 64 points does not take part.
    // Up to kStored steps they keep their values, in stored: at most kStored * 4/3 of them
    // for all pairs together, as each pair's half is a quarter of the next one's.
    Lookahead ahead(n);
    double stored[2][2 * kStored];
    {
        uint64_t before = (n >= 64 ? n : 0) + lone * uint64_t(n);
        size_t used = 0;
        for (size_t h = gather16 ? 16 : 8u << lone; 4 * h <= n; h *= 4, before += n) {
            const bool keep = h <= kStored;
            ahead.add(Twiddles(angles, log2Of(4 * h)), h, before ? before : 1,
                      keep ? stored[0] + used : nullptr, keep ? stored[1] + used : nullptr);
            if (keep) used += h;
        }
    }

    size_t half;
    if (gather16) {
        gatherWide<16, V>(n, angles, ahead, realIn, imagIn, realOut, imagOut);
        half = 16;
    } else if (n >= 64) {
        gatherWide<8, V>(n, angles, ahead, realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n >= 8) {
        gatherSmall<8>(n, bits, angles, realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n == 4) {
        gatherSmall<4>(n, bits, angles, realIn, imagIn, realOut, imagOut);
        half = 4;
    } else {
        gatherSmall<2>(n, bits, angles, realIn, imagIn, realOut, imagOut);
        half = 2;
    }
    // The remaining passes in pairs; with an odd number left, the first goes alone, so that
    // the last two (whose recurrences are longest) share a pair. size_t: growing half past
    // n = 2^31 must not wrap a 32-bit count to zero.
    if (lone) {
        pass<V>(n, half, angles, ahead, realOut, imagOut);
        half *= 2;
    }
    // The inverse divides by n. n is a power of two, so 1/n is exact and multiplying by it
    // rounds exactly as dividing by n does. The last pair does it as it stores its results.
    const double scale = 1.0 / double(n);
    for (; half < n; half *= 4) {
        if (inverse && half * 4 == n)
            passPair<V, true>(n, half, angles, ahead, realOut, imagOut, scale);
        else
            passPair<V, false>(n, half, angles, ahead, realOut, imagOut, scale);
    }

    if (inverse && n < 32) { // no pair ran
        for (unsigned int i = 0; i < n; ++i) {
            realOut[i] *= scale;
            imagOut[i] *= scale;
        }
    }
}

// One entry point per instruction set. None enables FMA, and contraction is off regardless.
void transformBaseline(unsigned int n, bool inverse, const double *realIn, const double *imagIn,
                       double *realOut, double *imagOut) {
    fftTransform<V2>(n, inverse, realIn, imagIn, realOut, imagOut);
}

#ifdef MIRL_FFT_X86
__attribute__((target("avx2"))) void transformAvx2(unsigned int n, bool inverse,
                                                   const double *realIn, const double *imagIn,
                                                   double *realOut, double *imagOut) {
    fftTransform<V4>(n, inverse, realIn, imagIn, realOut, imagOut);
}

__attribute__((target("avx512f"))) void transformAvx512(unsigned int n, bool inverse,
                                                        const double *realIn, const double *imagIn,
                                                        double *realOut, double *imagOut) {
    fftTransform<V8>(n, inverse, realIn, imagIn, realOut, imagOut);
}
#endif

void dispatch(FFTVariants::Variant variant, bool inverse, unsigned int n, const double *realIn,
              const double *imagIn, double *realOut, double *imagOut) {
    if (!accepted(n, realIn, realOut, imagOut)) return;
    switch (variant) {
    case FFTVariants::Baseline:
        transformBaseline(n, inverse, realIn, imagIn, realOut, imagOut);
        return;
#ifdef MIRL_FFT_X86
    case FFTVariants::Avx2:
        transformAvx2(n, inverse, realIn, imagIn, realOut, imagOut);
        return;
    case FFTVariants::Avx512:
        transformAvx512(n, inverse, realIn, imagIn, realOut, imagOut);
        return;
#endif
    default:
        return;
    }
}

} // namespace

namespace FFTVariants {

const char *name(Variant variant) {
    switch (variant) {
    case Baseline:
        return "baseline";
    case Avx2:
        return "avx2";
    case Avx512:
        return "avx512";
    default:
        return "unknown";
    }
}

const char *unsupportedReason(Variant variant) {
    switch (variant) {
    case Baseline:
        return nullptr;
#ifdef MIRL_FFT_X86
    // The processor's feature flags, read once by the compiler's runtime; they include whether
    // the operating system saves the wider registers.
    case Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? nullptr : "this processor has no AVX2";
    case Avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") ? nullptr : "this processor has no AVX-512F";
#else
    case Avx2:
    case Avx512:
        return "built for a processor other than x86";
#endif
    default:
        return "no such variant";
    }
}

Variant widest() {
    if (!unsupportedReason(Avx512)) return Avx512;
    if (!unsupportedReason(Avx2)) return Avx2;
    return Baseline;
}

void transform(Variant variant, bool inverse, unsigned int n, const double *realIn,
               const double *imagIn, double *realOut, double *imagOut) {
    if (unsupportedReason(variant)) return;
    dispatch(variant, inverse, n, realIn, imagIn, realOut, imagOut);
}

} // namespace FFTVariants

void FFT::forward(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                  double *imagOut) {
    dispatch(FFTVariants::widest(), false, n, realIn, imagIn, realOut, imagOut);
}

void FFT::inverse(unsigned int n, const double *realIn, const double *imagIn, double *realOut,
                  double *imagOut) {
    dispatch(FFTVariants::widest(), true, n, realIn, imagIn, realOut, imagOut);
}

} // namespace Mirl
} // namespace _MirlPlugin
