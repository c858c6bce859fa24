#ifndef MIRL_HOST_PLUGINCATALOG_H
#define MIRL_HOST_PLUGINCATALOG_H

// The catalogue of plugin libraries a host finds on the search path, and naming a plugin in it.

#include <memory>
#include <string>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/PluginLoader.h"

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

} // namespace MirlHost

#endif
