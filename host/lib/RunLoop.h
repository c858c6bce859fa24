#ifndef MIRL_HOST_RUNLOOP_H
#define MIRL_HOST_RUNLOOP_H

// Driving one plugin over one input through the flat interface, as a stream: audio source ->
// block reader -> (Hann window and spectrum, for frequency-domain plugins) -> plugin ->
// placement -> the caller's sinks. Nothing of the run is held beyond the current block; what
// becomes of the features is each sink's business, so memory stays bounded however long the
// input is. Every host that runs plugins on audio (mirl-host, a batch runner, bindings) calls
// this one loop.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/BlockReader.h"
#include "host/lib/Error.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/PluginSummary.h"

namespace MirlHost {

// Grids of more bins than this (a spectrum, say) are large enough to dominate a run's time and
// output; hosts write them only when asked for by name.
constexpr uint32_t maxDefaultGridBins = 512;
inline bool isLargeGrid(const OutputInfo &o) {
    return o.hasFixedBinCount && o.binCount > maxDefaultGridBins;
}

struct RunOptions {
    std::vector<std::string> outputs; // empty: all but skipOutputs (and large grids, see below)
    std::vector<std::string> skipOutputs;
    // With outputs empty: leave out large grids (isLargeGrid) when other outputs remain, with
    // one warning naming them and how to get them.
    bool leaveOutLargeGrids = false;
    uint32_t stepSize = 0; // 0: the plugin's preference, else the default
    uint32_t blockSize = 0;
    std::vector<std::pair<std::string, std::string>> parameters; // identifier, value text
    // Called after each block with the frames done so far; may be empty.
    std::function<void(int64_t framesDone)> progress;
    // One line per warning (no prefix, no newline); when empty, warnings go to standard
    // error as "warning: ...".
    std::function<void(const std::string &)> warn;
};

struct RunOutput {
    uint32_t index = 0; // position in the plugin's outputs
    OutputInfo info;
};

// What a run is, as its sinks see it. inputFrames and blocks are final only at finish().
struct RunInfo {
    std::string library, pluginIdentifier, pluginName;
    MirlInputDomain inputDomain = mirlTimeDomain;
    uint32_t sampleRate = 0, channels = 0, stepSize = 0, blockSize = 0;
    // The source's length as it stated it before the run, -1 when it could not tell.
    int64_t expectedFrames = -1;
    int64_t inputFrames = 0;
    int64_t blocks = 0;
    std::vector<RunOutput> outputs; // the selected outputs, in the order asked for
};

// Receives one run's placed features as they come. begin() once after the plugin is
// initialised, add() for every feature in the order the plugin returned them (`output` is a
// position in RunInfo::outputs), finish() once after the remaining features, only when the
// run succeeded. Any of them may throw; the run then stops and the plugin is cleaned up.
class FeatureSink {
public:
    virtual ~FeatureSink() = default;
    virtual void begin(const RunInfo &run) = 0;
    virtual void add(size_t output, const PlacedFeature &feature) = 0;
    virtual void finish(const RunInfo &run) = 0;
};

// Runs the whole road: check the parameters against the descriptor, instantiate at the
// source's rate, set parameters, initialise, feed every block, collect the remaining features,
// clean up. A source with more channels than the plugin takes is warned about once: the first
// channels are used, or, for a plugin that takes exactly one, all of them are mixed down to
// mono. Throws HostError (after cleaning up) of the kind of fault: NotFound for a parameter
// or output the plugin lacks, BadArgument for a value it does not allow, PluginRefused and
// PluginBroken for the plugin's doing; what the source or a sink throws passes through. `library`
// is only reported, in RunInfo.
RunInfo runPlugin(const MirlPluginDescriptor *d, const std::string &library, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks);

// One plugin of a run of several: what runPlugin takes, apart from the source.
struct PluginRun {
    const MirlPluginDescriptor *descriptor = nullptr;
    std::string library;
    RunOptions options;
    std::vector<FeatureSink *> sinks;
};

// Several plugins over one input decoded once (SharedSource.h), each plugin on a thread of its
// own, and beside them each of `readers`, which gets its own view of the audio to read to the
// end (a report's waveform, say). One plugin and no readers is runPlugin on the calling
// thread. Every thread is joined before anything is thrown; then the first failure in plugin
// order (readers last) is rethrown. Sinks are called from their plugin's thread only.
std::vector<RunInfo> runPlugins(const std::vector<PluginRun> &runs, AudioSource &source,
                                const std::vector<std::function<void(AudioSource &)>> &readers);

} // namespace MirlHost

#endif
