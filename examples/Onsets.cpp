// Onsets: the instants at which notes and other sound events begin.
//
// Measures: onset times in seconds ("onsets"), and the detection function they are picked from
// ("detection-function"): the mean rise, in dB per frequency bin, of the log-compressed
// magnitude spectrum from one block to the next, negative changes counted as zero.
//
// Reference: the half-wave rectified spectral flux with logarithmic magnitudes and adaptive
// peak picking of S. Dixon, "Onset detection revisited", Proc. DAFx 2006, and J. P. Bello et
// al., "A tutorial on onset detection in music signals", IEEE Trans. Speech and Audio
// Processing 13(5), 2005.
//
// Shows of the SDK: frequency-domain input (the host windows and transforms each block; the
// plugin receives blockSize / 2 + 1 complex bins per channel), an event output with its own
// timestamps and no values (VariableSampleRate, 0 bins), a one-value-per-step curve, and
// parameters with units and ranges. Deciding whether a frame is an onset needs a few frames
// of look-ahead, so features come out a little after their time, and getRemainingFeatures
// decides the last frames.

#include "examples/Onsets.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

// Magnitudes are scaled so that a full-scale sine reads 1, then compressed as
// 20 log10(1 + compression * magnitude): about -80 dBFS and below counts as nothing, so that
// silence and rounding noise never make onsets, and louder parts are compared in dB.
const double compression = 1e4;
// A peak must be the largest value within this much time on each side.
const double peakWindowSeconds = 0.02;
// The threshold is measured above the median of this much of the past (plus the look-ahead),
// and grows with the median: in busy or noisy passages the detection function fluctuates in
// proportion to its level, so a fixed margin would either miss quiet events or accept noise.
const double medianWindowSeconds = 0.1;
const double medianGrowth = 0.5;

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

} // namespace

Onsets::Onsets(float inputSampleRate)
    : Plugin(inputSampleRate), m_thresholdDb(1.0f), m_minIntervalMs(50.0f) {}

std::string Onsets::getDescription() const {
    return "Times at which notes and other sound events begin, from the rise of the "
           "log-magnitude spectrum";
}

Plugin::ParameterList Onsets::getParameterDescriptors() const {
    ParameterDescriptor threshold;
    threshold.identifier = "threshold";
    threshold.name = "Threshold";
    threshold.description = "How far the detection function must rise above 1.5 times its "
                            "recent median for an onset; lower finds more onsets";
    threshold.unit = "dB";
    threshold.minValue = 0.1f;
    threshold.maxValue = 20.0f;
    threshold.defaultValue = 1.0f;

    ParameterDescriptor interval;
    interval.identifier = "min-interval";
    interval.name = "Minimum interval";
    interval.description = "Shortest time between two onsets; a later onset within it is "
                           "dropped";
    interval.unit = "ms";
    interval.minValue = 0.0f;
    interval.maxValue = 1000.0f;
    interval.defaultValue = 50.0f;

    return {threshold, interval};
}

float Onsets::getParameter(std::string identifier) const {
    if (identifier == "threshold") return m_thresholdDb;
    if (identifier == "min-interval") return m_minIntervalMs;
    return 0.0f;
}

void Onsets::setParameter(std::string identifier, float value) {
    // Values outside the declared range are clamped into it; NaN leaves the value unchanged.
    if (std::isnan(value)) return;
    if (identifier == "threshold") m_thresholdDb = std::clamp(value, 0.1f, 20.0f);
    if (identifier == "min-interval") m_minIntervalMs = std::clamp(value, 0.0f, 1000.0f);
}

Plugin::OutputList Onsets::getOutputDescriptors() const {
    const float frameRate =
        m_stepSize ? m_inputSampleRate / m_stepSize : m_inputSampleRate / getPreferredStepSize();
    OutputDescriptor onsets;
    onsets.identifier = "onsets";
    onsets.name = "Onsets";
    onsets.description = "One feature, without values, at the time of each onset";
    onsets.unit = "";
    onsets.hasFixedBinCount = true;
    onsets.binCount = 0;
    onsets.sampleType = OutputDescriptor::VariableSampleRate;
    onsets.sampleRate = frameRate; // the resolution of the onset times

    OutputDescriptor function;
    function.identifier = "detection-function";
    function.name = "Detection function";
    function.description = "Mean rise of the log-compressed magnitude spectrum since the "
                           "previous block, per frequency bin";
    function.unit = "dB";
    function.hasFixedBinCount = true;
    function.binCount = 1;
    function.sampleType = OutputDescriptor::OneSamplePerStep;

    return {onsets, function};
}

bool Onsets::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    if (stepSize == 0 || blockSize < 2) return false;
    m_channels = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;

    const double frameSeconds = stepSize / double(m_inputSampleRate);
    m_maxWindow = std::max(1L, std::lround(peakWindowSeconds / frameSeconds));
    m_medianPast = std::max(1L, std::lround(medianWindowSeconds / frameSeconds));
    m_previous.assign(blockSize / 2 + 1, 0.0f);
    m_current.assign(blockSize / 2 + 1, 0.0f);
    m_frames.assign(size_t(m_medianPast + m_maxWindow + 1), Frame{0.0f, false, 0.0});
    m_scratch.assign(m_frames.size(), 0.0f);
    reset();
    return true;
}

void Onsets::reset() {
    std::fill(m_previous.begin(), m_previous.end(), 0.0f);
    m_previousPower = 0.0;
    m_havePrevious = false;
    m_frameCount = 0;
    m_nextCandidate = 0;
    m_lastOnset = -1e30;
}

Plugin::FeatureSet Onsets::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet result;
    if (m_channels == 0) return result; // not initialised

    bool louder = false;
    const float rise = spectralRise(inputBuffers, louder);
    // The frame stands for the instant at which a rise first shows: log compression makes a
    // new sound count most as soon as it enters the tail of the Hann window, so the frame is
    // placed half a step before the block's end (measured: within 11 ms of the true onset).
    const double time =
        seconds(timestamp) + (m_blockSize - m_stepSize / 2.0) / double(m_inputSampleRate);
    m_frames[size_t(m_frameCount % long(m_frames.size()))] = Frame{rise, louder, time};
    ++m_frameCount;

    Feature value;
    value.values.push_back(rise);
    result[1].push_back(value);

    // Outputs without features are left out of the set: one allocation fewer per block.
    FeatureList onsets;
    pickPeaks(false, onsets);
    if (!onsets.empty()) result[0] = std::move(onsets);
    return result;
}

Plugin::FeatureSet Onsets::getRemainingFeatures() {
    FeatureSet result;
    pickPeaks(true, result[0]);
    return result;
}

// ---- detection function ----

// Mean over bins of the half-wave rectified change of 20 log10(1 + c |X|) from the previous
// block, with |X| averaged over channels. The first block after initialise or reset has
// nothing to rise from and gives 0, so sound already present at the start is no onset.
// louder tells whether the block's total power rose: where it fell, a rise in some bins is the
// spectral splatter of a sound stopping, not a sound starting.
float Onsets::spectralRise(const float *const *inputBuffers, bool &louder) {
    double power = 0.0;
    const size_t bins = m_current.size();
    // A full-scale sine through a periodic Hann window of N points peaks at N / 4.
    const double scale = 4.0 / m_blockSize / m_channels;
    for (size_t k = 0; k < bins; ++k) {
        double magnitude = 0.0;
        for (unsigned int c = 0; c < m_channels; ++c) {
            const double re = inputBuffers[c][2 * k], im = inputBuffers[c][2 * k + 1];
            const double m = std::sqrt(re * re + im * im);
            // Non-finite bins (broken input) count as silence rather than poison the history.
            if (std::isfinite(m)) magnitude += m;
        }
        power += magnitude * magnitude;
        m_current[k] = float(20.0 * std::log10(1.0 + compression * scale * magnitude));
    }
    double rise = 0.0;
    if (m_havePrevious) {
        for (size_t k = 0; k < bins; ++k) rise += std::max(0.0f, m_current[k] - m_previous[k]);
        rise /= double(bins);
    }
    louder = m_havePrevious && power > m_previousPower;
    m_previous.swap(m_current);
    m_previousPower = power;
    m_havePrevious = true;
    return float(rise);
}

// ---- peak picking ----

// Decides every frame whose look-ahead has arrived (all remaining frames when final).
void Onsets::pickPeaks(bool final, FeatureList &onsets) {
    const long newest = m_frameCount - 1;
    const long last = final ? newest : newest - m_maxWindow;
    for (; m_nextCandidate <= last; ++m_nextCandidate) {
        if (!isOnset(m_nextCandidate, newest)) continue;
        const Frame &f = m_frames[size_t(m_nextCandidate % long(m_frames.size()))];
        if ((f.time - m_lastOnset) * 1000.0 < m_minIntervalMs) continue;
        m_lastOnset = f.time;
        Feature onset;
        onset.hasTimestamp = true;
        onset.timestamp = RealTime::fromSeconds(std::max(0.0, f.time));
        onsets.push_back(onset);
    }
}

// Frame n is an onset when it is the largest value within the peak window on both sides and
// exceeds 1.5 times the median of the recent past by the threshold, and the block is louder
// than the one before. Frames before the first and after
// the newest are simply absent from the windows.
bool Onsets::isOnset(long n, long newest) {
    const long ring = long(m_frames.size());
    auto at = [&](long i) { return m_frames[size_t(i % ring)].value; };
    const Frame &candidate = m_frames[size_t(n % ring)];
    const float value = candidate.value;
    if (value <= 0.0f || !candidate.louder) return false;
    const long first = std::max({0L, n - m_medianPast, m_frameCount - ring});
    const long end = std::min(newest, n + m_maxWindow);
    size_t count = 0;
    for (long i = first; i <= end; ++i) {
        if (i >= n - m_maxWindow && i != n) {
            // Ties go to the earlier frame, so a flat top gives one onset.
            if (i < n ? at(i) >= value : at(i) > value) return false;
        }
        m_scratch[count++] = at(i);
    }
    auto middle = m_scratch.begin() + long(count / 2);
    std::nth_element(m_scratch.begin(), middle, m_scratch.begin() + long(count));
    return value >= (1.0 + medianGrowth) * *middle + m_thresholdDb;
}

const MirlPluginDescriptor *onsetsDescriptor() {
    static PluginAdapter<Onsets> adapter;
    return adapter.getDescriptor();
}
