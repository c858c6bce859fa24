#ifndef MIRL_HOST_PLUGINCATALOG_H
#define MIRL_HOST_PLUGINCATALOG_H

// The catalogue of plugin libraries a host finds on the search path, and naming a plugin in it.
//
// Discovery never loads a library into the host: each library is scanned by a probe process
// (LibraryProbe.h) and what it offers is remembered in the scan cache (ScanCache.h), so that a
// library that crashes, hangs or exits while loaded is one warning line and is skipped. Only
// the library whose plugin is then run is opened in the host's process. A plugin named by the
// path of its library opens that library only, with no scan at all.

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/PluginLoader.h"
#include "host/lib/PluginSummary.h"

namespace MirlHost {

// A plugin's name split into (library, identifier); library is empty for a bare identifier.
// The library part ends at the first ':' after the library file's suffix ".so:" when the name
// has one (so "/data:2024/x.so:vendor:pitch" is the library /data:2024/x.so and the
// identifier "vendor:pitch"), else at the first ':'.
std::pair<std::string, std::string> splitPluginName(const std::string &name);

struct CatalogOptions {
    // Library paths scanned before the search path's.
    std::vector<std::string> extraLibraries;
    // Directories searched instead of the search path ($MIRL_PATH or the default), when set.
    bool useDirectories = false;
    std::vector<std::string> directories;
    // Probe every library again, ignoring (and then refreshing) the cache.
    bool rescan = false;
    // How long one library's scan may take before it is taken to hang.
    double scanTimeoutSeconds = 30;
    // Starts each warning line, e.g. "mirl-host".
    std::string programName = "mirl-host";
    // Where warnings go, one line each; null for standard error.
    std::ostream *warnings = nullptr;
    // The probe executable; empty to find it with findProbeExecutable(). When none is found,
    // libraries are scanned in this process, after a warning.
    std::string probeExecutable;
    // The cache file; empty for ScanCache::defaultFile(). useCache false for none at all.
    std::string cacheFile;
    bool useCache = true;
};

class PluginCatalog {
public:
    // Cheap: nothing is scanned until libraries() or find() needs it.
    explicit PluginCatalog(CatalogOptions options = CatalogOptions());
    ~PluginCatalog();
    PluginCatalog(const PluginCatalog &) = delete;
    PluginCatalog &operator=(const PluginCatalog &) = delete;

    // Every library found that offers at least one plugin, extra libraries first, then the
    // search path in order. Scans on the first call: libraries that cannot be used, and
    // descriptors that are skipped, are reported one line each.
    const std::vector<LibraryInfo> &libraries();

    struct Found {
        const PluginLibrary *library;
        const MirlPluginDescriptor *descriptor;
    };
    // "identifier" or "library:identifier" (split by splitPluginName; when no library has
    // that name, the whole is taken as an identifier), where library is a library's name or
    // path, opened
    // in this process and valid as long as the catalogue. Throws HostError naming the
    // identifiers that exist when nothing matches, and the libraries when more than one does.
    Found find(const std::string &name);

private:
    void scan();
    void report(const LibraryInfo &info, bool remembered);
    void warn(const std::string &line);
    Found openAndFind(const std::string &path, const std::string &identifier,
                      const std::string &name, bool scanned);

    CatalogOptions m_options;
    bool m_scanned = false;
    std::vector<LibraryInfo> m_libraries;
    // Libraries opened in this process, kept open for as long as their descriptors are used.
    std::vector<std::unique_ptr<PluginLibrary>> m_opened;
};

} // namespace MirlHost

#endif
