// What mirl-host's run costs at the least: decoding an audio file with libsndfile and calling
// the test plugin on every block, with nothing placed or written. bench/host_bench.sh compares
// the host's own time with this. Registered only when MIRL_BENCH_AUDIO names the file, since
// the input is too large to make for every run of the benchmarks.
//
// HostBaseline/time feeds mirl-test-plugin blocks of 1024 frames, step 1024;
// HostBaseline/freq feeds mirl-test-plugin-freq Hann-windowed spectra of blocks of 2048,
// step 2048, made with the SDK's FFT as any host has to.

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/mirl.h"
#include "plugin-model/FFT.h"

#ifdef MIRL_TEST_PLUGIN_PATH
namespace {

// Loaded once for the whole program and never unloaded: descriptors stay valid.
const MirlPluginDescriptor *baselineDescriptor(unsigned int index) {
    static void *library = dlopen(MIRL_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    void *symbol = dlsym(library, "mirlGetPluginDescriptor");
    if (!symbol) return nullptr;
    const auto entry = reinterpret_cast<MirlGetPluginDescriptorFunction>(symbol);
    return entry(MIRL_API_VERSION, index);
}

void decodeAndProcess(benchmark::State &state, const std::string &path, unsigned int index,
                      unsigned int block) {
    const MirlPluginDescriptor *d = baselineDescriptor(index);
    if (!d) {
        state.SkipWithError("cannot load " MIRL_TEST_PLUGIN_PATH);
        return;
    }
    const bool freq = d->inputDomain == mirlFrequencyDomain;
    double seconds = 0;
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file) {
            state.SkipWithError("cannot open MIRL_BENCH_AUDIO");
            return;
        }
        const unsigned int channels = unsigned(std::min(info.channels, 10));
        MirlPluginHandle h = d->instantiate(d, float(info.samplerate));
        if (!h || !d->initialise(h, channels, block, block)) {
            sf_close(file);
            state.SkipWithError("instantiate or initialise failed");
            return;
        }
        std::vector<float> interleaved(size_t(block) * unsigned(info.channels));
        std::vector<std::vector<float>> input(channels, std::vector<float>(block + 2));
        std::vector<const float *> buffers(channels);
        for (unsigned int c = 0; c < channels; ++c) buffers[c] = input[c].data();
        std::vector<double> window(block), re(block), reOut(block), imOut(block);
        for (unsigned int i = 0; i < block; ++i)
            window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / block);
        int64_t frame = 0;
        sf_count_t got;
        while ((got = sf_readf_float(file, interleaved.data(), block)) > 0) {
            for (unsigned int c = 0; c < channels; ++c) {
                float *out = input[c].data();
                for (sf_count_t i = 0; i < got; ++i)
                    out[i] = interleaved[size_t(i) * info.channels + c];
                std::fill(out + got, out + block, 0.0f);
                if (freq) {
                    for (unsigned int i = 0; i < block; ++i) re[i] = out[i] * window[i];
                    _MirlPlugin::Mirl::FFT::forward(block, re.data(), nullptr, reOut.data(),
                                                    imOut.data());
                    for (unsigned int k = 0; k <= block / 2; ++k) {
                        out[2 * k] = float(reOut[k]);
                        out[2 * k + 1] = float(imOut[k]);
                    }
                }
            }
            const int64_t ns = frame * 1000000000 / info.samplerate;
            benchmark::DoNotOptimize(
                d->process(h, buffers.data(), int32_t(ns / 1000000000), int32_t(ns % 1000000000)));
            frame += block;
        }
        benchmark::DoNotOptimize(d->getRemainingFeatures(h));
        d->cleanup(h);
        sf_close(file);
        seconds += double(info.frames) / info.samplerate;
    }
    state.counters["audio_s"] =
        benchmark::Counter(state.iterations() ? seconds / double(state.iterations()) : 0);
}

const bool registered = [] {
    const char *path = std::getenv("MIRL_BENCH_AUDIO");
    if (!path || !*path) return false;
    const std::string file = path;
    benchmark::RegisterBenchmark(
        "HostBaseline/time", [file](benchmark::State &s) { decodeAndProcess(s, file, 0, 1024); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "HostBaseline/freq", [file](benchmark::State &s) { decodeAndProcess(s, file, 1, 2048); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

} // namespace
#endif
