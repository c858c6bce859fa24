#include "host/src/batch/Plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "host/lib/Error.h"
#include "host/lib/RunLoop.h"
#include "host/src/batch/Worker.h"

namespace MirlHost {

std::pair<std::string, std::string> splitPluginPrefix(const std::string &text) {
    const auto eq = text.find('=');
    const std::string head = eq == std::string::npos ? text : text.substr(0, eq);
    const auto colon = head.rfind(':');
    if (colon == std::string::npos) return {"", text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

namespace batch {

namespace {

std::string joined(const std::vector<std::string> &names) {
    std::string all;
    for (const std::string &n : names) all += (all.empty() ? "" : ", ") + n;
    return all.empty() ? "none" : all;
}

// What would fail every file alike is found here, once, before any worker starts: parameters
// the plugin does not have, outputs it does not have, a block a frequency-domain plugin cannot
// take. Values are checked by the run itself, with the same words.
void checkOptions(PluginInfo &p, const BatchOptions &o) {
    const MirlPluginDescriptor *d = p.descriptor;
    const std::string quoted = "\"" + p.name + "\"";
    if (o.block != -1 && d->inputDomain == mirlFrequencyDomain &&
        (o.block < 2 || (o.block & (o.block - 1)) != 0)) {
        throw UsageError("block size " + std::to_string(o.block) + " is not a power of two; " +
                         "plugin " + quoted + " takes frequency-domain input and needs one " +
                         "(use --block N, e.g. 2048)");
    }
    std::vector<std::string> parameters;
    for (uint32_t i = 0; i < d->parameterCount; ++i)
        parameters.push_back(d->parameters[i]->identifier);
    for (const std::string &pv : p.params) {
        const std::string id = pv.substr(0, pv.find('='));
        if (std::find(parameters.begin(), parameters.end(), id) == parameters.end()) {
            throw UsageError("no parameter \"" + displayName(id) + "\" in plugin " + quoted +
                             "; available: " + joined(parameters));
        }
    }
    std::string why;
    const std::vector<OutputSummary> outputs = listOutputs(p, 48000, why);
    // A plugin that cannot say is left to fail in the workers, with the reason for each file.
    if (!why.empty()) return;
    std::vector<std::string> ids;
    for (const OutputSummary &s : outputs) ids.push_back(s.identifier);
    for (const auto *list : {&p.outputs, &p.skipOutputs}) {
        for (const std::string &want : *list) {
            if (std::find(ids.begin(), ids.end(), want) == ids.end()) {
                throw UsageError("no output \"" + displayName(want) + "\" in plugin " + quoted +
                                 "; available: " + joined(ids));
            }
        }
    }
    if (!p.outputs.empty()) {
        p.selected = p.outputs;
        return;
    }
    std::vector<std::string> leftOut;
    for (const OutputSummary &s : outputs) {
        if (std::find(p.skipOutputs.begin(), p.skipOutputs.end(), s.identifier) !=
            p.skipOutputs.end()) {
            continue;
        }
        if (s.largeGrid) {
            leftOut.push_back(s.identifier);
            continue;
        }
        p.selected.push_back(s.identifier);
    }
    // Large grids are left out only beside other outputs: a plugin of spectra alone writes them.
    if (p.selected.empty() && !leftOut.empty()) {
        p.selected = leftOut;
        leftOut.clear();
    }
    if (p.selected.empty()) {
        throw UsageError("--skip-output leaves plugin " + quoted + " no output to write");
    }
    if (!leftOut.empty()) {
        std::string names;
        for (const std::string &id : leftOut) names += (names.empty() ? "\"" : ", \"") + id + "\"";
        std::fprintf(stderr,
                     "mirl-host: batch: leaving out %s of plugin %s (grids of more than %u "
                     "bins are written only when named: add --output %s:ID for each)\n",
                     names.c_str(), quoted.c_str(), static_cast<unsigned>(maxDefaultGridBins),
                     p.name.c_str());
    }
    // Nothing left out: the run is asked for all, so that an output a plugin offers for some
    // inputs only (one per channel, say) is not asked of the others.
    if (leftOut.empty() && p.skipOutputs.empty()) p.selected.clear();
}

} // namespace

std::vector<PluginInfo> resolvePlugins(const BatchOptions &o, PluginCatalog &catalog) {
    std::vector<PluginInfo> plugins;
    std::set<std::string> identifiers;
    for (const std::string &name : o.plugins) {
        const PluginCatalog::Found found = catalog.find(name);
        PluginInfo p;
        p.name = name;
        p.identifier = found.descriptor->identifier;
        p.libraryPath = fs::absolute(found.library->path()).lexically_normal().string();
        p.descriptor = found.descriptor;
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
            throw HostError(ErrorKind::PluginBroken, "plugin \"" + name +
                                                         "\" has the identifier \"" + p.identifier +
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
    distribute(o.skipOutputs, "--skip-output", &PluginInfo::skipOutputs);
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
    for (PluginInfo &p : plugins) checkOptions(p, o);
    return plugins;
}

} // namespace batch
} // namespace MirlHost
