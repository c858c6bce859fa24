// Each example plugin over ten seconds of stereo 44.1 kHz noise at its preferred sizes, as
// classes called directly. The counter "x_realtime" is seconds of audio per second of CPU on
// one core; the goal is at least 100 for every plugin.
//
// Hosts mix stereo down for single-channel plugins and transform blocks for frequency-domain
// ones; "host_transform" adds that work (Hann window and the SDK's FFT, as mirl-host does) so
// that both the plugin's own cost and a run's are on record.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "examples/Chroma.h"
#include "examples/Loudness.h"
#include "examples/Mel.h"
#include "examples/Onsets.h"
#include "examples/Pitch.h"
#include "examples/SpectralShape.h"
#include "plugin-model/FFT.h"

using _MirlPlugin::Mirl::FFT;
using _MirlPlugin::Mirl::Plugin;

namespace {

constexpr float rate = 44100.0f;
constexpr double seconds = 10.0;

std::vector<std::vector<float>> stereoNoise() {
    std::mt19937 random(5);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(seconds * rate)));
    for (auto &channel : out) {
        for (float &v : channel) v = gauss(random);
    }
    return out;
}

// The plugin's input as a host hands it over: per block, one pointer per channel to blockSize
// samples, or to blockSize / 2 + 1 interleaved bins of a Hann-windowed block.
struct Blocks {
    unsigned int channels, step, block;
    std::vector<std::vector<std::vector<float>>> data; // [block][channel][value]
    std::vector<std::vector<float>> samples;           // [block] the first channel's samples

    Blocks(const Plugin &plugin, bool transform, const std::vector<std::vector<float>> &audio)
        : channels(std::min<unsigned int>(plugin.getMaxChannelCount(), audio.size())),
          step(plugin.getPreferredStepSize()), block(plugin.getPreferredBlockSize()) {
        for (size_t start = 0; start < audio[0].size(); start += step) {
            data.push_back(std::vector<std::vector<float>>(channels));
            for (unsigned int c = 0; c < channels; ++c) {
                std::vector<float> samples(block);
                for (unsigned int i = 0; i < block && start + i < audio[0].size(); ++i) {
                    // One channel gets the mean of both, as mirl-host mixes.
                    samples[i] = channels == 1 ? 0.5f * (audio[0][start + i] + audio[1][start + i])
                                               : audio[c][start + i];
                }
                if (c == 0) this->samples.push_back(samples);
                data.back()[c] = transform ? spectrum(samples) : samples;
            }
        }
    }

    static std::vector<float> spectrum(const std::vector<float> &samples) {
        const unsigned int n = static_cast<unsigned int>(samples.size());
        std::vector<double> re(n), outRe(n), outIm(n);
        for (unsigned int i = 0; i < n; ++i) {
            re[i] = samples[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
        }
        FFT::forward(n, re.data(), nullptr, outRe.data(), outIm.data());
        std::vector<float> bins(n + 2);
        for (unsigned int k = 0; k <= n / 2; ++k) {
            bins[2 * k] = static_cast<float>(outRe[k]);
            bins[2 * k + 1] = static_cast<float>(outIm[k]);
        }
        return bins;
    }
};

template <typename P>
void runExample(benchmark::State &state, bool hostTransform) {
    const auto audio = stereoNoise();
    P plugin(rate);
    const bool frequencyDomain = plugin.getInputDomain() == Plugin::FrequencyDomain;
    const Blocks blocks(plugin, frequencyDomain, audio);
    if (!plugin.initialise(blocks.channels, blocks.step, blocks.block)) {
        state.SkipWithError("initialise refused the preferred sizes");
        return;
    }
    std::vector<const float *> pointers(blocks.channels);
    for (auto _ : state) {
        plugin.reset();
        for (size_t i = 0; i < blocks.data.size(); ++i) {
            const auto &b = blocks.data[i];
            for (unsigned int c = 0; c < blocks.channels; ++c) pointers[c] = b[c].data();
            // The host's work on this block: window and transform it again, once per channel.
            for (unsigned int c = 0; hostTransform && c < blocks.channels; ++c)
                benchmark::DoNotOptimize(Blocks::spectrum(blocks.samples[i]));
            // Real block times: onsets, notes and keys are decided on them.
            const auto time = _MirlPlugin::Mirl::RealTime::frame2RealTime(
                static_cast<int32_t>(i * blocks.step), static_cast<unsigned int>(rate));
            benchmark::DoNotOptimize(plugin.process(pointers.data(), time));
        }
        benchmark::DoNotOptimize(plugin.getRemainingFeatures());
    }
    state.counters["x_realtime"] = benchmark::Counter(
        seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The numpy baseline for "mel" (bench/mel_numpy_baseline.py) in a child interpreter on one
// thread; the time is the script's own, without the interpreter's start-up.
void numpyMel(benchmark::State &state) {
    std::string script = __FILE__; // the script lives beside this file
    script = script.substr(0, script.find_last_of('/') + 1) + "mel_numpy_baseline.py";
    const std::string command =
        "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 " + script;
    for (auto _ : state) {
        FILE *child = popen(command.c_str(), "r");
        double elapsed = -1.0;
        if (!child || std::fscanf(child, "%lf", &elapsed) != 1) elapsed = -1.0;
        if (child) pclose(child);
        if (!(elapsed > 0.0)) {
            state.SkipWithError("the numpy baseline did not run (apt-get install python3-numpy)");
            return;
        }
        state.SetIterationTime(elapsed);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

void ExamplesLoudness(benchmark::State &state) { runExample<Loudness>(state, false); }
void ExamplesOnsets(benchmark::State &state) { runExample<Onsets>(state, false); }
void ExamplesOnsets_host_transform(benchmark::State &state) { runExample<Onsets>(state, true); }
void ExamplesPitch(benchmark::State &state) { runExample<Pitch>(state, false); }
// The peer, Debian's aubiopitch (yinfft, the same sizes), on the same noise from a WAV file,
// timed by the wall clock since its work is a child process's; it includes the program's
// start and the file's reading.
void ExamplesPitch_aubiopitch(benchmark::State &state) {
    const auto audio = stereoNoise();
    char dir[] = "/tmp/examples_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string wav = std::string(dir) + "/noise.wav";
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> frames;
    for (size_t i = 0; i < audio[0].size(); ++i)
        frames.insert(frames.end(), {audio[0][i], audio[1][i]});
    if (SNDFILE *file = sf_open(wav.c_str(), SFM_WRITE, &info)) {
        sf_writef_float(file, frames.data(), static_cast<sf_count_t>(audio[0].size()));
        sf_close(file);
    }
    const std::string command =
        "aubiopitch -p yinfft -B 2048 -H 512 -i '" + wav + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("aubiopitch did not run (apt-get install aubio-tools)");
    } else {
        for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
        state.counters["x_realtime"] = benchmark::Counter(
            seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    std::remove(wav.c_str());
    rmdir(dir);
}
void ExamplesSpectralShape(benchmark::State &state) { runExample<SpectralShape>(state, false); }
void ExamplesSpectralShape_host_transform(benchmark::State &state) {
    runExample<SpectralShape>(state, true);
}
void ExamplesChroma(benchmark::State &state) { runExample<Chroma>(state, false); }
void ExamplesChroma_host_transform(benchmark::State &state) { runExample<Chroma>(state, true); }
void ExamplesMel(benchmark::State &state) { runExample<Mel>(state, false); }
void ExamplesMel_host_transform(benchmark::State &state) { runExample<Mel>(state, true); }
void ExamplesMel_numpy_baseline(benchmark::State &state) { numpyMel(state); }

BENCHMARK(ExamplesLoudness)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesOnsets)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesOnsets_host_transform)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesPitch)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesPitch_aubiopitch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExamplesSpectralShape)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesSpectralShape_host_transform)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesChroma)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesChroma_host_transform)->Unit(benchmark::kMillisecond);
// Ours with the host's transform against numpy doing the same (its FFT included), in turn.
BENCHMARK(ExamplesMel)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesMel_host_transform)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesMel_numpy_baseline)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
