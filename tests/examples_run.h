#ifndef MIRL_TESTS_EXAMPLES_RUN_H
#define MIRL_TESTS_EXAMPLES_RUN_H

// Generated test signals, and a run of a plugin class over them framed exactly as mirl-host
// frames audio: blocks from frame 0 every step, zero-padded past the end, each block stamped
// with its first frame's time; for frequency-domain plugins each block is multiplied by the
// periodic Hann window 0.5 - 0.5 cos(2 pi i / N) and transformed with the SDK's FFT into
// N / 2 + 1 interleaved (re, im) bins.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "plugin-model/FFT.h"
#include "plugin-model/Plugin.h"

namespace examples_test {

using Signal = std::vector<float>;
using _MirlPlugin::Mirl::Plugin;
using _MirlPlugin::Mirl::RealTime;

// One placed feature: its time and duration in seconds, values and label.
struct Placed {
    double time = 0.0;
    double duration = 0.0;
    bool hasDuration = false;
    std::vector<float> values;
    std::string label;
};

// Features per output number, in order.
using Placements = std::vector<std::vector<Placed>>;

inline double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

// Initialises the plugin (unless initialised is true: then it must have been initialised with
// the same sizes) and runs it over channels, all of the same length, at its preferred sizes
// unless step and block are given. Nothing is placed when initialise refuses.
inline Placements run(Plugin &plugin, const std::vector<Signal> &channels, float rate,
                      unsigned int step = 0, unsigned int block = 0, bool initialised = false) {
    if (!step) step = plugin.getPreferredStepSize();
    if (!block) block = plugin.getPreferredBlockSize();
    Placements placed(plugin.getOutputDescriptors().size());
    if (!initialised && !plugin.initialise(unsigned(channels.size()), step, block)) return placed;
    const auto outputs = plugin.getOutputDescriptors();
    const bool frequency = plugin.getInputDomain() == Plugin::FrequencyDomain;
    const size_t length = channels.empty() ? 0 : channels[0].size();

    std::vector<double> window(block), re(block), reOut(block), imOut(block);
    for (unsigned int i = 0; i < block; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / block);
    std::vector<std::vector<float>> buffers(channels.size(),
                                            std::vector<float>(frequency ? block + 2 : block));
    std::vector<const float *> pointers;
    for (auto &b : buffers) pointers.push_back(b.data());

    auto collect = [&](const Plugin::FeatureSet &set, double blockTime) {
        for (const auto &entry : set) {
            for (const auto &f : entry.second) {
                Placed p;
                const bool own = outputs[size_t(entry.first)].sampleType ==
                                 Plugin::OutputDescriptor::VariableSampleRate;
                p.time = own && f.hasTimestamp ? seconds(f.timestamp) : blockTime;
                p.hasDuration = f.hasDuration;
                p.duration = seconds(f.duration);
                p.values = f.values;
                p.label = f.label;
                placed[size_t(entry.first)].push_back(p);
            }
        }
    };

    size_t start = 0;
    for (; start < length; start += step) {
        for (size_t c = 0; c < channels.size(); ++c) {
            for (unsigned int i = 0; i < block; ++i) {
                const float x = start + i < length ? channels[c][start + i] : 0.0f;
                if (frequency)
                    re[i] = x * window[i];
                else
                    buffers[c][i] = x;
            }
            if (frequency) {
                _MirlPlugin::Mirl::FFT::forward(block, re.data(), nullptr, reOut.data(),
                                                imOut.data());
                for (unsigned int k = 0; k <= block / 2; ++k) {
                    buffers[c][2 * k] = float(reOut[k]);
                    buffers[c][2 * k + 1] = float(imOut[k]);
                }
            }
        }
        const RealTime t = RealTime::frame2RealTime(int32_t(start), unsigned(rate));
        collect(plugin.process(pointers.data(), t), seconds(t));
    }
    collect(plugin.getRemainingFeatures(), double(start) / rate);
    return placed;
}

// ---- signals ----

inline Signal silence(double secondsLong, float rate) {
    return Signal(size_t(secondsLong * rate), 0.0f);
}

inline void addNoise(Signal &s, double rms, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, rms);
    for (float &x : s) x += float(gauss(random));
}

// Sum of harmonics k = 1, 2, ... below 0.45 rate with amplitude gains(k) (0 ends nothing:
// a harmonic with gain 0 is skipped), from start for length seconds, with 5 ms raised-cosine
// edges unless abrupt. Phases are fixed pseudo-random per harmonic.
template <typename Gains>
void addTone(Signal &s, float rate, double f0, double start, double length, double peak,
             Gains gains, bool abrupt = false) {
    const size_t first = size_t(start * rate), count = size_t(length * rate);
    const double edge = abrupt ? 0.0 : 0.005 * rate;
    double norm = 0.0;
    for (int k = 1; k * f0 < 0.45 * rate; ++k) norm += std::fabs(gains(k));
    for (size_t i = 0; i < count && first + i < s.size(); ++i) {
        double v = 0.0;
        for (int k = 1; k * f0 < 0.45 * rate; ++k) {
            const double g = gains(k);
            if (g != 0.0) v += g * std::sin(2.0 * M_PI * k * f0 * double(i) / rate + 0.7 * k * k);
        }
        double env = 1.0;
        if (edge > 0.0) {
            const double fromEdge = std::min(double(i), double(count - 1 - i));
            if (fromEdge < edge) env = 0.5 - 0.5 * std::cos(M_PI * fromEdge / edge);
        }
        s[first + i] += float(peak * env * v / norm);
    }
}

inline double sineGain(int k) { return k == 1 ? 1.0 : 0.0; }
inline double sawtoothGain(int k) { return 1.0 / k; }
inline double harmonicGain(int k) { return k <= 6 ? 1.0 : 0.0; }

inline double midiToHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

} // namespace examples_test

#endif
