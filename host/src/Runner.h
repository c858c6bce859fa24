#ifndef MIRL_HOST_RUNNER_H
#define MIRL_HOST_RUNNER_H

// The run loop (host/lib/RunLoop.h) applied to a plugin that the catalogue found.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/PluginLoader.h"
#include "host/lib/PluginSummary.h"
#include "host/lib/RunLoop.h"
#include "host/src/Audio.h"

namespace MirlHost {

// The run loop (host/lib/RunLoop.h) on a plugin the catalogue found; its RunErrors are
// rethrown as HostErrors.
RunInfo runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks);

} // namespace MirlHost

#endif
