// Mel: the mel spectrogram and the mel-frequency cepstral coefficients (MFCC) of each block, the
// features most analyses and machine-learning pipelines start from.
//
// Outputs, one feature per block:
//   "mel"   one bin per band ("bands", default 128), named by the band's centre frequency;
//           band m reads 10 log10(max(P_m, 1e-10)) dB with P_m = sum_k W_m(k) |X_k|^2, X the
//           host's spectrum of the block (the unnormalised transform of the Hann-windowed
//           block, bins 0 .. block / 2). With "power" on, P_m itself.
//   "mfcc"  "coefficients" bins (default 20, at most "bands"): the orthonormal DCT-II of the dB
//           values, c_q = sqrt((q == 0 ? 1 : 2) / M) sum_m mel_m cos(pi q (2m + 1) / (2M)).
//   "mfcc-delta"  the same bins: the slope of each coefficient per block by the usual
//           regression over two blocks on either side, d_t = sum_{n=1,2} n (c_{t+n} - c_{t-n})
//           / 10, the first and last block repeated beyond the ends. It needs two blocks after
//           its own, so it comes two blocks late with the block's time (FixedSampleRate at the
//           step rate), the last two from getRemainingFeatures.
//
// Filters: M + 2 points (M bands) equally spaced on Malcolm Slaney's mel scale (Auditory Toolbox,
// 1998; linear f / (200/3) below 1 kHz, logarithmic above with the step ln(6.4) / 27) from
// "min-frequency" to "max-frequency"; triangle m rises from point m to point m + 1 and falls
// to point m + 2, in Hz, scaled to unit area (peak 2 / (f_{m+2} - f_m)). This is the convention
// of the common Python tools (their "slaney" scale and normalisation, power spectrum, 10 log10
// with a floor of 1e-10 and no reference level), so that values can be compared one for one.
// The "mel" dB values are unnormalised like X: a full-scale sine of frequency f gives
// |X| = block / 4 at its bin.
//
// What it shows of the SDK: frequency-domain input, work done once at initialise (the filters
// as sparse ranges of bins, the DCT matrix) so that process only multiplies and adds, bin names
// and bin counts that follow the parameters, and an output that needs later blocks and so is
// delivered late with its own timestamps.

#include "examples/Mel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

enum OutputIndex { MelOutput, MfccOutput, DeltaOutput };

// Each parameter's range, stated once: the descriptors and the clamp read it from here.
struct Range {
    const char *identifier;
    float minValue, maxValue, defaultValue;
};
const Range bandsRange{"bands", 1.0f, 512.0f, 128.0f};
const Range minRange{"min-frequency", 0.0f, 96000.0f, 0.0f};
const Range maxRange{"max-frequency", 0.0f, 96000.0f, 0.0f};
const Range coefficientsRange{"coefficients", 1.0f, 128.0f, 20.0f};
const Range powerRange{"power", 0.0f, 1.0f, 0.0f};
const Range *const ranges[] = {&bandsRange, &minRange, &maxRange, &coefficientsRange, &powerRange};

const double pi = 3.14159265358979323846;

// The Slaney scale's constants: 200/3 Hz per mel up to 1 kHz (15 mel), then 27 mel per
// factor 6.4 in frequency.
const double hzPerMel = 200.0 / 3.0;
const double breakHz = 1000.0;
const double breakMel = breakHz / hzPerMel;
const double logStep = std::log(6.4) / 27.0;

} // namespace

double Mel::hzToMel(double hz) {
    return hz < breakHz ? hz / hzPerMel : breakMel + std::log(hz / breakHz) / logStep;
}

double Mel::melToHz(double mel) {
    return mel < breakMel ? mel * hzPerMel : breakHz * std::exp(logStep * (mel - breakMel));
}

Mel::Mel(float inputSampleRate) : Plugin(inputSampleRate) {}

std::string Mel::getDescription() const {
    return "Mel spectrogram (Slaney scale, unit-area triangles, dB) and MFCCs of each block";
}

Plugin::ParameterList Mel::getParameterDescriptors() const {
    ParameterList list;
    auto add = [&](const Range &r, const char *name, const char *unit, const char *description,
                   bool integer) {
        ParameterDescriptor d;
        d.identifier = r.identifier;
        d.name = name;
        d.unit = unit;
        d.description = description;
        d.minValue = r.minValue;
        d.maxValue = r.maxValue;
        d.defaultValue = r.defaultValue;
        d.isQuantized = integer;
        d.quantizeStep = integer ? 1.0f : 0.0f;
        list.push_back(d);
    };
    add(bandsRange, "Bands", "", "Number of mel bands", true);
    add(minRange, "Lowest frequency", "Hz", "Lower edge of the lowest band", false);
    add(maxRange, "Highest frequency", "Hz",
        "Upper edge of the highest band; 0 means half the sample rate", false);
    add(coefficientsRange, "Coefficients", "",
        "Number of cepstral coefficients, from c0; at most the number of bands", true);
    add(powerRange, "Linear power", "",
        "Off: \"mel\" in dB (10 log10, floor -100 dB); on: the band powers themselves", true);
    list.back().valueNames = {"dB", "linear power"};
    return list;
}

float Mel::getParameter(std::string identifier) const {
    if (identifier == "bands") return m_bands;
    if (identifier == "min-frequency") return m_minFrequency;
    if (identifier == "max-frequency") return m_maxFrequency;
    if (identifier == "coefficients") return m_coefficients;
    if (identifier == "power") return m_power;
    return 0.0f;
}

void Mel::setParameter(std::string identifier, float value) {
    // Values outside the declared range are clamped into it, counts rounded to whole numbers;
    // NaN leaves the value unchanged. Changes take effect at the next initialise.
    if (std::isnan(value)) return;
    for (const Range *r : ranges) {
        if (identifier != r->identifier) continue;
        float v = std::clamp(value, r->minValue, r->maxValue);
        if (r == &bandsRange || r == &coefficientsRange || r == &powerRange) v = std::round(v);
        if (r == &bandsRange) m_bands = v;
        if (r == &minRange) m_minFrequency = v;
        if (r == &maxRange) m_maxFrequency = v;
        if (r == &coefficientsRange) m_coefficients = v;
        if (r == &powerRange) m_power = v;
    }
}

double Mel::maxFrequency() const {
    return m_maxFrequency > 0.0f ? double(m_maxFrequency) : double(m_inputSampleRate) / 2.0;
}

unsigned int Mel::coefficientCount() const { return unsigned(std::min(m_coefficients, m_bands)); }

std::vector<double> Mel::edges() const {
    const unsigned int bands = unsigned(m_bands);
    const double low = hzToMel(m_minFrequency), high = hzToMel(maxFrequency());
    std::vector<double> hz(bands + 2);
    for (unsigned int i = 0; i < bands + 2; ++i) {
        hz[i] = melToHz(low + (high - low) * i / (bands + 1));
    }
    return hz;
}

Plugin::OutputList Mel::getOutputDescriptors() const {
    OutputDescriptor mel;
    mel.identifier = "mel";
    mel.name = "Mel spectrogram";
    mel.description = m_power > 0.0f
                          ? "Power of each mel band (unit-area triangles over |X|^2)"
                          : "Level of each mel band, 10 log10 of its power (floor -100 dB)";
    mel.unit = m_power > 0.0f ? "" : "dB";
    mel.hasFixedBinCount = true;
    mel.binCount = unsigned(m_bands);
    const std::vector<double> hz = edges();
    char name[32];
    for (unsigned int m = 0; m < mel.binCount; ++m) {
        std::snprintf(name, sizeof name, "%.1f Hz", hz[m + 1]);
        mel.binNames.push_back(name);
    }
    mel.sampleType = OutputDescriptor::OneSamplePerStep;

    OutputDescriptor mfcc;
    mfcc.identifier = "mfcc";
    mfcc.name = "MFCC";
    mfcc.description = "Orthonormal DCT-II of the mel levels in dB, from c0";
    mfcc.unit = "";
    mfcc.hasFixedBinCount = true;
    mfcc.binCount = coefficientCount();
    for (unsigned int q = 0; q < mfcc.binCount; ++q)
        mfcc.binNames.push_back("c" + std::to_string(q));
    mfcc.sampleType = OutputDescriptor::OneSamplePerStep;

    OutputDescriptor delta = mfcc;
    delta.identifier = "mfcc-delta";
    delta.name = "MFCC delta";
    delta.description = "Slope of each MFCC per block, regression over two blocks either side";
    for (std::string &name : delta.binNames) name = "d" + name;
    // Delivered two blocks late, so each carries its block's time on the step grid.
    delta.sampleType = OutputDescriptor::FixedSampleRate;
    delta.sampleRate = m_inputSampleRate / float(m_step ? m_step : getPreferredStepSize());
    return {mel, mfcc, delta};
}

bool Mel::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    if (channels != 1 || stepSize < 1 || blockSize < 2) return false;
    if (!(m_inputSampleRate > 0.0f) || !std::isfinite(m_inputSampleRate)) return false;
    if (!(m_minFrequency < maxFrequency())) {
        std::cerr << "mel: min-frequency " << m_minFrequency << " Hz must be below max-frequency "
                  << maxFrequency() << " Hz" << std::endl;
        return false;
    }
    const unsigned int bands = unsigned(m_bands);
    m_bins = blockSize / 2 + 1;
    const double binHz = double(m_inputSampleRate) / blockSize;
    const std::vector<double> hz = edges();

    m_first.assign(bands, 0);
    m_count.assign(bands, 0);
    m_offset.assign(bands, 0);
    m_weights.clear();
    for (unsigned int m = 0; m < bands; ++m) {
        const double lo = hz[m], mid = hz[m + 1], hi = hz[m + 2], height = 2.0 / (hi - lo);
        m_offset[m] = unsigned(m_weights.size());
        // Only bins strictly inside (lo, hi) can weigh more than 0.
        const double from = std::max(0.0, std::floor(lo / binHz));
        const double to = std::min(double(m_bins - 1), std::ceil(hi / binHz));
        bool started = false;
        for (double k = from; k <= to; ++k) {
            const double f = k * binHz;
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            if (w <= 0.0 && !started) continue;
            if (!started) m_first[m] = unsigned(k), started = true;
            m_weights.push_back(w * height);
        }
        // Trailing zeros (bins past the falling edge) are dropped.
        while (m_weights.size() > m_offset[m] && m_weights.back() <= 0.0) m_weights.pop_back();
        m_count[m] = unsigned(m_weights.size() - m_offset[m]);
    }

    const unsigned int coefficients = coefficientCount();
    m_dct.assign(size_t(coefficients) * bands, 0.0);
    for (unsigned int q = 0; q < coefficients; ++q) {
        const double scale = std::sqrt((q == 0 ? 1.0 : 2.0) / bands);
        for (unsigned int m = 0; m < bands; ++m) {
            m_dct[size_t(q) * bands + m] =
                scale * std::cos(pi * q * (2.0 * m + 1.0) / (2.0 * bands));
        }
    }
    m_binPower.assign(m_bins, 0.0);
    m_bandDb.assign(bands, 0.0);
    m_step = stepSize;
    m_recent.assign(2 * deltaReach + 1, std::vector<float>(coefficients, 0.0f));
    m_recentTimes.assign(2 * deltaReach + 1, RealTime());
    reset();
    return true;
}

void Mel::reset() {
    m_blocks = 0;
    m_ended = false;
}

Plugin::FeatureSet Mel::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet features;
    if (m_bins == 0 || m_ended) return features; // not initialised, or ended until reset
    const float *in = inputBuffers[0];
    for (unsigned int k = 0; k < m_bins; ++k) {
        const double re = in[2 * k], im = in[2 * k + 1];
        const double p = re * re + im * im;
        // Non-finite bins (broken input) count as silence.
        m_binPower[k] = std::isfinite(p) ? p : 0.0;
    }

    const unsigned int bands = unsigned(m_bandDb.size());
    Feature mel;
    mel.values.resize(bands);
    for (unsigned int m = 0; m < bands; ++m) {
        const double *w = &m_weights[m_offset[m]], *p = &m_binPower[m_first[m]];
        double sum = 0.0;
        for (unsigned int j = 0; j < m_count[m]; ++j) sum += w[j] * p[j];
        m_bandDb[m] = 10.0 * std::log10(std::max(sum, floorPower));
        // A linear power past the float range reads as the largest float.
        mel.values[m] = float(m_power > 0.0f ? std::min(sum, double(FLT_MAX)) : m_bandDb[m]);
    }

    Feature mfcc;
    const unsigned int coefficients = unsigned(m_dct.size() / std::max(1u, bands));
    mfcc.values.resize(coefficients);
    for (unsigned int q = 0; q < coefficients; ++q) {
        const double *row = &m_dct[size_t(q) * bands];
        double c = 0.0;
        for (unsigned int m = 0; m < bands; ++m) c += row[m] * m_bandDb[m];
        mfcc.values[q] = float(c);
    }
    const size_t slot = size_t(m_blocks % long(m_recent.size()));
    m_recent[slot] = mfcc.values;
    m_recentTimes[slot] = timestamp;
    ++m_blocks;
    features[MelOutput].push_back(std::move(mel));
    features[MfccOutput].push_back(std::move(mfcc));
    if (m_blocks > deltaReach) emitDelta(m_blocks - 1 - deltaReach, features);
    return features;
}

Plugin::FeatureSet Mel::getRemainingFeatures() {
    FeatureSet features;
    if (m_bins == 0 || m_ended) return features;
    m_ended = true;
    for (long t = std::max(0L, m_blocks - deltaReach); t < m_blocks; ++t) emitDelta(t, features);
    return features;
}

// The delta of block t, once the blocks up to t + deltaReach are in (or the input has ended):
// blocks before the first and after the last read as the first and the last.
void Mel::emitDelta(long t, FeatureSet &features) {
    const long ring = long(m_recent.size());
    auto at = [&](long n) -> const std::vector<float> & {
        n = std::min(std::max(n, 0L), m_blocks - 1);
        return m_recent[size_t(n % ring)];
    };
    double norm = 0.0;
    for (int n = 1; n <= deltaReach; ++n) norm += 2.0 * n * n;
    Feature f;
    f.hasTimestamp = true;
    f.timestamp = m_recentTimes[size_t(t % ring)];
    f.values.resize(at(t).size());
    for (size_t q = 0; q < f.values.size(); ++q) {
        double d = 0.0;
        for (int n = 1; n <= deltaReach; ++n) d += n * (double(at(t + n)[q]) - at(t - n)[q]);
        f.values[q] = float(d / norm);
    }
    features[DeltaOutput].push_back(std::move(f));
}

const MirlPluginDescriptor *melDescriptor() {
    static PluginAdapter<Mel> adapter;
    return adapter.getDescriptor();
}
