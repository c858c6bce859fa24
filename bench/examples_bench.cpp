// Each example plugin over ten seconds of stereo 44.1 kHz noise at its preferred sizes, as
// classes called directly (tempo with a beat on top, see noiseWithBeats). The counter "x_realtime"
// is seconds of audio per second of CPU on one core; the goal is at least 100 for every plugin.
//
// Beside onsets and tempo, Debian's aubioonset and aubiotrack (when installed) read the same
// audio from a WAV file, timed by the wall clock around the whole process; the ratio of the
// x_realtime figures is the comparison. They are skipped when the tools are missing.
//
// Hosts mix stereo down for single-channel plugins and transform blocks for frequency-domain
// ones; "host_transform" adds that work (Hann window and the SDK's FFT, as mirl-host does) so
// that both the plugin's own cost and a run's are on record.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
#include "examples/Tempo.h"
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

// The noise with a loud 5 ms burst every half second on top: a beat at 120 BPM, so that the
// tempo example's final pass (which gives up on input without onsets) does all its work.
std::vector<std::vector<float>> noiseWithBeats() {
    auto audio = stereoNoise();
    for (size_t start = size_t(0.25 * rate); start < audio[0].size(); start += size_t(0.5 * rate)) {
        for (size_t i = 0; i < size_t(0.005 * rate) && start + i < audio[0].size(); ++i) {
            const float burst = 0.8f * std::exp(-float(i) / (0.001f * rate));
            for (auto &channel : audio) channel[start + i] += (i % 2 ? burst : -burst);
        }
    }
    return audio;
}

template <typename P>
void runExample(benchmark::State &state, bool hostTransform, bool beats = false) {
    const auto audio = beats ? noiseWithBeats() : stereoNoise();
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

// The noise as a 16-bit stereo WAV file in /tmp, written once; empty if it cannot be.
const std::string &noiseWav() {
    static const std::string path = [] {
        std::string p = "/tmp/mirl_examples_bench_" + std::to_string(getpid()) + ".wav";
        const auto audio = stereoNoise();
        FILE *f = std::fopen(p.c_str(), "wb");
        if (!f) return std::string();
        const uint32_t frames = uint32_t(audio[0].size()), bytes = frames * 4;
        auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
        auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
        std::fwrite("RIFF", 1, 4, f);
        u32(36 + bytes);
        std::fwrite("WAVEfmt ", 1, 8, f);
        u32(16);
        u16(1); // PCM
        u16(2);
        u32(uint32_t(rate));
        u32(uint32_t(rate) * 4);
        u16(4);
        u16(16);
        std::fwrite("data", 1, 4, f);
        u32(bytes);
        for (uint32_t i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                const float x = std::clamp(audio[size_t(c)][i], -1.0f, 1.0f);
                u16(uint16_t(int16_t(std::lround(x * 32767.0f))));
            }
        }
        std::fclose(f);
        std::atexit([] { std::remove(noiseWav().c_str()); });
        return p;
    }();
    return path;
}

// One run of a peer tool on the noise file, output discarded; false if it did not succeed.
bool runPeer(const char *tool) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execlp(tool, tool, "-i", noiseWav().c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void runPeerBenchmark(benchmark::State &state, const char *tool) {
    if (noiseWav().empty() || !runPeer(tool)) {
        state.SkipWithError("peer tool missing or failing (apt-get install aubio-tools)");
        return;
    }
    for (auto _ : state) {
        if (!runPeer(tool)) {
            state.SkipWithError("peer tool failed");
            return;
        }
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
void ExamplesOnsets_aubioonset(benchmark::State &state) { runPeerBenchmark(state, "aubioonset"); }
void ExamplesTempo(benchmark::State &state) { runExample<Tempo>(state, false, true); }
void ExamplesTempo_host_transform(benchmark::State &state) { runExample<Tempo>(state, true, true); }
void ExamplesTempo_aubiotrack(benchmark::State &state) { runPeerBenchmark(state, "aubiotrack"); }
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
// The peers run in a child process: wall-clock time is theirs.
BENCHMARK(ExamplesOnsets_aubioonset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExamplesTempo)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesTempo_host_transform)->Unit(benchmark::kMillisecond);
BENCHMARK(ExamplesTempo_aubiotrack)->Unit(benchmark::kMillisecond)->UseRealTime();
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
