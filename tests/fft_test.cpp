#include "plugin-model/FFT.h"
#include "plugin-model/FFTVariants.h"

#include "fft_reference.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using _MirlPlugin::Mirl::FFT;
namespace FFTVariants = _MirlPlugin::Mirl::FFTVariants;

namespace {

using fftReference::bitsOf;
using Vec = std::vector<double>;

long firstBitDifference(const Vec &a, const Vec &b) {
    if (a.size() != b.size()) return 0;
    return fftReference::firstBitDifference(a.data(), b.data(), a.size());
}

Vec randomVec(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Vec v(n);
    for (double &x : v) x = dist(rng);
    return v;
}

void run(bool inverse, unsigned n, const double *ri, const double *ii, double *ro, double *io) {
    if (inverse)
        FFT::inverse(n, ri, ii, ro, io);
    else
        FFT::forward(n, ri, ii, ro, io);
}

TEST(FFT, ImpulseAtZeroGivesExactOnes) {
    const double re[4] = {1, 0, 0, 0};
    double ro[4], io[4];
    FFT::forward(4, re, nullptr, ro, io);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ro[i], 1.0) << i;
        EXPECT_EQ(io[i], 0.0) << i;
    }
}

TEST(FFT, DelayedImpulseLeavesCosineResidues) {
    const double re[4] = {0, 1, 0, 0};
    double ro[4], io[4];
    FFT::forward(4, re, nullptr, ro, io);
    // The zeros come out of the recurrence as cos(pi/2) in double, about 6e-17, not as 0.
    const double residue = std::cos(6.283185307179586 / 4.0);
    ASSERT_NE(residue, 0.0);
    const double wantRe[4] = {1, residue, -1, -residue};
    const double wantIm[4] = {0, -1, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bitsOf(ro[i]), bitsOf(wantRe[i])) << i << ": " << ro[i];
        EXPECT_EQ(ro[i], wantRe[i]) << i;
        EXPECT_EQ(io[i], wantIm[i]) << i;
    }
}

TEST(FFT, ConstantAndItsInverse) {
    const double ones[4] = {1, 1, 1, 1};
    const double four[4] = {4, 0, 0, 0};
    double ro[4], io[4];
    FFT::forward(4, ones, nullptr, ro, io);
    const double wantForward[4] = {4, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ro[i], wantForward[i], 1e-15) << i;
        EXPECT_NEAR(io[i], 0.0, 1e-15) << i;
    }
    FFT::inverse(4, four, nullptr, ro, io);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ro[i], 1.0, 1e-15) << i;
        EXPECT_NEAR(io[i], 0.0, 1e-15) << i;
    }
}

// Arrays of n doubles that start one double past a 64-byte boundary: aligned for double and
// for no vector.
struct OddArrays {
    std::vector<double> storage;
    double *re, *im, *outRe, *outIm;

    explicit OddArrays(size_t n) : storage(4 * (n + 8) + 8) {
        double *base = storage.data();
        while (reinterpret_cast<uintptr_t>(base) % 64) ++base;
        re = base + 1;
        im = re + n + 8;
        outRe = im + n + 8;
        outIm = outRe + n + 8;
    }
};

// Each instruction-set variant the processor runs, bit for bit against the recurrence at
// every size from 2 to 2^20, forward and inverse, with and without an imaginary input, on
// arrays aligned for double only. Variants the processor lacks are skipped with the reason.
class FFTVariant : public testing::TestWithParam<FFTVariants::Variant> {};

TEST_P(FFTVariant, MatchesTheRecurrenceBitForBit) {
    const FFTVariants::Variant variant = GetParam();
    if (const char *why = FFTVariants::unsupportedReason(variant)) GTEST_SKIP() << why;
    for (unsigned n = 2; n <= (1u << 20); n *= 2) {
        const Vec re = randomVec(n, n), im = randomVec(n, n + 1);
        OddArrays a(n);
        std::copy(re.begin(), re.end(), a.re);
        std::copy(im.begin(), im.end(), a.im);
        for (bool inverse : {false, true}) {
            for (bool withImag : {true, false}) {
                SCOPED_TRACE(testing::Message() << "n " << n << (inverse ? " inverse" : " forward")
                                                << (withImag ? "" : ", null imagIn"));
                Vec wantRe, wantIm;
                fftReference::transform(inverse, re, withImag ? &im : nullptr, wantRe, wantIm);
                FFTVariants::transform(variant, inverse, n, a.re, withImag ? a.im : nullptr,
                                       a.outRe, a.outIm);
                ASSERT_EQ(fftReference::firstBitDifference(a.outRe, wantRe.data(), n), -1);
                ASSERT_EQ(fftReference::firstBitDifference(a.outIm, wantIm.data(), n), -1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, FFTVariant,
                         testing::Values(FFTVariants::Baseline, FFTVariants::Avx2,
                                         FFTVariants::Avx512),
                         [](const testing::TestParamInfo<FFTVariants::Variant> &info) {
                             return std::string(FFTVariants::name(info.param));
                         });

// Arrays at every offset from a vector boundary: from 2048 points the passes align their
// vectors to the memory when the real and imaginary outputs share an offset, and split the
// steps at the edges between the vectors (the first passes, three at a time, keep their
// vectors on the steps at any offset); from 8192 the gather joins aligned loads of each
// input on its own (or of the real input alone). The same bits at each offset, and nothing
// written outside the outputs (the doubles on both sides keep their sentinel). The sizes take
// in the chunked and block groupings, both gathers and the checkpointed twiddles.
TEST_P(FFTVariant, MatchesTheRecurrenceAtEveryOutputOffset) {
    const FFTVariants::Variant variant = GetParam();
    if (const char *why = FFTVariants::unsupportedReason(variant)) GTEST_SKIP() << why;
    // Offsets in doubles from a 64-byte boundary: real in, imaginary in, real out, imaginary out.
    // realOnly: no imaginary input (inIm unused).
    const struct {
        size_t inRe, inIm, outRe, outIm;
        bool realOnly;
    } offsets[] = {{0, 0, 0, 0, false}, {2, 2, 2, 2, false}, {0, 3, 1, 1, false},
                   {5, 5, 3, 3, false}, {1, 6, 4, 4, false}, {7, 7, 5, 5, false},
                   {3, 3, 6, 6, false}, {0, 0, 7, 7, false}, {2, 2, 6, 2, false},
                   {4, 0, 0, 3, false}, {2, 0, 2, 2, true},  {5, 0, 0, 0, true}};
    constexpr size_t guard = 16;
    constexpr double sentinel = -1234.5;
    for (unsigned n = 2048; n <= 131072; n *= 2) {
        const Vec re = randomVec(n, 3 * n), im = randomVec(n, 3 * n + 1);
        std::vector<double> storage(4 * (n + 3 * guard));
        double *base = storage.data();
        while (reinterpret_cast<uintptr_t>(base) % 64) ++base;
        double *const area[4] = {base + guard, base + n + 3 * guard, base + 2 * n + 5 * guard,
                                 base + 3 * n + 7 * guard};
        for (bool inverse : {false, true}) {
            Vec wantRe, wantIm, realOnlyRe, realOnlyIm;
            fftReference::transform(inverse, re, &im, wantRe, wantIm);
            fftReference::transform(inverse, re, nullptr, realOnlyRe, realOnlyIm);
            for (const auto &o : offsets) {
                SCOPED_TRACE(testing::Message()
                             << "n " << n << (inverse ? " inverse" : " forward") << ", offsets "
                             << o.inRe << " " << o.inIm << " " << o.outRe << " " << o.outIm
                             << (o.realOnly ? ", real input only" : ""));
                double *const inRe = area[0] + o.inRe, *const inIm = area[1] + o.inIm;
                double *const outRe = area[2] + o.outRe, *const outIm = area[3] + o.outIm;
                std::copy(re.begin(), re.end(), inRe);
                std::copy(im.begin(), im.end(), inIm);
                for (double *out : {outRe, outIm}) {
                    std::fill(out - guard, out, sentinel);
                    std::fill(out + n, out + n + guard, sentinel);
                }
                FFTVariants::transform(variant, inverse, n, inRe, o.realOnly ? nullptr : inIm,
                                       outRe, outIm);
                const Vec &expectRe = o.realOnly ? realOnlyRe : wantRe;
                const Vec &expectIm = o.realOnly ? realOnlyIm : wantIm;
                ASSERT_EQ(fftReference::firstBitDifference(outRe, expectRe.data(), n), -1);
                ASSERT_EQ(fftReference::firstBitDifference(outIm, expectIm.data(), n), -1);
                for (double *out : {outRe, outIm}) {
                    for (size_t g = 1; g <= guard; ++g) {
                        ASSERT_EQ(out[-long(g)], sentinel) << g << " before an output";
                        ASSERT_EQ(out[n - 1 + g], sentinel) << g << " after an output";
                    }
                }
            }
        }
    }
}

// The public calls use the widest variant the processor runs: the same bits as the reference.
TEST(FFT, PublicCallsMatchTheRecurrence) {
    for (unsigned n : {2u, 8u, 64u, 1024u, 8192u}) {
        const Vec re = randomVec(n, 5 * n), im = randomVec(n, 5 * n + 1);
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << (inverse ? " inverse" : " forward"));
            Vec wantRe, wantIm, ro(n), io(n);
            fftReference::transform(inverse, re, &im, wantRe, wantIm);
            run(inverse, n, re.data(), im.data(), ro.data(), io.data());
            EXPECT_EQ(firstBitDifference(ro, wantRe), -1);
            EXPECT_EQ(firstBitDifference(io, wantIm), -1);
        }
    }
}

// The transform takes each pass's cos(-2 delta) from the previous pass's cos(delta): it relies
// on the C library's cos being even to the bit at every angle 2 pi / 2^k it uses.
TEST(FFT, CosineIsEvenAtEveryPassAngle) {
    for (int k = 0; k <= 32; ++k) {
        const double x = std::ldexp(6.283185307179586, -k);
        EXPECT_EQ(bitsOf(std::cos(-x)), bitsOf(std::cos(x))) << "2 pi / 2^" << k;
    }
}

// Against the direct sum in long double, by error relative to the largest output. The cosine
// recurrence loses accuracy as blocks grow (its error rises roughly with the block length), so
// the bound depends on n.
TEST(FFT, AgreesWithDirectDft) {
    const struct {
        unsigned n;
        double forwardTolerance, roundTripTolerance;
    } cases[] = {{16, 1e-13, 1e-14}, {256, 1e-12, 1e-12}};
    for (const auto &c : cases) {
        const unsigned n = c.n;
        SCOPED_TRACE(n);
        const Vec re = randomVec(n, 7 * n), im = randomVec(n, 7 * n + 1);
        Vec ro(n), io(n);
        FFT::forward(n, re.data(), im.data(), ro.data(), io.data());
        const long double pi = 3.141592653589793238462643383279502884L;
        long double worst = 0, largest = 0;
        for (unsigned k = 0; k < n; ++k) {
            long double sr = 0, si = 0;
            for (unsigned j = 0; j < n; ++j) {
                const long double a = -2 * pi * ((j * k) % n) / n;
                sr += re[j] * std::cos(a) - im[j] * std::sin(a);
                si += re[j] * std::sin(a) + im[j] * std::cos(a);
            }
            worst = std::max(worst, std::hypot(sr - ro[k], si - io[k]));
            largest = std::max(largest, std::hypot(sr, si));
        }
        EXPECT_LT(double(worst / largest), c.forwardTolerance);

        Vec back(n), backIm(n);
        FFT::inverse(n, ro.data(), io.data(), back.data(), backIm.data());
        for (unsigned j = 0; j < n; ++j) {
            EXPECT_NEAR(back[j], re[j], c.roundTripTolerance) << j;
            EXPECT_NEAR(backIm[j], im[j], c.roundTripTolerance) << j;
        }
    }
}

TEST(FFT, RefusedCallsWriteNothing) {
    const double sentinel = -12345.5;
    const Vec in(16, 1.0);
    for (bool inverse : {false, true}) {
        for (unsigned n : {0u, 1u, 3u, 6u, 12u}) {
            SCOPED_TRACE(testing::Message() << "n " << n << (inverse ? " inverse" : ""));
            Vec ro(16, sentinel), io(16, sentinel);
            run(inverse, n, in.data(), in.data(), ro.data(), io.data());
            EXPECT_EQ(ro, Vec(16, sentinel));
            EXPECT_EQ(io, Vec(16, sentinel));
        }
        Vec a(8, sentinel), b(8, sentinel), c(8, sentinel);
        run(inverse, 8, nullptr, in.data(), a.data(), b.data());
        run(inverse, 8, in.data(), in.data(), nullptr, b.data());
        run(inverse, 8, in.data(), in.data(), a.data(), nullptr);
        run(inverse, 8, nullptr, nullptr, nullptr, c.data());
        EXPECT_EQ(a, Vec(8, sentinel));
        EXPECT_EQ(b, Vec(8, sentinel));
        EXPECT_EQ(c, Vec(8, sentinel));
    }
}

// The transform's scratch is a few KiB on the stack whatever n is: a 2^20-point transform
// runs on a 128 KiB stack (sanitizer builds included).
TEST(FFT, LargeSizeRunsOnASmallStack) {
    struct Job {
        Vec re, ro, io;
        bool ok = false;
    } job;
    const unsigned n = 1u << 20;
    job.re.assign(n, 0.0);
    job.re[3] = 1.0;
    job.ro.assign(n, 0.0);
    job.io.assign(n, 0.0);
    auto body = [](void *p) -> void * {
        Job &j = *static_cast<Job *>(p);
        FFT::forward(unsigned(j.re.size()), j.re.data(), nullptr, j.ro.data(), j.io.data());
        j.ok = true;
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 128 KiB, a small thread's stack; the release build needs under 32 KiB. The address
    // sanitizer gives every vector its own slot and guard zones, several times the frame.
#if defined(__SANITIZE_ADDRESS__)
    const size_t stack = 512u << 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const size_t stack = 512u << 10;
#else
    const size_t stack = 128u << 10;
#endif
#else
    const size_t stack = 128u << 10;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.ok);
    // An impulse at 3 has unit magnitude at every bin, with phase -2 pi 3k / n. At this size
    // the recurrence's twiddles are good to a few parts in a million only.
    for (unsigned k : {0u, 1u, 12345u, n / 2, n - 1}) {
        const double a = -6.283185307179586 * double((3ull * k) % n) / n;
        EXPECT_NEAR(job.ro[k], std::cos(a), 1e-5) << k;
        EXPECT_NEAR(job.io[k], std::sin(a), 1e-5) << k;
    }
}

} // namespace
