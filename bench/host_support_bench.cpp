// The host-support run loop in C++ on a mono signal held in memory (arguments: the test plugin's
// index, the signal's length in ms): what the Python module's mirl.run does without Python.
// bench/python_bench.py compares the two at run lengths of about 1, 2 and 35 ms.

#include <benchmark/benchmark.h>

#if defined(MIRL_TEST_PLUGIN_PATH) && defined(MIRL_BENCH_HOST_SUPPORT)

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/PluginLoader.h"
#include "host/lib/RunLoop.h"

namespace {

class MemorySource : public MirlHost::AudioSource {
public:
    MemorySource(const std::vector<float> &samples, uint32_t rate)
        : m_samples(samples), m_rate(rate) {}
    uint32_t channels() const override { return 1; }
    uint32_t sampleRate() const override { return m_rate; }
    int64_t frames() const override { return static_cast<int64_t>(m_samples.size()); }
    int64_t read(float *out, int64_t count) override {
        const int64_t n = std::min<int64_t>(count, frames() - m_position);
        std::copy(m_samples.begin() + m_position, m_samples.begin() + m_position + n, out);
        m_position += n;
        return n;
    }

private:
    const std::vector<float> &m_samples;
    uint32_t m_rate;
    int64_t m_position = 0;
};

// Keeps every feature, as the module does before it makes its arrays.
class KeepingSink : public MirlHost::FeatureSink {
public:
    void begin(const MirlHost::RunInfo &run) override { m_kept.assign(run.outputs.size(), {}); }
    void add(size_t output, const MirlHost::PlacedFeature &f) override {
        m_kept[output].push_back(f);
    }
    void finish(const MirlHost::RunInfo &) override {}

private:
    std::vector<std::vector<MirlHost::PlacedFeature>> m_kept;
};

void HostSupportRun(benchmark::State &state) {
    std::string error;
    static std::unique_ptr<MirlHost::PluginLibrary> library =
        MirlHost::PluginLibrary::open(MIRL_TEST_PLUGIN_PATH, error);
    if (!library || library->plugins().empty()) {
        state.SkipWithError("cannot load the test plugin");
        return;
    }
    const MirlPluginDescriptor *d = library->plugins()[state.range(0)].descriptor;
    const uint32_t rate = 44100;
    std::vector<float> samples(static_cast<size_t>(state.range(1)) * rate / 1000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(0.01 * double(i)));
    for (auto _ : state) {
        MemorySource source(samples, rate);
        KeepingSink sink;
        MirlHost::RunOptions options;
        MirlHost::runPlugin(d, library->path(), source, options, {&sink});
    }
}
BENCHMARK(HostSupportRun)
    ->Args({0, 20000})
    ->Args({0, 45000})
    ->Args({1, 1500})
    ->Args({1, 3000})
    ->Args({1, 55000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

#endif
