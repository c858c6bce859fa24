#ifndef MIRL_HOST_BATCH_H
#define MIRL_HOST_BATCH_H

// mirl-host batch: one or more plugins over a corpus of audio files, each (file, plugin) in a
// worker process of its own, each output renamed into place only when complete, so that a
// batch can be killed and run again, split into shards, and spread over a cluster.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace MirlHost {

struct BatchOptions {
    std::vector<std::string> inputs; // files, directories (recursed) or glob patterns
    std::string filesFrom;           // a file of input paths, one per line; "-" for stdin
    std::string root;                // outputs mirror input paths relative to this
    std::vector<std::string> plugins;
    std::string outDir;
    long long step = -1, block = -1; // -1: the plugin's preference, as for run
    // As given: "[PLUGIN:]NAME=VALUE" and "[PLUGIN:]ID"; without PLUGIN they apply to every
    // plugin.
    std::vector<std::string> params, outputs;
    std::string format = "csv";
    unsigned jobs = 0;     // 0: the cores this process may use
    double timeout = 3600; // seconds per file and plugin; 0: none
    unsigned shardIndex = 0, shardCount = 1;
    bool dryRun = false, force = false;
    // Also a report page per input and an index of them (BatchReport.h).
    bool report = false;
    // Also one csv per output with a header row, in SPLIT/RELATIVE_PATH.IDENTIFIER/ (Split.h).
    std::string split;
};

// Splits "PLUGIN:NAME=VALUE" (or "PLUGIN:ID" when there is no '=') at the last ':' before the
// '=', so that a plugin name may itself hold ':' (LIBRARY:IDENTIFIER). The plugin part is empty
// when there is no such ':'.
std::pair<std::string, std::string> splitPluginPrefix(const std::string &text);

// "I/N" with 0 <= I < N. Throws UsageError otherwise.
std::pair<unsigned, unsigned> parseShard(const std::string &text);

// Which of N shards an input belongs to: a hash of its path relative to its input argument, so
// that adding files never moves the others.
unsigned shardOf(const std::string &relativePath, unsigned shardCount);

// The cores available to this process: its CPU affinity, reduced by a cgroup CPU quota.
unsigned availableCores();

// Runs the batch; returns the exit status (0 all done, 1 any failure). Throws HostError or
// UsageError for what must be fixed before anything runs.
int runBatch(const BatchOptions &options);

} // namespace MirlHost

#endif
