/*
 * Passes a catalogued plugin's descriptor and library path to the run loop, and turns a RunError
 * into a HostError that keeps its message.
 */
#include "host/src/Runner.h"

#include "host/src/Error.h"

namespace MirlHost {

RunInfo runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks) {
    try {
        return MirlHost::runPlugin(plugin.descriptor, plugin.library->path(), source, options,
                                   sinks);
    } catch (const RunError &e) {
        throw HostError(e.what());
    }
}

} // namespace MirlHost
