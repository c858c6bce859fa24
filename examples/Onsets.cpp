// Onsets: the instants at which notes and other sound events begin.
//
// Measures: onset times in seconds ("onsets"), and the detection function they are picked from
// ("detection-function"): the mean rise, in dB per band, of the log-compressed spectrum pooled
// into quarter-tone bands, each band's rise taken over the largest of itself and its
// neighbours one frame earlier, negative changes counted as zero. OnsetDetector.h holds the
// detection function and the peak picker, shared with the tempo example.
//
// Reference: S. Boeck and G. Widmer, "Maximum filter vibrato suppression for onset detection",
// Proc. DAFx 2013; the adaptive peak picking of S. Dixon, "Onset detection revisited", Proc.
// DAFx 2006, and J. P. Bello et al., "A tutorial on onset detection in music signals", IEEE
// Trans. Speech and Audio Processing 13(5), 2005.
//
// Shows of the SDK: frequency-domain input (the host windows and transforms each block; the
// plugin receives blockSize / 2 + 1 complex bins per channel), an event output with its own
// timestamps and no values (VariableSampleRate, 0 bins), a one-value-per-step curve, and
// parameters with units and ranges. Deciding whether a frame is an onset needs 70 ms of
// look-ahead, so features come out a little after their time, and getRemainingFeatures
// decides the last frames.

#include "examples/Onsets.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

} // namespace

Onsets::Onsets(float inputSampleRate)
    : Plugin(inputSampleRate), m_thresholdDb(0.3f), m_minIntervalMs(50.0f) {}

std::string Onsets::getDescription() const {
    return "Times at which notes and other sound events begin, from the rise of the "
           "log-compressed spectrum in quarter-tone bands";
}

Plugin::ParameterList Onsets::getParameterDescriptors() const {
    ParameterDescriptor threshold;
    threshold.identifier = "threshold";
    threshold.name = "Threshold";
    threshold.description = "How far the detection function must rise above its local mean plus "
                            "1.5 times its local median for an onset; lower finds more onsets";
    threshold.unit = "dB";
    threshold.minValue = 0.1f;
    threshold.maxValue = 20.0f;
    threshold.defaultValue = 0.3f;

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
    // A change mid-run applies to the frames not yet decided; none seen is forgotten.
    m_picker.setThreshold(m_thresholdDb, m_minIntervalMs);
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
    m_strength.configure(m_inputSampleRate, stepSize, blockSize);
    m_picker.configure(stepSize / double(m_inputSampleRate), m_thresholdDb, m_minIntervalMs);
    m_magnitudes.assign(m_strength.binCount(), 0.0f);
    m_found.clear();
    m_found.reserve(64);
    reset();
    return true;
}

void Onsets::reset() {
    m_strength.reset();
    m_picker.reset();
}

Plugin::FeatureSet Onsets::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet result;
    if (m_channels == 0) return result; // not initialised

    m_strength.magnitudes(inputBuffers, m_channels, m_magnitudes.data());
    const float rise = m_strength.process(m_magnitudes.data());
    const double time = seconds(timestamp) + mirl_examples::OnsetStrength::placement(
                                                 m_stepSize, m_blockSize, m_inputSampleRate);

    Feature value;
    value.values.push_back(rise);
    result[1].push_back(value);

    m_found.clear();
    m_picker.push(rise, m_strength.louder(), m_strength.power(), time, m_found);
    // Outputs without features are left out of the set: one allocation fewer per block.
    if (!m_found.empty()) result[0] = onsetFeatures();
    return result;
}

Plugin::FeatureSet Onsets::getRemainingFeatures() {
    FeatureSet result;
    m_found.clear();
    if (m_channels) m_picker.finish(m_found);
    result[0] = onsetFeatures();
    return result;
}

Plugin::FeatureList Onsets::onsetFeatures() const {
    FeatureList onsets;
    for (double t : m_found) {
        Feature onset;
        onset.hasTimestamp = true;
        onset.timestamp = RealTime::fromSeconds(std::max(0.0, t));
        onsets.push_back(onset);
    }
    return onsets;
}

const MirlPluginDescriptor *onsetsDescriptor() {
    static PluginAdapter<Onsets> adapter;
    return adapter.getDescriptor();
}
