// Whole runs of mirl-test-plugin through the flat interface, and the adapter's own cost per
// process call, with heap allocations counted per call.
//
// Allocations are counted by replacing malloc, calloc, realloc and the global operator new in
// this program; the counter only ever increases, and each benchmark reads it as a difference
// around the calls it measures, so the FFT benchmarks in the same program are not disturbed.
// The count is per thread, so that counting adds no shared write to benchmarks run on several
// threads; every benchmark counts the calls it makes on its own thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "adapter/PluginAdapter.h"
#include "adapter/PluginAdapterImpl.h"
#include "adapter/mirl.h"
#include "alloc_count.h"

// ---- allocation counting -------------------------------------------------------------------

namespace {
// Every allocation request made on this thread, from any library, since the thread started.
// Plain data, so usable from the first allocation on.
thread_local unsigned long long heapAllocations = 0;

unsigned long long allocationsSoFar() { return heapAllocations; }
} // namespace

unsigned long long benchAllocationsSoFar() { return allocationsSoFar(); }

// The sanitizers bring their own allocator; counting is left out under them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    ++heapAllocations;
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    ++heapAllocations;
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    ++heapAllocations;
    return __libc_realloc(block, size);
}

void free(void *block) { __libc_free(block); }
}

namespace {
void *countedNew(size_t size) {
    ++heapAllocations;
    if (void *p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

void *operator new(size_t size) { return countedNew(size); }
void *operator new[](size_t size) { return countedNew(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    ++heapAllocations;
    return __libc_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    ++heapAllocations;
    return __libc_malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
#endif

namespace {

using _MirlPlugin::Mirl::Plugin;
using _MirlPlugin::Mirl::PluginAdapter;
using _MirlPlugin::Mirl::PluginAdapterBase;
using _MirlPlugin::Mirl::RealTime;

const float sampleRate = 44100.0f;
// Beyond block 20 the synthetic schedule is silent: only the two input-derived features come
// out of a call, so this is the steady state of a run.
const int steadyFrom = 25;

// ---- whole runs of the test plugin ---------------------------------------------------------

#ifdef MIRL_TEST_PLUGIN_PATH
// Loaded once for the whole program and never unloaded: descriptors stay valid.
const MirlPluginDescriptor *testPluginDescriptor(unsigned int index) {
    static void *library = dlopen(MIRL_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    void *symbol = dlsym(library, "mirlGetPluginDescriptor");
    if (!symbol) return nullptr;
    const auto entry = reinterpret_cast<MirlGetPluginDescriptorFunction>(symbol);
    return entry(MIRL_API_VERSION, index);
}

// One run: instantiate, initialise, process `seconds` of input in blocks of `block` frames
// (step = block), the final call, cleanup. Input: a 440 Hz sine per channel; for the frequency
// domain one unscaled spectrum of a sine block, delivered for every block.
void testPluginRun(benchmark::State &state, unsigned int index, unsigned int block) {
    const unsigned int channels = unsigned(state.range(0));
    const MirlPluginDescriptor *d = testPluginDescriptor(index);
    if (!d) {
        state.SkipWithError("cannot load " MIRL_TEST_PLUGIN_PATH);
        return;
    }
    const bool freq = d->inputDomain == mirlFrequencyDomain;
    const double seconds = 60.0;
    const int blocks = int(seconds * sampleRate / block);

    // Time domain: one long signal, read block by block. Frequency domain: block / 2 + 1 bins.
    std::vector<std::vector<float>> input(channels);
    for (unsigned int c = 0; c < channels; ++c) {
        if (!freq) {
            input[c].resize(size_t(blocks) * block);
            for (size_t i = 0; i < input[c].size(); ++i) {
                input[c][i] = float(
                    0.5 * std::sin(2.0 * 3.14159265358979323846 * 440.0 * double(i) / sampleRate));
            }
        } else {
            input[c].assign(block + 2, 0.0f);
            // The spectrum of a sine that fits the block 8 times: two opposite bins of n/4.
            input[c][2 * 8 + 1] = -0.25f * float(block);
        }
    }
    std::vector<const float *> buffers(channels);

    unsigned long long steadyCalls = 0, steadyAllocations = 0;
    for (auto _ : state) {
        MirlPluginHandle h = d->instantiate(d, sampleRate);
        if (!h || !d->initialise(h, channels, block, block)) {
            state.SkipWithError("instantiate or initialise failed");
            break;
        }
        for (int b = 0; b < blocks; ++b) {
            for (unsigned int c = 0; c < channels; ++c) {
                buffers[c] = freq ? input[c].data() : input[c].data() + size_t(b) * block;
            }
            const RealTime t = RealTime::frame2RealTime(b * int(block), unsigned(sampleRate));
            const unsigned long long before = allocationsSoFar();
            benchmark::DoNotOptimize(d->process(h, buffers.data(), t.sec, t.nsec));
            if (b >= steadyFrom) {
                steadyAllocations += allocationsSoFar() - before;
                ++steadyCalls;
            }
        }
        benchmark::DoNotOptimize(d->getRemainingFeatures(h));
        d->cleanup(h);
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    if (steadyCalls) {
        state.counters["allocs_per_process"] = double(steadyAllocations) / double(steadyCalls);
    }
}

void testPluginTimeDomain(benchmark::State &state) { testPluginRun(state, 0, 1024); }
void testPluginFrequencyDomain(benchmark::State &state) { testPluginRun(state, 1, 2048); }

// Real time, so that audio_s_per_s is seconds of audio per second of wall time.
BENCHMARK(testPluginTimeDomain)
    ->Name("TestPluginRun/time")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(testPluginFrequencyDomain)
    ->Name("TestPluginRun/freq")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

// ---- the adapter's own cost ----------------------------------------------------------------

// A typical set: 3 outputs, 4 features each with 1 to 3 values, one of them labelled.
Plugin::FeatureSet typicalSet() {
    Plugin::FeatureSet set;
    for (int o = 0; o < 3; ++o) {
        Plugin::FeatureList &list = set[o];
        for (int j = 0; j < 4; ++j) {
            Plugin::Feature f;
            f.hasTimestamp = true;
            f.timestamp = RealTime(j, 0);
            f.values.assign(size_t(o + 1), float(j));
            if (o == 0 && j == 0) f.label = "a label long enough to need the heap";
            list.push_back(f);
        }
    }
    return set;
}

// Minimal plugins for measuring the adapter alone. FixedSet returns a copy of the typical set,
// and notes how many allocations its own copy took, so that the adapter's share of a call can
// be told apart.
class BenchPlugin : public Plugin {
public:
    explicit BenchPlugin(float rate, bool fixed) : Plugin(rate), m_fixed(fixed) {
        if (m_fixed) m_set = typicalSet();
    }

    std::string getIdentifier() const override { return m_fixed ? "bench-fixed" : "bench-empty"; }
    std::string getName() const override { return getIdentifier(); }
    std::string getDescription() const override { return ""; }
    std::string getMaker() const override { return ""; }
    std::string getCopyright() const override { return ""; }
    int getPluginVersion() const override { return 1; }
    bool initialise(unsigned int, unsigned int, unsigned int) override { return true; }
    void reset() override {}
    InputDomain getInputDomain() const override { return TimeDomain; }

    OutputList getOutputDescriptors() const override {
        OutputList list(3);
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].identifier = "out" + std::to_string(i);
            list[i].hasFixedBinCount = true;
            list[i].binCount = unsigned(i + 1);
        }
        return list;
    }

    FeatureSet process(const float *const *, RealTime) override {
        if (!m_fixed) return FeatureSet();
        const unsigned long long before = allocationsSoFar();
        FeatureSet copy = m_set;
        ownAllocations += allocationsSoFar() - before;
        return copy;
    }

    FeatureSet getRemainingFeatures() override { return FeatureSet(); }

    // Allocations made inside process on this thread, summed over its instances.
    static thread_local unsigned long long ownAllocations;

private:
    bool m_fixed;
    FeatureSet m_set;
};

thread_local unsigned long long BenchPlugin::ownAllocations = 0;

struct EmptyPlugin : BenchPlugin {
    explicit EmptyPlugin(float rate) : BenchPlugin(rate, false) {}
};
struct FixedSetPlugin : BenchPlugin {
    explicit FixedSetPlugin(float rate) : BenchPlugin(rate, true) {}
};

PluginAdapter<EmptyPlugin> emptyAdapter;
PluginAdapter<FixedSetPlugin> fixedSetAdapter;

// One instance per benchmark thread; blocks_per_s sums over the threads, so the 8-thread run
// against the 1-thread run shows how the process path scales.
void adapterProcess(benchmark::State &state, const MirlPluginDescriptor *d) {
    MirlPluginHandle h = d ? d->instantiate(d, sampleRate) : nullptr;
    if (!h) {
        state.SkipWithError("cannot instantiate the bench plugin");
        return;
    }
    d->initialise(h, 1, 1024, 1024);
    std::vector<float> silence(1024, 0.0f);
    const float *buffers[] = {silence.data()};
    // The first calls grow the adapter's buffers; the steady state starts after them.
    for (int i = 0; i < 4; ++i) d->process(h, buffers, 0, 0);

    const unsigned long long ownBefore = BenchPlugin::ownAllocations;
    const unsigned long long before = allocationsSoFar();
    int sec = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d->process(h, buffers, sec, 0));
        ++sec;
    }
    const double calls = double(state.iterations());
    const double total = double(allocationsSoFar() - before);
    const double own = double(BenchPlugin::ownAllocations - ownBefore);
    // Per call on one thread: averaged, not summed, over the threads.
    state.counters["allocs_per_process"] =
        benchmark::Counter(total / calls, benchmark::Counter::kAvgThreads);
    state.counters["adapter_allocs_per_process"] =
        benchmark::Counter((total - own) / calls, benchmark::Counter::kAvgThreads);
    state.counters["blocks_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    d->cleanup(h);
}

// The same plugin called directly, without the flat interface: the adapter's cost per call is
// the difference to AdapterProcess/empty-set.
void directEmptySet(benchmark::State &state) {
    Plugin *plugin = new EmptyPlugin(sampleRate);
    benchmark::DoNotOptimize(plugin); // keeps the call virtual, as the adapter's is
    plugin->initialise(1, 1024, 1024);
    std::vector<float> silence(1024, 0.0f);
    const float *buffers[] = {silence.data()};
    int sec = 0;
    for (auto _ : state) {
        Plugin::FeatureSet set = plugin->process(buffers, RealTime(sec, 0));
        benchmark::DoNotOptimize(set);
        ++sec;
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    delete plugin;
}

void adapterEmptySet(benchmark::State &state) {
    adapterProcess(state, emptyAdapter.getDescriptor());
}
void adapterFixedSet(benchmark::State &state) {
    adapterProcess(state, fixedSetAdapter.getDescriptor());
}

// The conversion alone, of a set the plugin has already made: time and allocations per call.
// The adapter's only allocation is its copy of the one label.
void adapterConvert(benchmark::State &state) {
    typedef PluginAdapterBase::Impl Impl;
    const MirlPluginDescriptor *d = fixedSetAdapter.getDescriptor();
    MirlPluginHandle h = d ? d->instantiate(d, sampleRate) : nullptr;
    Impl::State *instance = h ? Impl::findInstance(h) : nullptr;
    if (!instance) {
        state.SkipWithError("cannot instantiate the bench plugin");
        return;
    }
    d->initialise(h, 1, 1024, 1024);
    std::vector<float> silence(1024, 0.0f);
    const float *buffers[] = {silence.data()};
    for (int i = 0; i < 4; ++i) d->process(h, buffers, 0, 0); // outputs loaded, buffers grown

    const Plugin::FeatureSet set = typicalSet();
    const unsigned long long before = allocationsSoFar();
    for (auto _ : state) {
        benchmark::DoNotOptimize(instance->impl->convertFeatures(*instance, set));
    }
    state.counters["allocs_per_call"] =
        double(allocationsSoFar() - before) / double(state.iterations());
    d->cleanup(h);
}

#ifdef MIRL_TEST_PLUGIN_PATH
// The same empty call through a loaded library, as a host makes it: the test plugin with
// "produce_output" off returns an empty set at once, like EmptyPlugin. Inside a shared library
// the adapter's per-thread lookups cost a call into the dynamic loader more.
void libraryEmptySet(benchmark::State &state) {
    const MirlPluginDescriptor *d = testPluginDescriptor(0);
    MirlPluginHandle h = d ? d->instantiate(d, sampleRate) : nullptr;
    if (!h || !d->initialise(h, 1, 1024, 1024)) {
        state.SkipWithError("cannot load " MIRL_TEST_PLUGIN_PATH);
        return;
    }
    d->setParameter(h, 0, 0.0f);
    std::vector<float> silence(1024, 0.0f);
    const float *buffers[] = {silence.data()};
    for (int i = 0; i < 4; ++i) d->process(h, buffers, 0, 0);
    int sec = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d->process(h, buffers, sec, 0));
        ++sec;
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    d->cleanup(h);
}

BENCHMARK(libraryEmptySet)
    ->Name("AdapterProcess/library-empty-set")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#endif

// The flat call's cost over the direct one, interleaved: every round times a batch of direct
// calls on an EmptyPlugin and a batch of flat calls on another (in process, or the test
// plugin's library with "produce_output" off), in an order that alternates between rounds, so
// that both see the same load and clock. Reports the median per-call time of each and the
// median of the per-round differences with its 10th-90th percentile range, in ns.
double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void flatOverDirect(benchmark::State &state, const MirlPluginDescriptor *d, bool testPlugin) {
    MirlPluginHandle h = d ? d->instantiate(d, sampleRate) : nullptr;
    if (!h || !d->initialise(h, 1, 1024, 1024)) {
        state.SkipWithError("cannot instantiate the plugin");
        return;
    }
    if (testPlugin) d->setParameter(h, 0, 0.0f);
    Plugin *plugin = new EmptyPlugin(sampleRate);
    benchmark::DoNotOptimize(plugin); // keeps the call virtual, as the adapter's is
    plugin->initialise(1, 1024, 1024);
    std::vector<float> silence(1024, 0.0f);
    const float *buffers[] = {silence.data()};
    for (int i = 0; i < 4; ++i) d->process(h, buffers, 0, 0);

    using Clock = std::chrono::steady_clock;
    const int batch = 2048;
    auto timeDirect = [&] {
        const auto t0 = Clock::now();
        for (int sec = 0; sec < batch; ++sec) {
            Plugin::FeatureSet set = plugin->process(buffers, RealTime(sec, 0));
            benchmark::DoNotOptimize(set);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch;
    };
    auto timeFlat = [&] {
        const auto t0 = Clock::now();
        for (int sec = 0; sec < batch; ++sec)
            benchmark::DoNotOptimize(d->process(h, buffers, sec, 0));
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch;
    };
    std::vector<double> direct, flat, extra;
    bool directFirst = true;
    for (auto _ : state) {
        double a, b;
        if (directFirst) {
            a = timeDirect();
            b = timeFlat();
        } else {
            b = timeFlat();
            a = timeDirect();
        }
        directFirst = !directFirst;
        state.SetIterationTime((a + b) * batch * 1e-9);
        direct.push_back(a);
        flat.push_back(b);
        extra.push_back(b - a);
    }
    state.counters["direct_ns"] = percentileOf(direct, 0.5);
    state.counters["flat_ns"] = percentileOf(flat, 0.5);
    state.counters["overhead_ns"] = percentileOf(extra, 0.5);
    state.counters["overhead_p10"] = percentileOf(extra, 0.1);
    state.counters["overhead_p90"] = percentileOf(extra, 0.9);
    delete plugin;
    d->cleanup(h);
}

void flatOverDirectInProcess(benchmark::State &state) {
    flatOverDirect(state, emptyAdapter.getDescriptor(), false);
}
BENCHMARK(flatOverDirectInProcess)->Name("FlatOverDirect/empty-set")->UseManualTime();

#ifdef MIRL_TEST_PLUGIN_PATH
void flatOverDirectLibrary(benchmark::State &state) {
    flatOverDirect(state, testPluginDescriptor(0), true);
}
BENCHMARK(flatOverDirectLibrary)->Name("FlatOverDirect/library-empty-set")->UseManualTime();
#endif

BENCHMARK(directEmptySet)
    ->Name("AdapterProcess/direct-empty-set")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(adapterEmptySet)->Name("AdapterProcess/empty-set")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(adapterFixedSet)
    ->Name("AdapterProcess/12-features-1-label")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(adapterConvert)->Name("AdapterConvert/12-features-1-label");

} // namespace
