// FFT::forward and FFT::inverse against FFTW on the same split-complex inputs, n = 64 to 65536.
// Names follow "<op>/<implementation>/<n>" so that main.cpp can print the ratio of each
// "mirl" run to its "fftw" counterpart.

#include "plugin-model/FFT.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstddef>
#include <random>
#include <vector>

using _MirlPlugin::Mirl::FFT;

namespace {

struct Signal {
    std::vector<double> re, im, outRe, outIm;

    explicit Signal(size_t n) : re(n), im(n), outRe(n), outIm(n) { fill(); }

    // Fixed pseudo-random input in [-1, 1), the same for both implementations at each n.
    void fill() {
        std::mt19937_64 rng(re.size());
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (size_t i = 0; i < re.size(); ++i) {
            re[i] = dist(rng);
            im[i] = dist(rng);
        }
    }
};

// items_per_second counts transforms.
void setCounters(benchmark::State &state) { state.SetItemsProcessed(int64_t(state.iterations())); }

void mirlForward(benchmark::State &state) {
    const auto n = unsigned(state.range(0));
    Signal s(n);
    for (auto _ : state) {
        FFT::forward(n, s.re.data(), s.im.data(), s.outRe.data(), s.outIm.data());
        benchmark::DoNotOptimize(s.outRe.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void mirlInverse(benchmark::State &state) {
    const auto n = unsigned(state.range(0));
    Signal s(n);
    for (auto _ : state) {
        FFT::inverse(n, s.re.data(), s.im.data(), s.outRe.data(), s.outIm.data());
        benchmark::DoNotOptimize(s.outRe.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// FFTW's split-array guru interface reads the same two arrays ours does. Its backward transform
// is the forward one with real and imaginary parts swapped, and it does not scale, so the
// inverse run adds the 1/n pass that FFT::inverse includes. Planning (FFTW_MEASURE) is outside
// the timed loop.
void fftw(benchmark::State &state, bool inverse) {
    const auto n = size_t(state.range(0));
    Signal s(n);
    fftw_iodim dim;
    dim.n = int(n);
    dim.is = 1;
    dim.os = 1;
    // Swapping real and imaginary parts on both sides turns FFTW's forward into a backward DFT.
    std::vector<double> &inA = inverse ? s.im : s.re, &inB = inverse ? s.re : s.im;
    std::vector<double> &outA = inverse ? s.outIm : s.outRe, &outB = inverse ? s.outRe : s.outIm;
    fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, inA.data(), inB.data(),
                                              outA.data(), outB.data(), FFTW_MEASURE);
    if (!plan) {
        state.SkipWithError("FFTW could not plan this size");
        return;
    }
    s.fill(); // FFTW_MEASURE scribbles on the arrays while it plans
    const double scale = 1.0 / double(n);
    for (auto _ : state) {
        fftw_execute(plan);
        if (inverse) {
            for (size_t i = 0; i < n; ++i) {
                s.outRe[i] *= scale;
                s.outIm[i] *= scale;
            }
        }
        benchmark::DoNotOptimize(s.outRe.data());
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    setCounters(state);
}

void fftwForward(benchmark::State &state) { fftw(state, false); }
void fftwInverse(benchmark::State &state) { fftw(state, true); }

// Side by side per size, so a filter such as --benchmark_filter=/1024 keeps the pair together.
void sizes(benchmark::internal::Benchmark *b) {
    b->RangeMultiplier(2)->Range(64, 65536)->Unit(benchmark::kNanosecond);
}

BENCHMARK(mirlForward)->Name("fft-forward/mirl")->Apply(sizes);
BENCHMARK(fftwForward)->Name("fft-forward/fftw")->Apply(sizes);
BENCHMARK(mirlInverse)->Name("fft-inverse/mirl")->Apply(sizes);
BENCHMARK(fftwInverse)->Name("fft-inverse/fftw")->Apply(sizes);

} // namespace
