#ifndef MIRL_HOST_RUNNER_H
#define MIRL_HOST_RUNNER_H

// Driving one plugin over one input through the flat interface.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/PluginLoader.h"
#include "host/src/Audio.h"

namespace MirlHost {

// An output's descriptor, copied out of the plugin's record so that it outlives it.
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

    static OutputInfo of(const MirlOutputDescriptor &d);
};

const char *sampleTypeName(MirlSampleType type);

// Every output of an instance of d at `sampleRate`, initialised with the plugin's minimum
// channel count and its preferred (else default) sizes. Throws HostError when the plugin
// gives no instance.
std::vector<OutputInfo> describeOutputs(const MirlPluginDescriptor *d, float sampleRate);

struct RunOptions {
    std::vector<std::string> outputs;  // empty: all
    uint32_t stepSize = 0;             // 0: the plugin's preference, else the default
    uint32_t blockSize = 0;
    std::vector<std::pair<std::string, std::string>> parameters;  // identifier, value text
    // Called after each block with the frames done so far; may be empty.
    std::function<void(int64_t framesDone)> progress;
};

struct OutputResult {
    uint32_t index = 0;  // position in the plugin's outputs
    OutputInfo info;
    std::vector<PlacedFeature> features;
};

struct RunResult {
    std::string library, pluginIdentifier, pluginName;
    MirlInputDomain inputDomain = mirlTimeDomain;
    uint32_t sampleRate = 0, channels = 0, stepSize = 0, blockSize = 0;
    int64_t inputFrames = 0;
    int64_t blocks = 0;
    std::vector<OutputResult> outputs;
};

// The plugin's default step and block sizes when it states no preference.
std::pair<uint32_t, uint32_t> defaultSizes(MirlInputDomain domain);

// Runs the whole road: instantiate at the source's rate, set parameters, initialise, feed
// every block, collect the remaining features, clean up. Throws HostError (after cleaning up)
// for anything the user has to change.
RunResult runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                    const RunOptions &options);

} // namespace MirlHost

#endif
