#ifndef MIRL_HOST_RUNNER_H
#define MIRL_HOST_RUNNER_H

// The catalogue of plugin libraries that mirl-host finds, and the run loop applied to one of
// its plugins.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/PluginLoader.h"
#include "host/lib/RunLoop.h"
#include "host/src/Audio.h"

namespace MirlHost {

// Every library on the search path, opened once. Libraries that cannot be used are reported
// on standard error, one line each, and left out.
class PluginCatalog {
public:
    // extraLibraries are paths opened before the search path's.
    explicit PluginCatalog(const std::vector<std::string> &extraLibraries = {});

    const std::vector<std::unique_ptr<PluginLibrary>> &libraries() const { return m_libraries; }

    struct Found {
        const PluginLibrary *library;
        const MirlPluginDescriptor *descriptor;
    };
    // "identifier" or "library:identifier", where library is a library's name or path.
    // Throws HostError naming the identifiers that exist when nothing matches, and the
    // libraries when more than one does.
    Found find(const std::string &name);

private:
    void add(const std::string &path);
    std::vector<std::unique_ptr<PluginLibrary>> m_libraries;
};

// Every output of an instance of d at `sampleRate`, initialised with the plugin's minimum
// channel count and its preferred (else default) sizes. Throws HostError when the plugin
// gives no instance.
std::vector<OutputInfo> describeOutputs(const MirlPluginDescriptor *d, float sampleRate);

// The run loop (host/lib/RunLoop.h) on a plugin the catalogue found; its RunErrors are
// rethrown as HostErrors.
RunInfo runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks);

} // namespace MirlHost

#endif
