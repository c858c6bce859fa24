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
#include "host/lib/PluginSummary.h"
#include "host/lib/PluginLoader.h"
#include "host/src/Audio.h"

namespace MirlHost {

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

// Runs the whole road: instantiate at the source's rate, set parameters, initialise, feed
// every block, collect the remaining features, clean up. Throws HostError (after cleaning up)
// for anything the user has to change.
RunResult runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                    const RunOptions &options);

} // namespace MirlHost

#endif
