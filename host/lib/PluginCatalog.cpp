/*
 * Turns the name a user gives into an opened plugin library and one of its descriptors, scanning
 * the plugin search path when the name does not give the library by path. The first lookup or
 * listing that needs the scan runs it, and later ones reuse the libraries it kept. For each
 * library the scan prefers a cached answer, then a child-process probe, then a scan in this
 * process. Lookup matches the name against those summaries and loads just the library that was
 * chosen, which the catalog then owns. Scan problems become warnings, while a lookup that fails
 * throws HostError.
 */
#include "host/lib/PluginCatalog.h"

#include <iostream>
#include <map>
#include <new>
#include <set>

#include "host/lib/Error.h"
#include "host/lib/LibraryProbe.h"
#include "host/lib/ScanCache.h"

namespace MirlHost {

namespace {

// A bare "x.so:id" therefore goes through the scan as a library name; "./x.so:id" is opened
// directly.
bool looksLikePath(const std::string &s) { return s.find('/') != std::string::npos; }

std::string joined(const std::vector<std::string> &items) {
    std::string list;
    for (const auto &a : items) list += (list.empty() ? "" : ", ") + a;
    return list;
}

} // namespace

std::pair<std::string, std::string> splitPluginName(const std::string &name) {
    // The library ends at its suffix, so that both its directories and the identifier may
    // hold a ':'.
    size_t colon = std::string::npos;
    // In "/a:b/x.so:id" the match is at 6, so the split falls on the colon at 9 and gives
    // "/a:b/x.so" and "id". Without a suffix the first colon splits, so "x:a:b" gives "x" and
    // "a:b".
    const size_t suffix = name.find(".so:");
    if (suffix != std::string::npos)
        colon = suffix + 3;
    else
        colon = name.find(':');
    if (colon == std::string::npos) return {"", name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

PluginCatalog::PluginCatalog(CatalogOptions options) : m_options(std::move(options)) {
    // warn() dereferences this pointer unchecked, so it must be set here.
    if (!m_options.warnings) m_options.warnings = &std::cerr;
}

PluginCatalog::~PluginCatalog() = default;

void PluginCatalog::warn(const std::string &line) {
    *m_options.warnings << m_options.programName << ": " << line << std::endl;
}

const std::vector<LibraryInfo> &PluginCatalog::libraries() {
    scan();
    return m_libraries;
}

void PluginCatalog::scan() {
    if (m_scanned) return;
    // Set before the work, so the search path is walked at most once per catalog, even when the
    // walk ends in an exception.
    m_scanned = true;

    // Extra libraries come first, so when the search path holds the same file again, the caller's
    // spelling of its path is the one kept.
    std::vector<std::string> paths = m_options.extraLibraries;
    for (const std::string &p : m_options.useDirectories
                                    ? findPluginLibraries(m_options.directories)
                                    : findPluginLibraries()) {
        paths.push_back(p);
    }

    ScanCache cache(m_options.useCache ? (m_options.cacheFile.empty() ? ScanCache::defaultFile()
                                                                      : m_options.cacheFile)
                                       : std::string());
    // A rescan leaves out only the load: fresh results are still put into the cache and saved
    // below.
    if (!m_options.rescan) cache.load();

    std::string probe = m_options.probeExecutable;
    // The probe is searched for only when the first library without a cached answer turns up, so a
    // fully cached run neither looks for it nor warns. The flag also keeps the warning to one per
    // scan.
    bool lookedForProbe = !probe.empty();
    std::set<std::string> seen;
    for (const std::string &path : paths) {
        const std::string key = cacheKeyOf(path);
        if (!seen.insert(key).second) continue;

        FileStamp stamp;
        // Taken before the scan, so that if the file is replaced meanwhile, the old answer is not
        // filed under the new file's stamp.
        const bool stamped = stampOf(path, stamp);
        LibraryInfo info;
        bool lasting = true;
        const LibraryInfo *cached = stamped ? cache.find(key, stamp) : nullptr;
        if (cached) {
            info = *cached;
            // The entry may have been stored under another spelling of the path; find() later
            // opens the library by this one.
            info.path = path;
        } else {
            if (!lookedForProbe) {
                lookedForProbe = true;
                probe = findProbeExecutable();
                if (probe.empty()) {
                    std::string places;
                    for (const auto &c : probeCandidates())
                        places += (places.empty() ? "" : ", ") + c;
                    warn(std::string("warning: no ") + probeExecutableName + " found (looked for " +
                         places +
                         "); scanning plugin libraries in this process, where a bad "
                         "one can crash it");
                }
            }
            if (probe.empty()) {
                try {
                    info = scanLibrary(path);
                } catch (const std::bad_alloc &) {
                    info = LibraryInfo();
                    info.path = path;
                    info.error = "out of memory scanning " + path;
                }
            } else {
                ProbeResult r = probeLibrary(probe, path, m_options.scanTimeoutSeconds);
                if (r.answered) {
                    info = std::move(r.info);
                } else {
                    info.path = path;
                    info.error = path + " " + r.failure;
                    // Separates a probe that failed from one that answered with a load error;
                    // report() suggests --rescan only for the former.
                    info.probeFailed = true;
                    // False after an interrupt, for example, which keeps that failure out of the
                    // cache so the next run tries the library again.
                    lasting = r.lasting;
                }
            }
            // A file that cannot be stamped (it does not exist) is not remembered. Failures,
            // hangs included, are: a library that hung once costs its timeout only once, and
            // --rescan tries it again.
            if (stamped && lasting) cache.put(key, stamp, info);
        }
        report(info, cached != nullptr);
        // Must stay last, as the move empties info. Libraries without plugins are dropped, so
        // lookups never see them.
        if (!info.plugins.empty()) m_libraries.push_back(std::move(info));
    }

    std::string error;
    // Failing to save costs only the next run's time; this run's results stand.
    if (!cache.save(error)) warn("warning: cannot keep the plugin scan cache: " + error);
}

// An error means the whole library is skipped; problems concern single entries, and the library's
// remaining plugins stay usable.
void PluginCatalog::report(const LibraryInfo &info, bool remembered) {
    if (!info.error.empty()) {
        warn("skipping library: " + info.error +
             (remembered && info.probeFailed
                  ? " (remembered from an earlier scan; --rescan scans it again)"
                  : ""));
        return;
    }
    for (const std::string &problem : info.problems) {
        warn("skipping in " + info.path + ": " + problem);
    }
    if (info.plugins.empty() && info.problems.empty()) {
        warn("skipping library: " + info.path + " offers no plugins");
    }
}

PluginCatalog::Found PluginCatalog::openAndFind(const std::string &path,
                                                const std::string &identifier,
                                                const std::string &name, bool scanned) {
    std::string error;
    std::unique_ptr<PluginLibrary> library = PluginLibrary::open(path, error);
    if (!library) throw HostError(ErrorKind::BadInput, error);
    // A scanned library's problems were reported with the scan.
    if (!scanned) {
        for (const std::string &problem : library->problems()) {
            warn("skipping in " + path + ": " + problem);
        }
    }
    std::vector<std::string> available;
    for (const auto &p : library->plugins()) {
        if (identifier == p.descriptor->identifier) {
            // Built before the move, after which library.get() would be null. Found holds plain
            // pointers, and m_opened keeps the library they point into alive.
            const Found found{library.get(), p.descriptor};
            m_opened.push_back(std::move(library));
            return found;
        }
        // Copied as strings, since the library is released when the throw below unwinds.
        available.push_back(p.descriptor->identifier);
    }
    if (scanned) {
        throw HostError(ErrorKind::NotFound,
                        path + " no longer offers plugin \"" + identifier +
                            "\"; it changed since it was scanned (try --rescan)");
    }
    throw HostError(ErrorKind::NotFound,
                    "no plugin \"" + name + "\"; available: " +
                        (available.empty() ? "none in " + path : joined(available)));
}

PluginCatalog::Found PluginCatalog::find(const std::string &name) {
    std::pair<std::string, std::string> parts = splitPluginName(name);
    std::string libraryPart = parts.first, identifier = parts.second;
    // Named by path: that library only, and no scan of the search path.
    if (!libraryPart.empty() && looksLikePath(libraryPart)) {
        return openAndFind(libraryPart, identifier, name, false);
    }

    scan();
    // No library of that name: the ':' is the identifier's own.
    bool named = false;
    // Only libraries kept by the scan count, so naming a skipped one makes the whole name, colon
    // included, the identifier searched for.
    for (const auto &lib : m_libraries) named = named || lib.name() == libraryPart;
    if (!libraryPart.empty() && !named) {
        libraryPart.clear();
        identifier = name;
    }
    std::vector<const LibraryInfo *> matches;
    std::map<std::string, int> offers; // identifier -> number of libraries offering it
    for (const auto &lib : m_libraries) {
        for (const auto &p : lib.plugins) ++offers[p.identifier];
    }
    std::vector<std::string> available;
    for (const auto &lib : m_libraries) {
        // The library part narrows the matches only; the list for the error message still covers
        // every kept library.
        const bool libraryMatches = libraryPart.empty() || lib.name() == libraryPart;
        for (const auto &p : lib.plugins) {
            // Qualified only where the plain identifier would be ambiguous.
            available.push_back(offers[p.identifier] > 1 ? lib.name() + ":" + p.identifier
                                                         : p.identifier);
            if (libraryMatches && identifier == p.identifier) matches.push_back(&lib);
        }
    }
    if (matches.size() == 1) return openAndFind(matches[0]->path, identifier, name, true);
    if (matches.empty()) {
        throw HostError(ErrorKind::NotFound,
                        "no plugin \"" + name + "\"; available: " +
                            (available.empty() ? "none in " + describePluginSearchPath() +
                                                     " (set MIRL_PATH to the directory of a plugin "
                                                     "library)"
                                               : joined(available)));
    }
    // Two libraries both offering "gain" end here for plain "gain", which then needs its library
    // part.
    std::vector<std::string> where;
    for (const LibraryInfo *m : matches) where.push_back(m->path);
    throw HostError(ErrorKind::NotFound, "plugin \"" + identifier + "\" is offered by " +
                                             joined(where) + "; name one as LIBRARY:" + identifier);
}

} // namespace MirlHost
