#include "plugin-model/FFT.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using _MirlPlugin::Mirl::FFT;

namespace {

using Vec = std::vector<double>;

// The transform written out independently, straight from its recurrence: a swap-based bit
// reversal instead of a table, and the twiddles kept as a complex pair. Built without
// floating-point contraction (see model.cmake), so it pins the exact bits the library must give.
void referenceTransform(bool inverse, const Vec &realIn, const Vec *imagIn, Vec &re, Vec &im) {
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

uint64_t bitsOf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Index of the first element whose bits differ, or -1.
long firstBitDifference(const Vec &a, const Vec &b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (bitsOf(a[i]) != bitsOf(b[i])) return long(i);
    return -1;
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

// Bit for bit what the recurrence gives, residues included, at every size the benchmark uses
// and below, with and without an imaginary input.
TEST(FFT, MatchesTheRecurrenceBitForBit) {
    for (unsigned n = 2; n <= 65536; n *= 2) {
        const Vec re = randomVec(n, n);
        const Vec im = randomVec(n, n + 1);
        for (bool inverse : {false, true}) {
            for (const Vec *imag : {&im, static_cast<const Vec *>(nullptr)}) {
                SCOPED_TRACE(testing::Message() << "n " << n << (inverse ? " inverse" : " forward")
                                                << (imag ? "" : ", null imagIn"));
                Vec wantRe, wantIm;
                referenceTransform(inverse, re, imag, wantRe, wantIm);
                Vec ro(n), io(n);
                run(inverse, n, re.data(), imag ? imag->data() : nullptr, ro.data(), io.data());
                EXPECT_EQ(firstBitDifference(ro, wantRe), -1);
                EXPECT_EQ(firstBitDifference(io, wantIm), -1);
            }
        }
    }
}

// Callers' arrays need only be aligned for double: the transform reads and writes them in
// vectors of several doubles, and must give the same bits when every array starts one double
// past a vector boundary.
TEST(FFT, OddlyAlignedArraysGiveTheSameBits) {
    for (unsigned n : {8u, 64u, 2048u}) {
        SCOPED_TRACE(n);
        const Vec re = randomVec(n, 3 * n), im = randomVec(n, 3 * n + 1);
        Vec wantRe, wantIm;
        referenceTransform(false, re, &im, wantRe, wantIm);
        // Each array one double into its own buffer.
        Vec inRe(n + 1), inIm(n + 1), outRe(n + 1), outIm(n + 1);
        std::copy(re.begin(), re.end(), inRe.begin() + 1);
        std::copy(im.begin(), im.end(), inIm.begin() + 1);
        FFT::forward(n, inRe.data() + 1, inIm.data() + 1, outRe.data() + 1, outIm.data() + 1);
        EXPECT_EQ(firstBitDifference(Vec(outRe.begin() + 1, outRe.end()), wantRe), -1);
        EXPECT_EQ(firstBitDifference(Vec(outIm.begin() + 1, outIm.end()), wantIm), -1);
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

// A 2^20-point index table is 4 MiB; run on a 1 MiB stack, a table kept on the stack would
// fault here.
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
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1u << 20), 0);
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
