// Several plugins in one pass (runPlugins: one decode, a thread per plugin) against each of
// them alone, on the same 60-second stereo input held in memory. Every round times each plugin
// alone, the pass, and the five apart (below), each once, starting one job later than the
// round before, so that a machine whose load moves weighs on every side alike. A round's
// ratio is the pass's time over the slowest of that round's plugins alone; "together/slowest"
// is the median of the rounds' ratios, "p10" and "p90" their 10th and 90th percentiles, and
// "best_ratio" the best pass over the best alone of the slowest plugin (noise only adds time).
// The goal is at most 1.1 on a machine with a core free for each plugin.
//
// "Apart" runs the five plugins alone at once, each on its own thread and source, with
// nothing shared: "apart/slowest" is what the machine itself charges for five busy threads
// (shared caches and clock, other load), which no way of feeding them avoids, and
// "together/apart" what the shared decoding adds on top of that.

#include <benchmark/benchmark.h>

#if defined(MIRL_EXAMPLES_PATH) && defined(MIRL_BENCH_HOST_SUPPORT)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void ExamplesTogether(benchmark::State &state) {
    std::string error;
    static std::unique_ptr<MirlHost::PluginLibrary> library =
        MirlHost::PluginLibrary::open(MIRL_EXAMPLES_PATH, error);
    if (!library) {
        state.SkipWithError("cannot load mirl-examples");
        return;
    }
    const std::vector<std::string> ids = {"loudness", "onsets", "pitch", "spectral-shape",
                                          "chroma"};
    std::vector<const MirlPluginDescriptor *> plugins;
    for (const std::string &id : ids) {
        for (const auto &p : library->plugins()) {
            if (p.descriptor->identifier == id) plugins.push_back(p.descriptor);
        }
    }
    if (plugins.size() != ids.size()) {
        state.SkipWithError("mirl-examples lacks one of the five plugins");
        return;
    }
    const uint32_t rate = 44100;
    std::vector<float> samples(size_t(rate) * 60 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i) / rate;
        samples[2 * i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t)));
        samples[2 * i + 1] = float(0.2 * std::sin(2 * M_PI * 330 * t));
    }
    auto alone = [&](size_t p) {
        StereoMemorySource source(samples, rate);
        CountingSink sink;
        MirlHost::RunOptions options;
        options.warn = [](const std::string &) {};
        const auto start = std::chrono::steady_clock::now();
        MirlHost::runPlugin(plugins[p], library->path(), source, options, {&sink});
        return seconds(start);
    };
    auto together = [&] {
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
        return seconds(start);
    };

    // The machine's own cost of five busy threads at once, whatever feeds them: each plugin
    // alone on a thread of its own, with its own source, all started together.
    auto apart = [&] {
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (size_t p = 0; p < plugins.size(); ++p) threads.emplace_back([&, p] { alone(p); });
        for (std::thread &t : threads) t.join();
        return seconds(start);
    };

    std::vector<std::vector<double>> aloneTimes(plugins.size());
    std::vector<double> togetherTimes, slowestTimes, ratios, apartRatios, overApart;
    size_t round = 0;
    for (auto _ : state) {
        // Jobs 0..n-1 are the plugins alone, n the pass, n + 1 the threads apart; each round
        // starts one job later than the last.
        const size_t n = plugins.size();
        std::vector<double> times(n + 2);
        for (size_t k = 0; k < n + 2; ++k) {
            const size_t job = (k + round) % (n + 2);
            times[job] = job < n ? alone(job) : job == n ? together() : apart();
        }
        const double slowest = *std::max_element(times.begin(), times.begin() + n);
        for (size_t p = 0; p < n; ++p) aloneTimes[p].push_back(times[p]);
        togetherTimes.push_back(times[n]);
        slowestTimes.push_back(slowest);
        ratios.push_back(times[n] / slowest);
        apartRatios.push_back(times[n + 1] / slowest);
        overApart.push_back(times[n] / times[n + 1]);
        state.SetIterationTime(std::accumulate(times.begin(), times.end(), 0.0));
        ++round;
    }
    state.counters["together/slowest"] = percentile(ratios, 0.5);
    state.counters["p10"] = percentile(ratios, 0.1);
    state.counters["p90"] = percentile(ratios, 0.9);
    // Machine noise only adds time: the best pass over the slowest plugin's best alone.
    double bestSlowest = 0;
    for (const auto &t : aloneTimes) bestSlowest = std::max(bestSlowest, percentile(t, 0.0));
    state.counters["best_ratio"] = percentile(togetherTimes, 0.0) / bestSlowest;
    state.counters["apart/slowest"] = percentile(apartRatios, 0.5);
    state.counters["together/apart"] = percentile(overApart, 0.5);
    state.counters["together_ms"] = 1000 * percentile(togetherTimes, 0.5);
    state.counters["slowest_ms"] = 1000 * percentile(slowestTimes, 0.5);
    for (size_t p = 0; p < plugins.size(); ++p)
        state.counters[ids[p] + "_ms"] = 1000 * percentile(aloneTimes[p], 0.5);
}
BENCHMARK(ExamplesTogether)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

} // namespace

#endif
