// Several plugins in one pass (runPlugins: one decode, a thread per plugin) against each of
// them alone, interleaved in every iteration on the same 60-second stereo input held in
// memory. The counter "together/slowest" is the pass's time over the slowest plugin's alone;
// the goal is at most 1.1 on a machine with a core per plugin.

#include <benchmark/benchmark.h>

#if defined(MIRL_EXAMPLES_PATH) && defined(MIRL_BENCH_HOST_SUPPORT)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/PluginLoader.h"
#include "host/lib/RunLoop.h"

namespace {

class StereoMemorySource : public MirlHost::AudioSource {
public:
    StereoMemorySource(const std::vector<float> &samples, uint32_t rate)
        : m_samples(samples), m_rate(rate) {}
    uint32_t channels() const override { return 2; }
    uint32_t sampleRate() const override { return m_rate; }
    int64_t frames() const override { return int64_t(m_samples.size() / 2); }
    int64_t read(float *out, int64_t count) override {
        const int64_t n = std::min<int64_t>(count, frames() - m_position);
        std::copy(m_samples.begin() + m_position * 2, m_samples.begin() + (m_position + n) * 2,
                  out);
        m_position += n;
        return n;
    }

private:
    const std::vector<float> &m_samples;
    uint32_t m_rate;
    int64_t m_position = 0;
};

class CountingSink : public MirlHost::FeatureSink {
public:
    void begin(const MirlHost::RunInfo &) override {}
    void add(size_t, const MirlHost::PlacedFeature &f) override { m_values += f.values.size(); }
    void finish(const MirlHost::RunInfo &) override {}
    size_t m_values = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void ExamplesTogether(benchmark::State &state) {
    std::string error;
    static std::unique_ptr<MirlHost::PluginLibrary> library =
        MirlHost::PluginLibrary::open(MIRL_EXAMPLES_PATH, error);
    if (!library) {
        state.SkipWithError("cannot load mirl-examples");
        return;
    }
    std::vector<const MirlPluginDescriptor *> plugins;
    for (const char *id : {"loudness", "onsets", "pitch", "spectral-shape", "chroma"}) {
        for (const auto &p : library->plugins()) {
            if (std::string(p.descriptor->identifier) == id) plugins.push_back(p.descriptor);
        }
    }
    const uint32_t rate = 44100;
    std::vector<float> samples(size_t(rate) * 60 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i) / rate;
        samples[2 * i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t)));
        samples[2 * i + 1] = float(0.2 * std::sin(2 * M_PI * 330 * t));
    }
    double together = 0, slowest = 0;
    for (auto _ : state) {
        double worst = 0;
        for (const MirlPluginDescriptor *d : plugins) {
            StereoMemorySource source(samples, rate);
            CountingSink sink;
            const auto start = std::chrono::steady_clock::now();
            MirlHost::runPlugin(d, library->path(), source, {}, {&sink});
            worst = std::max(worst, seconds(start));
        }
        StereoMemorySource source(samples, rate);
        std::vector<CountingSink> sinks(plugins.size());
        std::vector<MirlHost::PluginRun> runs(plugins.size());
        for (size_t i = 0; i < plugins.size(); ++i) {
            runs[i].descriptor = plugins[i];
            runs[i].library = library->path();
            runs[i].options.warn = [](const std::string &) {};
            runs[i].sinks = {&sinks[i]};
        }
        const auto start = std::chrono::steady_clock::now();
        MirlHost::runPlugins(runs, source, {});
        together += seconds(start);
        slowest += worst;
    }
    state.counters["together/slowest"] = together / slowest;
    state.counters["slowest_ms"] = 1000 * slowest / double(state.iterations());
    state.counters["together_ms"] = 1000 * together / double(state.iterations());
}
BENCHMARK(ExamplesTogether)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

#endif
