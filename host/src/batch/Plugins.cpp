#include "host/src/batch/Plugins.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>


#include "host/lib/PluginCatalog.h"

extern char **environ;

namespace MirlHost {
namespace batch {

std::vector<PluginInfo> resolvePlugins(const BatchOptions &o) {
    PluginCatalog catalog;
    std::vector<PluginInfo> plugins;
    std::set<std::string> identifiers;
    for (const std::string &name : o.plugins) {
        const PluginCatalog::Found found = catalog.find(name);
        PluginInfo p;
        p.name = name;
        p.identifier = found.descriptor->identifier;
        p.libraryPath = fs::absolute(found.library->path()).lexically_normal().string();
        p.workerName = p.libraryPath + ":" + p.identifier;
        p.version = found.descriptor->pluginVersion;
        struct stat st {};
        if (stat(p.libraryPath.c_str(), &st) == 0) {
            p.librarySize = static_cast<int64_t>(st.st_size);
            p.libraryMtimeNs = mtimeNsOf(st);
        }
        // The identifier comes from the plugin and becomes part of every output's file name:
        // one that could climb out of the output directory or hide a file is refused.
        if (p.identifier.empty() || p.identifier == "." || p.identifier == ".." ||
            p.identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            throw HostError("plugin \"" + name + "\" has the identifier \"" + p.identifier +
                            "\", which cannot be part of a file name");
        }
        if (!identifiers.insert(p.identifier).second) {
            throw UsageError("two --plugin options name plugins with the identifier \"" +
                             p.identifier + "\"; their outputs would have the same names");
        }
        plugins.push_back(std::move(p));
    }
    // "[PLUGIN:]..." options go to the plugin named as given or by its identifier; without a
    // plugin part, to every plugin.
    auto distribute = [&](const std::vector<std::string> &items, const char *option,
                          std::vector<std::string> PluginInfo::*field) {
        for (const std::string &item : items) {
            const auto split = splitPluginPrefix(item);
            bool matched = split.first.empty();
            for (PluginInfo &p : plugins) {
                if (split.first.empty() || split.first == p.name || split.first == p.identifier) {
                    (p.*field).push_back(split.second);
                    matched = true;
                }
            }
            if (!matched) {
                throw UsageError(std::string(option) + " " + item + " names plugin \"" +
                                 split.first + "\", which is not one of the --plugin options");
            }
        }
    };
    distribute(o.params, "--param", &PluginInfo::params);
    distribute(o.outputs, "--output", &PluginInfo::outputs);
    for (const PluginInfo &p : plugins) {
        // Known before any file runs; otherwise every file would fail alike.
        if (o.format == "labels" && p.outputs.size() != 1) {
            throw UsageError("the labels format writes one output; name it for plugin \"" + p.name +
                             "\" with --output [PLUGIN:]ID");
        }
        for (const std::string &pv : p.params) {
            if (pv.find('=') == std::string::npos || pv[0] == '=') {
                throw UsageError("bad parameter \"" + pv + "\" (use --param [PLUGIN:]ID=VALUE)");
            }
        }
    }
    return plugins;
}

} // namespace batch
} // namespace MirlHost
