#ifndef MIRL_HOST_PLUGINSUMMARY_H
#define MIRL_HOST_PLUGINSUMMARY_H

// What a host learns of a library's plugins by scanning it: descriptors, parameters and
// outputs, copied out of the plugin's records so that they outlive the library (and can be
// written to the scan cache or sent from a probe process). Also the shared pieces of asking an
// instance for its outputs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"

namespace MirlHost {

// An output's descriptor, copied out of the plugin's record.
struct OutputInfo {
    std::string identifier, name, description, unit;
    bool hasFixedBinCount = false;
    uint32_t binCount = 0;
    std::vector<std::string> binNames;
    bool hasKnownExtents = false;
    float minValue = 0, maxValue = 0;
    bool isQuantized = false;
    float quantizeStep = 0;
    MirlSampleType sampleType = mirlOneSamplePerStep;
    float sampleRate = 0;
    bool hasDuration = false;

    // Reads binNames for at most maxBins entries: check binCount first (fetchOutputs does).
    static OutputInfo of(const MirlOutputDescriptor &d);
};

const char *sampleTypeName(MirlSampleType type);

// The instance's preferred step and block sizes, each falling back to the default of
// BlockSizes.h on its own.
std::pair<uint32_t, uint32_t> preferredSizes(const MirlPluginDescriptor *d, MirlPluginHandle h);

// Every output of the instance h of d. Throws HostError naming the plugin when it gives no
// descriptor for an output, or reports more outputs or bins than the limits allow.
std::vector<OutputInfo> fetchOutputs(const MirlPluginDescriptor *d, MirlPluginHandle h);

// Every output of an instance of d at `sampleRate`, initialised with the plugin's minimum
// channel count and its preferred (else default) sizes. Throws HostError when the plugin
// gives no instance, and as fetchOutputs does.
std::vector<OutputInfo> describeOutputs(const MirlPluginDescriptor *d, float sampleRate);

struct ParameterInfo {
    std::string identifier, name, description, unit;
    float minValue = 0, maxValue = 0, defaultValue = 0;
    bool isQuantized = false;
    float quantizeStep = 0;
    // Only for quantized parameters.
    std::vector<std::string> valueNames;

    static ParameterInfo of(const MirlParameterDescriptor &p);
};

struct PluginSummary {
    uint32_t index = 0; // the entry point's index for the descriptor
    std::string identifier, name, description, maker, copyright;
    int32_t version = 0;
    MirlInputDomain inputDomain = mirlTimeDomain;
    std::vector<ParameterInfo> parameters;
    // The outputs of an instance at 44100 Hz, or, when there are none to show, why not.
    std::vector<OutputInfo> outputs;
    std::string outputsError;
};

// The outcome of scanning one library file.
struct LibraryInfo {
    std::string path;
    // Why the library cannot be used at all (it does not load, has no entry point, crashed or
    // hung while scanned); empty when it loaded.
    std::string error;
    // True when error says the probe crashed, hung or exited: worth another try with a rescan.
    bool probeFailed = false;
    // One line per descriptor that was skipped, naming its index and the problem.
    std::vector<std::string> problems;
    // Well-formed descriptors in index order.
    std::vector<PluginSummary> plugins;

    // The file name without directory and suffix, e.g. "mirl-test-plugin".
    std::string name() const;
};

// Opens path in this process and reads everything above, instantiating each plugin once to
// ask for its outputs. A library that crashes or hangs takes the caller with it: hosts run
// this in a probe process (LibraryProbe.h).
LibraryInfo scanLibrary(const std::string &path);

} // namespace MirlHost

#endif
