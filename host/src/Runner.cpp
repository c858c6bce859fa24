#include "host/src/Runner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "host/src/Error.h"

namespace MirlHost {

namespace {

std::string str(const char *s) { return s ? s : ""; }

std::string formatNumber(double v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

bool looksLikePath(const std::string &s)
{
    return s.find('/') != std::string::npos;
}

// Cleans the instance up on every way out, so that the library can be unloaded.
class Instance {
public:
    Instance(const MirlPluginDescriptor *d, MirlPluginHandle h) : m_d(d), m_h(h) {}
    ~Instance() { if (m_h) m_d->cleanup(m_h); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    MirlPluginHandle get() const { return m_h; }

private:
    const MirlPluginDescriptor *m_d;
    MirlPluginHandle m_h;
};

} // namespace

PluginCatalog::PluginCatalog(const std::vector<std::string> &extraLibraries)
{
    for (const std::string &path : extraLibraries) add(path);
    for (const std::string &path : findPluginLibraries()) add(path);
}

void PluginCatalog::add(const std::string &path)
{
    std::string error;
    std::unique_ptr<PluginLibrary> library = PluginLibrary::open(path, error);
    if (!library) {
        std::cerr << "mirl-host: skipping library: " << error << std::endl;
        return;
    }
    for (const std::string &problem : library->problems()) {
        std::cerr << "mirl-host: skipping in " << path << ": " << problem << std::endl;
    }
    if (library->plugins().empty()) {
        if (library->problems().empty()) {
            std::cerr << "mirl-host: skipping library: " << path << " offers no plugins"
                      << std::endl;
        }
        return;
    }
    m_libraries.push_back(std::move(library));
}

PluginCatalog::Found PluginCatalog::find(const std::string &name)
{
    std::string libraryPart, identifier = name;
    // The identifier is what follows the last ':', so a library path may itself hold one.
    const auto colon = name.rfind(':');
    if (colon != std::string::npos) {
        libraryPart = name.substr(0, colon);
        identifier = name.substr(colon + 1);
    }
    if (!libraryPart.empty() && looksLikePath(libraryPart)) {
        bool known = false;
        for (const auto &lib : m_libraries) known = known || lib->path() == libraryPart;
        if (!known) add(libraryPart);
    }

    std::vector<Found> matches;
    std::map<std::string, int> offers;  // identifier -> number of libraries offering it
    for (const auto &lib : m_libraries) {
        for (const auto &p : lib->plugins()) ++offers[p.descriptor->identifier];
    }
    std::vector<std::string> available;
    for (const auto &lib : m_libraries) {
        const bool libraryMatches =
            libraryPart.empty() || lib->name() == libraryPart || lib->path() == libraryPart;
        for (const auto &p : lib->plugins()) {
            // Qualified only where the plain identifier would be ambiguous.
            const std::string id = p.descriptor->identifier;
            available.push_back(offers[id] > 1 ? lib->name() + ":" + id : id);
            if (libraryMatches && identifier == p.descriptor->identifier) {
                matches.push_back({lib.get(), p.descriptor});
            }
        }
    }
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) {
        std::string list;
        for (const auto &a : available) list += (list.empty() ? "" : ", ") + a;
        throw HostError("no plugin \"" + name + "\"; available: " +
                        (list.empty() ? "none (set MIRL_PATH to the directory of a plugin "
                                        "library)"
                                      : list));
    }
    std::string where;
    for (const auto &m : matches) where += (where.empty() ? "" : ", ") + m.library->path();
    throw HostError("plugin \"" + identifier + "\" is offered by " + where +
                    "; name one as LIBRARY:" + identifier);
}

std::vector<OutputInfo> describeOutputs(const MirlPluginDescriptor *d, float sampleRate)
{
    Instance instance(d, d->instantiate(d, sampleRate));
    if (!instance.get()) {
        throw HostError("plugin \"" + str(d->identifier) + "\" returned no instance at " +
                        formatNumber(sampleRate) + " Hz");
    }
    const auto sizes = preferredSizes(d, instance.get());
    // A plugin that refuses even this still lists the outputs it reports uninitialised.
    d->initialise(instance.get(), d->getMinChannelCount(instance.get()), sizes.first,
                  sizes.second);
    try {
        return fetchOutputs(d, instance.get());
    } catch (const RunError &e) {
        throw HostError(e.what());
    }
}

RunInfo runPlugin(const PluginCatalog::Found &plugin, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks)
{
    try {
        return MirlHost::runPlugin(plugin.descriptor, plugin.library->path(), source, options,
                                   sinks);
    } catch (const RunError &e) {
        throw HostError(e.what());
    }
}

} // namespace MirlHost
