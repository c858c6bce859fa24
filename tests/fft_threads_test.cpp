// The FFT's twiddle tables are built on first use and shared by every thread. Eight threads
// that start together on a fresh process, each walking the sizes in its own order so that
// several build the same table at once, must all get the reference's bits. Run under
// ThreadSanitizer too (label "threads"), which checks the tables' publication.

#include "plugin-model/FFT.h"

#include "fft_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

using _MirlPlugin::Mirl::FFT;

namespace {

using Vec = std::vector<double>;

Vec randomVec(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Vec v(n);
    for (double &x : v) x = dist(rng);
    return v;
}

TEST(FFTThreads, TablesBuiltConcurrentlyGiveTheSameBits) {
    constexpr unsigned kThreads = 8, kSizes = 16; // n = 2 .. 2^16
    struct Result {
        Vec re, im;
    };
    // results[thread][size][inverse]
    std::vector<std::vector<std::array<Result, 2>>> results(
        kThreads, std::vector<std::array<Result, 2>>(kSizes));
    std::vector<Vec> inRe(kSizes), inIm(kSizes);
    for (unsigned s = 0; s < kSizes; ++s) {
        const size_t n = size_t(2) << s;
        inRe[s] = randomVec(n, unsigned(3 * n));
        inIm[s] = randomVec(n, unsigned(3 * n + 1));
    }

    std::atomic<unsigned> waiting{kThreads};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Two threads start at each size, from the largest down or the smallest up, so that
            // every table is wanted by several threads in the same instant.
            waiting.fetch_sub(1);
            while (waiting.load() != 0) std::this_thread::yield();
            for (unsigned i = 0; i < kSizes; ++i) {
                const unsigned s = t % 2 ? kSizes - 1 - (i + t / 2) % kSizes : (i + t / 2) % kSizes;
                const unsigned n = 2u << s;
                for (bool inverse : {false, true}) {
                    Result &r = results[t][s][inverse];
                    r.re.assign(n, 0.0);
                    r.im.assign(n, 0.0);
                    (inverse ? FFT::inverse : FFT::forward)(n, inRe[s].data(), inIm[s].data(),
                                                            r.re.data(), r.im.data());
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    for (unsigned s = 0; s < kSizes; ++s) {
        for (bool inverse : {false, true}) {
            Vec wantRe, wantIm;
            fftReference::transform(inverse, inRe[s], &inIm[s], wantRe, wantIm);
            const size_t n = wantRe.size();
            for (unsigned t = 0; t < kThreads; ++t) {
                SCOPED_TRACE(testing::Message() << "thread " << t << ", n " << n
                                                << (inverse ? " inverse" : " forward"));
                const Result &r = results[t][s][inverse];
                ASSERT_EQ(fftReference::firstBitDifference(r.re.data(), wantRe.data(), n), -1);
                ASSERT_EQ(fftReference::firstBitDifference(r.im.data(), wantIm.data(), n), -1);
            }
        }
    }
}

} // namespace
