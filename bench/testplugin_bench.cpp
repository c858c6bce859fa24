// The test plugin's process() per block at block size 1024, in its steady state (past the
// synthetic schedule, so only the two input-derived features come out), against the floor of
// each variant's work: a plain sequential single-precision sum of the block for the time
// domain, one FFT::inverse of the block's size per channel for the frequency domain. Each
// "TestPluginBlock/<variant>" run times the plugin and its floor interleaved per round and
// reports the median ratio (ratio_to_floor, with its 10th-90th percentile range) and the heap
// allocations per block: those of the returned FeatureSet, none of the transform's.

#include "alloc_count.h"
#include "plugin-model/FFT.h"
#include "plugin-model/RealTime.h"
#include "test-plugin/MirlTestPlugin.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using _MirlPlugin::Mirl::FFT;
using _MirlPlugin::Mirl::RealTime;

const unsigned int blockSize = 1024;
const float rate = 44100.0f;

double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void testPluginBlock(benchmark::State &state, bool freq) {
    const unsigned int channels = unsigned(state.range(0));
    MirlTestPlugin plugin(rate, freq);
    plugin.getOutputDescriptors();
    if (!plugin.initialise(channels, blockSize, blockSize)) {
        state.SkipWithError("initialise failed");
        return;
    }
    // Time domain: a 440 Hz sine; frequency domain: the spectrum of a sine that fits the
    // block 8 times (bins 0 .. n/2, interleaved).
    std::vector<std::vector<float>> input(channels);
    for (auto &c : input) {
        if (freq) {
            c.assign(blockSize + 2, 0.0f);
            c[2 * 8 + 1] = -0.25f * float(blockSize);
        } else {
            c.resize(blockSize);
            for (unsigned int i = 0; i < blockSize; ++i)
                c[i] = float(0.5 * std::sin(2.0 * 3.14159265358979323846 * 440.0 * i / rate));
        }
    }
    std::vector<const float *> buffers;
    for (auto &c : input) buffers.push_back(c.data());
    int block = 0;
    auto processOne = [&] {
        const RealTime t = RealTime::frame2RealTime(block * int(blockSize), unsigned(rate));
        benchmark::DoNotOptimize(plugin.process(buffers.data(), t));
        ++block;
    };
    for (int i = 0; i < 25; ++i) processOne(); // past the synthetic schedule

    // The floor, on the same input. The transform's arrays start on a 64-byte boundary, where
    // it runs fastest (the plugin's do too): on arrays where the allocator happens to put them
    // it is 10-20% slower, by an amount that changes from run to run with the heap's layout.
    std::vector<double> floorArrays(4 * blockSize + 7, 0.0);
    void *start = floorArrays.data();
    size_t space = floorArrays.size() * sizeof(double);
    double *const re =
        static_cast<double *>(std::align(64, 4 * blockSize * sizeof(double), start, space));
    double *const im = re + blockSize, *const outRe = im + blockSize,
                  *const outIm = outRe + blockSize;
    auto floorOne = [&] {
        for (unsigned int c = 0; c < channels; ++c) {
            if (freq) {
                FFT::inverse(blockSize, re, im, outRe, outIm);
                benchmark::DoNotOptimize(outRe);
            } else {
                float sum = 0.0f;
                const float *x = buffers[c];
                for (unsigned int i = 0; i < blockSize; ++i) sum += x[i];
                benchmark::DoNotOptimize(sum);
            }
        }
        benchmark::ClobberMemory();
    };

    const int batch = 64;
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios, pluginNs, floorNs;
    unsigned long long allocations = 0, blocks = 0;
    bool pluginFirst = true;
    for (auto _ : state) {
        double p = 0, f = 0;
        for (int order = 0; order < 2; ++order) {
            const bool doPlugin = (order == 0) == pluginFirst;
            const unsigned long long before = benchAllocationsSoFar();
            const auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                if (doPlugin)
                    processOne();
                else
                    floorOne();
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (doPlugin) {
                p = s;
                allocations += benchAllocationsSoFar() - before;
                blocks += batch;
            } else {
                f = s;
            }
        }
        pluginFirst = !pluginFirst;
        state.SetIterationTime(p + f);
        ratios.push_back(p / f);
        pluginNs.push_back(p * 1e9 / batch);
        floorNs.push_back(f * 1e9 / batch);
    }
    state.counters["plugin_ns"] = percentileOf(pluginNs, 0.5);
    state.counters["floor_ns"] = percentileOf(floorNs, 0.5);
    state.counters["ratio_to_floor"] = percentileOf(ratios, 0.5);
    state.counters["ratio_p10"] = percentileOf(ratios, 0.1);
    state.counters["ratio_p90"] = percentileOf(ratios, 0.9);
    if (blocks) state.counters["allocs_per_block"] = double(allocations) / double(blocks);

    // The transform's share of those: none.
    const unsigned long long before = benchAllocationsSoFar();
    FFT::inverse(blockSize, re, im, outRe, outIm);
    state.counters["fft_allocs"] = double(benchAllocationsSoFar() - before);
}

void timeDomain(benchmark::State &state) { testPluginBlock(state, false); }
void frequencyDomain(benchmark::State &state) { testPluginBlock(state, true); }

BENCHMARK(timeDomain)->Name("TestPluginBlock/time")->Arg(1)->Arg(2)->UseManualTime();
BENCHMARK(frequencyDomain)->Name("TestPluginBlock/freq")->Arg(1)->Arg(2)->UseManualTime();

} // namespace
