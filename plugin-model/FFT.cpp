#include "plugin-model/FFT.h"
#include "plugin-model/FFTVariants.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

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
// the input is read, and all other scratch is at most 13 KiB on the stack.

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

// The twiddles of every pass, per direction. The pass of block size 2^k has 2^(k-1) steps. Up to
// kFullSteps steps its table holds them all, as 2^(k-1) real parts followed by as many imaginary
// parts (2^k doubles), which the butterflies read directly. Beyond, such a table would be read
// from memory outside the caches on every transform, at a cost close to the array's own: those
// passes keep instead the recurrence's state (its last two steps) at every kCheckpointEvery-th
// step, from which the transform runs the recurrence again a few hundred steps at a time, many
// checkpoints at once in the lanes of a vector (see expandTwiddles): the same operations on the
// same values, so the same bits, from 4 doubles per 32 steps. A pass's table is the same for
// every n, so a transform of n = 2^L points uses the tables of k = 1 .. L; the tables of all
// sizes in use together hold at most n / 8 + 16 Ki + 32 doubles per direction, n the largest
// size used (1.1 MiB per direction at 2^20 points). Each is built on first use, never changed,
// and freed when the library is unloaded.
//
// Publication: a table is filled completely and then offered by compare-exchange (release);
// readers load the pointer with acquire, so whoever sees it sees its contents, without a lock.
// Threads that build the same table at once compute the same bits; the first offer wins and
// the others free theirs.
constexpr size_t kFullSteps = 4096;
constexpr size_t kCheckpointEvery = 32;

// Whether the pass with this many steps keeps checkpoints instead of every step.
MIRL_FFT_INLINE bool checkpointed(size_t steps) { return steps > kFullSteps; }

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
            for (auto &table : direction) release(table.exchange(nullptr));
    }

private:
    // Every table starts on a 64-byte boundary, so that a vector of twiddles read at a multiple
    // of its width is whole cache lines (plain new gives 16 bytes, at an offset that depends on
    // whatever the process allocated before). The block from new sits before it, its address
    // kept in the double just below the table: at most 8 doubles more per table.
    static double *allocate(size_t doubles) {
        double *const block = new double[doubles + 8];
        const uintptr_t at = reinterpret_cast<uintptr_t>(block + 1);
        double *const table = block + 1 + (-at % 64) / sizeof(double);
        std::memcpy(table - 1, &block, sizeof block);
        return table;
    }

    static void release(const double *table) {
        if (!table) return;
        double *block;
        std::memcpy(&block, table - 1, sizeof block);
        delete[] block;
    }

    __attribute__((noinline)) const double *build(bool inverse, unsigned int k) {
        const size_t half = size_t(1) << (k - 1);
        Twiddles tw(inverse ? -6.283185307179586 : 6.283185307179586, k);
        double *table;
        if (checkpointed(half)) {
            // Four arrays of one value per checkpoint: the newer step's cosine and sine, the
            // older's cosine and sine; then the recurrence's factor.
            const size_t count = half / kCheckpointEvery;
            table = allocate(4 * count + 1);
            double ar, ai;
            for (size_t m = 0; m < half; ++m) {
                if (m % kCheckpointEvery == 0) {
                    const size_t c = m / kCheckpointEvery;
                    table[c] = tw.x1[0];
                    table[count + c] = tw.x1[1];
                    table[2 * count + c] = tw.x2[0];
                    table[3 * count + c] = tw.x2[1];
                }
                tw.next(ar, ai);
            }
            table[4 * count] = tw.w;
        } else {
            table = allocate(2 * half);
            for (size_t m = 0; m < half; ++m) tw.next(table[m], table[half + m]);
        }
        const double *expected = nullptr;
        if (m_tables[inverse][k].compare_exchange_strong(expected, table, std::memory_order_release,
                                                         std::memory_order_acquire))
            return table;
        release(table);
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

// The layout of a pass's vectors. A vector holds W consecutive steps of one part of a block (a
// part: the half points on one side of the butterflies). Output arrays that do not start on a
// boundary of the vector's size (a std::vector of doubles is only 16-byte aligned) make such
// vectors cross cache lines: with 8 doubles, every one of them, which made a transform of 16 Ki
// points about 30% slower than on aligned arrays. From kShiftFrom points the passes therefore place
// their vectors on the memory's boundaries instead, `shift` points (the arrays' offset from a
// boundary, 0 .. W - 1) before the steps: a part holds its steps W q - shift .. W q - shift + W - 1
// for q >= 1 whole, and the vector at its start straddles it and the part before, its lowest
// `shift` lanes that part's last steps, the others this part's first ones. The steps so cut in two
// go through the same butterflies, lanes regrouped, in edgeQuads. This needs the real and imaginary
// output arrays at the same offset; otherwise (and below kShiftFrom) the vectors stay on the steps.
template <class V>
using LaneMask = decltype(V{} < V{});

// Lanes below s.
template <class V>
MIRL_FFT_INLINE void lanesBelow(LaneMask<V> &mask, size_t s) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    for (size_t l = 0; l < W; ++l) mask[l] = l < s ? -1 : 0;
}

template <size_t S, class V, size_t... L>
MIRL_FFT_INLINE void joinAt(V &out, const V &a, const V &b, std::index_sequence<L...>) {
    out = __builtin_shufflevector(a, b, (sizeof(V) / sizeof(double) - S + L)...);
}

// out = the last s lanes of a followed by the first W - s of b (s < W).
template <class V, size_t S = 1>
MIRL_FFT_INLINE void joinAt(V &out, const V &a, const V &b, size_t s) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    if constexpr (S >= W) {
        out = b;
    } else {
        if (s == S) return joinAt<S>(out, a, b, std::make_index_sequence<W>{});
        joinAt<V, S + 1>(out, a, b, s);
    }
}

// The vector at p, of which only the lanes within the output array are read (the others are
// zero) when it reaches beyond it; and its store, of those lanes only. Only the two vectors at
// the ends of a run of blocks can reach beyond.
template <class V>
MIRL_FFT_INLINE void loadWithin(V &v, const double *p, const double *begin, const double *end) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(begin),
                    to = reinterpret_cast<uintptr_t>(end);
    if (at >= from && at + sizeof v <= to) {
        load(v, p);
        return;
    }
    v = V{};
    for (size_t l = 0; l < W; ++l) {
        const uintptr_t lane = at + l * sizeof(double);
        if (lane >= from && lane < to)
            std::memcpy(reinterpret_cast<double *>(&v) + l, reinterpret_cast<const void *>(lane),
                        sizeof(double));
    }
}

template <class V>
MIRL_FFT_INLINE void storeWithin(double *p, const V &v, const double *begin, const double *end) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(begin),
                    to = reinterpret_cast<uintptr_t>(end);
    if (at >= from && at + sizeof v <= to) {
        store(p, v);
        return;
    }
    for (size_t l = 0; l < W; ++l) {
        const uintptr_t lane = at + l * sizeof(double);
        if (lane >= from && lane < to)
            std::memcpy(reinterpret_cast<void *>(lane), reinterpret_cast<const double *>(&v) + l,
                        sizeof(double));
    }
}

// Lanes from .. to - 1 of v, to a[at + from] .. a[at + to - 1]. `at` may lie below the array by
// less than `from` (wrapped: a row's first aligned vector starts before its first point), so the
// index is summed before it meets the pointer.
template <class V>
MIRL_FFT_INLINE void storeLanes(double *a, size_t at, const V &v, size_t from, size_t to) {
    for (size_t l = from; l < to; ++l)
        std::memcpy(a + (at + l), reinterpret_cast<const double *>(&v) + l, sizeof(double));
}

// The lowest `bits` bits of i in reverse order.
MIRL_FFT_INLINE size_t reverseBits(size_t i, unsigned int bits) {
    size_t k = 0;
    for (unsigned int b = 0; b < bits; ++b, i >>= 1) k = (k << 1) | (i & 1);
    return k;
}

// The twiddles of the passes of one transform: pass k's steps at re[k][m], im[k][m]; and the
// transform's scratch for the twiddles of checkpointed passes (see passPair), kept here in one
// place so that the kernels inlined into an entry point do not each reserve their own.
struct Plan {
    // Three runs of real and imaginary parts, of kCheckpointEvery steps per lane of the widest
    // vector (8 doubles), each after the last 8 steps of the run before.
    static constexpr size_t kScratchDoubles = 6 * 8 * (kCheckpointEvery + 1);

    const double *re[PassTables::kMaxBits], *im[PassTables::kMaxBits];
    double *scratch;
    // The output arrays, which no vector may reach beyond.
    const double *realOut, *realEnd, *imagOut, *imagEnd;

    MIRL_FFT_INLINE Plan(bool inverse, unsigned int bits, double *scratch, const double *realOut,
                         const double *imagOut)
        : scratch(scratch), realOut(realOut), realEnd(realOut + (size_t(1) << bits)),
          imagOut(imagOut), imagEnd(imagOut + (size_t(1) << bits)) {
        for (unsigned int k = 1; k <= bits; ++k) {
            const double *table = passTables.get(inverse, k);
            const size_t steps = size_t(1) << (k - 1);
            re[k] = table; // the checkpoints, for a checkpointed pass
            im[k] = checkpointed(steps) ? nullptr : table + steps;
        }
    }
};

// The shift of a transform's passes (see the layout of a pass's vectors): 0 below kShiftFrom
// points, where the edges cost as much as the crossings save; every run of blocks a pass works
// on starts a multiple of W points into the output arrays, so the arrays' shift is the runs'.
constexpr size_t kShiftFrom = 2048;

template <size_t W>
MIRL_FFT_INLINE size_t shiftOf(const Plan &plan) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(plan.realOut),
                    b = reinterpret_cast<uintptr_t>(plan.imagOut);
    const uintptr_t bytes = W * sizeof(double);
    if (size_t(plan.realEnd - plan.realOut) < kShiftFrom) return 0;
    if (a % sizeof(double) || a % bytes != b % bytes) return 0;
    return size_t(a % bytes / sizeof(double));
}

// The same for one input array, which the gather reads on its own: how many points it starts
// after a boundary of W doubles (0 without the array, or if it is not even aligned for double).
template <size_t W>
MIRL_FFT_INLINE size_t shiftOf(const double *in) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(in), bytes = W * sizeof(double);
    if (!in || a % sizeof(double)) return 0;
    return size_t(a % bytes / sizeof(double));
}

#if defined(__GNUC__) && !defined(__clang__)
typedef long long I2 __attribute__((vector_size(2 * sizeof(long long))));
typedef long long I4 __attribute__((vector_size(4 * sizeof(long long))));
typedef long long I8 __attribute__((vector_size(8 * sizeof(long long))));
template <class V>
using IndexOf = std::conditional_t<sizeof(V) == sizeof(V8), I8,
                                   std::conditional_t<sizeof(V) == sizeof(V4), I4, I2>>;
#endif

// joinAt with a shift fixed for a whole transform: out = the last s lanes of a followed by the
// first W - s of b. GCC makes one two-source permute of it from 4 lanes up; elsewhere, and for
// 2 lanes, it is joinAt's chain of (always equally taken) branches.
template <class V>
struct Join {
    static constexpr size_t W = sizeof(V) / sizeof(double);
#if defined(__GNUC__) && !defined(__clang__)
    static constexpr bool kPermute = W >= 4;
    IndexOf<V> index;
#else
    static constexpr bool kPermute = false;
#endif
    size_t s;

    MIRL_FFT_INLINE explicit Join(size_t s) : s(s) {
#if defined(__GNUC__) && !defined(__clang__)
        // Lane l of a then b, counted together, is W - s + l.
        for (size_t l = 0; l < W; ++l) index[l] = (long long)(W - s + l);
#endif
    }

    MIRL_FFT_INLINE void operator()(V &out, const V &a, const V &b) const {
#if defined(__GNUC__) && !defined(__clang__)
        if constexpr (kPermute) {
            out = __builtin_shuffle(a, b, index);
            return;
        }
#endif
        joinAt(out, a, b, s);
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
MIRL_FFT_INLINE void eightPointPasses(V *xr, V *xi, const double *const *re,
                                      const double *const *im) {
    butterfly(xr[0], xi[0], xr[1], xi[1], re[1][0], im[1][0]);
    butterfly(xr[2], xi[2], xr[3], xi[3], re[1][0], im[1][0]);
    butterfly(xr[4], xi[4], xr[5], xi[5], re[1][0], im[1][0]);
    butterfly(xr[6], xi[6], xr[7], xi[7], re[1][0], im[1][0]);
    butterfly(xr[0], xi[0], xr[2], xi[2], re[2][0], im[2][0]);
    butterfly(xr[1], xi[1], xr[3], xi[3], re[2][1], im[2][1]);
    butterfly(xr[4], xi[4], xr[6], xi[6], re[2][0], im[2][0]);
    butterfly(xr[5], xi[5], xr[7], xi[7], re[2][1], im[2][1]);
    butterfly(xr[0], xi[0], xr[4], xi[4], re[3][0], im[3][0]);
    butterfly(xr[1], xi[1], xr[5], xi[5], re[3][1], im[3][1]);
    butterfly(xr[2], xi[2], xr[6], xi[6], re[3][2], im[3][2]);
    butterfly(xr[3], xi[3], xr[7], xi[7], re[3][3], im[3][3]);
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

// Transforms from 8 kChunkPoints points group their passes by the cache they fit in (see
// fftTransform). A chunk: points whose passes run straight after the gather made them, eight
// chunks at once (128 KiB of them). A block: points whose next passes run together before the
// next block is touched (512 KiB).
constexpr size_t kChunkPoints = 1024;
constexpr size_t kBlockPoints = 32768;
constexpr size_t kCarryUpTo = 65536;

// Defined below, with the passes it runs.
template <class V>
MIRL_FFT_INLINE size_t pairsWithin(size_t length, size_t half, const Plan &plan, double *re,
                                   double *im);

// From 64 points, in groups of G = 8 or 16 consecutive outputs, with W lanes per vector.
// Output position G g + t reads input revG[t] n/G + reverseBits(g) (over L - log2 G bits,
// n = 2^L). With span = n / (8 G), the eight groups g = low + k span (k = 0..7) read at position
// t the inputs revG[t] n/G + 8 r + rev3[k], where r = reverseBits(low) over the remaining bits:
// together eight whole input lines at each t, visited one after another (in plain order a large
// transform would fetch every line eight times). Lane l of a vector holds group
// low + rev3[j + l] span, so that each vector loads consecutive inputs; a transpose turns the
// lanes back into each group's consecutive outputs. With G = 16 the group's fourth pass runs in
// registers too, which saves a sweep over the array.
//
// Chunked: after every kChunkPoints / G values of low, the outputs of those groups are
// complete, as eight chunks of kChunkPoints consecutive outputs starting at G low0 + e n/8
// (e = 0..7, low0 the first of them), and the pairs of passes whose blocks fit in a chunk run
// on them while they are still in the cache. Returns the half of the next pass to run. (No
// callback: the code must stay inside the caller's instruction-set entry point, which a
// lambda's body would not be.)
//
// An input array off the vectors' boundaries (a std::vector's is 16 bytes past one) would make
// every load cross a cache line and bring in a second line that the bit-reversed order does
// not come back to while it is cached. When Chunked, each vector is therefore loaded as the two
// aligned vectors it straddles, joined (each input at its own offset; the first and last low,
// whose aligned vectors would reach beyond the array, load as they are). Below, the decision
// and its code cost about what they save.
//
// The outputs, when both share a shift (see shiftOf), are stored the same way up to
// kCarryUpTo points: a group's values go out as the aligned vectors they straddle, each joined
// from two consecutive vectors of the row, the last of a low carried to the next (the eight
// rows' carried vectors, real and imaginary, are the only state between lows). Only the first
// vector of a chunk's row and the last lanes of its final low are written lane by lane, so no
// store writes outside the chunk the gather has reached. Otherwise the stores straddle two lines,
// of which the first and last of every group are written in two lows, and the eight rows,
// 2^-3 n apart, hold more lines in one set of the first-level cache than it has ways, so those
// lines are fetched twice. Beyond kCarryUpTo points (where the transform's arrays no longer
// fit the second-level cache) the carried vectors cost more than they save.
template <size_t G, class V, bool Chunked, size_t H>
MIRL_FFT_INLINE size_t gatherRows(size_t n, const Plan &plan, const double *realIn,
                                  const double *imagIn, double *realOut, double *imagOut) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    static const unsigned char rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    static const unsigned char rev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const unsigned char *revG = G == 8 ? rev3 : rev4;
    const size_t span = n / (8 * G), line = n / G, eighth = n / 8;
    const size_t realShift = Chunked ? shiftOf<W>(realIn) : 0;
    const size_t imagShift = Chunked ? shiftOf<W>(imagIn) : 0;
    const Join<V> realJoin(W - realShift), imagJoin(W - imagShift);
    size_t r = 0; // reverseBits(low), stepped along with low
    size_t next = G;
    const size_t outShift = Chunked && n <= kCarryUpTo ? shiftOf<W>(plan) : 0;
    const Join<V> outJoin(outShift);
    V carryRe[8] = {}, carryIm[8] = {}; // per row: the last vector of the low before
    for (size_t low = 0; low < span; ++low) {
        const bool inside = low != 0 && low + 1 != span;
        for (size_t j = 0; j < 8; j += W) {
            const size_t first = 8 * r + j;
            V xr[G], xi[G];
            MIRL_FFT_UNROLL
            for (size_t h = 0; h < G; h += H) {
                if (realShift && inside) {
                    MIRL_FFT_UNROLL
                    for (size_t t = h; t < h + H; ++t) {
                        const double *const p = realIn + first + revG[t] * line - realShift;
                        V a, b;
                        load(a, p);
                        load(b, p + W);
                        realJoin(xr[t], a, b);
                    }
                } else {
                    MIRL_FFT_UNROLL
                    for (size_t t = h; t < h + H; ++t) load(xr[t], realIn + first + revG[t] * line);
                }
                if (imagShift && inside) {
                    MIRL_FFT_UNROLL
                    for (size_t t = h; t < h + H; ++t) {
                        const double *const p = imagIn + first + revG[t] * line - imagShift;
                        V a, b;
                        load(a, p);
                        load(b, p + W);
                        imagJoin(xi[t], a, b);
                    }
                } else if (imagIn) {
                    MIRL_FFT_UNROLL
                    for (size_t t = h; t < h + H; ++t) load(xi[t], imagIn + first + revG[t] * line);
                } else {
                    MIRL_FFT_UNROLL
                    for (size_t t = h; t < h + H; ++t) xi[t] = V{};
                }
                MIRL_FFT_UNROLL
                for (size_t q = h; q < h + H; q += 8)
                    eightPointPasses(xr + q, xi + q, plan.re, plan.im);
            }
            if (G == 16) {
                MIRL_FFT_UNROLL
                for (size_t t = 0; t < 8; ++t)
                    butterfly(xr[t], xi[t], xr[t + 8], xi[t + 8], plan.re[4][t], plan.im[4][t]);
            }
            if (outShift) {
                MIRL_FFT_UNROLL
                for (size_t t0 = 0; t0 < G; t0 += W) {
                    transpose(xr + t0);
                    transpose(xi + t0);
                }
                const bool opening = (low & (kChunkPoints / G - 1)) == 0;
                MIRL_FFT_UNROLL
                for (size_t l = 0; l < W; ++l) {
                    const size_t e = j + l, out = G * low + rev3[e] * eighth - outShift;
                    MIRL_FFT_UNROLL
                    for (size_t t0 = 0; t0 < G; t0 += W) {
                        V a, b;
                        outJoin(a, t0 ? xr[t0 - W + l] : carryRe[e], xr[t0 + l]);
                        outJoin(b, t0 ? xi[t0 - W + l] : carryIm[e], xi[t0 + l]);
                        if (t0 == 0 && opening) {
                            storeLanes(realOut, out, a, outShift, W);
                            storeLanes(imagOut, out, b, outShift, W);
                        } else {
                            store(realOut + (out + t0), a);
                            store(imagOut + (out + t0), b);
                        }
                    }
                    carryRe[e] = xr[G - W + l];
                    carryIm[e] = xi[G - W + l];
                }
            } else {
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
        }
        // Reversed increment: add one at the top bit and carry downwards.
        size_t bit = span >> 1;
        for (; r & bit; bit >>= 1) r ^= bit;
        r |= bit;
        if (Chunked && ((low + 1) & (kChunkPoints / G - 1)) == 0) {
            const size_t low0 = low + 1 - kChunkPoints / G;
            if (outShift) { // the carried lanes that end each row of the chunks
                for (size_t e = 0; e < 8; ++e) {
                    const size_t out = G * (low + 1) + rev3[e] * eighth - outShift;
                    V a, b;
                    outJoin(a, carryRe[e], carryRe[e]);
                    outJoin(b, carryIm[e], carryIm[e]);
                    storeLanes(realOut, out, a, 0, outShift);
                    storeLanes(imagOut, out, b, 0, outShift);
                }
            }
            for (size_t e = 0; e < 8; ++e) {
                const size_t at = G * low0 + e * eighth;
                next = pairsWithin<V>(kChunkPoints, G, plan, realOut + at, imagOut + at);
            }
        }
    }
    return next;
}

// H: the rows loaded before their first passes run, all G, or eight of each part, which go
// through their three passes before the next eight load. Eight measured 0.84-0.88 of the
// gather's time at 16 Ki points, chunked, where sixteen rows of both parts with their joined
// loads leave too few vector registers (and their input lines, n / G apart, fall in one set of
// the first-level cache). Where the inputs come from beyond the second-level cache, the
// sixteen rows' loads in flight at once are worth more (eight: 1.05 at 256 Ki points), and
// unchunked, sixteen measured as fast or faster.
template <size_t G, class V, bool Chunked>
MIRL_FFT_INLINE size_t gatherWide(size_t n, const Plan &plan, const double *realIn,
                                  const double *imagIn, double *realOut, double *imagOut) {
    if constexpr (G == 16 && Chunked) {
        if (n <= kCarryUpTo)
            return gatherRows<G, V, Chunked, 8>(n, plan, realIn, imagIn, realOut, imagOut);
    }
    return gatherRows<G, V, Chunked, G>(n, plan, realIn, imagIn, realOut, imagOut);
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

// Steps first .. first + W kCheckpointEvery - 1 of a checkpointed pass of `steps` steps, into
// re and im. Lane l of the vectors runs the recurrence from checkpoint first / kCheckpointEvery
// + l, so each lane yields kCheckpointEvery consecutive steps; every W steps, a transpose turns
// the lanes into W runs of consecutive steps. Each lane does exactly the operations of
// Twiddles::next on the values that reach it there, so the steps have the bits of the table.
template <class V>
MIRL_FFT_INLINE void expandTwiddles(const double *checkpoints, size_t steps, size_t first,
                                    double *re, double *im) {
    constexpr size_t W = sizeof(V) / sizeof(double), S = kCheckpointEvery;
    const size_t count = steps / S, at = first / S;
    const double w = checkpoints[4 * count];
    V c1, s1, c2, s2;
    load(c1, checkpoints + at);
    load(s1, checkpoints + count + at);
    load(c2, checkpoints + 2 * count + at);
    load(s2, checkpoints + 3 * count + at);
    for (size_t j0 = 0; j0 < S; j0 += W) {
        V cr[W], ci[W];
        MIRL_FFT_UNROLL
        for (size_t j = 0; j < W; ++j) {
            const V c0 = w * c1 - c2, s0 = w * s1 - s2;
            c2 = c1;
            c1 = c0;
            s2 = s1;
            s1 = s0;
            cr[j] = c0;
            ci[j] = s0;
        }
        transpose(cr);
        transpose(ci);
        MIRL_FFT_UNROLL
        for (size_t l = 0; l < W; ++l) {
            store(re + l * S + j0, cr[l]);
            store(im + l * S + j0, ci[l]);
        }
    }
}

// The two passes of a pair on the four points x[0] .. x[3] of a step (W consecutive steps, one
// per lane): the first pass's two butterflies with twiddle a, then the second's with b and c;
// w holds ar, ai, br, bi, cr, ci. Scaled multiplies the results by scale (the inverse's 1/n,
// in its last pair), the same operation on the same values as a pass of its own would do.
template <class V, bool Scaled>
MIRL_FFT_INLINE void quadButterflies(V *xr, V *xi, const V *w, double scale) {
    butterfly(xr[0], xi[0], xr[1], xi[1], w[0], w[1]);
    butterfly(xr[2], xi[2], xr[3], xi[3], w[0], w[1]);
    butterfly(xr[0], xi[0], xr[2], xi[2], w[2], w[3]);
    butterfly(xr[1], xi[1], xr[3], xi[3], w[4], w[5]);
    if (Scaled) {
        MIRL_FFT_UNROLL
        for (int j = 0; j < 4; ++j) {
            xr[j] *= scale;
            xi[j] *= scale;
        }
    }
}

// The same on the points at re, im and at distances half, 2 half and 3 half from them.
template <class V, bool Scaled>
MIRL_FFT_INLINE void quad(double *re, double *im, size_t half, const V *w, double scale) {
    V x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
    load(x0r, re);
    load(x0i, im);
    load(x1r, re + half);
    load(x1i, im + half);
    load(x2r, re + 2 * half);
    load(x2i, im + 2 * half);
    load(x3r, re + 3 * half);
    load(x3i, im + 3 * half);
    butterfly(x0r, x0i, x1r, x1i, w[0], w[1]);
    butterfly(x2r, x2i, x3r, x3i, w[0], w[1]);
    butterfly(x0r, x0i, x2r, x2i, w[2], w[3]);
    butterfly(x1r, x1i, x3r, x3i, w[4], w[5]);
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
    store(re, x0r);
    store(im, x0i);
    store(re + half, x1r);
    store(im + half, x1i);
    store(re + 2 * half, x2r);
    store(im + 2 * half, x2i);
    store(re + 3 * half, x3r);
    store(im + 3 * half, x3i);
}

// The R rows, `half` points apart, of a block whose steps the shifted vectors cut in two: the
// R + 1 vectors S0 .. SR that straddle its row boundaries, at r and i (S0 and SR also hold the
// neighbouring blocks' points, which go back unchanged), and the rows' points regrouped into
// xr, xi: lane l of row j is S(j+1) lane l where low is set (l < shift), else Sj lane l.
template <size_t R, class V>
MIRL_FFT_INLINE void loadCut(const double *r, const double *i, size_t half, const Plan &plan,
                             const LaneMask<V> &low, V *sr, V *si, V *xr, V *xi) {
    loadWithin(sr[0], r, plan.realOut, plan.realEnd);
    loadWithin(si[0], i, plan.imagOut, plan.imagEnd);
    MIRL_FFT_UNROLL
    for (size_t j = 1; j < R; ++j) {
        load(sr[j], r + j * half);
        load(si[j], i + j * half);
    }
    loadWithin(sr[R], r + R * half, plan.realOut, plan.realEnd);
    loadWithin(si[R], i + R * half, plan.imagOut, plan.imagEnd);
    MIRL_FFT_UNROLL
    for (size_t j = 0; j < R; ++j) {
        xr[j] = low ? sr[j + 1] : sr[j];
        xi[j] = low ? si[j + 1] : si[j];
    }
}

// The rows' points back into the vectors loadCut read, and those to memory.
template <size_t R, class V>
MIRL_FFT_INLINE void storeCut(double *r, double *i, size_t half, const Plan &plan,
                              const LaneMask<V> &low, V *sr, V *si, const V *xr, const V *xi) {
    sr[0] = low ? sr[0] : xr[0];
    si[0] = low ? si[0] : xi[0];
    MIRL_FFT_UNROLL
    for (size_t j = 1; j < R; ++j) {
        sr[j] = low ? xr[j - 1] : xr[j];
        si[j] = low ? xi[j - 1] : xi[j];
    }
    sr[R] = low ? xr[R - 1] : sr[R];
    si[R] = low ? xi[R - 1] : si[R];
    storeWithin(r, sr[0], plan.realOut, plan.realEnd);
    storeWithin(i, si[0], plan.imagOut, plan.imagEnd);
    MIRL_FFT_UNROLL
    for (size_t j = 1; j < R; ++j) {
        store(r + j * half, sr[j]);
        store(i + j * half, si[j]);
    }
    storeWithin(r + R * half, sr[R], plan.realOut, plan.realEnd);
    storeWithin(i + R * half, si[R], plan.imagOut, plan.imagEnd);
}

// The steps of a pass pair that the shifted vectors cut in two (see shiftOf), on every block
// of the `length` points at re, im: per block, the five vectors S0 .. S4 that straddle its
// part boundaries (S0 and S4 also hold the neighbouring blocks' points, which go back
// unchanged). Lane l of point j is S(j+1) lane l for l < shift (step half - shift + l), else
// Sj lane l (step l - shift); w holds the twiddles of those steps, lane for lane.
template <class V, bool Scaled>
MIRL_FFT_INLINE void edgeQuads(size_t length, size_t half, size_t shift, const Plan &plan,
                               double *re, double *im, const V *w, double scale) {
    LaneMask<V> low;
    lanesBelow<V>(low, shift);
    for (size_t b = 0; b < length; b += 4 * half) {
        double *const r = re + b - shift, *const i = im + b - shift;
        V sr[5], si[5], xr[4], xi[4];
        loadCut<4>(r, i, half, plan, low, sr, si, xr, xi);
        quadButterflies<V, Scaled>(xr, xi, w, scale);
        storeCut<4>(r, i, half, plan, low, sr, si, xr, xi);
    }
}

// Two passes at once, of half h and 2h, on blocks of 4h: at each step m the four points m,
// h + m, 2h + m and 3h + m of a block go through the first pass's two butterflies and then the
// second's, each exactly as the two passes would do them one after the other, with the array
// read and written once instead of twice. Step m needs the first pass's twiddle m and the
// second's m and h + m. With a shift (see shiftOf), the vectors of steps start shift steps
// early, and the steps they cut in two go through edgeQuads after the others.
//
// When the second pass is checkpointed, its twiddles (and the first's, if checkpointed too) are
// expanded a chunk of steps at a time into the plan's scratch, and each chunk serves the
// same steps of every block before the next is made; each expansion is preceded by the
// previous chunk's last W steps, which a shifted vector at the chunk's start needs.
template <class V, bool Scaled>
MIRL_FFT_INLINE void passPair(size_t n, size_t half, const Plan &plan, double *re, double *im,
                              double scale) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const unsigned int k = log2Of(4 * half);
    const size_t shift = shiftOf<W>(plan);
    const ptrdiff_t back = ptrdiff_t(shift);
    // The first vector of steps of a part that is not cut in two.
    const size_t q0 = shift ? 1 : 0;
    if (!checkpointed(2 * half)) {
        const double *const w[6] = {plan.re[k - 1], plan.im[k - 1],    plan.re[k],
                                    plan.im[k],     plan.re[k] + half, plan.im[k] + half};
        // From the first step of a part that is not cut in two: W - shift with a shift. (Two
        // loops: the one without a shift runs faster on its own.)
        if (!shift) {
            for (size_t b = 0; b < n; b += 4 * half) {
                for (size_t t = 0; t < half; t += W) {
                    V tw[6];
                    MIRL_FFT_UNROLL
                    for (int x = 0; x < 6; ++x) load(tw[x], w[x] + t);
                    quad<V, Scaled>(re + b + t, im + b + t, half, tw, scale);
                }
            }
            return;
        }
        // The twiddles are read as whole aligned vectors (the tables start on a boundary),
        // each joined with the one before it into the steps of the shifted vector.
        const Join<V> join(shift);
        for (size_t b = 0; b < n; b += 4 * half) {
            V before[6];
            MIRL_FFT_UNROLL
            for (int x = 0; x < 6; ++x) load(before[x], w[x]);
            for (size_t t = W - shift; t + W <= half; t += W) {
                V tw[6];
                MIRL_FFT_UNROLL
                for (int x = 0; x < 6; ++x) {
                    V next;
                    load(next, w[x] + t + shift);
                    join(tw[x], before[x], next);
                    before[x] = next;
                }
                quad<V, Scaled>(re + b + t, im + b + t, half, tw, scale);
            }
        }
        // The twiddles of the steps cut in two: half - shift .. half - 1, then 0 .. W - shift - 1.
        V edge[6];
        MIRL_FFT_UNROLL
        for (int x = 0; x < 6; ++x) {
            V head, tail;
            load(head, w[x]);
            load(tail, w[x] + half - W);
            joinAt(edge[x], tail, head, shift);
        }
        edgeQuads<V, Scaled>(n, half, shift, plan, re, im, edge, scale);
        return;
    }
    {
        // half >= kFullSteps / 2, a multiple of the chunk.
        constexpr size_t chunk = W * kCheckpointEvery, run = W + chunk;
        static_assert(6 * run <= Plan::kScratchDoubles, "the scratch holds three runs");
        // Each expansion starts W doubles into its run.
        double *const ex[6] = {plan.scratch + W,           plan.scratch + run + W,
                               plan.scratch + 2 * run + W, plan.scratch + 3 * run + W,
                               plan.scratch + 4 * run + W, plan.scratch + 5 * run + W};
        const bool firstCheckpointed = checkpointed(half);
        const double *w[6] = {};
        V head[6] = {}; // the twiddles of steps 0 .. W - 1, kept from the first chunk
        for (size_t c = 0; c < half; c += chunk) {
            if (shift && c > 0) {
                for (int x = firstCheckpointed ? 0 : 2; x < 6; ++x)
                    std::memcpy(ex[x] - W, ex[x] + chunk - W, W * sizeof(double));
            }
            if (firstCheckpointed) {
                expandTwiddles<V>(plan.re[k - 1], half, c, ex[0], ex[1]);
                w[0] = ex[0];
                w[1] = ex[1];
            } else {
                w[0] = plan.re[k - 1] + c;
                w[1] = plan.im[k - 1] + c;
            }
            expandTwiddles<V>(plan.re[k], 2 * half, c, ex[2], ex[3]);
            expandTwiddles<V>(plan.re[k], 2 * half, half + c, ex[4], ex[5]);
            for (int x = 2; x < 6; ++x) w[x] = ex[x];
            if (shift && c == 0) {
                MIRL_FFT_UNROLL
                for (int x = 0; x < 6; ++x) load(head[x], w[x]);
            }
            const size_t first = c == 0 ? q0 : 0;
            if (!shift) {
                for (size_t b = 0; b < n; b += 4 * half) {
                    for (size_t q = 0; q < chunk / W; ++q) {
                        V tw[6];
                        MIRL_FFT_UNROLL
                        for (int x = 0; x < 6; ++x) load(tw[x], w[x] + W * q);
                        quad<V, Scaled>(re + b + c + W * q, im + b + c + W * q, half, tw, scale);
                    }
                }
                continue;
            }
            // As above, whole aligned vectors of twiddles joined (the scratch starts on a
            // boundary too, and each expansion W doubles into it).
            const Join<V> join(shift);
            for (size_t b = 0; b < n; b += 4 * half) {
                V before[6];
                MIRL_FFT_UNROLL
                for (int x = 0; x < 6; ++x)
                    load(before[x], w[x] + ptrdiff_t(W * first) - ptrdiff_t(W));
                for (size_t q = first; q < chunk / W; ++q) {
                    const ptrdiff_t t = ptrdiff_t(W * q) - back;
                    V tw[6];
                    MIRL_FFT_UNROLL
                    for (int x = 0; x < 6; ++x) {
                        V next;
                        load(next, w[x] + W * q);
                        join(tw[x], before[x], next);
                        before[x] = next;
                    }
                    const ptrdiff_t at = ptrdiff_t(b + c) + t;
                    quad<V, Scaled>(re + at, im + at, half, tw, scale);
                }
            }
        }
        if (!shift) return;
        V edge[6];
        MIRL_FFT_UNROLL
        for (int x = 0; x < 6; ++x) {
            V tail;
            load(tail, w[x] + chunk - W); // of the last chunk
            joinAt(edge[x], tail, head[x], shift);
        }
        edgeQuads<V, Scaled>(n, half, shift, plan, re, im, edge, scale);
    }
}

// Three passes at once, of half h, 2h and 4h, on blocks of 8h: at each step m the eight points
// m + j h (j = 0 .. 7) of a block go through the first pass's four butterflies, then the
// second's and the third's, each exactly as the passes would do them one after the other, with
// the array read and written once instead of three times. w holds the fourteen twiddle vectors:
// the first pass's step m (real, imaginary), the second's m and h + m, the third's m, h + m,
// 2h + m and 3h + m. Used from the halves the transforms' first triples start from (8 after the
// gather of three passes, 16 after that of four, and 8 times those), where the eight rows of a
// block lie within 1 Ki points, so that a step's sixteen lines do not crowd one set of the
// first-level cache.
MIRL_FFT_INLINE bool tripleFrom(size_t half) {
    return half == 8 || half == 16 || half == 64 || half == 128;
}

template <class V, bool Scaled>
MIRL_FFT_INLINE void octetButterflies(V *xr, V *xi, const V *w, double scale) {
    MIRL_FFT_UNROLL
    for (int j = 0; j < 8; j += 2) butterfly(xr[j], xi[j], xr[j + 1], xi[j + 1], w[0], w[1]);
    MIRL_FFT_UNROLL
    for (int j = 0; j < 8; j += 4) {
        butterfly(xr[j], xi[j], xr[j + 2], xi[j + 2], w[2], w[3]);
        butterfly(xr[j + 1], xi[j + 1], xr[j + 3], xi[j + 3], w[4], w[5]);
    }
    MIRL_FFT_UNROLL
    for (int j = 0; j < 4; ++j)
        butterfly(xr[j], xi[j], xr[j + 4], xi[j + 4], w[6 + 2 * j], w[7 + 2 * j]);
    if (Scaled) {
        MIRL_FFT_UNROLL
        for (int j = 0; j < 8; ++j) {
            xr[j] *= scale;
            xi[j] *= scale;
        }
    }
}

// The twiddle tables of the triple of half h, in the order of octetButterflies' w, each to be
// read at the step.
MIRL_FFT_INLINE void tripleTables(const Plan &plan, size_t half, const double **w) {
    const unsigned int k = log2Of(2 * half);
    w[0] = plan.re[k];
    w[1] = plan.im[k];
    for (size_t j = 0; j < 2; ++j) {
        w[2 + 2 * j] = plan.re[k + 1] + j * half;
        w[3 + 2 * j] = plan.im[k + 1] + j * half;
    }
    for (size_t j = 0; j < 4; ++j) {
        w[6 + 2 * j] = plan.re[k + 2] + j * half;
        w[7 + 2 * j] = plan.im[k + 2] + j * half;
    }
}

// The triple's butterflies on the eight points at re, im and at multiples of half from them,
// with the twiddles of step t (of w as tripleTables makes it).
template <class V, bool Scaled, size_t half>
MIRL_FFT_INLINE void octet(double *re, double *im, const double *const *w, size_t t, double scale) {
    V tw[14], xr[8], xi[8];
    MIRL_FFT_UNROLL
    for (int x = 0; x < 14; ++x) load(tw[x], w[x] + t);
    MIRL_FFT_UNROLL
    for (size_t j = 0; j < 8; ++j) {
        load(xr[j], re + j * half);
        load(xi[j], im + j * half);
    }
    octetButterflies<V, Scaled>(xr, xi, tw, scale);
    MIRL_FFT_UNROLL
    for (size_t j = 0; j < 8; ++j) {
        store(re + j * half, xr[j]);
        store(im + j * half, xi[j]);
    }
}

// The triple on n points. With a shift (see shiftOf), from 8 W steps per row, its vectors lie
// on the memory's boundaries as the pairs' do, and the steps they cut in two go through the
// same butterflies, lanes regrouped, per block after its other steps. Below, where those steps
// are a quarter of a block's or more, regrouping them costs more than the crossed cache lines
// do (the triples ran 1.05-1.10 times as long as pairs with it, 0.87-0.92 without), so the
// vectors stay on the steps whatever the arrays' offset.
template <class V, bool Scaled, size_t half>
MIRL_FFT_INLINE void passTriple(size_t n, const Plan &plan, double *re, double *im, double scale) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const size_t shift = 8 * W <= half ? shiftOf<W>(plan) : 0;
    const double *w[14];
    tripleTables(plan, half, w);
    if (!shift) {
        for (size_t b = 0; b < n; b += 8 * half) {
            for (size_t t = 0; t < half; t += W)
                octet<V, Scaled, half>(re + b + t, im + b + t, w, t, scale);
        }
        return;
    }
    // The twiddles of the steps cut in two: half - shift .. half - 1, then 0 .. W - shift - 1.
    V edge[14];
    MIRL_FFT_UNROLL
    for (int x = 0; x < 14; ++x) {
        V head, tail;
        load(head, w[x]);
        load(tail, w[x] + half - W);
        joinAt(edge[x], tail, head, shift);
    }
    LaneMask<V> low;
    lanesBelow<V>(low, shift);
    for (size_t b = 0; b < n; b += 8 * half) {
        for (size_t t = W - shift; t + W <= half; t += W)
            octet<V, Scaled, half>(re + b + t, im + b + t, w, t, scale);
        // The block's eight rows, cut at their boundaries (see loadCut).
        double *const r = re + b - shift, *const i = im + b - shift;
        V sr[9], si[9], xr[8], xi[8];
        loadCut<8>(r, i, half, plan, low, sr, si, xr, xi);
        octetButterflies<V, Scaled>(xr, xi, edge, scale);
        storeCut<8>(r, i, half, plan, low, sr, si, xr, xi);
    }
}

// The triple from any half that tripleFrom accepts, with the half a constant so that the rows'
// and twiddles' offsets are too.
template <class V, bool Scaled>
MIRL_FFT_INLINE void passTriple(size_t n, size_t half, const Plan &plan, double *re, double *im,
                                double scale) {
    switch (half) {
    case 8:
        return passTriple<V, Scaled, 8>(n, plan, re, im, scale);
    case 16:
        return passTriple<V, Scaled, 16>(n, plan, re, im, scale);
    case 64:
        return passTriple<V, Scaled, 64>(n, plan, re, im, scale);
    case 128:
        return passTriple<V, Scaled, 128>(n, plan, re, im, scale);
    default:
        return;
    }
}

// Guards as FFT::forward and FFT::inverse document them: refused calls write nothing.
bool accepted(unsigned int n, const double *realIn, const double *realOut, const double *imagOut) {
    if (!realIn || !realOut || !imagOut) return false;
    if (n < 2) return false;
    if (n & (n - 1)) return false;
    return true;
}

// The passes from half `half` while their blocks fit in `length` points, on the `length` points
// at re, im: triples while their rows are close, then pairs; returns the half of the next pass
// to run.
template <class V>
MIRL_FFT_INLINE size_t passesWithin(size_t length, size_t half, const Plan &plan, double *re,
                                    double *im) {
    for (; 8 * half <= length && tripleFrom(half); half *= 8)
        passTriple<V, false>(length, half, plan, re, im, 0.0);
    for (; 4 * half <= length; half *= 4) passPair<V, false>(length, half, plan, re, im, 0.0);
    return half;
}

// Out of line, once per instruction set: inlined, its passes would share the registers of the
// gather's loop, which runs it after every chunk, and slow that loop down.
__attribute__((noinline)) size_t pairsWithinBaseline(size_t length, size_t half, const Plan &plan,
                                                     double *re, double *im) {
    return passesWithin<V2>(length, half, plan, re, im);
}

#ifdef MIRL_FFT_X86
__attribute__((target("avx2"), noinline)) size_t
pairsWithinAvx2(size_t length, size_t half, const Plan &plan, double *re, double *im) {
    return passesWithin<V4>(length, half, plan, re, im);
}

__attribute__((target("avx512f"), noinline)) size_t
pairsWithinAvx512(size_t length, size_t half, const Plan &plan, double *re, double *im) {
    return passesWithin<V8>(length, half, plan, re, im);
}
#endif

template <class V>
MIRL_FFT_INLINE size_t pairsWithin(size_t length, size_t half, const Plan &plan, double *re,
                                   double *im) {
#ifdef MIRL_FFT_X86
    if constexpr (sizeof(V) == sizeof(V8)) return pairsWithinAvx512(length, half, plan, re, im);
    if constexpr (sizeof(V) == sizeof(V4)) return pairsWithinAvx2(length, half, plan, re, im);
#endif
    return pairsWithinBaseline(length, half, plan, re, im);
}

// The whole transform with vectors V; called only after accepted(), with the tables of every
// pass up to n.
//
// Every butterfly of a pass reads only values its previous passes wrote, and the butterflies of
// one pass are independent; so a pass whose blocks lie within a stretch of the array can run on
// that stretch as soon as the earlier passes are done there, before they are done elsewhere,
// with the same operations on the same values. From 8 kChunkPoints points this is how the
// passes are grouped: those whose blocks fit in a chunk (in triples or pairs, see pairsWithin)
// run on each chunk the gather has just completed, the pairs that fit in a block then run block
// by block, and only the larger ones
// sweep the whole array, which is read from beyond the caches once per sweep.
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
    const bool grouped = n >= 8 * kChunkPoints;

    size_t half;
    if (grouped) {
        half = gather16 ? gatherWide<16, V, true>(n, plan, realIn, imagIn, realOut, imagOut)
                        : gatherWide<8, V, true>(n, plan, realIn, imagIn, realOut, imagOut);
        if (n > kBlockPoints) {
            size_t next = half;
            for (size_t at = 0; at < n; at += kBlockPoints)
                next = pairsWithin<V>(kBlockPoints, half, plan, realOut + at, imagOut + at);
            half = next;
        }
    } else if (gather16) {
        half = gatherWide<16, V, false>(n, plan, realIn, imagIn, realOut, imagOut);
    } else if (n >= 64) {
        half = gatherWide<8, V, false>(n, plan, realIn, imagIn, realOut, imagOut);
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
    // The remaining passes in triples and pairs; with an odd number left after the gather, the
    // first goes alone. size_t:
    // growing half past n = 2^31 must not wrap a 32-bit count to zero.
    if (lone) {
        pass<V>(n, half, plan, realOut, imagOut);
        half *= 2;
    }
    // The inverse divides by n. n is a power of two, so 1/n is exact and multiplying by it
    // rounds exactly as dividing by n does. The last pair does it as it stores its results.
    const double scale = 1.0 / double(n);
    // Triples first while their rows are close, leaving no single pass after them; then pairs.
    for (; tripleFrom(half) && 8 * half <= n && 8 * half != n / 2; half *= 8) {
        if (inverse && half * 8 == n)
            passTriple<V, true>(n, half, plan, realOut, imagOut, scale);
        else
            passTriple<V, false>(n, half, plan, realOut, imagOut, scale);
    }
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

// 64 points, the smallest size the gather's groups are used for and a common frame: a call's
// fixed cost (the plan of every pass, the checks of sizes and offsets the larger sizes need)
// weighed as much as its butterflies, so this size has a path of its own, with no plan and all
// six passes on values held in registers (16 vectors with 8 lanes). The butterflies are those of
// the general path, each on the same values with the same twiddle: the first three passes as the
// gather runs them, then the passes of half 8, 16 and 32 between whole rows of 8 outputs.
constexpr unsigned int kRegisterPoints = 64;

template <class V>
MIRL_FFT_INLINE void transform64(bool inverse, const double *realIn, const double *imagIn,
                                 double *realOut, double *imagOut) {
    constexpr size_t W = sizeof(V) / sizeof(double), C = 8 / W; // vectors per row of 8
    static const unsigned char rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // Each pass's table of 2^(k-1) cosines then as many sines (none is checkpointed here).
    const double *re[7], *im[7];
    MIRL_FFT_UNROLL
    for (unsigned int k = 1; k <= 6; ++k) {
        re[k] = passTables.get(inverse, k);
        im[k] = re[k] + (size_t(1) << (k - 1));
    }
    // Row a holds outputs 8 a .. 8 a + 7, as C vectors.
    V yr[8][C], yi[8][C];
    MIRL_FFT_UNROLL
    for (size_t j = 0; j < 8; j += W) {
        // Lane l: the group of outputs 8 rev3[j + l] .. + 7, whose inputs are rev3[t] 8 + j + l.
        V xr[8], xi[8];
        MIRL_FFT_UNROLL
        for (size_t t = 0; t < 8; ++t) {
            load(xr[t], realIn + rev3[t] * 8 + j);
            if (imagIn)
                load(xi[t], imagIn + rev3[t] * 8 + j);
            else
                xi[t] = V{};
        }
        eightPointPasses(xr, xi, re, im);
        MIRL_FFT_UNROLL
        for (size_t t0 = 0; t0 < 8; t0 += W) {
            transpose(xr + t0);
            transpose(xi + t0);
            MIRL_FFT_UNROLL
            for (size_t l = 0; l < W; ++l) {
                yr[rev3[j + l]][t0 / W] = xr[t0 + l];
                yi[rev3[j + l]][t0 / W] = xi[t0 + l];
            }
        }
    }
    // Half h = 8 r: rows a and a + r, a's offset within its block of 2 r rows giving the step.
    MIRL_FFT_UNROLL
    for (size_t r = 1, k = 4; r < 8; r *= 2, ++k) {
        MIRL_FFT_UNROLL
        for (size_t a = 0; a < 8; ++a) {
            if (a & r) continue;
            MIRL_FFT_UNROLL
            for (size_t c = 0; c < C; ++c) {
                const size_t m = 8 * (a & (r - 1)) + W * c;
                V wr, wi;
                load(wr, re[k] + m);
                load(wi, im[k] + m);
                butterfly(yr[a][c], yi[a][c], yr[a + r][c], yi[a + r][c], wr, wi);
            }
        }
    }
    // The inverse's 1/n, exact for a power of two: the same multiply the general path applies.
    const double scale = 1.0 / double(kRegisterPoints);
    MIRL_FFT_UNROLL
    for (size_t a = 0; a < 8; ++a) {
        MIRL_FFT_UNROLL
        for (size_t c = 0; c < C; ++c) {
            if (inverse) {
                yr[a][c] = yr[a][c] * scale;
                yi[a][c] = yi[a][c] * scale;
            }
            store(realOut + 8 * a + W * c, yr[a][c]);
            store(imagOut + 8 * a + W * c, yi[a][c]);
        }
    }
}

// One entry point per instruction set. None enables FMA, and contraction is off regardless.
void transformBaseline(unsigned int n, bool inverse, const Plan &plan, const double *realIn,
                       const double *imagIn, double *realOut, double *imagOut) {
    fftTransform<V2>(n, inverse, plan, realIn, imagIn, realOut, imagOut);
}

void transform64Baseline(bool inverse, const double *realIn, const double *imagIn, double *realOut,
                         double *imagOut) {
    transform64<V2>(inverse, realIn, imagIn, realOut, imagOut);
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

__attribute__((target("avx2"))) void transform64Avx2(bool inverse, const double *realIn,
                                                     const double *imagIn, double *realOut,
                                                     double *imagOut) {
    transform64<V4>(inverse, realIn, imagIn, realOut, imagOut);
}

__attribute__((target("avx512f"))) void transform64Avx512(bool inverse, const double *realIn,
                                                          const double *imagIn, double *realOut,
                                                          double *imagOut) {
    transform64<V8>(inverse, realIn, imagIn, realOut, imagOut);
}
#endif

// Every size but 64. Out of line: its frame (the plan and the scratch, 13 KiB) would otherwise
// be set up on the 64-point calls too.
__attribute__((noinline)) void dispatchGeneral(FFTVariants::Variant variant, bool inverse,
                                               unsigned int n, const double *realIn,
                                               const double *imagIn, double *realOut,
                                               double *imagOut) {
    alignas(64) double scratch[Plan::kScratchDoubles];
    const Plan plan(inverse, log2Of(n), scratch, realOut, imagOut);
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

void dispatch(FFTVariants::Variant variant, bool inverse, unsigned int n, const double *realIn,
              const double *imagIn, double *realOut, double *imagOut) {
    if (!accepted(n, realIn, realOut, imagOut)) return;
    if (n == kRegisterPoints) {
        switch (variant) {
        case FFTVariants::Baseline:
            transform64Baseline(inverse, realIn, imagIn, realOut, imagOut);
            return;
#ifdef MIRL_FFT_X86
        case FFTVariants::Avx2:
            transform64Avx2(inverse, realIn, imagIn, realOut, imagOut);
            return;
        case FFTVariants::Avx512:
            transform64Avx512(inverse, realIn, imagIn, realOut, imagOut);
            return;
#endif
        default:
            return;
        }
    }
    dispatchGeneral(variant, inverse, n, realIn, imagIn, realOut, imagOut);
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
