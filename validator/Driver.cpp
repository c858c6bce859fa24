/*
 * Generates synthetic test audio, feeds it to a plugin instance block by block, and records what
 * comes back in a form that tests can compare. A test opens a library, takes a descriptor from it,
 * creates an Instance, picks a Config, initialises the instance and hands both to a Runner. The
 * Runner keeps the current frame and call number, so successive calls continue one stream. Samples
 * depend only on signal, seed, channel, frame and rate, which makes runs repeatable. Problems end
 * the test by throwing TestFailure or TestSkip, which runTest turns into an outcome.
 */
#include "validator/Driver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "host/lib/Limits.h"
#include "validator/Checks.h"

namespace MirlValidate {

namespace {

// Beyond these a list is corrupt rather than large; reading on would only crash the validator.
// The limits are the ones every host shares (host/lib/Limits.h).
using MirlHost::maxFeaturesPerList;
using MirlHost::maxValuesPerFeature;

uint64_t mix(uint64_t x) {
    // splitmix64: every frame of the stream gets its own well-spread value, so overlapping
    // blocks see the same samples without the driver keeping any history.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1).
double noiseAt(uint64_t seed, uint32_t channel, int64_t frame) {
    // The channel goes into bits 48 and up, so frames below 2^48 never collide with another
    // channel's input to the mixer.
    const uint64_t r = mix(seed ^ (uint64_t(channel) << 48) ^ uint64_t(frame));
    // The shift leaves 53 bits, as many as a double holds exactly. Dividing by 2^52 gives [0, 2),
    // and subtracting 1 gives [-1, 1).
    return double(r >> 11) / double(1ull << 52) - 1.0;
}

// Keeps no state, so a frame shared by two overlapping blocks has the same value in both. Music,
// NotANumber and Infinity leave the switch and share the code at the end.
double sampleAt(Signal signal, uint64_t seed, uint32_t channel, int64_t frame, float rate) {
    const double pi = 3.14159265358979323846;
    // The 0.5 radian offset per channel keeps the channels of a tonal signal from being identical.
    const double phase = 2.0 * pi * 441.0 * double(frame) / double(rate) + channel * 0.5;
    switch (signal) {
    case Signal::Silence:
        return 0.0;
    case Signal::Noise:
        return noiseAt(seed, channel, frame);
    case Signal::Sine:
        return std::sin(phase);
    case Signal::Impulses: {
        // Ten impulses a second: one every 4410 frames at 44100 Hz. The minimum of 1 keeps the
        // modulo below from dividing by zero at rates under 10 Hz.
        const int64_t period = std::max<int64_t>(1, int64_t(rate / 10.0f));
        return frame % period == 0 ? 1.0 : 0.0;
    }
    case Signal::Bursts: {
        // Half-second segments alternate between silence and noise, starting silent. At 44100 Hz a
        // segment is 22050 frames; segments 1, 3, 5 and 7 play at 0.125, 0.25, 0.5 and 1.0, and
        // segment 9 is back at 0.125.
        const int64_t half = std::max<int64_t>(1, int64_t(rate / 2.0f));
        const int64_t segment = frame / half;
        if (segment % 2 == 0) return 0.0;
        static const double levels[] = {0.125, 0.25, 0.5, 1.0};
        return levels[(segment / 2) % 4] * noiseAt(seed, channel, frame);
    }
    case Signal::Chirp: {
        // Restarts every sweep; the phase of an exponential sweep is closed-form, so any
        // frame's sample needs no history.
        const double sweep = 4.0, f0 = 20.0, f1 = std::min(20000.0, 0.45 * double(rate));
        // At 44100 Hz the sweep repeats every 176400 frames and climbs from 20 Hz to 19845 Hz,
        // since 0.45 of the rate is below the 20000 Hz cap and stays under half the rate.
        const int64_t length = std::max<int64_t>(1, int64_t(sweep * rate));
        const double t = double(frame % length) / double(rate);
        const double k = std::log(f1 / f0) / sweep;
        // This phase is the integral of the frequency f0 * exp(k * t), which is f0 at t = 0 and
        // reaches f1 at t = sweep.
        return std::sin(2.0 * pi * f0 * (std::exp(k * t) - 1.0) / k + channel * 0.5);
    }
    case Signal::Quiet:
        return 1e-3 * noiseAt(seed, channel, frame);
    case Signal::Denormal: {
        // Subnormal floats lie below 1.17549435e-38.
        const double u = 0.05 + 0.95 * std::fabs(noiseAt(seed, channel, frame));
        // Magnitudes run from 5e-41 to 1e-39: below the smallest normal float, yet far enough
        // above the smallest subnormal that the conversion to float does not give zero. The sign
        // alternates with each frame.
        return (frame & 1 ? -1.0 : 1.0) * u * 1e-39;
    }
    case Signal::Music:
    case Signal::NotANumber:
    case Signal::Infinity:
        break;
    }
    const double music = 0.4 * std::sin(phase) + 0.05 * noiseAt(seed, channel, frame);
    // Frames 3, 10, 17 and so on carry the bad value and the rest stay ordinary music. Because 7
    // is odd, successive infinities alternate in sign: negative at frame 3, positive at frame 10.
    if (frame % 7 == 3) {
        if (signal == Signal::NotANumber) return std::numeric_limits<double>::quiet_NaN();
        if (signal == Signal::Infinity)
            return (frame & 1 ? -1 : 1) * std::numeric_limits<double>::infinity();
    }
    return music;
}

// FFTW plans live for the whole process: making them anew per run would look like a leak to
// the memory test, and planning is the slow part. Each plan keeps the arrays it was made for.
struct Plan {
    std::vector<double> in;
    std::vector<std::complex<double>> out;
    // Null until planFor first makes the plan for this size.
    fftw_plan plan = nullptr;
};

// Held while planning and while a plan runs: FFTW's planner is not thread-safe, and each plan
// shares its arrays with every run of the same size.
std::mutex planLock;

// The caller must hold planLock, and keep it until it has finished with the returned arrays, not
// just for this call.
Plan &planFor(uint32_t n) {
    static std::map<uint32_t, Plan> plans;
    // Map nodes do not move when other sizes are added, so references handed out earlier stay
    // valid.
    Plan &p = plans[n];
    if (!p.plan) {
        // Size the arrays before planning and never resize them afterwards: the plan stores their
        // addresses, and a reallocation would leave it pointing at freed memory. A real transform
        // of n samples yields n / 2 + 1 complex bins.
        p.in.assign(n, 0.0);
        p.out.assign(n / 2 + 1, 0.0);
        p.plan = fftw_plan_dft_r2c_1d(
            int(n), p.in.data(), reinterpret_cast<fftw_complex *>(p.out.data()), FFTW_ESTIMATE);
    }
    return p;
}

} // namespace

std::unique_ptr<MirlHost::PluginLibrary> openLibrary(const std::string &path) {
    std::string error;
    auto library = MirlHost::PluginLibrary::open(path, error);
    if (!library) throw TestFailure(error);
    return library;
}

// Checks only for null, so the descriptor's contents may still be faulty. Code that goes on to
// create an instance should use usableDescriptor.
const MirlPluginDescriptor *rawDescriptor(const MirlHost::PluginLibrary &library, uint32_t index) {
    const MirlPluginDescriptor *d = library.entryPoint()(MIRL_API_VERSION, index);
    if (!d)
        throw TestFailure("entry point returned null for plugin index " + std::to_string(index) +
                          ", which it served before");
    return d;
}

// A descriptor with a problem ends the test as a skip; a null one still counts as a failure,
// through rawDescriptor.
const MirlPluginDescriptor *usableDescriptor(const MirlHost::PluginLibrary &library,
                                             uint32_t index) {
    const MirlPluginDescriptor *d = rawDescriptor(library, index);
    const std::string problem = MirlHost::describeDescriptorProblem(d);
    if (!problem.empty()) throw TestSkip("descriptor not usable by a host: " + problem);
    return d;
}

// If the plugin returns no handle the constructor throws, so the destructor never runs and cleanup
// is not called for an instance that was never made.
Instance::Instance(const MirlPluginDescriptor *d, float sampleRate)
    : m_d(d), m_handle(d->instantiate(d, sampleRate)), m_rate(sampleRate) {
    if (!m_handle)
        throw TestFailure("instantiate refused a sample rate of " + std::to_string(sampleRate) +
                          " Hz");
}

// Reports a refused rate as null instead of throwing, for tests in which a refusal is not in
// itself a failure.
std::unique_ptr<Instance> Instance::tryCreate(const MirlPluginDescriptor *d, float sampleRate) {
    MirlPluginHandle handle = d->instantiate(d, sampleRate);
    if (!handle) return nullptr;
    // Passes on the handle already made, so the plugin is instantiated once and the new object
    // takes over its cleanup.
    return std::unique_ptr<Instance>(new Instance(d, sampleRate, handle));
}

Instance::~Instance() {
    if (m_handle) m_d->cleanup(m_handle);
}

// Copies each descriptor into an OutputInfo and releases it before asking for the next, so a throw
// on a null descriptor leaves none of the earlier ones unreleased.
std::vector<OutputInfo> queryOutputs(const Instance &instance) {
    const MirlPluginDescriptor *d = instance.descriptor();
    const uint32_t count = d->getOutputCount(instance.handle());
    if (count > MirlHost::maxOutputs)
        throw TestFailure("implausible output count " + std::to_string(count) + " (the limit is " +
                          std::to_string(MirlHost::maxOutputs) + ")");
    std::vector<OutputInfo> outputs;
    for (uint32_t i = 0; i < count; ++i) {
        MirlOutputDescriptor *o = d->getOutputDescriptor(instance.handle(), i);
        if (!o)
            throw TestFailure("getOutputDescriptor returned null for output " + std::to_string(i) +
                              " of " + std::to_string(count));
        OutputInfo info;
        // Recorded separately because a null identifier is stored as an empty string and would
        // otherwise look like one the plugin really left empty.
        info.identifierNull = o->identifier == nullptr;
        info.identifier = o->identifier ? o->identifier : "";
        info.hasFixedBinCount = o->hasFixedBinCount != 0;
        info.binCount = o->binCount;
        info.sampleType = MirlHost::readSampleType(*o);
        info.rawSampleType = MirlHost::rawSampleType(*o);
        info.sampleRate = o->sampleRate;
        info.hasDuration = o->hasDuration != 0;
        info.timing = MirlHost::OutputTiming::of(*o);
        // Every read through o has to come before this release.
        d->releaseOutputDescriptor(o);
        outputs.push_back(info);
    }
    return outputs;
}

// Each oversized preference is dropped on its own: a block of 100000 with a step of 512 is passed
// on as block 0, step 512. The result is only a choice; initialiseOrFail applies it.
Config defaultConfig(const Instance &instance) {
    const MirlPluginDescriptor *d = instance.descriptor();
    Config c;
    // A plugin that reports a minimum of zero channels is still given one.
    c.channels = std::max<uint32_t>(1, d->getMinChannelCount(instance.handle()));
    const uint32_t block = d->getPreferredBlockSize(instance.handle());
    const uint32_t step = d->getPreferredStepSize(instance.handle());
    // mirl-host's policy; a preference beyond a few seconds of audio is not one we can feed in
    // reasonable time, and is taken as none.
    const MirlHost::BlockSizes sizes = MirlHost::chooseBlockSizes(
        d->inputDomain, step <= 65536 ? step : 0, block <= 65536 ? block : 0, 0, 0);
    c.blockSize = sizes.block;
    c.stepSize = sizes.step;
    return c;
}

// Runner does not do this itself. Call it before the first block, with the same Config the Runner
// gets, since the Runner sizes its buffers from that.
void initialiseOrFail(const Instance &instance, const Config &c) {
    const MirlPluginDescriptor *d = instance.descriptor();
    if (!d->initialise(instance.handle(), c.channels, c.stepSize, c.blockSize))
        throw TestFailure("initialise refused " + std::to_string(c.channels) +
                          " channel(s), step " + std::to_string(c.stepSize) + ", block " +
                          std::to_string(c.blockSize));
}

const char *signalName(Signal signal) {
    switch (signal) {
    case Signal::Silence:
        return "silence";
    case Signal::Noise:
        return "full-scale noise";
    case Signal::Sine:
        return "full-scale sine";
    case Signal::Impulses:
        return "impulse train";
    case Signal::Bursts:
        return "bursts from silence";
    case Signal::Chirp:
        return "chirp";
    case Signal::Music:
        return "sine with noise";
    case Signal::Quiet:
        return "quiet noise";
    case Signal::Denormal:
        return "denormals";
    case Signal::NotANumber:
        return "NaN";
    case Signal::Infinity:
        return "infinities";
    }
    // Reached only for a value outside the enum. With no default case, a compiler can warn when a
    // new signal lacks a name.
    return "?";
}

// Quiet, Denormal and the two non-finite signals are not in this list; a test that wants them has
// to name them.
const std::vector<Signal> &contractSignals() {
    static const std::vector<Signal> signals = {Signal::Silence,  Signal::Noise,  Signal::Sine,
                                                Signal::Impulses, Signal::Bursts, Signal::Chirp,
                                                Signal::Music};
    return signals;
}

bool signalIsNonFinite(Signal signal) {
    return signal == Signal::NotANumber || signal == Signal::Infinity;
}

// Works from the absolute frame number, so rounding does not build up over a long run. Fractions
// are cut off: frame 512 at 44100 Hz gives 11609977 ns.
MirlHost::Nanoseconds frameTime(int64_t frame, float sampleRate) {
    const long double t = (long double)frame * 1e9L / (long double)sampleRate;
    return static_cast<MirlHost::Nanoseconds>(t);
}

// Values are compared bit for bit, so identical NaNs match while 0.0 and -0.0 differ. The count is
// compared apart from the stored values because a feature with an implausible count keeps none.
// The empty check keeps memcmp from being handed a null pointer.
bool sameFeature(const CapturedFeature &a, const CapturedFeature &b) {
    return a.output == b.output && a.call == b.call && a.hasTimestamp == b.hasTimestamp &&
           a.sec == b.sec && a.nsec == b.nsec && a.hasDuration == b.hasDuration &&
           a.durationSec == b.durationSec && a.durationNsec == b.durationNsec &&
           a.valueCount == b.valueCount && a.values.size() == b.values.size() &&
           (a.values.empty() ||
            std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0) &&
           a.hasLabel == b.hasLabel && a.label == b.label && a.placedTime == b.placedTime;
}

// Describes only the first difference, by position; an empty string means the lists are the same.
// Both lists must therefore be in capture order.
std::string describeDifference(const std::vector<CapturedFeature> &a,
                               const std::vector<CapturedFeature> &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (sameFeature(a[i], b[i])) continue;
        const CapturedFeature &f = a[i];
        return "feature " + std::to_string(i) + " (output " + std::to_string(f.output) +
               (f.call < 0 ? ", remaining features" : ", block " + std::to_string(f.call)) +
               ") differs";
    }
    // Reached only when the shared part matches, so one list is the beginning of the other.
    if (a.size() != b.size())
        return std::to_string(a.size()) + " features against " + std::to_string(b.size());
    return "";
}

Runner::Runner(const Instance &instance, const Config &config, Signal signal, uint64_t seed)
    : m_instance(instance), m_config(config), m_signal(signal), m_seed(seed) {
    // The outputs are read once, here. If a plugin's outputs depend on how it was initialised,
    // initialise it before building the Runner.
    m_outputs = queryOutputs(instance);
    for (const OutputInfo &o : m_outputs) m_placers.emplace_back(o.timing);
    const bool frequency = instance.descriptor()->inputDomain == mirlFrequencyDomain;
    // Frequency input is interleaved real and imaginary floats: a block of 1024 has 513 bins and
    // so 1026 floats. Time input is simply 1024 samples.
    const size_t length = frequency ? size_t(config.blockSize / 2 + 1) * 2 : config.blockSize;
    m_buffers.assign(config.channels, std::vector<float>(length, 0.0f));
    // These pointers go to the plugin on each call, so the buffers must be refilled in place and
    // never resized.
    for (auto &b : m_buffers) m_pointers.push_back(b.data());
}

// Fills every channel with the block that starts at m_frame but does not advance it; send does
// that.
void Runner::fillBlock() {
    const bool frequency = m_instance.descriptor()->inputDomain == mirlFrequencyDomain;
    const uint32_t n = m_config.blockSize;
    for (uint32_t c = 0; c < m_config.channels; ++c) {
        std::vector<float> &out = m_buffers[c];
        if (!frequency) {
            for (uint32_t i = 0; i < n; ++i)
                out[i] = float(sampleAt(m_signal, m_seed, c, m_frame + i, m_instance.sampleRate()));
            continue;
        }
        if (m_signal == Signal::Denormal) {
            // A transform would turn subnormal samples into normal-sized bins; put them
            // straight into the spectrum instead.
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = float(
                    sampleAt(m_signal, m_seed, c, m_frame + int64_t(i), m_instance.sampleRate()));
            continue;
        }
        // Held from filling the input until the bins are copied out, because another run of the
        // same size would overwrite both arrays. It is released after each channel, so it is not
        // held while the plugin runs.
        const std::lock_guard<std::mutex> hold(planLock);
        Plan &plan = planFor(n);
        for (uint32_t i = 0; i < n; ++i)
            plan.in[i] = sampleAt(m_signal, m_seed, c, m_frame + i, m_instance.sampleRate());
        fftw_execute(plan.plan);
        // The bins are copied unscaled, and FFTW does not normalise: a block of n samples all
        // equal to 1.0 would give n in bin 0.
        for (uint32_t k = 0; k <= n / 2; ++k) {
            out[2 * k] = float(plan.out[k].real());
            out[2 * k + 1] = float(plan.out[k].imag());
        }
    }
}

namespace {

// Allocations of a vector grown by push_back to n elements: capacities 1, 2, 4, ...
uint64_t growthAllocations(uint64_t n) {
    // For n = 5 the capacities are 1, 2, 4 and 8, so the result is 4. For n = 0 the loop never
    // starts and the result is 0.
    uint64_t count = 0;
    for (uint64_t capacity = 1; n; capacity *= 2) {
        ++count;
        if (capacity >= n) break;
    }
    return count;
}

// See Runner::setCountReturnPath. Lists or counts no host could read give no allowance; the
// output checks report them.
uint64_t returnPathAllocations(const MirlFeatureList *lists, size_t outputs) {
    if (!lists) return 0;
    // libstdc++ keeps up to 15 characters inside the string itself.
    const size_t inlineLabel = 15;
    // Example: a list of 5 features, each with 3 values and a 20-character label, gives 1 + 4 for
    // the list and 3 + 1 + 2 for each feature, 35 in all.
    uint64_t count = 0;
    for (size_t o = 0; o < outputs; ++o) {
        const MirlFeatureList &list = lists[o];
        if (list.featureCount == 0 || list.featureCount > maxFeaturesPerList || !list.features)
            continue;
        count += 1 + growthAllocations(list.featureCount);
        for (uint32_t j = 0; j < list.featureCount; ++j) {
            const MirlFeature &f = list.features[j].version1;
            if (f.valueCount > 0 && f.valueCount <= maxValuesPerFeature)
                count += growthAllocations(f.valueCount) + 1;
            // Reads at most 16 characters, which is enough to tell whether the label fits inside
            // the string.
            if (f.label && strnlen(f.label, inlineLabel + 1) > inlineLabel) count += 2;
        }
    }
    return count;
}

} // namespace

// Sends whatever the buffers hold now, stamped with the time of frame m_frame. The returned lists
// may be read only until releaseFeatureSet, so counting and capturing both come before it.
void Runner::send() {
    const MirlPluginDescriptor *d = m_instance.descriptor();
    const MirlHost::Nanoseconds t = frameTime(m_frame, m_instance.sampleRate());
    // Split into whole seconds and the rest: 1500000000 ns becomes 1 and 500000000.
    const int32_t sec = int32_t(t / 1000000000);
    const int32_t nsec = int32_t(t % 1000000000);
    MirlFeatureList *lists = d->process(m_instance.handle(), m_pointers.data(), sec, nsec);
    if (m_countReturnPath) m_returnPathAllowance += returnPathAllocations(lists, m_outputs.size());
    if (m_capture) capture(lists, m_calls, t);
    if (lists) d->releaseFeatureSet(lists);
    // Advanced after the capture, so the first block is recorded as call 0.
    ++m_calls;
    // Moves by the step, not the block: with a block of 1024 and a step of 512, the second block
    // covers frames 512 to 1535.
    m_frame += m_config.stepSize;
}

// Picks up where the last call stopped: 3 blocks and then 2 send the same stream as 5 at once.
void Runner::process(uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b) {
        fillBlock();
        send();
    }
}

// Builds the input once, so the loop itself does no signal generation or transform. The timestamps
// still advance by a step per call, although the samples stay the same.
void Runner::processRepeated(uint32_t blocks) {
    fillBlock();
    for (uint32_t b = 0; b < blocks; ++b) send();
}

// Call it after the last block. The features are captured with call -1 and the time of the frame
// one step past the start of the last block. They add nothing to the return-path allowance.
void Runner::finish() {
    const MirlPluginDescriptor *d = m_instance.descriptor();
    MirlFeatureList *lists = d->getRemainingFeatures(m_instance.handle());
    if (m_capture) capture(lists, -1, frameTime(m_frame, m_instance.sampleRate()));
    if (lists) d->releaseFeatureSet(lists);
}

// Appends to m_features in order of call, then output, then position in the list, the order
// describeDifference relies on. A null result counts as no features.
void Runner::capture(const MirlFeatureList *lists, int64_t call, MirlHost::Nanoseconds blockTime) {
    if (!lists) return;
    const std::string where =
        call < 0 ? "getRemainingFeatures" : "process call " + std::to_string(call);
    // The returned array carries no length of its own; it is taken to hold one list for each
    // output found at construction.
    for (uint32_t o = 0; o < m_outputs.size(); ++o) {
        const MirlFeatureList &list = lists[o];
        // An empty list is skipped before its array pointer is checked, so that pointer may be
        // null.
        if (list.featureCount == 0) continue;
        const std::string which = where + ", output " + std::to_string(o);
        if (list.featureCount > maxFeaturesPerList)
            throw TestFailure(which + ": implausible feature count " +
                              std::to_string(list.featureCount));
        if (!list.features)
            throw TestFailure(which + ": " + std::to_string(list.featureCount) +
                              " features but a null array");
        const uint32_t k = list.featureCount;
        // Every count and pointer is judged before anything is read through it; the placer
        // gets a copy without values or labels, which this loop copies itself, so that it
        // never follows a count that would run off the plugin's storage.
        m_scratch.assign(size_t(2) * k, MirlFeatureUnion());
        for (uint32_t j = 0; j < k; ++j) {
            const MirlFeature &v1 = list.features[j].version1;
            // The array holds 2 * k entries: the k version1 parts first, then the k version2 parts
            // in the same order. With k = 3, feature 1 is split between entries 1 and 4.
            const MirlFeatureV2 &v2 = list.features[k + j].version2;
            CapturedFeature f;
            f.output = o;
            f.call = call;
            f.hasTimestamp = v1.hasTimestamp;
            f.sec = v1.sec;
            f.nsec = v1.nsec;
            f.hasDuration = v2.hasDuration;
            f.durationSec = v2.durationSec;
            f.durationNsec = v2.durationNsec;
            f.valueCount = v1.valueCount;
            if (v1.valueCount > maxValuesPerFeature) {
                // Kept with its count and no values: outputs-bin-counts reports it, and the
                // other tests compare and place the feature without reading what is not there.
                f.implausibleValueCount = true;
            } else {
                if (v1.valueCount > 0 && !v1.values)
                    throw TestFailure(which + ", feature " + std::to_string(j) + ": " +
                                      std::to_string(v1.valueCount) + " values but a null pointer");
                f.values.assign(v1.values, v1.values + v1.valueCount);
            }
            // Keeps a missing label distinct from an empty one, since both leave f.label empty.
            f.hasLabel = v1.label != nullptr;
            if (v1.label) f.label = v1.label;
            MirlFeature &p1 = m_scratch[j].version1;
            p1.hasTimestamp = v1.hasTimestamp;
            p1.sec = v1.sec;
            p1.nsec = v1.nsec;
            MirlFeatureV2 &p2 = m_scratch[k + j].version2;
            p2.hasDuration = v2.hasDuration;
            p2.durationSec = v2.durationSec;
            p2.durationNsec = v2.durationNsec;
            m_features.push_back(std::move(f));
        }
        MirlFeatureList copy;
        copy.featureCount = k;
        copy.features = m_scratch.data();
        std::vector<MirlHost::PlacedFeature> placed;
        // Each output keeps one placer for the whole run, and it gets that output's lists in call
        // order.
        m_placers[o].place(copy, blockTime, placed);
        // The loop above added exactly k features, so this output's are the last k. With 10
        // captured before and k = 3, they start at index 10.
        const size_t first = m_features.size() - k;
        // If the placer returns fewer than k entries, the remaining features keep their initial
        // placedTime.
        for (uint32_t j = 0; j < k && j < placed.size(); ++j)
            m_features[first + j].placedTime = placed[j].time;
    }
}

} // namespace MirlValidate
