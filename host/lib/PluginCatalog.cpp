#include "host/lib/PluginCatalog.h"

#include <iostream>
#include <map>

#include "host/lib/Error.h"

namespace MirlHost {

namespace {

bool looksLikePath(const std::string &s)
{
    return s.find('/') != std::string::npos;
}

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
                        (list.empty() ? "none in " + describePluginSearchPath() +
                                            " (set MIRL_PATH to the directory of a plugin "
                                            "library)"
                                      : list));
    }
    std::string where;
    for (const auto &m : matches) where += (where.empty() ? "" : ", ") + m.library->path();
    throw HostError("plugin \"" + identifier + "\" is offered by " + where +
                    "; name one as LIBRARY:" + identifier);
}

} // namespace MirlHost
