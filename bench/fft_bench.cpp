// FFT::forward and FFT::inverse against FFTW on the same split-complex inputs, timed
// interleaved: every round times a batch of ours and a batch of FFTW's back to back, in an
// order that alternates from round to round, so that both see the same machine load, clock and
// cache state. Each benchmark "fft-<op>/<n>" reports the median time per transform of each, the
// median of the per-round ratios and the 10th to 90th percentile of those ratios, and the heap
// allocations per transform of ours (which must be 0). Ours builds a size's twiddle tables on
// its first call; each benchmark makes that call before it starts counting or timing.
// main.cpp prints them as a table.

#include "alloc_count.h"
#include "plugin-model/FFT.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <random>
#include <vector>

using _MirlPlugin::Mirl::FFT;

namespace {

// Arrays on 64-byte boundaries (a cache line, the widest vector), which FFT runs fastest on; a
// std::vector's large arrays start 16 bytes past one.
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T *p, size_t) { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const LineAligned<U> &) const {
        return true;
    }
    template <class U>
    bool operator!=(const LineAligned<U> &) const {
        return false;
    }

    static constexpr std::align_val_t kAlign{64};
};

template <class Allocator>
struct BasicSignal {
    std::vector<double, Allocator> re, im, outRe, outIm;

    explicit BasicSignal(size_t n) : re(n), im(n), outRe(n), outIm(n) { fill(); }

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

using Signal = BasicSignal<std::allocator<double>>;
using AlignedSignal = BasicSignal<LineAligned<double>>;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The interleaved rounds shared by every comparison: timeOurs and timeTheirs each time one batch
// of `batch` transforms and return seconds. Ours runs once before the rounds, for its tables.
template <class Ours, class Theirs>
void interleavedRounds(benchmark::State &state, size_t batch, Ours timeOurs, Theirs timeTheirs) {
    timeOurs(); // the one-time table build, outside the rounds

    std::vector<double> oursNs, fftwNs, ratios;
    unsigned long long allocations = 0, transforms = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double a, b;
        const unsigned long long before = benchAllocationsSoFar();
        if (oursFirst) {
            a = timeOurs();
            allocations += benchAllocationsSoFar() - before;
            b = timeTheirs();
        } else {
            b = timeTheirs();
            const unsigned long long between = benchAllocationsSoFar();
            a = timeOurs();
            allocations += benchAllocationsSoFar() - between;
        }
        oursFirst = !oursFirst;
        transforms += batch;
        state.SetIterationTime(a + b);
        oursNs.push_back(a * 1e9 / double(batch));
        fftwNs.push_back(b * 1e9 / double(batch));
        ratios.push_back(a / b);
    }
    state.counters["mirl_ns"] = percentile(oursNs, 0.5);
    state.counters["fftw_ns"] = percentile(fftwNs, 0.5);
    state.counters["ratio"] = percentile(ratios, 0.5);
    state.counters["ratio_p10"] = percentile(ratios, 0.1);
    state.counters["ratio_p90"] = percentile(ratios, 0.9);
    state.counters["rounds"] = double(ratios.size());
    if (transforms) state.counters["allocs_per_fft"] = double(allocations) / double(transforms);
}

// A batch lasts some tens of microseconds at least, well above the clock's resolution.
size_t batchFor(size_t n) { return std::max<size_t>(1, 65536 / n); }

using Clock = std::chrono::steady_clock;

// A batch of FFT::forward on split arrays.
template <class Arrays>
double timeOursForward(size_t batch, Arrays &ours) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < batch; ++i) {
        FFT::forward(unsigned(ours.re.size()), ours.re.data(), ours.im.data(), ours.outRe.data(),
                     ours.outIm.data());
        benchmark::DoNotOptimize(ours.outRe.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// FFTW's split-array guru interface reads the same two arrays ours does. Its backward transform
// is the forward one with real and imaginary parts swapped, and it does not scale, so the
// inverse batch adds the 1/n pass that FFT::inverse includes. Planning (FFTW_MEASURE) is outside
// the timed rounds.
void versusFftw(benchmark::State &state, bool inverse) {
    const auto n = size_t(state.range(0));
    Signal ours(n), theirs(n);
    fftw_iodim dim;
    dim.n = int(n);
    dim.is = 1;
    dim.os = 1;
    // Swapping real and imaginary parts on both sides turns FFTW's forward into a backward DFT.
    Signal &s = theirs;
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

    const size_t batch = batchFor(n);
    auto timeOurs = [&] {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            if (inverse)
                FFT::inverse(unsigned(n), ours.re.data(), ours.im.data(), ours.outRe.data(),
                             ours.outIm.data());
            else
                FFT::forward(unsigned(n), ours.re.data(), ours.im.data(), ours.outRe.data(),
                             ours.outIm.data());
            benchmark::DoNotOptimize(ours.outRe.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto timeFftw = [&] {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            fftw_execute(plan);
            if (inverse) {
                for (size_t k = 0; k < n; ++k) {
                    s.outRe[k] *= scale;
                    s.outIm[k] *= scale;
                }
            }
            benchmark::DoNotOptimize(s.outRe.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };

    interleavedRounds(state, batch, timeOurs, timeFftw);
    fftw_destroy_plan(plan);
}

void forwardVersusFftw(benchmark::State &state) { versusFftw(state, false); }
void inverseVersusFftw(benchmark::State &state) { versusFftw(state, true); }

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {64, 256, 1024, 4096, 16384, 65536, 262144}) b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(forwardVersusFftw)->Name("fft-forward")->Apply(sizes);
BENCHMARK(inverseVersusFftw)->Name("fft-inverse")->Apply(sizes);

// Ours on split arrays against FFTW on its own interleaved complex layout (fftw_plan_dft_1d,
// aligned by fftw_malloc), the layout FFTW is fastest on, the same input values. Ours runs on
// std::vectors, as most callers' arrays are, and, in "fft-forward-interleaved-aligned", on
// arrays on 64-byte boundaries: each side with the arrays it prefers.
template <class Arrays>
void forwardVersusFftwInterleaved(benchmark::State &state) {
    const auto n = size_t(state.range(0));
    Arrays ours(n);
    fftw_complex *in = fftw_alloc_complex(n), *out = fftw_alloc_complex(n);
    fftw_plan plan =
        in && out ? fftw_plan_dft_1d(int(n), in, out, FFTW_FORWARD, FFTW_MEASURE) : nullptr;
    if (!plan) {
        fftw_free(in);
        fftw_free(out);
        state.SkipWithError("FFTW could not plan this size");
        return;
    }
    for (size_t i = 0; i < n; ++i) { // after planning, which scribbles on the arrays
        in[i][0] = ours.re[i];
        in[i][1] = ours.im[i];
    }
    const size_t batch = batchFor(n);
    auto timeFftw = [&] {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            fftw_execute(plan);
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    interleavedRounds(
        state, batch, [&] { return timeOursForward(batch, ours); }, timeFftw);
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
}

void interleavedSizes(benchmark::internal::Benchmark *b) {
    for (long n : {4096, 8192, 16384, 32768, 65536, 262144}) b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(forwardVersusFftwInterleaved<Signal>)
    ->Name("fft-forward-interleaved")
    ->Apply(interleavedSizes);
BENCHMARK(forwardVersusFftwInterleaved<AlignedSignal>)
    ->Name("fft-forward-interleaved-aligned")
    ->Apply(interleavedSizes);

// Ours alone over sizes from 2 to 2^20, with its allocations per transform (0 at every size).
void oursAlone(benchmark::State &state) {
    const auto n = unsigned(state.range(0));
    Signal s(n);
    FFT::forward(n, s.re.data(), s.im.data(), s.outRe.data(), s.outIm.data()); // builds the tables
    const unsigned long long before = benchAllocationsSoFar();
    for (auto _ : state) {
        FFT::forward(n, s.re.data(), s.im.data(), s.outRe.data(), s.outIm.data());
        benchmark::DoNotOptimize(s.outRe.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_fft"] =
        double(benchAllocationsSoFar() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(oursAlone)->Name("fft-forward-alone")->RangeMultiplier(4)->Range(2, 1 << 20);

} // namespace
