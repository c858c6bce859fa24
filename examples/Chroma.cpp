// Chroma: how strongly each of the twelve pitch classes sounds, and the key that suggests.
//
// Measures: "chroma", twelve values per block, one per pitch class C .. B whatever the octave,
// scaled so that the strongest is 1 (all 0 in silence); "key", the estimated key as a label
// such as "G major", reported whenever it changes.
//
// Reference: T. Fujishima, "Realtime chord recognition of musical sound", Proc. ICMC 1999 (the
// pitch class profile), here built from interpolated spectral peaks; the key is the major or
// minor key whose Krumhansl-Kessler profile (C. L. Krumhansl, "Cognitive Foundations of
// Musical Pitch", Oxford University Press 1990, ch. 4) correlates best with an exponentially
// smoothed chroma.
//
// Shows of the SDK: named, normalised bins with known extents; a plugin that keeps state from
// block to block (the smoothed chroma, the current key) and clears it in reset; an event output
// whose features carry their own time and a label.

#include "examples/Chroma.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

const char *const pitchClassNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                         "F#", "G",  "G#", "A",  "A#", "B"};

// Probe-tone ratings from the tonic upwards (Krumhansl and Kessler).
const double majorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
const double minorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Blocks whose strongest bin is below this amplitude (about -80 dBFS for a sine) are silent,
// and peaks 60 dB below the block's strongest are ignored as leakage and noise.
const double silentAmplitude = 1e-4;
const double peakFloor = 1e-3;
// A new key must stay the best for this long before it is reported; the first key must also
// lead every other key's correlation by this much all the while (relative keys, which share
// their notes, differ by about that much on a scale; a lone tone's major and minor keys by
// less than 0.01).
const double keyHoldSeconds = 1.0;
const double firstKeyLead = 0.03;

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

} // namespace

Chroma::Chroma(float inputSampleRate)
    : Plugin(inputSampleRate), m_tuning(440.0f), m_minFrequency(60.0f), m_maxFrequency(5000.0f),
      m_keyMemory(10.0f) {}

std::string Chroma::getDescription() const {
    return "Strength of each pitch class per block, and the key it suggests";
}

Plugin::ParameterList Chroma::getParameterDescriptors() const {
    ParameterDescriptor tuning;
    tuning.identifier = "tuning";
    tuning.name = "Tuning";
    tuning.description = "Frequency of A4";
    tuning.unit = "Hz";
    tuning.minValue = 400.0f;
    tuning.maxValue = 480.0f;
    tuning.defaultValue = 440.0f;

    ParameterDescriptor low;
    low.identifier = "min-frequency";
    low.name = "Lowest frequency";
    low.description = "Spectral peaks below this are left out";
    low.unit = "Hz";
    low.minValue = 20.0f;
    low.maxValue = 1000.0f;
    low.defaultValue = 60.0f;

    ParameterDescriptor high;
    high.identifier = "max-frequency";
    high.name = "Highest frequency";
    high.description = "Spectral peaks above this are left out";
    high.unit = "Hz";
    high.minValue = 500.0f;
    high.maxValue = 20000.0f;
    high.defaultValue = 5000.0f;

    ParameterDescriptor memory;
    memory.identifier = "key-memory";
    memory.name = "Key memory";
    memory.description = "Time constant of the chroma average that the key is estimated from; "
                         "longer is steadier, shorter follows modulations sooner";
    memory.unit = "s";
    memory.minValue = 1.0f;
    memory.maxValue = 60.0f;
    memory.defaultValue = 10.0f;

    return {tuning, low, high, memory};
}

float Chroma::getParameter(std::string identifier) const {
    if (identifier == "tuning") return m_tuning;
    if (identifier == "min-frequency") return m_minFrequency;
    if (identifier == "max-frequency") return m_maxFrequency;
    if (identifier == "key-memory") return m_keyMemory;
    return 0.0f;
}

void Chroma::setParameter(std::string identifier, float value) {
    // Values outside the declared range are clamped into it; NaN leaves the value unchanged.
    if (std::isnan(value)) return;
    if (identifier == "tuning") m_tuning = std::clamp(value, 400.0f, 480.0f);
    if (identifier == "min-frequency") m_minFrequency = std::clamp(value, 20.0f, 1000.0f);
    if (identifier == "max-frequency") m_maxFrequency = std::clamp(value, 500.0f, 20000.0f);
    if (identifier == "key-memory") m_keyMemory = std::clamp(value, 1.0f, 60.0f);
}

Plugin::OutputList Chroma::getOutputDescriptors() const {
    OutputDescriptor chroma;
    chroma.identifier = "chroma";
    chroma.name = "Chroma";
    chroma.description = "Strength of each pitch class in the block, the strongest scaled to 1; "
                         "all 0 in silence";
    chroma.unit = "";
    chroma.hasFixedBinCount = true;
    chroma.binCount = 12;
    chroma.binNames.assign(pitchClassNames, pitchClassNames + 12);
    chroma.hasKnownExtents = true;
    chroma.minValue = 0.0f;
    chroma.maxValue = 1.0f;
    chroma.sampleType = OutputDescriptor::OneSamplePerStep;

    OutputDescriptor key;
    key.identifier = "key";
    key.name = "Key";
    key.description = "The estimated key, whenever it changes; the value is 0..11 for C major "
                      ".. B major and 12..23 for C minor .. B minor";
    key.unit = "";
    key.hasFixedBinCount = true;
    key.binCount = 1;
    key.hasKnownExtents = true;
    key.minValue = 0.0f;
    key.maxValue = 23.0f;
    key.isQuantized = true;
    key.quantizeStep = 1.0f;
    key.sampleType = OutputDescriptor::VariableSampleRate;
    key.sampleRate = m_inputSampleRate / (m_stepSize ? m_stepSize : getPreferredStepSize());

    return {chroma, key};
}

bool Chroma::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    // Fewer than three bins hold no peak between neighbours.
    if (stepSize == 0 || blockSize < 4) return false;
    m_channels = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;
    m_magnitude.assign(blockSize / 2 + 1, 0.0);
    reset();
    return true;
}

void Chroma::reset() {
    m_smoothed.fill(0.0);
    m_key = -1;
    m_candidate = -1;
    m_candidateFrames = 0;
    m_candidateTime = 0.0;
}

Plugin::FeatureSet Chroma::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet result;
    if (m_channels == 0) return result; // not initialised

    Profile chroma{};
    const bool sounding = chromaOf(inputBuffers, chroma);
    Feature bins;
    bins.values.assign(chroma.begin(), chroma.end());
    result[0].push_back(bins);
    if (!sounding) return result; // silence leaves the key and its average as they were

    const double stepSeconds = m_stepSize / double(m_inputSampleRate);
    const double keep = std::exp(-stepSeconds / m_keyMemory);
    for (int c = 0; c < 12; ++c) m_smoothed[c] = keep * m_smoothed[c] + (1.0 - keep) * chroma[c];

    double lead = 0.0;
    const int key = bestKey(m_smoothed, lead);
    // Before the first key, a block where the best key barely leads the next is no evidence
    // for it: the wait starts again.
    if (m_key < 0 && lead < firstKeyLead) {
        m_candidate = -1;
        return result;
    }
    const double centre = seconds(timestamp) + 0.5 * m_blockSize / m_inputSampleRate;
    if (key < 0 || key == m_key) {
        m_candidate = -1;
        return result;
    }
    // A key must stay the best for keyHoldSeconds of sounding blocks before it is reported,
    // the first as much as a change: one block is not evidence of a key (a minor scale's
    // tonic alone reads its major key as well as its minor one), and a passing chord must not
    // flip the key back and forth. It is reported at the time it became the best.
    if (key != m_candidate) {
        m_candidate = key;
        m_candidateFrames = 0;
        m_candidateTime = centre;
    }
    const int holdFrames = std::max(1, int(std::lround(keyHoldSeconds / stepSeconds)));
    if (++m_candidateFrames < holdFrames) return result;
    m_key = key;
    m_candidate = -1;
    Feature f;
    f.hasTimestamp = true;
    f.timestamp = RealTime::fromSeconds(m_candidateTime);
    f.values.push_back(float(key));
    f.label = keyName(key);
    result[1].push_back(f);
    return result;
}

Plugin::FeatureSet Chroma::getRemainingFeatures() {
    // Every key is reported as it is found; a change still waiting to hold is dropped.
    return FeatureSet();
}

std::string Chroma::keyName(int key) {
    if (key < 0 || key > 23) return "";
    return std::string(pitchClassNames[key % 12]) + (key < 12 ? " major" : " minor");
}

// ---- chroma ----

// Each spectral peak's frequency is refined by a parabola through the log magnitudes of its
// bin and their neighbours (nearly exact for a Hann window), and its amplitude is shared
// between the two nearest pitch classes in proportion to its distance from each. False when
// the block is silent; the profile is then all 0.
bool Chroma::chromaOf(const float *const *inputBuffers, Profile &chroma) {
    const size_t bins = m_magnitude.size();
    // A full-scale sine through a periodic Hann window of N points peaks at N / 4.
    const double scale = 4.0 / m_blockSize / m_channels;
    for (size_t k = 0; k < bins; ++k) {
        double sum = 0.0;
        for (unsigned int c = 0; c < m_channels; ++c) {
            const double re = inputBuffers[c][2 * k], im = inputBuffers[c][2 * k + 1];
            const double m = std::sqrt(re * re + im * im);
            // Non-finite bins (broken input) count as silence.
            if (std::isfinite(m)) sum += m;
        }
        m_magnitude[k] = sum * scale;
    }

    const double binHz = m_inputSampleRate / double(m_blockSize);
    const size_t first = std::max<size_t>(1, size_t(std::ceil(m_minFrequency / binHz)));
    const size_t last = std::min(bins - 2, size_t(std::floor(m_maxFrequency / binHz)));
    if (first > last) return false;
    const double loudest =
        *std::max_element(m_magnitude.begin() + long(first), m_magnitude.begin() + long(last) + 1);
    if (!(loudest >= silentAmplitude)) return false;

    for (size_t k = first; k <= last; ++k) {
        const double m = m_magnitude[k];
        if (m < loudest * peakFloor || m <= m_magnitude[k - 1] || m < m_magnitude[k + 1]) continue;
        const double a = std::log(m_magnitude[k - 1] + 1e-30), b = std::log(m),
                     c = std::log(m_magnitude[k + 1] + 1e-30);
        const double curvature = a - 2.0 * b + c;
        const double offset =
            curvature < 0.0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
        const double hz = (double(k) + offset) * binHz;
        if (hz < m_minFrequency || hz > m_maxFrequency) continue;
        const double pitch = 69.0 + 12.0 * std::log2(hz / m_tuning);
        const double below = std::floor(pitch);
        const double share = pitch - below;
        const int pc = ((int(below) % 12) + 12) % 12;
        chroma[size_t(pc)] += m * (1.0 - share);
        chroma[size_t((pc + 1) % 12)] += m * share;
    }
    const double strongest = *std::max_element(chroma.begin(), chroma.end());
    if (!(strongest > 0.0)) {
        chroma.fill(0.0);
        return false;
    }
    for (double &v : chroma) v /= strongest;
    return true;
}

// ---- key ----

// The key whose profile, rotated to its tonic, has the highest Pearson correlation with the
// smoothed chroma; -1 when the chroma is flat.
int Chroma::bestKey(const Profile &smoothed, double &lead) const {
    lead = 0.0;
    const double mean = std::accumulate(smoothed.begin(), smoothed.end(), 0.0) / 12.0;
    double spread = 0.0;
    for (double v : smoothed) spread += (v - mean) * (v - mean);
    if (!(spread > 1e-12)) return -1;

    int best = -1;
    double bestCorrelation = -2.0, secondCorrelation = -2.0;
    for (int key = 0; key < 24; ++key) {
        const double *profile = key < 12 ? majorProfile : minorProfile;
        const int tonic = key % 12;
        double profileMean = 0.0;
        for (int i = 0; i < 12; ++i) profileMean += profile[i];
        profileMean /= 12.0;
        double cross = 0.0, profileSpread = 0.0;
        for (int i = 0; i < 12; ++i) {
            const double p = profile[i] - profileMean;
            cross += p * (smoothed[size_t((tonic + i) % 12)] - mean);
            profileSpread += p * p;
        }
        const double correlation = cross / std::sqrt(spread * profileSpread);
        if (correlation > bestCorrelation) {
            secondCorrelation = bestCorrelation;
            bestCorrelation = correlation;
            best = key;
        } else if (correlation > secondCorrelation) {
            secondCorrelation = correlation;
        }
    }
    lead = bestCorrelation - secondCorrelation;
    return best;
}

const MirlPluginDescriptor *chromaDescriptor() {
    static PluginAdapter<Chroma> adapter;
    return adapter.getDescriptor();
}
