/*
 * Turns a list of directories into candidate library files, and one file into an open library with
 * a checked table of its plugins. The directories come from the environment or from defaults, and
 * each is listed for files with the platform's suffix; nothing is loaded in that step.
 * PluginLibrary::open then loads one file, walks its entry point index by index and puts each
 * descriptor through describeDescriptorProblem, so plugins() holds only descriptors that passed.
 * Those descriptors must not be used once the PluginLibrary that served them is destroyed.
 */
#include "host/lib/PluginLoader.h"

#include "host/lib/Limits.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace MirlHost {

namespace {

#if defined(__APPLE__)
const char *const librarySuffix = ".dylib";
#else
const char *const librarySuffix = ".so";
#endif

// Empty pieces are dropped, so "a::b" gives "a" and "b". The loop also runs with start equal to
// the size, which is what a trailing colon leads to: "/a:" reaches start 3 on a size of 3, finds
// an empty piece and adds nothing.
std::vector<std::string> splitPath(const std::string &text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        if (colon > start) parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return parts;
}

} // namespace

std::vector<std::string> pluginSearchPath() {
    const char *env = std::getenv("MIRL_PATH");
    if (env && *env) {
        std::vector<std::string> path = splitPath(env);
        if (!path.empty()) return path;
    }

    std::vector<std::string> path;
    const char *home = std::getenv("HOME");
    // Without HOME the per-user directory is left out; otherwise it would become
    // "/.local/lib/mirl" at the root.
    if (home && *home) path.push_back(std::string(home) + "/.local/lib/mirl");
    path.push_back("/usr/local/lib/mirl");
    path.push_back("/usr/lib/mirl");
    return path;
}

std::string describePluginSearchPath() {
    std::string text;
    for (const std::string &dir : pluginSearchPath()) text += (text.empty() ? "" : ":") + dir;
    const char *env = std::getenv("MIRL_PATH");
    // pluginSearchPath() does not tell which branch it took, so the variable is split again here.
    // Both "" and "::" get the note, while an unset variable does not.
    if (env && splitPath(env).empty()) {
        text += " (MIRL_PATH names no directory, so the default path is searched)";
    }
    return text;
}

std::vector<std::string> findPluginLibraries() { return findPluginLibraries(pluginSearchPath()); }

std::vector<std::string> findPluginLibraries(const std::vector<std::string> &directories) {
    std::vector<std::string> found;
    for (const std::string &dir : directories) {
        std::error_code ec;
        // The error_code overloads keep a missing or unreadable directory from throwing. If a
        // later increment fails, the loop ends but the files already collected from that directory
        // are kept.
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<std::string> here;
        fs::directory_iterator it(dir, ec), end;
        // An unreadable directory is treated like a missing one.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fileEc;
            // is_regular_file follows symbolic links, as dlopen will.
            if (!it->is_regular_file(fileEc)) continue;
            // extension() starts at the last dot, so "x.so.1" has the extension ".1" and is passed
            // over, and a file named just ".so" has none.
            if (it->path().extension() != librarySuffix) continue;
            here.push_back(it->path().string());
        }
        // Directory iteration has no specified order. Sorting each directory by itself makes the
        // result repeatable and still leaves the directories in the order given.
        std::sort(here.begin(), here.end());
        found.insert(found.end(), here.begin(), here.end());
    }
    return found;
}

// Each pointer is reduced to a flag beside its field name. A function added to the record needs a
// row here too, or a null one goes unreported.
std::vector<std::string> nullDescriptorFunctions(const MirlPluginDescriptor &d) {
    const struct {
        bool present;
        const char *name;
    } functions[] = {
        {d.instantiate != nullptr, "instantiate"},
        {d.cleanup != nullptr, "cleanup"},
        {d.initialise != nullptr, "initialise"},
        {d.reset != nullptr, "reset"},
        {d.getParameter != nullptr, "getParameter"},
        {d.setParameter != nullptr, "setParameter"},
        {d.getCurrentProgram != nullptr, "getCurrentProgram"},
        {d.selectProgram != nullptr, "selectProgram"},
        {d.getPreferredStepSize != nullptr, "getPreferredStepSize"},
        {d.getPreferredBlockSize != nullptr, "getPreferredBlockSize"},
        {d.getMinChannelCount != nullptr, "getMinChannelCount"},
        {d.getMaxChannelCount != nullptr, "getMaxChannelCount"},
        {d.getOutputCount != nullptr, "getOutputCount"},
        {d.getOutputDescriptor != nullptr, "getOutputDescriptor"},
        {d.releaseOutputDescriptor != nullptr, "releaseOutputDescriptor"},
        {d.process != nullptr, "process"},
        {d.getRemainingFeatures != nullptr, "getRemainingFeatures"},
        {d.releaseFeatureSet != nullptr, "releaseFeatureSet"},
    };
    std::vector<std::string> missing;
    for (const auto &f : functions) {
        if (!f.present) missing.push_back(f.name);
    }
    return missing;
}

int32_t rawInputDomain(const MirlPluginDescriptor &d) {
    int32_t domain = 0;
    // The copy below takes its length from domain, so a narrower field would be read past its end.
    static_assert(sizeof domain == sizeof d.inputDomain, "enumerations are 32-bit");
    std::memcpy(&domain, &d.inputDomain, sizeof domain);
    return domain;
}

// The checks run in order of dependency: the pointer before its fields, the version before the
// rest of the record, a count before its list, a list before its entries. The first problem ends
// the search. Users of plugins() rely on this: scanLibrary copies the strings and dereferences the
// parameters without null checks of its own.
std::string describeDescriptorProblem(const MirlPluginDescriptor *d) {
    if (!d) return "null descriptor";
    if (d->mirlApiVersion != MIRL_API_VERSION) {
        return "API version " + std::to_string(d->mirlApiVersion) + ", expected " +
               std::to_string(MIRL_API_VERSION);
    }

    const struct {
        const char *text;
        const char *field;
    } strings[] = {
        {d->identifier, "identifier"}, {d->name, "name"},           {d->description, "description"},
        {d->maker, "maker"},           {d->copyright, "copyright"},
    };
    for (const auto &s : strings) {
        if (!s.text) return std::string("null ") + s.field;
    }
    if (!*d->identifier) return "empty identifier";

    // Counts first: the lists below are read for as many entries as they claim.
    const struct {
        uint32_t value, limit;
        const char *field;
    } counts[] = {
        {d->parameterCount, maxParameters, "parameterCount"},
        {d->programCount, maxPrograms, "programCount"},
    };
    for (const auto &c : counts) {
        const std::string problem = describeLimitProblem(c.field, c.value, c.limit);
        if (!problem.empty()) return problem;
    }
    // A null list is accepted when the count is zero, since the loop below then reads nothing.
    if (d->parameterCount > 0 && !d->parameters) {
        return "null parameter list for " + std::to_string(d->parameterCount) + " parameters";
    }
    for (uint32_t i = 0; i < d->parameterCount; ++i) {
        const MirlParameterDescriptor *p = d->parameters[i];
        const std::string which = "parameter " + std::to_string(i);
        if (!p) return "null " + which;
        const struct {
            const char *text;
            const char *field;
        } pstrings[] = {
            {p->identifier, "identifier"},
            {p->name, "name"},
            {p->description, "description"},
            {p->unit, "unit"},
        };
        for (const auto &s : pstrings) {
            if (!s.text) return which + " has a null " + s.field;
        }
    }
    if (d->programCount > 0 && !d->programs) {
        return "null program list for " + std::to_string(d->programCount) + " programs";
    }
    for (uint32_t i = 0; i < d->programCount; ++i) {
        if (!d->programs[i]) return "null name for program " + std::to_string(i);
    }
    const int32_t domain = rawInputDomain(*d);
    if (domain != mirlTimeDomain && domain != mirlFrequencyDomain) {
        return "unknown input domain " + std::to_string(domain);
    }
    const std::vector<std::string> missing = nullDescriptorFunctions(*d);
    if (!missing.empty()) return "null function pointer '" + missing.front() + "'";
    return "";
}

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string &path, std::string &error) {
    error.clear();
    // dlerror() clears the pending message as it returns it, so one left by an earlier call is
    // dropped here.
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown reason");
        return nullptr;
    }
    dlerror();
    void *symbol = dlsym(handle, "mirlGetPluginDescriptor");
    if (!symbol) {
        error = path + " has no mirlGetPluginDescriptor entry point";
        // No PluginLibrary owns the handle yet, so it is closed by hand. After the construction
        // below the destructor does it, also when an exception leaves this function.
        dlclose(handle);
        return nullptr;
    }

    std::unique_ptr<PluginLibrary> library(new PluginLibrary());
    library->m_path = path;
    library->m_handle = handle;
    // POSIX guarantees that a function's address survives the round trip through void *.
    library->m_entry = reinterpret_cast<MirlGetPluginDescriptorFunction>(symbol);

    std::vector<std::string> identifiers;
    uint32_t index = 0;
    // The index counts skipped descriptors as well: with a malformed one at 1 between two good
    // ones, m_plugins holds the indices 0 and 2. Each index adds at most one problem line, which
    // with the closing line after the loop gives the maxPluginsPerLibrary + 1 that
    // libraryInfoFromJson accepts.
    for (; index < maxPluginsPerLibrary; ++index) {
        const MirlPluginDescriptor *d = library->m_entry(MIRL_API_VERSION, index);
        if (!d) break;
        const std::string problem = describeDescriptorProblem(d);
        if (!problem.empty()) {
            library->m_problems.push_back("plugin " + std::to_string(index) + ": " + problem);
            continue;
        }
        // A second descriptor with the same identifier could never be named; keep the first.
        if (std::find(identifiers.begin(), identifiers.end(), d->identifier) != identifiers.end()) {
            library->m_problems.push_back("plugin " + std::to_string(index) +
                                          ": duplicate identifier \"" + d->identifier + "\"");
            continue;
        }
        identifiers.push_back(d->identifier);
        library->m_plugins.push_back({index, d});
    }
    // A null descriptor breaks out with index still below the limit, so equality means the loop
    // ran to its end.
    if (index == maxPluginsPerLibrary) {
        library->m_problems.push_back("stopped after " + std::to_string(maxPluginsPerLibrary) +
                                      " plugins: the entry point never returned null");
    }
    return library;
}

PluginLibrary::~PluginLibrary() {
    if (m_handle) dlclose(m_handle);
}

std::string PluginLibrary::name() const { return libraryName(m_path); }

std::string libraryName(const std::string &path) {
    fs::path p(path);
    std::string file = p.filename().string();
    const std::string suffix = librarySuffix;
    // The comparison is strict so that a file named only ".so" keeps its name and does not end up
    // with an empty one.
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
        file.erase(file.size() - suffix.size());
    }
    return file;
}

} // namespace MirlHost
