#include "plugin-model/FFT.h"
#include "plugin-model/FFTVariants.h"

#include <atomic>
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
// step m is the same in every block, and the same for every n that has the pass. Each pass's
// twiddles are therefore computed once per process, by that recurrence, into a table that every
// later transform reads (see PassTables); the results are the same bits as restarting the
// recurrence per block, only the order of the (independent) butterflies within a pass changes.
//
// Nothing is allocated in a transform once its tables exist: the bit reversal is computed as
// the input is read, and all other scratch is a few hundred bytes on the stack.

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

// The exponent of a power of two: of a block size, or of n.
MIRL_FFT_INLINE unsigned int log2Of(size_t blockSize) {
    return unsigned(__builtin_ctzll(blockSize)); // a power of two
}

// The pass of block size 2^k (k >= 1) has delta = angle / 2^k and starts its recurrence from
// (cos delta, sin delta) and (cos 2 delta, sin 2 delta). 2 delta is exactly the delta of block
// size 2^(k-1) (dividing by a power of two is exact), so those are the values of k - 1, with
// k = 0 standing for the whole angle as cos(-angle) and sin(angle) (cos being even to the bit).
struct Angle {
    double sin, cos;

    Angle(double angle, unsigned int k) {
        if (k == 0) {
            sin = std::sin(angle);
            cos = std::cos(-angle);
        } else {
            const double delta = angle / double(uint64_t(1) << k);
            sin = std::sin(delta);
            cos = std::cos(delta);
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

    // The pass of block size 2^k.
    Twiddles(double angle, unsigned int k) {
        const Angle a(angle, k), b(angle, k - 1);
        x1 = V2{a.cos, a.sin};
        x2 = V2{b.cos, b.sin};
        w = 2.0 * a.cos;
    }

    void next(double &ar0, double &ai0) {
        const V2 x0 = w * x1 - x2;
        x2 = x1;
        x1 = x0;
        ar0 = x0[0];
        ai0 = x0[1];
    }
};

// The twiddles of every pass, per direction: the pass of block size 2^k holds its 2^(k-1) steps
// as 2^(k-1) real parts followed by as many imaginary parts, 2^k doubles. A pass's table is the
// same for every n, so a transform of n = 2^L points uses the tables of k = 1 .. L, and the
// tables of all sizes in use together hold at most 2 n doubles per direction, n the largest
// size used (16 MiB per direction at 2^20 points). Each is built on first use, never changed,
// and freed when the library is unloaded.
//
// Publication: a table is filled completely and then offered by compare-exchange (release);
// readers load the pointer with acquire, so whoever sees it sees its contents, without a lock.
// Threads that build the same table at once compute the same bits; the first offer wins and
// the others free theirs.
class PassTables {
public:
    static constexpr unsigned int kMaxBits = 32; // n is an unsigned int: k <= 31

    // constexpr: the tables are constant-initialised (all null), ready before any static
    // constructor of a plugin library runs a transform.
    constexpr PassTables() = default;

    MIRL_FFT_INLINE const double *get(bool inverse, unsigned int k) {
        const double *table = m_tables[inverse][k].load(std::memory_order_acquire);
        return table ? table : build(inverse, k);
    }

    ~PassTables() {
        for (auto &direction : m_tables)
            for (auto &table : direction) delete[] table.exchange(nullptr);
    }

private:
    __attribute__((noinline)) const double *build(bool inverse, unsigned int k) {
        const size_t half = size_t(1) << (k - 1);
        double *table = new double[2 * half];
        Twiddles tw(inverse ? -6.283185307179586 : 6.283185307179586, k);
        for (size_t m = 0; m < half; ++m) tw.next(table[m], table[half + m]);
        const double *expected = nullptr;
        if (m_tables[inverse][k].compare_exchange_strong(expected, table, std::memory_order_release,
                                                         std::memory_order_acquire))
            return table;
        delete[] table;
        return expected;
    }

    std::atomic<const double *> m_tables[2][kMaxBits] = {};
};

PassTables passTables;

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

// The twiddles of the passes of one transform: pass k's steps at re[k][m], im[k][m].
struct Plan {
    const double *re[PassTables::kMaxBits], *im[PassTables::kMaxBits];

    MIRL_FFT_INLINE Plan(bool inverse, unsigned int bits) {
        for (unsigned int k = 1; k <= bits; ++k) {
            const double *table = passTables.get(inverse, k);
            re[k] = table;
            im[k] = table + (size_t(1) << (k - 1));
        }
    }
};

// The passes of half 1 .. G/2 mix only points within a group of G consecutive outputs, so they
// run on each group in registers, straight after the bit-reversal gather, and the outputs are
// written once. Their twiddles are read straight from the tables (no copy on the stack: for a
// few values the copy alone would cost as much as the butterflies of a small transform).
template <size_t G, class T>
MIRL_FFT_INLINE void smallPasses(T *xr, T *xi, const Plan &plan) {
    for (size_t h = 1, k = 1; h < G; h *= 2, ++k)
        for (size_t b = 0; b < G; b += 2 * h)
            for (size_t m = 0; m < h; ++m)
                butterfly(xr[b + m], xi[b + m], xr[b + m + h], xi[b + m + h], plan.re[k][m],
                          plan.im[k][m]);
}

// The same for G = 8, written out so that the compiler keeps the group in registers.
template <class V>
MIRL_FFT_INLINE void eightPointPasses(V *xr, V *xi, const Plan &plan) {
    butterfly(xr[0], xi[0], xr[1], xi[1], plan.re[1][0], plan.im[1][0]);
    butterfly(xr[2], xi[2], xr[3], xi[3], plan.re[1][0], plan.im[1][0]);
    butterfly(xr[4], xi[4], xr[5], xi[5], plan.re[1][0], plan.im[1][0]);
    butterfly(xr[6], xi[6], xr[7], xi[7], plan.re[1][0], plan.im[1][0]);
    butterfly(xr[0], xi[0], xr[2], xi[2], plan.re[2][0], plan.im[2][0]);
    butterfly(xr[1], xi[1], xr[3], xi[3], plan.re[2][1], plan.im[2][1]);
    butterfly(xr[4], xi[4], xr[6], xi[6], plan.re[2][0], plan.im[2][0]);
    butterfly(xr[5], xi[5], xr[7], xi[7], plan.re[2][1], plan.im[2][1]);
    butterfly(xr[0], xi[0], xr[4], xi[4], plan.re[3][0], plan.im[3][0]);
    butterfly(xr[1], xi[1], xr[5], xi[5], plan.re[3][1], plan.im[3][1]);
    butterfly(xr[2], xi[2], xr[6], xi[6], plan.re[3][2], plan.im[3][2]);
    butterfly(xr[3], xi[3], xr[7], xi[7], plan.re[3][3], plan.im[3][3]);
}

// Transforms below 64 points, one group of G at a time: output position p reads input
// reverseBits(p), the scatter the other way round (reversing the bits twice gives p back).
template <size_t G>
MIRL_FFT_INLINE void gatherSmall(size_t n, unsigned int bits, const Plan &plan,
                                 const double *realIn, const double *imagIn, double *realOut,
                                 double *imagOut) {
    for (size_t g = 0; g < n; g += G) {
        double xr[G], xi[G];
        for (size_t t = 0; t < G; ++t) {
            const size_t from = reverseBits(g + t, bits);
            xr[t] = realIn[from];
            xi[t] = imagIn ? imagIn[from] : 0.0;
        }
        smallPasses<G>(xr, xi, plan);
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
MIRL_FFT_INLINE void gatherWide(size_t n, const Plan &plan, const double *realIn,
                                const double *imagIn, double *realOut, double *imagOut) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    static const unsigned char rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    static const unsigned char rev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const unsigned char *revG = G == 8 ? rev3 : rev4;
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
            eightPointPasses(xr, xi, plan);
            if (G == 16) {
                eightPointPasses(xr + 8, xi + 8, plan);
                MIRL_FFT_UNROLL
                for (size_t t = 0; t < 8; ++t)
                    butterfly(xr[t], xi[t], xr[t + 8], xi[t + 8], plan.re[4][t], plan.im[4][t]);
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
        // Reversed increment: add one at the top bit and carry downwards.
        size_t bit = span >> 1;
        for (; r & bit; bit >>= 1) r ^= bit;
        r |= bit;
    }
}

// One pass of half h >= 8 over the whole array. Used once at most, for h = 8; the others go in
// pairs.
template <class V>
MIRL_FFT_INLINE void pass(size_t n, size_t half, const Plan &plan, double *re, double *im) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const unsigned int k = log2Of(2 * half);
    const double *wr = plan.re[k], *wi = plan.im[k];
    for (size_t b = 0; b < n; b += 2 * half) {
        for (size_t t = 0; t < half; t += W) {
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

// Two passes at once, of half h and 2h, on blocks of 4h: at each step m the four points m,
// h + m, 2h + m and 3h + m of a block go through the first pass's two butterflies and then the
// second's, each exactly as the two passes would do them one after the other, with the array
// read and written once instead of twice. Step m needs the first pass's twiddle m and the
// second's m and h + m. Scaled multiplies the results by scale on their way out (the inverse's
// 1/n, in its last pair), the same operation on the same values as a pass of its own would do.
template <class V, bool Scaled>
MIRL_FFT_INLINE void passPair(size_t n, size_t half, const Plan &plan, double *re, double *im,
                              double scale) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const unsigned int k = log2Of(4 * half);
    const double *war = plan.re[k - 1], *wai = plan.im[k - 1];
    const double *wbr = plan.re[k], *wbi = plan.im[k];
    for (size_t b = 0; b < n; b += 4 * half) {
        double *r0 = re + b, *r1 = r0 + half, *r2 = r1 + half, *r3 = r2 + half;
        double *i0 = im + b, *i1 = i0 + half, *i2 = i1 + half, *i3 = i2 + half;
        for (size_t t = 0; t < half; t += W) {
            V ar, ai, br, bi, cr, ci;
            load(ar, war + t);
            load(ai, wai + t);
            load(br, wbr + t);
            load(bi, wbi + t);
            load(cr, wbr + half + t);
            load(ci, wbi + half + t);
            V x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
            load(x0r, r0 + t);
            load(x0i, i0 + t);
            load(x1r, r1 + t);
            load(x1i, i1 + t);
            load(x2r, r2 + t);
            load(x2i, i2 + t);
            load(x3r, r3 + t);
            load(x3i, i3 + t);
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
            store(r0 + t, x0r);
            store(i0 + t, x0i);
            store(r1 + t, x1r);
            store(i1 + t, x1i);
            store(r2 + t, x2r);
            store(i2 + t, x2i);
            store(r3 + t, x3r);
            store(i3 + t, x3i);
        }
    }
}

// Guards as FFT::forward and FFT::inverse document them: refused calls write nothing.
bool accepted(unsigned int n, const double *realIn, const double *realOut, const double *imagOut) {
    if (!realIn || !realOut || !imagOut) return false;
    if (n < 2) return false;
    if (n & (n - 1)) return false;
    return true;
}

// The whole transform with vectors V; called only after accepted(), with the tables of every
// pass up to n.
template <class V>
MIRL_FFT_INLINE void fftTransform(unsigned int n, bool inverse, const Plan &plan,
                                  const double *realIn, const double *imagIn, double *realOut,
                                  double *imagOut) {
    const unsigned int bits = log2Of(n);
    // The gather does the first four passes when that leaves an even count (from 256 points),
    // else the first three (fewer below 8 points), followed by a lone pass when the count left
    // is odd; then pairs.
    const bool gather16 = n >= 256 && (bits & 1u) == 0;
    const bool lone = !gather16 && n >= 16 && (bits & 1u) == 0;

    size_t half;
    if (gather16) {
        gatherWide<16, V>(n, plan, realIn, imagIn, realOut, imagOut);
        half = 16;
    } else if (n >= 64) {
        gatherWide<8, V>(n, plan, realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n >= 8) {
        gatherSmall<8>(n, bits, plan, realIn, imagIn, realOut, imagOut);
        half = 8;
    } else if (n == 4) {
        gatherSmall<4>(n, bits, plan, realIn, imagIn, realOut, imagOut);
        half = 4;
    } else {
        gatherSmall<2>(n, bits, plan, realIn, imagIn, realOut, imagOut);
        half = 2;
    }
    // The remaining passes in pairs; with an odd number left, the first goes alone. size_t:
    // growing half past n = 2^31 must not wrap a 32-bit count to zero.
    if (lone) {
        pass<V>(n, half, plan, realOut, imagOut);
        half *= 2;
    }
    // The inverse divides by n. n is a power of two, so 1/n is exact and multiplying by it
    // rounds exactly as dividing by n does. The last pair does it as it stores its results.
    const double scale = 1.0 / double(n);
    for (; half < n; half *= 4) {
        if (inverse && half * 4 == n)
            passPair<V, true>(n, half, plan, realOut, imagOut, scale);
        else
            passPair<V, false>(n, half, plan, realOut, imagOut, scale);
    }

    if (inverse && n < 32) { // no pair ran
        for (unsigned int i = 0; i < n; ++i) {
            realOut[i] *= scale;
            imagOut[i] *= scale;
        }
    }
}

// One entry point per instruction set. None enables FMA, and contraction is off regardless.
void transformBaseline(unsigned int n, bool inverse, const Plan &plan, const double *realIn,
                       const double *imagIn, double *realOut, double *imagOut) {
    fftTransform<V2>(n, inverse, plan, realIn, imagIn, realOut, imagOut);
}

#ifdef MIRL_FFT_X86
__attribute__((target("avx2"))) void transformAvx2(unsigned int n, bool inverse, const Plan &plan,
                                                   const double *realIn, const double *imagIn,
                                                   double *realOut, double *imagOut) {
    fftTransform<V4>(n, inverse, plan, realIn, imagIn, realOut, imagOut);
}

__attribute__((target("avx512f"))) void transformAvx512(unsigned int n, bool inverse,
                                                        const Plan &plan, const double *realIn,
                                                        const double *imagIn, double *realOut,
                                                        double *imagOut) {
    fftTransform<V8>(n, inverse, plan, realIn, imagIn, realOut, imagOut);
}
#endif

void dispatch(FFTVariants::Variant variant, bool inverse, unsigned int n, const double *realIn,
              const double *imagIn, double *realOut, double *imagOut) {
    if (!accepted(n, realIn, realOut, imagOut)) return;
    const Plan plan(inverse, log2Of(n));
    switch (variant) {
    case FFTVariants::Baseline:
        transformBaseline(n, inverse, plan, realIn, imagIn, realOut, imagOut);
        return;
#ifdef MIRL_FFT_X86
    case FFTVariants::Avx2:
        transformAvx2(n, inverse, plan, realIn, imagIn, realOut, imagOut);
        return;
    case FFTVariants::Avx512:
        transformAvx512(n, inverse, plan, realIn, imagIn, realOut, imagOut);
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
    // Decided once per process: the processor does not change under it.
    static const Variant chosen = [] {
        if (!unsupportedReason(Avx512)) return Avx512;
        if (!unsupportedReason(Avx2)) return Avx2;
        return Baseline;
    }();
    return chosen;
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
