// The example plugins over ten seconds of stereo 44.1 kHz audio at their preferred sizes. The
// counter "realtime" is seconds of audio analysed per second: the goal is at least 100. For
// frequency-domain plugins the spectra are made once, before timing, as a host would make
// them; only the plugin's own work is timed.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "examples/Chroma.h"
#include "examples/Onsets.h"
#include "examples/Pitch.h"
#include "plugin-model/FFT.h"

namespace {

using _MirlPlugin::Mirl::FFT;
using _MirlPlugin::Mirl::Plugin;
using _MirlPlugin::Mirl::RealTime;

const float benchRate = 44100.0f;
const double benchSeconds = 10.0;

// A melody of harmonic tones, a new note every 0.25 s, over quiet noise; a little different
// in each channel.
std::vector<std::vector<float>> stereoMusic()
{
    const size_t frames = size_t(benchSeconds * benchRate);
    std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const int melody[] = {57, 60, 64, 67, 69, 67, 64, 62};
    for (size_t i = 0; i < frames; ++i) {
        const double t = i / double(benchRate);
        const double hz = 440.0 * std::pow(2.0, (melody[size_t(t * 4) % 8] - 69) / 12.0);
        double v = 0.0;
        for (int k = 1; k <= 6; ++k) v += std::sin(2.0 * M_PI * k * hz * t) / k;
        const double envelope = std::exp(-6.0 * std::fmod(t, 0.25));
        for (size_t c = 0; c < 2; ++c) channels[c][i] = float(0.3 * envelope * v) + noise(random);
    }
    return channels;
}

// Every block the host would hand the plugin, in its input domain, with its time.
struct Blocks {
    std::vector<std::vector<std::vector<float>>> data;  // block, channel, samples or bins
    std::vector<RealTime> times;
};

Blocks framed(const Plugin &plugin)
{
    static const auto music = stereoMusic();
    const unsigned int step = plugin.getPreferredStepSize(), block = plugin.getPreferredBlockSize();
    const bool frequency = plugin.getInputDomain() == Plugin::FrequencyDomain;
    std::vector<double> re(block), reOut(block), imOut(block);
    Blocks blocks;
    for (size_t start = 0; start < music[0].size(); start += step) {
        std::vector<std::vector<float>> channels;
        for (const auto &samples : music) {
            std::vector<float> b(block);
            for (unsigned int i = 0; i < block; ++i)
                b[i] = start + i < samples.size() ? samples[start + i] : 0.0f;
            if (frequency) {
                for (unsigned int i = 0; i < block; ++i)
                    re[i] = b[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / block));
                FFT::forward(block, re.data(), nullptr, reOut.data(), imOut.data());
                b.assign(block + 2, 0.0f);
                for (unsigned int k = 0; k <= block / 2; ++k) {
                    b[2 * k] = float(reOut[k]);
                    b[2 * k + 1] = float(imOut[k]);
                }
            }
            channels.push_back(std::move(b));
        }
        blocks.data.push_back(std::move(channels));
        blocks.times.push_back(RealTime::frame2RealTime(int32_t(start), unsigned(benchRate)));
    }
    return blocks;
}

template <typename P>
void exampleRun(benchmark::State &state)
{
    P plugin(benchRate);
    const Blocks blocks = framed(plugin);
    if (!plugin.initialise(2, plugin.getPreferredStepSize(), plugin.getPreferredBlockSize())) {
        state.SkipWithError("initialise refused stereo at the preferred sizes");
        return;
    }
    std::vector<const float *> pointers(2);
    for (auto _ : state) {
        plugin.reset();
        for (size_t b = 0; b < blocks.data.size(); ++b) {
            for (size_t c = 0; c < 2; ++c) pointers[c] = blocks.data[b][c].data();
            benchmark::DoNotOptimize(plugin.process(pointers.data(), blocks.times[b]));
        }
        benchmark::DoNotOptimize(plugin.getRemainingFeatures());
    }
    state.counters["realtime"] =
        benchmark::Counter(benchSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(exampleRun<Onsets>)->Name("ExampleRun/onsets")->Unit(benchmark::kMillisecond);
BENCHMARK(exampleRun<Pitch>)->Name("ExampleRun/pitch")->Unit(benchmark::kMillisecond);
BENCHMARK(exampleRun<Chroma>)->Name("ExampleRun/chroma")->Unit(benchmark::kMillisecond);
