// Tempo: the beat of music, as beat times, one tempo for the whole input and a local tempo.
//
// Measures: "beats" (one feature per beat, seconds), "tempo" (BPM, one feature spanning the
// input), "local-tempo" (BPM of the last 4 s, once a second) and "onset-strength" (dB per
// band, one per step: the curve the rest is computed from, from the onset front end in
// OnsetDetector.h).
//
// Method: the onset strength with every octave weighing alike (so that a kick drum counts as
// much as a hi-hat), less its mean over the surrounding second and rectified, is
// autocorrelated; each candidate tempo scores the mean autocorrelation at 1 to 4 beat periods,
// weighted by a log-normal prior around 120 BPM (one octave wide). The metrical level is then
// settled: the tempo doubles while the half period correlates as well as the period (every
// beat of the faster level is as strong), and halves while the period correlates much worse
// than twice it (the level alternates strong and weak beats). Beats follow by dynamic
// programming over the onset strength with a penalty on the log of each inter-beat interval's
// ratio to the period (D. P. W. Ellis, "Beat tracking by dynamic programming", J. New Music
// Research 36(1), 2007). Local tempo is the best-scoring tempo of a 4 s window within half an
// octave of the global one, with a prior around it.
//
// Shows of the SDK: a plugin that gathers a curve online (the onset strength is computed and
// returned per block) and decides everything else at the end in getRemainingFeatures; an
// event output, a feature with a duration, and a fixed-rate output with its own rate.

#include "examples/Tempo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"

using namespace _MirlPlugin::Mirl;

namespace {

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

const double priorBpm = 120.0;
const double priorOctaves = 1.0; // standard deviation of the prior, in octaves
const double doubleRatio = 0.75; // see metricalLevel
const double halveRatio = 0.7;
const double tightness = 100.0;  // weight of the interval penalty in the beat tracker
const double localSeconds = 4.0; // window of "local-tempo"
const double localOctaves = 0.5; // its search range and prior width around the global tempo
const double meanWindowSeconds = 1.0;
const size_t minimumOnsets = 4;       // fewer onsets than this in the whole input: no tempo
const double maxAnalysisRate = 200.0; // Hz

// The onset strength less its running mean (over meanWindowSeconds), rectified and scaled to
// unit RMS: peaks stand out of any steady floor, and the beat tracker's weights mean the same
// at any level. All zero when there is no peak at all.
std::vector<float> normalised(const std::vector<float> &envelope, double frameRate) {
    const size_t n = envelope.size();
    const size_t half = size_t(std::max(1.0, 0.5 * meanWindowSeconds * frameRate));
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + envelope[i];
    std::vector<float> out(n, 0.0f);
    double sumSquares = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t a = i > half ? i - half : 0, b = std::min(n, i + half + 1);
        const double mean = (prefix[b] - prefix[a]) / double(b - a);
        out[i] = float(std::max(0.0, envelope[i] - mean));
        sumSquares += double(out[i]) * out[i];
    }
    const double rms = n ? std::sqrt(sumSquares / double(n)) : 0.0;
    if (!(rms > 1e-9)) return std::vector<float>(n, 0.0f);
    for (float &v : out) v = float(v / rms);
    return out;
}

// r[lag] = mean of o[i] o[i + lag] over the pairs within [first, end), lags 0 .. maxLag.
std::vector<double> autocorrelation(const std::vector<float> &o, size_t first, size_t end,
                                    size_t maxLag) {
    std::vector<double> r(maxLag + 1, 0.0);
    for (size_t lag = 0; lag <= maxLag && first + lag < end; ++lag) {
        double sum = 0.0;
        for (size_t i = first; i + lag < end; ++i) sum += double(o[i]) * o[i + lag];
        r[lag] = sum / double(end - first - lag);
    }
    return r;
}

// r at a fractional lag, the largest of the linear interpolations within a frame of it (a
// peak at a fractional lag falls between frames); 0 outside the computed lags.
double at(const std::vector<double> &r, double lag) {
    double best = 0.0;
    for (double x : {lag - 1.0, lag, lag + 1.0}) {
        if (x < 0.0 || x > double(r.size() - 1)) continue;
        const size_t i = size_t(x);
        const double f = x - double(i);
        const double v = i + 1 < r.size() ? r[i] * (1.0 - f) + r[i + 1] * f : r[i];
        best = std::max(best, v);
    }
    return best;
}

} // namespace

Tempo::Tempo(float inputSampleRate)
    : Plugin(inputSampleRate), m_minTempo(50.0f), m_maxTempo(220.0f) {}

std::string Tempo::getDescription() const {
    return "Beat times, the tempo of the whole input and the local tempo, from the periodicity "
           "of the onset strength";
}

Plugin::ParameterList Tempo::getParameterDescriptors() const {
    ParameterDescriptor low;
    low.identifier = "min-tempo";
    low.name = "Minimum tempo";
    low.description = "Slowest tempo reported";
    low.unit = "BPM";
    low.minValue = 30.0f;
    low.maxValue = 120.0f;
    low.defaultValue = 50.0f;

    ParameterDescriptor high;
    high.identifier = "max-tempo";
    high.name = "Maximum tempo";
    high.description = "Fastest tempo reported";
    high.unit = "BPM";
    high.minValue = 120.0f;
    high.maxValue = 300.0f;
    high.defaultValue = 220.0f;

    return {low, high};
}

float Tempo::getParameter(std::string identifier) const {
    if (identifier == "min-tempo") return m_minTempo;
    if (identifier == "max-tempo") return m_maxTempo;
    return 0.0f;
}

void Tempo::setParameter(std::string identifier, float value) {
    // Values outside the declared range are clamped into it; NaN leaves the value unchanged.
    if (std::isnan(value)) return;
    if (identifier == "min-tempo") m_minTempo = std::clamp(value, 30.0f, 120.0f);
    if (identifier == "max-tempo") m_maxTempo = std::clamp(value, 120.0f, 300.0f);
}

Plugin::OutputList Tempo::getOutputDescriptors() const {
    const float frameRate =
        m_inputSampleRate / float(m_stepSize ? m_stepSize : getPreferredStepSize());
    OutputDescriptor beats;
    beats.identifier = "beats";
    beats.name = "Beats";
    beats.description = "One feature, without values, at the time of each beat";
    beats.hasFixedBinCount = true;
    beats.binCount = 0;
    beats.sampleType = OutputDescriptor::VariableSampleRate;
    beats.sampleRate = frameRate; // the resolution of the beat times

    OutputDescriptor tempo;
    tempo.identifier = "tempo";
    tempo.name = "Tempo";
    tempo.description = "The tempo of the whole input, one feature from 0 spanning it; 0 where "
                        "there are no onsets";
    tempo.unit = "BPM";
    tempo.hasFixedBinCount = true;
    tempo.binCount = 1;
    tempo.sampleType = OutputDescriptor::VariableSampleRate;
    tempo.sampleRate = 0.0f;
    tempo.hasDuration = true;

    OutputDescriptor local;
    local.identifier = "local-tempo";
    local.name = "Local tempo";
    local.description = "Tempo of the last 4 seconds, once a second";
    local.unit = "BPM";
    local.hasFixedBinCount = true;
    local.binCount = 1;
    local.sampleType = OutputDescriptor::FixedSampleRate;
    local.sampleRate = 1.0f;

    OutputDescriptor strength;
    strength.identifier = "onset-strength";
    strength.name = "Onset strength";
    strength.description = "Mean rise of the log-compressed spectrum in quarter-tone bands, per "
                           "band: the curve the beats are found in";
    strength.unit = "dB";
    strength.hasFixedBinCount = true;
    strength.binCount = 1;
    strength.sampleType = OutputDescriptor::OneSamplePerStep;

    return {beats, tempo, local, strength};
}

bool Tempo::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    if (stepSize == 0 || blockSize < 2) return false;
    m_channels = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;
    m_strength.configure(m_inputSampleRate, stepSize, blockSize);
    m_magnitudes.assign(m_strength.binCount(), 0.0f);
    m_found.reserve(16);
    m_pool = size_t(std::max(1.0, std::ceil(frameRate() / maxAnalysisRate)));
    // Ten minutes of envelope up front: longer input grows it now and then.
    m_envelope.clear();
    m_envelope.reserve(size_t(600.0 * analysisRate()) + 1);
    m_peak.clear();
    m_peak.reserve(m_envelope.capacity());
    reset();
    return true;
}

void Tempo::reset() {
    m_strength.reset();
    // The onsets example's defaults: 0.3 dB over the local mean and median, 50 ms apart.
    m_picker.configure(m_stepSize / double(m_inputSampleRate), 0.3, 50.0);
    m_onsets = 0;
    m_envelope.clear();
    m_peak.clear();
    m_blocks = 0;
    m_groupMax = 0.0f;
    m_groupPeak = 0;
    m_firstTime = 0.0;
    m_finished = false;
}

Plugin::FeatureSet Tempo::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet result;
    if (m_channels == 0 || m_finished) return result; // not initialised, or already finished
    if (m_blocks == 0) m_firstTime = seconds(timestamp);
    m_strength.magnitudes(inputBuffers, m_channels, m_magnitudes.data());
    const float value = m_strength.process(m_magnitudes.data());
    const unsigned int inGroup = unsigned(m_blocks % m_pool);
    const float balanced = float(m_strength.octaveRise());
    if (inGroup == 0 || balanced > m_groupMax) {
        m_groupMax = balanced;
        m_groupPeak = inGroup;
    }
    ++m_blocks;
    if (m_blocks % m_pool == 0) {
        m_envelope.push_back(m_groupMax);
        m_peak.push_back(m_groupPeak);
    }
    m_found.clear();
    m_picker.push(value, m_strength.louder(), m_strength.power(), seconds(timestamp), m_found);
    m_onsets += m_found.size();
    Feature f;
    f.values.push_back(value);
    result[3].push_back(f);
    return result;
}

Plugin::FeatureSet Tempo::getRemainingFeatures() {
    FeatureSet result;
    if (m_channels == 0 || m_finished) return result;
    m_finished = true;
    if (m_blocks % m_pool != 0) { // the group the input ended in
        m_envelope.push_back(m_groupMax);
        m_peak.push_back(m_groupPeak);
    }
    const double rate = analysisRate();
    const std::vector<float> onset = normalised(m_envelope, rate);
    const size_t n = onset.size();
    m_found.clear();
    m_picker.finish(m_found);
    m_onsets += m_found.size();
    const bool any = m_onsets >= minimumOnsets &&
                     std::any_of(onset.begin(), onset.end(), [](float v) { return v > 0.0f; });
    const double low = std::min(m_minTempo, m_maxTempo), high = std::max(m_minTempo, m_maxTempo);

    double bpm = 0.0;
    if (any) {
        bpm = bestTempo(onset, 0, n, low, high, priorBpm, priorOctaves);
        bpm = metricalLevel(onset, bpm);
    }
    // Frame i stands for the instant where an onset in block i shows most.
    const double offset = m_firstTime + mirl_examples::OnsetStrength::placement(
                                            m_stepSize, m_blockSize, m_inputSampleRate);
    if (bpm > 0.0) {
        for (size_t i : trackBeats(onset, bpm)) {
            Feature beat;
            beat.hasTimestamp = true;
            const double block = double(i * m_pool + m_peak[i]);
            beat.timestamp = RealTime::fromSeconds(offset + block / frameRate());
            result[0].push_back(beat);
        }
    }

    const double duration = double(m_blocks) / frameRate();
    Feature tempo;
    tempo.hasTimestamp = true;
    tempo.timestamp = RealTime::fromSeconds(m_firstTime);
    tempo.hasDuration = true;
    tempo.duration = RealTime::fromSeconds(duration);
    tempo.values.push_back(float(bpm));
    result[1].push_back(tempo);

    // One local value per whole second of input, each from the window ending there (or the
    // first window, before one has passed).
    const size_t window = std::min(n, size_t(localSeconds * rate));
    for (long k = 0; double(k) <= duration; ++k) {
        double local = bpm;
        if (bpm > 0.0 && window > 0) {
            const size_t end = std::min(n, std::max(window, size_t(double(k) * rate)));
            const double wide = std::pow(2.0, localOctaves);
            local = bestTempo(onset, end - window, end, std::max(low, bpm / wide),
                              std::min(high, bpm * wide), bpm, localOctaves);
        }
        Feature f;
        f.hasTimestamp = true;
        f.timestamp = RealTime::fromSeconds(m_firstTime + double(k));
        f.values.push_back(float(local));
        result[2].push_back(f);
    }
    return result;
}

// ---- tempo ----

// The tempo between lowBpm and highBpm whose beat periods (1 to 4 of them) correlate best in
// frames [first, end), weighted by a log-normal prior; priorBpm where nothing correlates.
double Tempo::bestTempo(const std::vector<float> &onset, size_t first, size_t end, double lowBpm,
                        double highBpm, double prior, double octaves) const {
    const double rate = analysisRate();
    if (end <= first + 2 || !(highBpm >= lowBpm)) return prior;
    const size_t maxLag = std::min(end - first - 1, size_t(4.0 * 60.0 * rate / lowBpm) + 2);
    const std::vector<double> r = autocorrelation(onset, first, end, maxLag);
    const double step = 0.25; // BPM
    double best = prior, bestScore = 0.0;
    for (double bpm = lowBpm; bpm <= highBpm; bpm += step) {
        const double period = 60.0 * rate / bpm;
        double sum = 0.0;
        int count = 0;
        for (int k = 1; k <= 4 && k * period <= double(maxLag); ++k, ++count)
            sum += at(r, k * period);
        if (count == 0) continue;
        const double d = std::log2(bpm / prior) / octaves;
        const double score = sum / count * std::exp(-0.5 * d * d);
        if (score > bestScore) {
            bestScore = score;
            best = bpm;
        }
    }
    return best;
}

// The metrical level of the tempo: doubled while the half period correlates at least
// doubleRatio as well as the period (the faster level's beats are all as strong), else halved
// while the period correlates less than halveRatio times twice the period (this level
// alternates strong and weak beats); within the tempo range.
double Tempo::metricalLevel(const std::vector<float> &onset, double bpm) const {
    const double rate = analysisRate();
    const double low = std::min(m_minTempo, m_maxTempo), high = std::max(m_minTempo, m_maxTempo);
    const size_t maxLag =
        std::min(onset.size() ? onset.size() - 1 : 0, size_t(2.0 * 60.0 * rate / low) + 2);
    const std::vector<double> r = autocorrelation(onset, 0, onset.size(), maxLag);
    auto strength = [&](double b) { return at(r, 60.0 * rate / b); };
    bool doubled = false;
    while (bpm * 2.0 <= high && strength(bpm * 2.0) >= doubleRatio * strength(bpm)) {
        bpm *= 2.0;
        doubled = true;
    }
    while (!doubled && bpm / 2.0 >= low && strength(bpm) < halveRatio * strength(bpm / 2.0))
        bpm /= 2.0;
    return bpm;
}

// ---- beats ----

// Frames of the beats: the chain through the onset strength that maximises the strength at
// its beats less tightness x (log(interval / period))^2 per interval, intervals from half to
// twice the period.
std::vector<size_t> Tempo::trackBeats(const std::vector<float> &onset, double bpm) const {
    const double period = 60.0 * analysisRate() / bpm;
    const size_t n = onset.size();
    std::vector<double> score(n, 0.0);
    std::vector<long> previous(n, -1);
    const long shortest = std::max(1L, std::lround(period / 2.0));
    const long longest = std::max(shortest, std::lround(2.0 * period));
    std::vector<double> penalty(size_t(longest + 1), 0.0);
    for (long d = shortest; d <= longest; ++d) {
        const double l = std::log(double(d) / period);
        penalty[size_t(d)] = tightness * l * l;
    }
    for (size_t t = 0; t < n; ++t) {
        double best = -std::numeric_limits<double>::infinity();
        long from = -1;
        for (long d = shortest; d <= longest && d <= long(t); ++d) {
            const double v = score[t - size_t(d)] - penalty[size_t(d)];
            if (v > best) {
                best = v;
                from = long(t) - d;
            }
        }
        score[t] = onset[t] + (from >= 0 ? best : 0.0);
        previous[t] = from;
    }
    // The last beat: the best-scoring frame within the final period.
    std::vector<size_t> beats;
    if (n == 0) return beats;
    const size_t tailStart = n > size_t(period) ? n - size_t(period) : 0;
    size_t last = tailStart;
    for (size_t t = tailStart; t < n; ++t)
        if (score[t] > score[last]) last = t;
    for (long t = long(last); t >= 0; t = previous[size_t(t)]) beats.push_back(size_t(t));
    std::reverse(beats.begin(), beats.end());
    return beats;
}

const MirlPluginDescriptor *tempoDescriptor() {
    static PluginAdapter<Tempo> adapter;
    return adapter.getDescriptor();
}
