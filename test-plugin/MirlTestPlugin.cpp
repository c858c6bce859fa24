#include "test-plugin/MirlTestPlugin.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <memory>
#include <sstream>
#include <utility>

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
// The loops over a block's samples and bins, in element-wise vectors of 32 bytes that the
// compiler maps onto the target's vector instructions (at -O2 it vectorises no loop of unknown
// length on its own). On x86-64 each comes in an AVX2 build besides the baseline one, picked
// when the library is loaded by what the processor has; the results are the same bits.
// ThreadSanitizer cannot run the load-time choice (it runs before the sanitizer is set up), so
// its builds keep the baseline only.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRL_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MIRL_NO_CLONES 1
#endif
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) &&        \
    !defined(MIRL_NO_CLONES)
#define MIRL_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define MIRL_WIDE_LOOP
#endif

typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef int64_t Ints4 __attribute__((vector_size(32)));

// The number of the n samples with |x| >= threshold (NaN never counts).
MIRL_WIDE_LOOP unsigned int countAtLeast(const float *x, unsigned int n, float threshold) {
    const Ints8 magnitude = Ints8{} + 0x7fffffff;
    Ints8 counts{};
    unsigned int i = 0;
    for (; i + 8 <= n; i += 8) {
        Floats8 v;
        std::memcpy(&v, x + i, sizeof v);
        counts -= reinterpret_cast<Floats8>(reinterpret_cast<Ints8>(v) & magnitude) >= threshold;
    }
    unsigned int count = 0;
    for (int lane = 0; lane < 8; ++lane) count += static_cast<unsigned int>(counts[lane]);
    for (; i < n; ++i) count += std::fabs(x[i]) >= threshold ? 1u : 0u;
    return count;
}

// The same for n doubles. Two vectors a pass, each with its own counts, so that the passes
// are not held up by one chain of additions.
MIRL_WIDE_LOOP unsigned int countAtLeast(const double *x, unsigned int n, double threshold) {
    const Ints4 magnitude = Ints4{} + 0x7fffffffffffffffLL;
    Ints4 counts{}, moreCounts{};
    unsigned int i = 0;
    for (; i + 8 <= n; i += 8) {
        Doubles4 v, w;
        std::memcpy(&v, x + i, sizeof v);
        std::memcpy(&w, x + i + 4, sizeof w);
        counts -= reinterpret_cast<Doubles4>(reinterpret_cast<Ints4>(v) & magnitude) >= threshold;
        moreCounts -=
            reinterpret_cast<Doubles4>(reinterpret_cast<Ints4>(w) & magnitude) >= threshold;
    }
    counts += moreCounts;
    unsigned int count = 0;
    for (int lane = 0; lane < 4; ++lane) count += static_cast<unsigned int>(counts[lane]);
    for (; i < n; ++i) count += std::fabs(x[i]) >= threshold ? 1u : 0u;
    return count;
}

// The full conjugate-symmetric spectrum of a real block of even size n from its non-negative
// half y (bins 0 .. n/2, interleaved): realIn[k] = y[2k] and imagIn[k] = y[2k + 1], then
// realIn[n - k] = realIn[k] and imagIn[n - k] = -imagIn[k] for k = 1 .. n/2. The middle bin
// n/2 is visited as both k and n - k: its imaginary part ends up negated.
MIRL_WIDE_LOOP void rebuildSpectrum(const float *y, unsigned int n, double *realIn,
                                    double *imagIn) {
    const unsigned int half = n / 2;
    unsigned int k = 0;
    for (; k + 4 <= half + 1; k += 4) {
        Floats8 bins; // real k, imaginary k, ... real k + 3, imaginary k + 3
        std::memcpy(&bins, y + 2 * static_cast<size_t>(k), sizeof bins);
        const Floats4 re = __builtin_shufflevector(bins, bins, 0, 2, 4, 6);
        const Floats4 im = __builtin_shufflevector(bins, bins, 1, 3, 5, 7);
        const Doubles4 wideRe = __builtin_convertvector(re, Doubles4);
        const Doubles4 wideIm = __builtin_convertvector(im, Doubles4);
        std::memcpy(realIn + k, &wideRe, sizeof wideRe);
        std::memcpy(imagIn + k, &wideIm, sizeof wideIm);
    }
    for (; k <= half; ++k) {
        realIn[k] = y[2 * static_cast<size_t>(k)];
        imagIn[k] = y[2 * static_cast<size_t>(k) + 1];
    }
    // Bins k .. k + 3 go to n - k .. n - k - 3, that is to n - k - 3 in reverse order.
    for (k = 1; k + 4 <= half; k += 4) {
        Doubles4 re, im;
        std::memcpy(&re, realIn + k, sizeof re);
        std::memcpy(&im, imagIn + k, sizeof im);
        const Doubles4 mirroredRe = __builtin_shufflevector(re, re, 3, 2, 1, 0);
        const Doubles4 mirroredIm = -__builtin_shufflevector(im, im, 3, 2, 1, 0);
        std::memcpy(realIn + (n - k - 3), &mirroredRe, sizeof mirroredRe);
        std::memcpy(imagIn + (n - k - 3), &mirroredIm, sizeof mirroredIm);
    }
    for (; k < half; ++k) {
        realIn[n - k] = realIn[k];
        imagIn[n - k] = -imagIn[k];
    }
    imagIn[half] = -imagIn[half];
}

float addOnes(float v, unsigned int count) {
    while (count > 0) {
        if (!std::isfinite(v))
            return v + 1.0f; // infinities and NaN stay as one addition leaves them
        if (v != 0.0f && std::fabs(v) < 16777216.0f) {
            // |v| < 2^top, the top of its binade (2^-126 for subnormal v).
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const int biased = static_cast<int>((bits >> 23) & 0xff);
            const int top = biased ? biased - 126 : -126;
            const uint64_t topBits = static_cast<uint64_t>(top + 1023) << 52;
            double topValue;
            std::memcpy(&topValue, &topBits, sizeof topValue);
            const double room = topValue - static_cast<double>(v);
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
std::string valueText(float value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string timeText(const RealTime &t) { return t.toText(false); }

// "A of B" with A the one-based position a + 1.
std::string ordinal(int a, int b) {
    return std::to_string(static_cast<long long>(a) + 1) + " of " + std::to_string(b);
}

float ratio(int a, int b) { return static_cast<float>(a) / static_cast<float>(b); }

Feature makeInstant(RealTime t, int a, int b) {
    Feature f;
    f.hasTimestamp = true;
    f.timestamp = t;
    f.label = ordinal(a, b) + " at " + timeText(t);
    return f;
}

Feature makeValue(RealTime t, bool timed, int a, int b) {
    Feature f;
    f.hasTimestamp = timed;
    if (timed) f.timestamp = t;
    const float v = ratio(a, b);
    f.values.push_back(v);
    f.label = ordinal(a, b) + ": " + valueText(v) + " at " + timeText(t);
    return f;
}

// The time is used only in the label.
Feature makeUntimedValue(RealTime t, int a, int b) { return makeValue(t, false, a, b); }

Feature makeTimedValue(RealTime t, int a, int b) { return makeValue(t, true, a, b); }

Feature makeSnappedValue(RealTime t, RealTime s, int a, int b) {
    Feature f = makeValue(t, true, a, b);
    f.label += " snap to " + timeText(s);
    return f;
}

// Ten values (a + i + 2) / (b + 10); the time is used only in the label.
Feature makeGridColumn(RealTime t, int a, int b) {
    Feature f;
    f.values.reserve(10);
    for (int i = 0; i < 10; ++i) f.values.push_back(ratio(a + i + 2, b + 10));
    f.label = ordinal(a, b) + " at " + timeText(t);
    return f;
}

Feature makeNote(RealTime t, RealTime d, int a, int b) {
    Feature f = makeValue(t, true, a, b);
    f.hasDuration = true;
    f.duration = d;
    f.label += " dur. " + timeText(d);
    return f;
}

// q x trunc(x / q + 0.5), carried out in double precision from single-precision arguments.
double snapToMultiple(float x, float q) {
    return static_cast<double>(q) *
           std::trunc(static_cast<double>(x) / static_cast<double>(q) + 0.5);
}

// The timestamp of "curve-fsr-timed" feature j: two seconds per group of four, the last three
// of a group 0, 1/6 and 1/3 of a second apart from its first. Kept in single precision so that
// the snapped time differs from it.
Feature makeTimedGridStep(int j) {
    float x = static_cast<float>((j / 4) * 2);
    const int r = j % 4;
    if (r > 0) x = static_cast<float>(static_cast<double>(x) + (r - 1) / 6.0);
    const double s = snapToMultiple(x, 0.4f);
    return makeSnappedValue(RealTime::fromSeconds(x), RealTime::fromSeconds(s), j, 10);
}

// The outputs in the order getOutputDescriptors lists them; a feature names its output by
// this position, and the map from identifiers says under which index it is filed.
enum Output {
    Instants,
    CurveOss,
    CurveFsr,
    CurveFsrTimed,
    CurveVsr,
    GridOss,
    GridFsr,
    NotesRegions,
    InputSummary,
    InputTimestamp,
};
static_assert(InputTimestamp + 1 == MirlTestPlugin::outputCount, "one position per output");

// One row per output, by position; getOutputDescriptors turns each into its descriptor.
const struct OutputRow {
    const char *identifier, *name, *unit;
    bool binsPerChannel;
    unsigned int binCount;
    OutputDescriptor::SampleType sampleType;
    float sampleRate;
    bool hasDuration;
    const char *description;
} outputTable[MirlTestPlugin::outputCount] = {
    {"instants", "Instants", "", false, 0, OutputDescriptor::VariableSampleRate, 0.0f, false,
     "Single time points without values"},
    {"curve-oss", "Curve: OneSamplePerStep", "", false, 1, OutputDescriptor::OneSamplePerStep, 0.0f,
     false, "A time series with one value per process block"},
    {"curve-fsr", "Curve: FixedSampleRate", "", false, 1, OutputDescriptor::FixedSampleRate, 2.5f,
     false, "A time series with equally-spaced values (independent of process step size)"},
    {"curve-fsr-timed", "Curve: FixedSampleRate/Timed", "", false, 1,
     OutputDescriptor::FixedSampleRate, 2.5f, false,
     "A time series with a fixed sample rate (independent of process step size) but with "
     "timestamps on features"},
    {"curve-vsr", "Curve: VariableSampleRate", "", false, 1, OutputDescriptor::VariableSampleRate,
     0.0f, false, "A variably-spaced series of values"},
    {"grid-oss", "Grid: OneSamplePerStep", "", false, 10, OutputDescriptor::OneSamplePerStep, 0.0f,
     false, "A fixed-height grid of values with one column per process block"},
    {"grid-fsr", "Grid: FixedSampleRate", "", false, 10, OutputDescriptor::FixedSampleRate, 2.5f,
     false,
     "A fixed-height grid of values with equally-spaced columns (independent of process "
     "step size)"},
    {"notes-regions", "Notes or Regions", "", false, 1, OutputDescriptor::VariableSampleRate, 0.0f,
     true, "Variably-spaced features with one value and duration"},
    {"input-summary", "Data derived from inputs", "", true, 0, OutputDescriptor::OneSamplePerStep,
     0.0f, false,
     "One-sample-per-step features with n values, where n is the number of input channels. "
     "Each feature contains, for each input channel, the first sample value on that "
     "channel plus the total number of non-zero samples on that channel. (\"Non-zero\" is "
     "determined by comparison against a magnitude threshold which is actually 1e-6 rather "
     "than exactly zero.)"},
    {"input-timestamp", "Input timestamp", "samples", false, 1, OutputDescriptor::OneSamplePerStep,
     0.0f, false,
     "One-sample-per-step features with one value, containing the time in sample frames "
     "converted from the timestamp of the corresponding process input block."},
};

} // namespace

MirlTestPlugin::MirlTestPlugin(float inputSampleRate, bool frequencyDomainInput)
    : Plugin(inputSampleRate), m_frequencyDomainInput(frequencyDomainInput), m_produceOutput(true),
      m_blockCount(0), m_channelCount(1), m_stepSize(0), m_blockSize(0), m_windowHasLength(false),
      m_outputIndexCache(), m_outputIndicesCached(false) {
    m_instantTimes.reserve(instantCount);
    for (int i = 0; i < instantCount; ++i) m_instantTimes.push_back(RealTime::fromSeconds(i * 1.5));

    m_instantSchedule.reserve(instantCount);
    for (int i = 0; i < instantCount; ++i) {
        const RealTime instant = m_instantTimes[i];
        InstantSchedule times;
        times.half = instant / 2;
        times.noteStart = (instant + instant) / 3;
        times.noteDuration = RealTime::fromSeconds(i % 2 ? 0.5 : 1.75);
        m_instantSchedule.push_back(times);
        for (const RealTime &t : {instant, times.half, times.noteStart}) {
            if (i == 0 || t > m_latestInstantDriven) m_latestInstantDriven = t;
        }
    }
    updateWindowLength();
}

MirlTestPlugin::~MirlTestPlugin() = default;

std::string MirlTestPlugin::getIdentifier() const {
    return m_frequencyDomainInput ? "mirl-test-plugin-freq" : "mirl-test-plugin";
}

std::string MirlTestPlugin::getName() const {
    return m_frequencyDomainInput ? "Mirl Test Plugin (Frequency-Domain Input)"
                                  : "Mirl Test Plugin";
}

std::string MirlTestPlugin::getDescription() const {
    return "Test plugin for hosts handling various output types";
}

std::string MirlTestPlugin::getMaker() const { return "Prunwick"; }

std::string MirlTestPlugin::getCopyright() const { return "BSD"; }

int MirlTestPlugin::getPluginVersion() const { return 3; }

MirlTestPlugin::ParameterList MirlTestPlugin::getParameterDescriptors() const {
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

float MirlTestPlugin::getParameter(std::string identifier) const {
    if (identifier == "produce_output") return m_produceOutput ? 1.0f : 0.0f;
    return 0.0f;
}

void MirlTestPlugin::setParameter(std::string identifier, float value) {
    // Strictly above one half: 0.5 itself and NaN switch output off.
    if (identifier == "produce_output") m_produceOutput = value > 0.5f;
}

MirlTestPlugin::ProgramList MirlTestPlugin::getPrograms() const { return ProgramList(); }

std::string MirlTestPlugin::getCurrentProgram() const { return std::string(); }

void MirlTestPlugin::selectProgram(std::string) {}

bool MirlTestPlugin::initialise(unsigned int channels, unsigned int stepSize,
                                unsigned int blockSize) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    m_channelCount = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;
    updateWindowLength();
    return true;
}

void MirlTestPlugin::reset() { m_blockCount = 0; }

MirlTestPlugin::InputDomain MirlTestPlugin::getInputDomain() const {
    return m_frequencyDomainInput ? FrequencyDomain : TimeDomain;
}

unsigned int MirlTestPlugin::getPreferredBlockSize() const { return 0; }

unsigned int MirlTestPlugin::getPreferredStepSize() const { return 0; }

unsigned int MirlTestPlugin::getMinChannelCount() const { return 1; }

unsigned int MirlTestPlugin::getMaxChannelCount() const { return 10; }

MirlTestPlugin::OutputList MirlTestPlugin::getOutputDescriptors() const {

    OutputList list;
    list.reserve(outputCount);
    OutputDescriptor d;
    d.hasFixedBinCount = true;
    d.hasKnownExtents = false;
    d.isQuantized = false;
    for (const auto &row : outputTable) {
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
    for (int output = 0; output < outputCount; ++output) {
        m_outputIndexCache[output] = m_outputIndexById[outputTable[output].identifier];
    }
    m_outputIndicesCached = true;
    return list;
}

unsigned int MirlTestPlugin::sampleRateForFrames() const {
    // Below 1 Hz (0, negative, NaN) there is no whole rate to convert frames at: 0 stands for
    // "no rate", which the callers take as a window without length and a frame count of 0.
    const float rate = m_inputSampleRate;
    if (!(rate >= 1.0f)) return 0;
    if (rate >= 4294967296.0f) return UINT_MAX;
    return static_cast<unsigned int>(rate);
}

void MirlTestPlugin::file(FeatureSet &set, int output, Feature &&feature) {
    // Until the outputs are first fetched, each identifier is looked up, and one not yet in the
    // map is recorded as output 0. From then on the map only changes when it is refilled, which
    // refreshes the cache.
    const int index = m_outputIndicesCached ? m_outputIndexCache[output]
                                            : m_outputIndexById[outputTable[output].identifier];
    set[index].push_back(std::move(feature));
}

void MirlTestPlugin::updateWindowLength() {
    const unsigned int rate = sampleRateForFrames();
    m_windowHasLength = rate > 0;
    if (m_windowHasLength) {
        // Step sizes past the largest frame count are clamped rather than wrapped negative.
        const int32_t stepFrames = m_stepSize > static_cast<unsigned int>(INT32_MAX)
                                       ? INT32_MAX
                                       : static_cast<int32_t>(m_stepSize);
        m_windowLength = RealTime::frame2RealTime(stepFrames, rate);
    }
}

FeatureSet MirlTestPlugin::featuresFrom(RealTime start, bool final) {
    FeatureSet set;

    const RealTime end = m_windowHasLength ? start + m_windowLength : start;
    auto inWindow = [&](const RealTime &t) { return t >= start && (final || t < end); };

    // Once the windows have passed the latest of these times, none is in any window.
    const int n = static_cast<int>(m_instantTimes.size());
    for (int i = 0; i < n && !(start > m_latestInstantDriven); ++i) {
        const RealTime instant = m_instantTimes[i];
        if (inWindow(instant)) file(set, Instants, makeInstant(instant, i, n));

        const InstantSchedule &times = m_instantSchedule[i];
        if (inWindow(times.half)) file(set, CurveVsr, makeTimedValue(times.half, i, n));

        if (inWindow(times.noteStart)) {
            file(set, NotesRegions, makeNote(times.noteStart, times.noteDuration, i, n));
        }
    }

    if (!final) {
        const int m = m_blockCount;
        if (m <= 19) file(set, CurveOss, makeUntimedValue(start, m, 20));
        if (m <= 4) {
            file(set, CurveFsr, makeUntimedValue(RealTime::fromSeconds(m / 2.5), m, 10));
            file(set, CurveFsrTimed, makeTimedGridStep(m));
        }
        if (m <= 19) file(set, GridOss, makeGridColumn(start, m, 20));
    } else {
        for (int j = m_blockCount < 5 ? m_blockCount : 5; j <= 9; ++j) {
            file(set, CurveFsr, makeUntimedValue(RealTime::fromSeconds(j / 2.5), j, 10));
            file(set, CurveFsrTimed, makeTimedGridStep(j));
        }
        for (int k = 0; k <= 9; ++k) {
            file(set, GridFsr, makeGridColumn(RealTime::fromSeconds(k / 2.5), k, 10));
        }
    }

    m_lastBlockEnd = end;
    // Held at the largest count rather than overflowing; past block 19 nothing depends on it.
    if (m_blockCount < INT_MAX) ++m_blockCount;
    return set;
}

float MirlTestPlugin::summariseTimeDomain(const float *x) const {
    // The first sample plus one single-precision addition of 1 per sample at or above the
    // threshold. Counted first, a vector at a time, then added in closed form.
    return addOnes(x[0], countAtLeast(x, m_blockSize, nonZeroThreshold));
}

float MirlTestPlugin::summariseFrequencyDomain(const float *y) {
    const unsigned int n = m_blockSize;
    // Sizes the transform refuses leave realOut at zero: the value is 0 + 0 counted.
    if (n < 2 || (n & (n - 1)) != 0) return 0.0f;
    // Every element of the four arrays is written below before it is read: no clearing needed.
    // Grown on the first block of a size, then reused. The arrays start on a 64-byte boundary,
    // so that the transform's vector loads and stores never straddle two cache lines: that
    // makes it markedly faster than on arrays aligned only as the allocator happens to give.
    const size_t cacheLine = 64;
    const size_t bytes = 4 * static_cast<size_t>(n) * sizeof(double);
    // Room to move the start up to the next boundary; the elements are 8-byte aligned already.
    const size_t elements = (bytes + cacheLine - sizeof(double)) / sizeof(double);
    if (m_transformScratch.size() < elements) m_transformScratch.resize(elements);
    void *start = m_transformScratch.data();
    size_t space = elements * sizeof(double);
    double *realIn = static_cast<double *>(std::align(cacheLine, bytes, start, space));
    double *imagIn = realIn + n;
    double *realOut = imagIn + n;
    double *imagOut = realOut + n;

    rebuildSpectrum(y, n, realIn, imagIn);

    // Scaled by 1/n, so an unscaled spectrum of n real samples gives those samples back.
    FFT::inverse(n, realIn, imagIn, realOut, imagOut);

    const unsigned int count = countAtLeast(realOut, n, static_cast<double>(nonZeroThreshold));
    // Counted up from 0 in single precision, one at a time: exact up to 2^24, where adding 1
    // rounds back (to even) for good.
    const float counted = count <= 16777216u ? static_cast<float>(count) : 16777216.0f;
    return static_cast<float>(realOut[0] + static_cast<double>(counted));
}

FeatureSet MirlTestPlugin::process(const float *const *inputBuffers, RealTime timestamp) {
    if (!m_produceOutput) return FeatureSet();

    FeatureSet set = featuresFrom(timestamp, false);

    // Both features: no timestamp, no duration, no label.
    Feature summary;
    summary.values.reserve(m_channelCount);
    for (unsigned int c = 0; c < m_channelCount; ++c) {
        // A block size of 0, or a missing buffer, reads no input and gives 0 for the channel.
        const float *buffer = inputBuffers ? inputBuffers[c] : nullptr;
        float v = 0.0f;
        if (m_blockSize > 0 && buffer) {
            v = m_frequencyDomainInput ? summariseFrequencyDomain(buffer)
                                       : summariseTimeDomain(buffer);
        }
        summary.values.push_back(v);
    }
    file(set, InputSummary, std::move(summary));

    Feature frames;
    frames.values.push_back(
        static_cast<float>(RealTime::realTime2Frame(timestamp, sampleRateForFrames())));
    file(set, InputTimestamp, std::move(frames));

    return set;
}

FeatureSet MirlTestPlugin::getRemainingFeatures() {
    if (!m_produceOutput) return FeatureSet();
    return featuresFrom(m_lastBlockEnd, true);
}
