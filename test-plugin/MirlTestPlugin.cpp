#include "test-plugin/MirlTestPlugin.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "plugin-model/FFT.h"

using _MirlPlugin::Mirl::FFT;
using _MirlPlugin::Mirl::RealTime;
typedef MirlTestPlugin::Feature Feature;
typedef MirlTestPlugin::FeatureSet FeatureSet;
typedef MirlTestPlugin::OutputDescriptor OutputDescriptor;

namespace {

const int instantCount = 10;

// A sample counts as non-zero from this magnitude on; the single-precision value of 1e-6
// (9.999999974752427e-7) is the one hosts are told about.
const float nonZeroThreshold = 1e-6f;

// v after count single-precision additions of 1, one at a time, to the bit, without doing
// each: from a finite v of magnitude below 2^24, every v + i up to the top of v's binade (the
// next power of two above |v|) is representable, so those additions are exact and are done as
// one. Only the addition that crosses into the next binade may round, and it is done as it is.
// Each pass through the loop crosses a binade, and a value that an addition leaves unchanged
// (from 2^24 on, the additions round back) stays so: the loop ends within a few dozen passes.
// The number of the n values x with |x| >= threshold (NaN never counts: both comparisons are
// false for it), a 16-byte vector at a time, which the compiler maps onto the
// target's vector compares (it vectorises no loop of unknown length on its own at -O2).
template <class T>
unsigned int countAtLeast(const T *x, unsigned int n, T threshold)
{
    typedef T Values __attribute__((vector_size(16)));
    const unsigned int lanes = sizeof(Values) / sizeof(T);
    typedef decltype(Values{} < Values{}) Mask; // lanes of -1 (true) or 0
    unsigned int i = 0;
    Mask counts{};
    for (; i + lanes <= n; i += lanes) {
        Values v;
        std::memcpy(&v, x + i, sizeof v);
        counts -= (v >= threshold) | (v <= -threshold);
    }
    unsigned int count = 0;
    for (unsigned int lane = 0; lane < lanes; ++lane) count += static_cast<unsigned int>(counts[lane]);
    for (; i < n; ++i) count += std::fabs(x[i]) >= threshold ? 1u : 0u;
    return count;
}

float addOnes(float v, unsigned int count)
{
    while (count > 0) {
        if (!std::isfinite(v)) return v + 1.0f; // infinities and NaN stay as one addition leaves them
        if (v != 0.0f && std::fabs(v) < 16777216.0f) {
            int exponent;
            std::frexp(v, &exponent); // |v| < 2^exponent, the top of its binade
            const double room = std::ldexp(1.0, exponent) - static_cast<double>(v);
            double exact = std::ceil(room) - 1.0; // additions that stay below the top
            if (exact > static_cast<double>(count)) exact = static_cast<double>(count);
            if (exact >= 1.0) {
                v = static_cast<float>(static_cast<double>(v) + exact);
                count -= static_cast<unsigned int>(exact);
                continue;
            }
        }
        const float next = v + 1.0f;
        --count;
        if (next == v) break;
        v = next;
    }
    return v;
}

// Label numbers are written as a default text stream writes a float (at most six significant
// digits, no trailing zeros). The classic locale keeps a host's own locale out of the labels.
std::string valueText(float value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string timeText(const RealTime &t)
{
    return t.toText(false);
}

// "A of B" with A the one-based position a + 1.
std::string ordinal(int a, int b)
{
    return std::to_string(static_cast<long long>(a) + 1) + " of " + std::to_string(b);
}

float ratio(int a, int b)
{
    return static_cast<float>(a) / static_cast<float>(b);
}

Feature makeInstant(RealTime t, int a, int b)
{
    Feature f;
    f.hasTimestamp = true;
    f.timestamp = t;
    f.label = ordinal(a, b) + " at " + timeText(t);
    return f;
}

Feature makeValue(RealTime t, bool timed, int a, int b)
{
    Feature f;
    f.hasTimestamp = timed;
    if (timed) f.timestamp = t;
    const float v = ratio(a, b);
    f.values.push_back(v);
    f.label = ordinal(a, b) + ": " + valueText(v) + " at " + timeText(t);
    return f;
}

// The time is used only in the label.
Feature makeUntimedValue(RealTime t, int a, int b)
{
    return makeValue(t, false, a, b);
}

Feature makeTimedValue(RealTime t, int a, int b)
{
    return makeValue(t, true, a, b);
}

Feature makeSnappedValue(RealTime t, RealTime s, int a, int b)
{
    Feature f = makeValue(t, true, a, b);
    f.label += " snap to " + timeText(s);
    return f;
}

// Ten values (a + i + 2) / (b + 10); the time is used only in the label.
Feature makeGridColumn(RealTime t, int a, int b)
{
    Feature f;
    f.values.reserve(10);
    for (int i = 0; i < 10; ++i) f.values.push_back(ratio(a + i + 2, b + 10));
    f.label = ordinal(a, b) + " at " + timeText(t);
    return f;
}

Feature makeNote(RealTime t, RealTime d, int a, int b)
{
    Feature f = makeValue(t, true, a, b);
    f.hasDuration = true;
    f.duration = d;
    f.label += " dur. " + timeText(d);
    return f;
}

// q x trunc(x / q + 0.5), carried out in double precision from single-precision arguments.
double snapToMultiple(float x, float q)
{
    return static_cast<double>(q) *
           std::trunc(static_cast<double>(x) / static_cast<double>(q) + 0.5);
}

// The timestamp of "curve-fsr-timed" feature j: two seconds per group of four, the last three
// of a group 0, 1/6 and 1/3 of a second apart from its first. Kept in single precision so that
// the snapped time differs from it.
Feature makeTimedGridStep(int j)
{
    float x = static_cast<float>((j / 4) * 2);
    const int r = j % 4;
    if (r > 0) x = static_cast<float>(static_cast<double>(x) + (r - 1) / 6.0);
    const double s = snapToMultiple(x, 0.4f);
    return makeSnappedValue(RealTime::fromSeconds(x), RealTime::fromSeconds(s), j, 10);
}

} // namespace

MirlTestPlugin::MirlTestPlugin(float inputSampleRate, bool frequencyDomainInput)
    : Plugin(inputSampleRate),
      m_frequencyDomainInput(frequencyDomainInput),
      m_produceOutput(true),
      m_blockCount(0),
      m_channelCount(1),
      m_stepSize(0),
      m_blockSize(0)
{
    m_instantTimes.reserve(instantCount);
    for (int i = 0; i < instantCount; ++i) m_instantTimes.push_back(RealTime::fromSeconds(i * 1.5));
}

MirlTestPlugin::~MirlTestPlugin() = default;

std::string MirlTestPlugin::getIdentifier() const
{
    return m_frequencyDomainInput ? "mirl-test-plugin-freq" : "mirl-test-plugin";
}

std::string MirlTestPlugin::getName() const
{
    return m_frequencyDomainInput ? "Mirl Test Plugin (Frequency-Domain Input)"
                                  : "Mirl Test Plugin";
}

std::string MirlTestPlugin::getDescription() const
{
    return "Test plugin for hosts handling various output types";
}

std::string MirlTestPlugin::getMaker() const
{
    return "Prunwick";
}

std::string MirlTestPlugin::getCopyright() const
{
    return "BSD";
}

int MirlTestPlugin::getPluginVersion() const
{
    return 3;
}

MirlTestPlugin::ParameterList MirlTestPlugin::getParameterDescriptors() const
{
    ParameterDescriptor d;
    d.identifier = "produce_output";
    d.name = "Produce some output";
    d.description = "Whether to produce any output. If this parameter is switched off, the "
                    "plugin will produce no output. This is intended for basic testing of "
                    "whether a host's parameter setting logic is functioning.";
    d.unit = "";
    d.minValue = 0.0f;
    d.maxValue = 1.0f;
    d.defaultValue = 1.0f;
    d.isQuantized = true;
    d.quantizeStep = 1.0f;
    return ParameterList(1, d);
}

float MirlTestPlugin::getParameter(std::string identifier) const
{
    if (identifier == "produce_output") return m_produceOutput ? 1.0f : 0.0f;
    return 0.0f;
}

void MirlTestPlugin::setParameter(std::string identifier, float value)
{
    // Strictly above one half: 0.5 itself and NaN switch output off.
    if (identifier == "produce_output") m_produceOutput = value > 0.5f;
}

MirlTestPlugin::ProgramList MirlTestPlugin::getPrograms() const
{
    return ProgramList();
}

std::string MirlTestPlugin::getCurrentProgram() const
{
    return std::string();
}

void MirlTestPlugin::selectProgram(std::string) {}

bool MirlTestPlugin::initialise(unsigned int channels, unsigned int stepSize,
                                unsigned int blockSize)
{
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    m_channelCount = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;
    return true;
}

void MirlTestPlugin::reset()
{
    m_blockCount = 0;
}

MirlTestPlugin::InputDomain MirlTestPlugin::getInputDomain() const
{
    return m_frequencyDomainInput ? FrequencyDomain : TimeDomain;
}

unsigned int MirlTestPlugin::getPreferredBlockSize() const
{
    return 0;
}

unsigned int MirlTestPlugin::getPreferredStepSize() const
{
    return 0;
}

unsigned int MirlTestPlugin::getMinChannelCount() const
{
    return 1;
}

unsigned int MirlTestPlugin::getMaxChannelCount() const
{
    return 10;
}

MirlTestPlugin::OutputList MirlTestPlugin::getOutputDescriptors() const
{
    static const struct {
        const char *identifier, *name, *unit;
        bool binsPerChannel;
        unsigned int binCount;
        OutputDescriptor::SampleType sampleType;
        float sampleRate;
        bool hasDuration;
        const char *description;
    } table[] = {
        {"instants", "Instants", "", false, 0, OutputDescriptor::VariableSampleRate, 0.0f,
         false, "Single time points without values"},
        {"curve-oss", "Curve: OneSamplePerStep", "", false, 1,
         OutputDescriptor::OneSamplePerStep, 0.0f, false,
         "A time series with one value per process block"},
        {"curve-fsr", "Curve: FixedSampleRate", "", false, 1, OutputDescriptor::FixedSampleRate,
         2.5f, false,
         "A time series with equally-spaced values (independent of process step size)"},
        {"curve-fsr-timed", "Curve: FixedSampleRate/Timed", "", false, 1,
         OutputDescriptor::FixedSampleRate, 2.5f, false,
         "A time series with a fixed sample rate (independent of process step size) but with "
         "timestamps on features"},
        {"curve-vsr", "Curve: VariableSampleRate", "", false, 1,
         OutputDescriptor::VariableSampleRate, 0.0f, false, "A variably-spaced series of values"},
        {"grid-oss", "Grid: OneSamplePerStep", "", false, 10, OutputDescriptor::OneSamplePerStep,
         0.0f, false, "A fixed-height grid of values with one column per process block"},
        {"grid-fsr", "Grid: FixedSampleRate", "", false, 10, OutputDescriptor::FixedSampleRate,
         2.5f, false,
         "A fixed-height grid of values with equally-spaced columns (independent of process "
         "step size)"},
        {"notes-regions", "Notes or Regions", "", false, 1, OutputDescriptor::VariableSampleRate,
         0.0f, true, "Variably-spaced features with one value and duration"},
        {"input-summary", "Data derived from inputs", "", true, 0,
         OutputDescriptor::OneSamplePerStep, 0.0f, false,
         "One-sample-per-step features with n values, where n is the number of input channels. "
         "Each feature contains, for each input channel, the first sample value on that "
         "channel plus the total number of non-zero samples on that channel. (\"Non-zero\" is "
         "determined by comparison against a magnitude threshold which is actually 1e-6 rather "
         "than exactly zero.)"},
        {"input-timestamp", "Input timestamp", "samples", false, 1,
         OutputDescriptor::OneSamplePerStep, 0.0f, false,
         "One-sample-per-step features with one value, containing the time in sample frames "
         "converted from the timestamp of the corresponding process input block."},
    };

    OutputList list;
    list.reserve(sizeof table / sizeof table[0]);
    OutputDescriptor d;
    d.hasFixedBinCount = true;
    d.hasKnownExtents = false;
    d.isQuantized = false;
    for (const auto &row : table) {
        d.identifier = row.identifier;
        d.name = row.name;
        d.description = row.description;
        d.unit = row.unit;
        d.binCount = row.binsPerChannel ? m_channelCount : row.binCount;
        d.sampleType = row.sampleType;
        d.sampleRate = row.sampleRate;
        d.hasDuration = row.hasDuration;
        m_outputIndexById[d.identifier] = static_cast<int>(list.size());
        list.push_back(d);
    }
    return list;
}

unsigned int MirlTestPlugin::sampleRateForFrames() const
{
    // Below 1 Hz (0, negative, NaN) there is no whole rate to convert frames at: 0 stands for
    // "no rate", which the callers take as a window without length and a frame count of 0.
    const float rate = m_inputSampleRate;
    if (!(rate >= 1.0f)) return 0;
    if (rate >= 4294967296.0f) return UINT_MAX;
    return static_cast<unsigned int>(rate);
}

void MirlTestPlugin::file(FeatureSet &set, const char *outputIdentifier, const Feature &feature)
{
    // An identifier not yet in the map (outputs never fetched) is recorded as output 0.
    set[m_outputIndexById[outputIdentifier]].push_back(feature);
}

FeatureSet MirlTestPlugin::featuresFrom(RealTime start, bool final)
{
    FeatureSet set;

    const unsigned int rate = sampleRateForFrames();
    RealTime end = start;
    if (rate > 0) {
        // Step sizes past the largest frame count are clamped rather than wrapped negative.
        const int32_t stepFrames =
            m_stepSize > static_cast<unsigned int>(INT32_MAX) ? INT32_MAX
                                                              : static_cast<int32_t>(m_stepSize);
        end = start + RealTime::frame2RealTime(stepFrames, rate);
    }
    auto inWindow = [&](const RealTime &t) { return t >= start && (final || t < end); };

    const int n = static_cast<int>(m_instantTimes.size());
    for (int i = 0; i < n; ++i) {
        const RealTime instant = m_instantTimes[i];
        if (inWindow(instant)) file(set, "instants", makeInstant(instant, i, n));

        const RealTime half = instant / 2;
        if (inWindow(half)) file(set, "curve-vsr", makeTimedValue(half, i, n));

        const RealTime noteStart = (instant + instant) / 3;
        const RealTime duration = RealTime::fromSeconds(i % 2 ? 0.5 : 1.75);
        if (inWindow(noteStart)) file(set, "notes-regions", makeNote(noteStart, duration, i, n));
    }

    if (!final) {
        const int m = m_blockCount;
        if (m <= 19) file(set, "curve-oss", makeUntimedValue(start, m, 20));
        if (m <= 4) {
            file(set, "curve-fsr", makeUntimedValue(RealTime::fromSeconds(m / 2.5), m, 10));
            file(set, "curve-fsr-timed", makeTimedGridStep(m));
        }
        if (m <= 19) file(set, "grid-oss", makeGridColumn(start, m, 20));
    } else {
        for (int j = m_blockCount < 5 ? m_blockCount : 5; j <= 9; ++j) {
            file(set, "curve-fsr", makeUntimedValue(RealTime::fromSeconds(j / 2.5), j, 10));
            file(set, "curve-fsr-timed", makeTimedGridStep(j));
        }
        for (int k = 0; k <= 9; ++k) {
            file(set, "grid-fsr", makeGridColumn(RealTime::fromSeconds(k / 2.5), k, 10));
        }
    }

    m_lastBlockEnd = end;
    // Held at the largest count rather than overflowing; past block 19 nothing depends on it.
    if (m_blockCount < INT_MAX) ++m_blockCount;
    return set;
}

float MirlTestPlugin::summariseTimeDomain(const float *x) const
{
    // The first sample plus one single-precision addition of 1 per sample at or above the
    // threshold. Counted first (a loop the compiler vectorises), added in closed form.
    return addOnes(x[0], countAtLeast(x, m_blockSize, nonZeroThreshold));
}

float MirlTestPlugin::summariseFrequencyDomain(const float *y)
{
    const unsigned int n = m_blockSize;
    // Sizes the transform refuses leave realOut at zero: the value is 0 + 0 counted.
    if (n < 2 || (n & (n - 1)) != 0) return 0.0f;
    // Every element of the four arrays is written below before it is read: no clearing needed.
    // Grown on the first block of a size, then reused.
    if (m_transformScratch.size() < 4 * static_cast<size_t>(n)) {
        m_transformScratch.resize(4 * static_cast<size_t>(n));
    }
    double *realIn = m_transformScratch.data();
    double *imagIn = realIn + n;
    double *realOut = imagIn + n;
    double *imagOut = realOut + n;

    // Rebuild the conjugate-symmetric spectrum of a real block from its non-negative half: the
    // bins as given, then their mirror images. n is even here, so the middle bin n / 2 is
    // visited as both k and n - k: its imaginary part ends up negated.
    // Two bins at a time in 16-byte vectors (the compiler vectorises neither loop on its own).
    typedef float Floats __attribute__((vector_size(16)));
    typedef double Doubles __attribute__((vector_size(16)));
    const unsigned int half = n / 2;
    unsigned int k = 0;
    for (; k + 2 <= half + 1; k += 2) {
        Floats pair; // real k, imaginary k, real k + 1, imaginary k + 1
        std::memcpy(&pair, y + 2 * static_cast<size_t>(k), sizeof pair);
        const Doubles re = {pair[0], pair[2]}, im = {pair[1], pair[3]};
        std::memcpy(realIn + k, &re, sizeof re);
        std::memcpy(imagIn + k, &im, sizeof im);
    }
    for (; k <= half; ++k) {
        realIn[k] = y[2 * static_cast<size_t>(k)];
        imagIn[k] = y[2 * static_cast<size_t>(k) + 1];
    }
    // Bins k and k + 1 go to n - k and n - k - 1, that is to n - k - 1 in reverse order.
    for (k = 1; k + 2 <= half; k += 2) {
        Doubles re, im;
        std::memcpy(&re, realIn + k, sizeof re);
        std::memcpy(&im, imagIn + k, sizeof im);
        const Doubles mirroredRe = {re[1], re[0]}, mirroredIm = {-im[1], -im[0]};
        std::memcpy(realIn + (n - k - 1), &mirroredRe, sizeof mirroredRe);
        std::memcpy(imagIn + (n - k - 1), &mirroredIm, sizeof mirroredIm);
    }
    for (; k < half; ++k) {
        realIn[n - k] = realIn[k];
        imagIn[n - k] = -imagIn[k];
    }
    imagIn[half] = -imagIn[half];

    // Scaled by 1/n, so an unscaled spectrum of n real samples gives those samples back.
    FFT::inverse(n, realIn, imagIn, realOut, imagOut);

    const unsigned int count = countAtLeast(realOut, n, static_cast<double>(nonZeroThreshold));
    return static_cast<float>(realOut[0] + static_cast<double>(addOnes(0.0f, count)));
}

FeatureSet MirlTestPlugin::process(const float *const *inputBuffers, RealTime timestamp)
{
    if (!m_produceOutput) return FeatureSet();

    FeatureSet set = featuresFrom(timestamp, false);

    Feature f;
    f.values.reserve(m_channelCount);
    for (unsigned int c = 0; c < m_channelCount; ++c) {
        // A block size of 0, or a missing buffer, reads no input and gives 0 for the channel.
        const float *buffer = inputBuffers ? inputBuffers[c] : nullptr;
        float v = 0.0f;
        if (m_blockSize > 0 && buffer) {
            v = m_frequencyDomainInput ? summariseFrequencyDomain(buffer)
                                       : summariseTimeDomain(buffer);
        }
        f.values.push_back(v);
    }
    file(set, "input-summary", f);

    f.values.clear();
    f.values.push_back(
        static_cast<float>(RealTime::realTime2Frame(timestamp, sampleRateForFrames())));
    file(set, "input-timestamp", f);

    return set;
}

FeatureSet MirlTestPlugin::getRemainingFeatures()
{
    if (!m_produceOutput) return FeatureSet();
    return featuresFrom(m_lastBlockEnd, true);
}
