#ifndef MIRL_VALIDATOR_DRIVER_H
#define MIRL_VALIDATOR_DRIVER_H

// Driving a plugin through the flat interface only, as a host would: opening the library,
// owning instances, making test signals and capturing every feature of a run in a form that
// can be compared and inspected after the plugin's lists have gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/BlockSizes.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/PluginLoader.h"

namespace MirlValidate {

// Opens the library under test; a TestFailure naming the problem when it cannot be opened.
std::unique_ptr<MirlHost::PluginLibrary> openLibrary(const std::string &path);

// The raw descriptor at `index` straight from the entry point, or a TestFailure when the entry
// point no longer answers for it.
const MirlPluginDescriptor *rawDescriptor(const MirlHost::PluginLibrary &library, uint32_t index);

// As rawDescriptor, but a TestSkip when the descriptor is too broken for a host to create an
// instance from it (wrong interface version, a null function, ...); the descriptor tests
// report those faults.
const MirlPluginDescriptor *usableDescriptor(const MirlHost::PluginLibrary &library,
                                             uint32_t index);

// Owns one instance from instantiate to cleanup.
class Instance {
public:
    // A TestFailure when instantiate returns null.
    Instance(const MirlPluginDescriptor *d, float sampleRate);
    ~Instance();
    Instance(const Instance &) = delete; // cleanup runs exactly once per handle
    Instance &operator=(const Instance &) = delete;

    // Null instead of a TestFailure when refused.
    static std::unique_ptr<Instance> tryCreate(const MirlPluginDescriptor *d, float sampleRate);

    MirlPluginHandle handle() const { return m_handle; }
    const MirlPluginDescriptor *descriptor() const { return m_d; }
    float sampleRate() const { return m_rate; }

private:
    Instance(const MirlPluginDescriptor *d, float sampleRate, MirlPluginHandle handle)
        : m_d(d), m_handle(handle), m_rate(sampleRate) {}

    const MirlPluginDescriptor *m_d;
    MirlPluginHandle m_handle;
    float m_rate;
};

// What the validator keeps of one output descriptor; the record itself is released at once.
// Not host-support's OutputInfo on purpose: a validator must hold what a host's description
// refuses or sanitises (a NULL identifier, a sample type outside the enumeration, a bin count
// beyond the limits) in order to report it; the readings themselves are host-support's.
struct OutputInfo {
    std::string identifier;
    bool identifierNull = false;
    bool hasFixedBinCount = false;
    uint32_t binCount = 0;
    MirlSampleType sampleType = mirlOneSamplePerStep;
    // As stored, so that a value outside the enumeration can be reported.
    int32_t rawSampleType = mirlOneSamplePerStep;
    float sampleRate = 0.0f;
    bool hasDuration = false;
    MirlHost::OutputTiming timing;
};

// The instance's outputs as it reports them now; a TestFailure for a null record.
std::vector<OutputInfo> queryOutputs(const Instance &instance);

struct Config {
    uint32_t channels = 1;
    uint32_t stepSize = 1024;
    uint32_t blockSize = 1024;
};

// The configuration mirl-host would choose (host/lib/BlockSizes.h): the fewest channels the
// plugin takes, its preferred sizes, else 1024 frames (a block of 2048 in the frequency
// domain).
Config defaultConfig(const Instance &instance);

// A TestFailure naming the configuration when initialise refuses it.
void initialiseOrFail(const Instance &instance, const Config &config);

enum class Signal {
    Silence,
    Noise,      // uniform full-scale white noise
    Sine,       // 441 Hz at full scale
    Impulses,   // a full-scale click every 100 ms, silence between
    Bursts,     // half a second of silence, then half a second of noise at 1/8, 1/4, 1/2, 1
    Chirp,      // full-scale exponential sweep from 20 Hz to 20 kHz (or 0.45 of the rate), 4 s
    Music,      // sine at 0.4 plus quiet noise: the everyday input
    Quiet,      // noise at 1e-3, the normal-number twin of Denormal
    Denormal,   // every sample a subnormal float
    NotANumber, // the Music signal with NaN in every 7th sample
    Infinity,   // the Music signal with +/-infinity in every 7th sample
};
const char *signalName(Signal signal);
// The inputs the output-contract checks read: between them they make event outputs fire
// (onsets from silence, full-scale peaks, clicks, every frequency), not only steady ones.
const std::vector<Signal> &contractSignals();
bool signalIsNonFinite(Signal signal);

// One feature copied out of a plugin's list, with where a host would place it.
struct CapturedFeature {
    uint32_t output = 0;
    // Process-call number the feature came from; -1 for getRemainingFeatures.
    int64_t call = 0;
    int32_t hasTimestamp = 0, sec = 0, nsec = 0;
    int32_t hasDuration = 0, durationSec = 0, durationNsec = 0;
    // As the plugin declared it. `values` holds that many, unless the count is beyond any
    // plausible feature (implausibleValueCount), when nothing was read and it is empty.
    uint32_t valueCount = 0;
    bool implausibleValueCount = false;
    std::vector<float> values;
    bool hasLabel = false;
    std::string label;
    MirlHost::Nanoseconds placedTime = 0;
};

// Same content, comparing floats by bit pattern (so NaN equals the same NaN).
bool sameFeature(const CapturedFeature &a, const CapturedFeature &b);
// The first difference between two runs, or empty when they are the same.
std::string describeDifference(const std::vector<CapturedFeature> &a,
                               const std::vector<CapturedFeature> &b);

// Feeds blocks of a signal to an initialised instance and captures what comes back. One
// object per run; a TestFailure for a feature list that no host could read safely.
class Runner {
public:
    Runner(const Instance &instance, const Config &config, Signal signal, uint64_t seed);

    // Process `blocks` more blocks, advancing by the step size.
    void process(uint32_t blocks);
    // Process `blocks` more blocks that all hold the samples of the next one, advancing the
    // timestamps only: for timing loops, where making the signal would be measured too.
    void processRepeated(uint32_t blocks);
    // The closing getRemainingFeatures call.
    void finish();

    const std::vector<CapturedFeature> &features() const { return m_features; }
    const std::vector<OutputInfo> &outputs() const { return m_outputs; }
    const std::vector<MirlHost::OutputPlacer> &placers() const { return m_placers; }

    // When false, process and finish read nothing back: for timing and memory loops.
    void setCapture(bool capture) { m_capture = capture; }

    // While on, each process call adds to returnPathAllowance() the heap allocations that a
    // plugin written with the SDK makes to return what it returned: building a
    // Plugin::FeatureSet by value (a map node per output with features, the list grown by
    // push_back, each feature's values grown by push_back and a label beyond the string's
    // inline storage) and copying each feature into its list. Read from the C lists, without
    // allocating.
    void setCountReturnPath(bool on) { m_countReturnPath = on; }
    uint64_t returnPathAllowance() const { return m_returnPathAllowance; }

private:
    void fillBlock();
    void send();
    void capture(const MirlFeatureList *lists, int64_t call, MirlHost::Nanoseconds blockTime);

    const Instance &m_instance;
    Config m_config;
    Signal m_signal;
    uint64_t m_seed;
    std::vector<OutputInfo> m_outputs;
    std::vector<MirlHost::OutputPlacer> m_placers;
    std::vector<CapturedFeature> m_features;
    // Checked copies of one list's timing fields for the placers; reused across calls.
    std::vector<MirlFeatureUnion> m_scratch;
    // One buffer per channel in the plugin's input domain.
    std::vector<std::vector<float>> m_buffers;
    std::vector<const float *> m_pointers;
    int64_t m_frame = 0;
    int64_t m_calls = 0;
    bool m_capture = true;
    bool m_countReturnPath = false;
    uint64_t m_returnPathAllowance = 0;
};

// Nanoseconds of frame `frame` at a possibly fractional rate, truncated.
MirlHost::Nanoseconds frameTime(int64_t frame, float sampleRate);

} // namespace MirlValidate

#endif
