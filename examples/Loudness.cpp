// Loudness: programme loudness as broadcast and streaming use it, per ITU-R BS.1770-4
// (K-weighting, channel weights, gating) and EBU Tech 3342 (loudness range).
//
// Outputs:
//   "momentary"   LUFS over the last 400 ms, every 100 ms (FixedSampleRate, 10 Hz)
//   "short-term"  LUFS over the last 3 s, every 100 ms (FixedSampleRate, 10 Hz)
//   "integrated"  LUFS over the whole input, gated at -70 LUFS and 10 LU below, at the end
//   "range"       LU, loudness range of the short-term values, at the end
//   "true-peak"   dBTP per channel (one bin each) from 4x oversampling, at the end
//
// Each fixed-rate feature carries the time at which its window ends, k x 100 ms; windows that
// reach back before the start count the missing part as silence, as a meter does, so the
// first 3 (momentary) or 29 (short-term) values read low. Every dB output reads at least
// Loudness::floorDb (-120), silence included: integrated loudness with no block above the
// absolute gate, true peak of silence, a momentary window of silence. A range with no
// short-term window left after gating reads 0 LU.
//
// The end of the input: a host pads the final block with zeros, and the plugin learns that a
// block was the last only at getRemainingFeatures. The padding lies within the last step (a
// host sends a block only while its first frame is input) and is exact silence, so the input
// ends at the last frame that is not silence in every channel, or one step before the last
// frame consumed, whichever is later. Windows that reach past that end are no measurement:
// they are left out of "integrated" and "range", and their momentary and short-term values are
// not reported (the values of a sub-block that ends in silence are held until the next block
// shows it was input). So the gated figures do not depend on the step or block size, and
// "integrated" lasts as long as the input. Only an input that itself ends in exact digital
// silence is measured up to one step shorter than it is.
//
// Channel weights ("channel-layout"): the standard layout reads 5 channels as L, R, C, Ls, Rs,
// 6 as L, R, C, LFE, Ls, Rs and 8 as L, R, C, LFE, Lss, Rss, Lrs, Rrs (7.1; the same weights
// serve the order with the rear pair first); "film" puts the centre second and the LFE last
// (L, C, R, Ls, Rs, LFE and L, C, R, Lss, Rss, Lrs, Rrs, LFE); "equal" weighs every channel 1.0.
// Surrounds weigh 1.41 and the LFE is left out; other counts weigh every channel 1.0.
//
// What it shows of the SDK: FixedSampleRate outputs with their own timestamps, results that
// exist only once the input has ended (getRemainingFeatures), and an output with one bin per
// channel whose bin count is only known after initialise.

#include "examples/Loudness.h"

#include <algorithm>
#include <cmath>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

enum OutputIndex { Momentary, ShortTerm, Integrated, Range, TruePeak };

// Sub-blocks of 100 ms per momentary (400 ms) and short-term (3 s) window.
constexpr int momentaryLength = 4;
constexpr int shortTermLength = 30;
// Short-term windows for the loudness range start every 1 s (the windows overlap by 2 s).
constexpr int rangeHop = 10;

const float layoutMin = 0.0f, layoutMax = 2.0f, layoutDefault = float(Loudness::Standard);

double loudnessOf(double meanSquare) {
    // -0.691 dB makes a 1 kHz sine read its level in dBFS: it undoes the K-filter's gain there.
    const double l = meanSquare > 0.0 ? -0.691 + 10.0 * std::log10(meanSquare) : Loudness::floorDb;
    return std::max(l, Loudness::floorDb);
}

RealTime tenthsOfSecond(long long k) {
    return RealTime(static_cast<int32_t>(k / 10), static_cast<int32_t>(k % 10) * 100000000);
}

// A sample as the filters take it: non-finite samples read as silence, so that one bad sample
// cannot poison the filter state for the rest of the run; values below 1e-20 (-400 dBFS) as
// exact zero, so that no product in the filters comes near the denormal range and costs time.
float clean(float x) { return std::isfinite(x) && std::fabs(x) >= 1e-20f ? x : 0.0f; }

} // namespace

Loudness::Loudness(float inputSampleRate) : Plugin(inputSampleRate) {
    for (double t : oversamplingTaps()) m_peakTaps.push_back(static_cast<float>(t));
}

std::string Loudness::getDescription() const {
    return "Momentary, short-term and integrated loudness (K-weighted, gated), loudness range "
           "and true peak per channel";
}

Plugin::ParameterList Loudness::getParameterDescriptors() const {
    ParameterDescriptor layout;
    layout.identifier = "channel-layout";
    layout.name = "Channel layout";
    layout.description = "Order of the channels, for their weights: standard (5, 5.1 and 7.1 as "
                         "L R C (LFE) surrounds), film (L C R surrounds (LFE last)) or every "
                         "channel weighed 1.0";
    layout.minValue = layoutMin;
    layout.maxValue = layoutMax;
    layout.defaultValue = layoutDefault;
    layout.isQuantized = true;
    layout.quantizeStep = 1.0f;
    layout.valueNames = {"standard", "film", "equal"};
    return {layout};
}

float Loudness::getParameter(std::string identifier) const {
    return identifier == "channel-layout" ? m_layout : 0.0f;
}

void Loudness::setParameter(std::string identifier, float value) {
    // Clamped into the range and rounded to a layout; NaN leaves it unchanged. Takes effect at
    // the next initialise.
    if (identifier != "channel-layout" || std::isnan(value)) return;
    m_layout = std::round(std::clamp(value, layoutMin, layoutMax));
}

void Loudness::channelLayout(int layout, unsigned int channels, std::vector<std::string> &names,
                             std::vector<double> &weights) {
    static const char *const standard5[] = {"L", "R", "C", "Ls", "Rs"};
    static const char *const standard6[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    static const char *const standard8[] = {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"};
    static const char *const film5[] = {"L", "C", "R", "Ls", "Rs"};
    static const char *const film6[] = {"L", "C", "R", "Ls", "Rs", "LFE"};
    static const char *const film8[] = {"L", "C", "R", "Lss", "Rss", "Lrs", "Rrs", "LFE"};
    const char *const *roles = nullptr;
    if (layout == Standard || layout == Film) {
        const bool film = layout == Film;
        if (channels == 5) roles = film ? film5 : standard5;
        if (channels == 6) roles = film ? film6 : standard6;
        if (channels == 8) roles = film ? film8 : standard8;
    }
    names.clear();
    weights.clear();
    for (unsigned int c = 0; c < channels; ++c) {
        std::string name = roles ? roles[c] : std::to_string(c + 1);
        if (!roles && channels == 2) name = c == 0 ? "L" : "R";
        // Every named channel but L, R, C and the LFE is a surround.
        double weight = 1.0;
        if (roles && name == "LFE")
            weight = 0.0;
        else if (roles && name.size() > 1)
            weight = 1.41;
        names.push_back(name);
        weights.push_back(weight);
    }
}

bool Loudness::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    // Each block's first stepSize samples are the ones not seen before; a step longer than the
    // block would leave gaps. The filters are designed for 8 kHz to 768 kHz.
    if (channels < 1 || channels > maxChannels || stepSize < 1 || stepSize > blockSize) {
        return false;
    }
    if (!(m_inputSampleRate >= 8000.0f && m_inputSampleRate <= 768000.0f)) return false;
    m_channels = channels;
    m_step = stepSize;
    std::vector<std::string> names;
    channelLayout(int(m_layout), channels, names, m_weights);
    kWeighting(m_inputSampleRate, m_shelf, m_highPass);
    m_subBlockFrames = static_cast<unsigned int>(std::lround(m_inputSampleRate * 0.1));
    m_history.assign(channels, std::vector<float>(trueTapsPerPhase - 1 + stepSize, 0.0f));
    // Ten minutes of input need no reallocation while processing.
    m_gatingBlocks.reserve(6000);
    m_shortTermBlocks.reserve(600);
    reset();
    return true;
}

void Loudness::reset() {
    m_filterState.assign(m_channels * 4, 0.0);
    m_subBlockFill = 0;
    m_subBlockSum = 0.0;
    std::fill(std::begin(m_recent), std::end(m_recent), 0.0);
    m_subBlocks = 0;
    m_frames = 0;
    m_lastSound = 0;
    m_sureFrames = 0;
    for (FeatureList &held : m_held) held.clear();
    m_heldEnds.clear();
    m_gatingBlocks.clear();
    m_shortTermBlocks.clear();
    for (auto &h : m_history) std::fill(h.begin(), h.end(), 0.0);
    m_peak.assign(m_channels, 0.0);
    m_ended = false;
}

Plugin::OutputList Loudness::getOutputDescriptors() const {
    OutputList list;
    OutputDescriptor d;
    d.hasFixedBinCount = true;
    d.binCount = 1;

    d.identifier = "momentary";
    d.name = "Momentary loudness";
    d.description = "K-weighted loudness of the last 400 ms, every 100 ms";
    d.unit = "LUFS";
    d.sampleType = OutputDescriptor::FixedSampleRate;
    d.sampleRate = 10.0f;
    list.push_back(d);

    d.identifier = "short-term";
    d.name = "Short-term loudness";
    d.description = "K-weighted loudness of the last 3 s, every 100 ms";
    list.push_back(d);

    d.identifier = "integrated";
    d.name = "Integrated loudness";
    d.description = "Gated loudness of the whole input (-70 LUFS absolute, -10 LU relative)";
    d.sampleType = OutputDescriptor::VariableSampleRate;
    d.sampleRate = 0.0f;
    d.hasDuration = true;
    list.push_back(d);

    d.identifier = "range";
    d.name = "Loudness range";
    d.description = "Spread of the gated short-term loudness, 10th to 95th percentile";
    d.unit = "LU";
    list.push_back(d);

    d.identifier = "true-peak";
    d.name = "True peak";
    d.description = "Highest level of each channel oversampled 4x";
    d.unit = "dBTP";
    d.binCount = m_channels;
    std::vector<double> weights;
    channelLayout(int(m_layout), m_channels, d.binNames, weights);
    list.push_back(d);
    return list;
}

Plugin::FeatureSet Loudness::process(const float *const *inputBuffers, RealTime) {
    // Only the first m_step samples of a block are new; the rest come again in the next block.
    // Once the end features are out, blocks are ignored until reset.
    FeatureSet features;
    if (m_step == 0 || m_ended) return features;
    // Another block came, so the last one was input to its end: what it held is released.
    for (int o : {Momentary, ShortTerm}) {
        for (Feature &f : m_held[o]) features[o].push_back(std::move(f));
        m_held[o].clear();
    }
    m_heldEnds.clear();

    const unsigned int hist = trueTapsPerPhase - 1;
    unsigned int sound = 0; // one past this block's last frame that is not silence
    for (unsigned int c = 0; c < m_channels; ++c) {
        float *x = m_history[c].data();
        std::copy(x + m_step, x + m_step + hist, x);
        for (unsigned int i = 0; i < m_step; ++i) x[hist + i] = clean(inputBuffers[c][i]);
        unsigned int i = m_step;
        while (i > sound && x[hist + i - 1] == 0.0f) --i;
        sound = std::max(sound, i);
    }
    if (sound > 0) m_lastSound = m_frames + sound;
    m_sureFrames = std::max(m_lastSound, m_frames + 1);

    unsigned int done = 0;
    while (done < m_step) {
        const unsigned int n = std::min(m_step - done, m_subBlockFrames - m_subBlockFill);
        for (unsigned int c = 0; c < m_channels; ++c) {
            if (m_weights[c] == 0.0) continue;
            const float *x = m_history[c].data() + hist + done;
            double *s = &m_filterState[c * 4];
            const Biquad &f = m_shelf, &g = m_highPass;
            double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], sum = 0.0;
            for (unsigned int i = 0; i < n; ++i) {
                const double u = f.b0 * x[i] + s0;
                s0 = f.b1 * x[i] - f.a1 * u + s1;
                s1 = f.b2 * x[i] - f.a2 * u;
                const double y = g.b0 * u + s2;
                s2 = g.b1 * u - g.a1 * y + s3;
                s3 = g.b2 * u - g.a2 * y;
                sum += y * y;
            }
            // A decaying state would reach double denormals some seconds into silence.
            for (double *v : {&s0, &s1, &s2, &s3}) {
                if (std::fabs(*v) < 1e-200) *v = 0.0;
            }
            s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
            m_subBlockSum += m_weights[c] * sum;
        }
        done += n;
        m_subBlockFill += n;
        if (m_subBlockFill == m_subBlockFrames) endSubBlock(features);
    }
    m_frames += m_step;

    for (unsigned int c = 0; c < m_channels; ++c) {
        m_peak[c] = std::max(m_peak[c], oversampledPeak(m_history[c].data(), m_step));
    }
    return features;
}

// One more 100 ms of every channel: a momentary and a short-term value, and the windows the
// gated measures keep.
void Loudness::endSubBlock(FeatureSet &features) {
    m_recent[m_subBlocks % shortTermLength] = m_subBlockSum;
    ++m_subBlocks;
    m_subBlockSum = 0.0;
    m_subBlockFill = 0;

    double momentary = 0.0, shortTerm = 0.0;
    for (int i = 0; i < shortTermLength; ++i) {
        const double v = m_recent[(m_subBlocks - 1 - i + shortTermLength) % shortTermLength];
        if (i < momentaryLength) momentary += v;
        shortTerm += v;
    }
    momentary /= momentaryLength * static_cast<double>(m_subBlockFrames);
    shortTerm /= shortTermLength * static_cast<double>(m_subBlockFrames);
    if (m_subBlocks >= momentaryLength) m_gatingBlocks.push_back(momentary);
    if (m_subBlocks >= shortTermLength && (m_subBlocks - shortTermLength) % rangeHop == 0) {
        m_shortTermBlocks.push_back(shortTerm);
    }

    Feature f;
    f.hasTimestamp = true;
    f.timestamp = tenthsOfSecond(m_subBlocks);
    f.values.push_back(static_cast<float>(loudnessOf(momentary)));
    Feature g = f;
    g.values[0] = static_cast<float>(loudnessOf(shortTerm));
    const long long end = m_subBlocks * static_cast<long long>(m_subBlockFrames);
    const bool sure = end <= m_sureFrames;
    (sure ? features[Momentary] : m_held[Momentary]).push_back(std::move(f));
    (sure ? features[ShortTerm] : m_held[ShortTerm]).push_back(std::move(g));
    if (!sure) m_heldEnds.push_back(end);
}

// The input's length in frames as far as the plugin can tell at the end (see the top of the
// file): the padding is exact silence within the last step consumed.
long long Loudness::knownLength() const {
    if (m_frames == 0) return 0;
    return std::max(m_lastSound, m_frames - static_cast<long long>(m_step) + 1);
}

// Delivered once per run; a second call returns nothing.
Plugin::FeatureSet Loudness::getRemainingFeatures() {
    FeatureSet features;
    if (m_step == 0 || m_ended) return features;
    m_ended = true;

    // The oversampler lags by half its length: run zeros through it for the last samples.
    const unsigned int hist = trueTapsPerPhase - 1;
    for (unsigned int c = 0; c < m_channels; ++c) {
        const float *x = m_history[c].data() + m_step;
        float tail[2 * trueTapsPerPhase] = {};
        std::copy(x, x + hist, tail);
        m_peak[c] = std::max(m_peak[c], oversampledPeak(tail, trueTapsPerPhase));
    }

    // Only windows that end within the input are measurements; the rest saw padding.
    const long long length = knownLength();
    for (size_t i = 0; i < m_heldEnds.size(); ++i) {
        if (m_heldEnds[i] > length) break;
        for (int o : {Momentary, ShortTerm}) features[o].push_back(m_held[o][i]);
    }
    const long long subBlocks = length / m_subBlockFrames;
    const long long gating = std::max(0LL, subBlocks - (momentaryLength - 1));
    const long long shortTerms =
        subBlocks >= shortTermLength ? (subBlocks - shortTermLength) / rangeHop + 1 : 0;
    if (static_cast<long long>(m_gatingBlocks.size()) > gating) m_gatingBlocks.resize(gating);
    if (static_cast<long long>(m_shortTermBlocks.size()) > shortTerms) {
        m_shortTermBlocks.resize(shortTerms);
    }

    Feature f;
    f.hasTimestamp = true;
    f.timestamp = RealTime::zeroTime;
    f.hasDuration = true;
    f.duration = RealTime::fromSeconds(length / static_cast<double>(m_inputSampleRate));
    f.values.push_back(static_cast<float>(integratedLoudness()));
    features[Integrated].push_back(f);
    f.values[0] = static_cast<float>(loudnessRange());
    features[Range].push_back(f);
    f.values.clear();
    for (double peak : m_peak) {
        const double db = peak > 0.0 ? 20.0 * std::log10(peak) : floorDb;
        f.values.push_back(static_cast<float>(std::max(db, floorDb)));
    }
    features[TruePeak].push_back(f);
    return features;
}

// The highest magnitude among the 4 x count points interpolated from x, which holds
// trueTapsPerPhase - 1 earlier samples and then count new ones. Phase 0 is the samples
// themselves (the prototype is zero at every other whole sample), so only phases 1 to 3 are
// filtered. The work goes in runs of a fixed 16 points, tap by tap, which compilers vectorise at
// their default optimisation.
double Loudness::oversampledPeak(const float *x, unsigned int count) {
    const unsigned int hist = trueTapsPerPhase - 1, run = 16;
    float peaks[run] = {};
    unsigned int i = 0;
    for (; i + run <= count; i += run) {
        for (unsigned int k = 0; k < run; ++k) {
            const float a = std::fabs(x[hist + i + k]);
            peaks[k] = peaks[k] < a ? a : peaks[k];
        }
        for (unsigned int p = 1; p < 4; ++p) {
            const float *h = &m_peakTaps[p * trueTapsPerPhase];
            float y[run] = {};
            // Tap j meets the sample j before the newest.
            for (unsigned int j = 0; j < trueTapsPerPhase; ++j) {
                const float hj = h[j], *xj = x + hist + i - j;
                for (unsigned int k = 0; k < run; ++k) y[k] += hj * xj[k];
            }
            for (unsigned int k = 0; k < run; ++k) {
                const float a = std::fabs(y[k]);
                peaks[k] = peaks[k] < a ? a : peaks[k];
            }
        }
    }
    float peak = *std::max_element(peaks, peaks + run);
    for (; i < count; ++i) {
        peak = std::max(peak, std::fabs(x[hist + i]));
        for (unsigned int p = 1; p < 4; ++p) {
            const float *h = &m_peakTaps[p * trueTapsPerPhase];
            float y = 0.0f;
            for (unsigned int j = 0; j < trueTapsPerPhase; ++j) y += h[j] * x[hist + i - j];
            peak = std::max(peak, std::fabs(y));
        }
    }
    return peak;
}

// BS.1770 gating: the mean energy of the 400 ms blocks above -70 LUFS and above the loudness
// of those blocks less 10 LU.
double Loudness::integratedLoudness() const {
    const double absoluteGate = -70.0;
    double sum = 0.0;
    size_t count = 0;
    for (double z : m_gatingBlocks) {
        if (loudnessOf(z) > absoluteGate) sum += z, ++count;
    }
    if (count == 0) return floorDb;
    const double relativeGate = loudnessOf(sum / count) - 10.0;
    sum = 0.0;
    count = 0;
    for (double z : m_gatingBlocks) {
        const double l = loudnessOf(z);
        if (l > absoluteGate && l > relativeGate) sum += z, ++count;
    }
    return count ? loudnessOf(sum / count) : floorDb;
}

// Tech 3342: short-term values above -70 LUFS and above their mean less 20 LU; the range is
// the distance from the 10th to the 95th percentile of what is left.
double Loudness::loudnessRange() const {
    const double absoluteGate = -70.0;
    double sum = 0.0;
    size_t count = 0;
    for (double z : m_shortTermBlocks) {
        if (loudnessOf(z) > absoluteGate) sum += z, ++count;
    }
    if (count == 0) return 0.0;
    const double relativeGate = loudnessOf(sum / count) - 20.0;
    std::vector<double> kept;
    for (double z : m_shortTermBlocks) {
        const double l = loudnessOf(z);
        if (l > absoluteGate && l > relativeGate) kept.push_back(l);
    }
    if (kept.empty()) return 0.0;
    std::sort(kept.begin(), kept.end());
    // Nearest rank on the sorted values, positions counted from 0 to size - 1.
    const auto at = [&](double p) {
        return kept[static_cast<size_t>(std::lround(p * (kept.size() - 1)))];
    };
    return at(0.95) - at(0.10);
}

// K-weighting is two analogue second-order sections mapped to the sample rate by the bilinear
// transform, prewarped at each section's own frequency:
//   shelf      H(s) = (Vh s^2 + Vb s / Q + 1) / (s^2 + s / Q + 1), s in units of 2 pi f0,
//              f0 = 1681.97 Hz, Q = 0.70718, Vh = +4.0 dB, Vb = Vh^0.49967 (the high-frequency
//              boost of a head);
//   high pass  H(s) = s^2 / (s^2 + s / Q + 1), f0 = 38.135 Hz, Q = 0.50033.
// With K = tan(pi f0 / fs), s = (1 / K)(1 - z^-1) / (1 + z^-1). These prototype values give
// the standard's published 48 kHz coefficients to within 1e-8 and the same curve at any other
// rate. The high pass keeps the published numerator 1, -2, 1 (a gain of 1.005 at high
// frequencies, which the -0.691 dB offset of the loudness formula assumes).
void Loudness::kWeighting(double fs, Biquad &shelf, Biquad &highPass) {
    const double pi = 3.14159265358979323846;
    {
        const double f0 = 1681.974450955533, q = 0.7071752369554196;
        const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double k = std::tan(pi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(pi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
    }
}

// The interpolator for true peak: a low pass at the input's Nyquist frequency for the rate 4x
// higher, a sinc in a Kaiser window (beta 6) of 4 x 24 taps, split into four phases of 24.
// Phase p gives the point p / 4 of a sample after the one 12 samples back; phase 0 is that
// sample itself. Each phase sums to 1 so that steady levels read exactly. With 24 taps a phase
// (12 were not enough: tones at 20 kHz read 0.2 dB low at 48 kHz), sines up to 0.42 of the
// sample rate read within 0.03 dB of their peak, the rest being the 4x grid itself.
std::vector<double> Loudness::oversamplingTaps() {
    const double pi = 3.14159265358979323846, beta = 6.0;
    const unsigned int length = 4 * trueTapsPerPhase, centre = length / 2;
    static_assert(trueTapsPerPhase % 2 == 0, "phase 0 must fall on a whole sample");
    std::vector<double> taps(length);
    for (unsigned int p = 0; p < 4; ++p) {
        double sum = 0.0;
        for (unsigned int j = 0; j < trueTapsPerPhase; ++j) {
            // Tap j of phase p is tap 4j + p of the prototype.
            const double m = 4.0 * j + p, t = (m - centre) / 4.0;
            const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
            const double r = (m - centre) / centre;
            const double w = std::fabs(r) <= 1.0
                                 ? std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) /
                                       std::cyl_bessel_i(0.0, beta)
                                 : 0.0;
            taps[p * trueTapsPerPhase + j] = sinc * w;
            sum += sinc * w;
        }
        for (unsigned int j = 0; j < trueTapsPerPhase; ++j) taps[p * trueTapsPerPhase + j] /= sum;
    }
    return taps;
}

const MirlPluginDescriptor *loudnessDescriptor() {
    static PluginAdapter<Loudness> adapter;
    return adapter.getDescriptor();
}
