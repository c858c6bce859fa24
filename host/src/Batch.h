#ifndef MIRL_HOST_BATCH_H
#define MIRL_HOST_BATCH_H

// mirl-host batch: one or more plugins over a corpus of audio files, each (file, plugin) a job
// that a worker process takes in turn, each output renamed into place only when complete, so
// that a batch can be killed and run again, split into shards, and spread over a cluster. The
// parts are in host/src/batch/; docs/batch.md is the user's reference.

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
    std::vector<std::string> params, outputs, skipOutputs;
    std::string format = "csv";
    unsigned jobs = 0;     // 0: the cores this process may use
    double timeout = 3600; // seconds per file and plugin; 0: none
    unsigned shardIndex = 0, shardCount = 1;
    bool dryRun = false, force = false;
    bool verify = false; // up to date by content hash rather than modification time
    // Exit 0 when no failure is new; with allowedFailures >= 0, also when there are at most
    // that many failures in all.
    bool allowFailures = false;
    long long allowedFailures = -1;
    // Seconds between progress lines when standard error is not a terminal; 0 for none.
    double progressInterval = 60;
    // Also a report page per input and an index of them (BatchReport.h).
    bool report = false;
    // Also one csv per output with a header row, in SPLIT/RELATIVE_PATH.IDENTIFIER/ (Split.h).
    std::string split;
};

// Merges the failure lists failures-I-of-N.json of the shards in DIR into DIR/failures.json;
// returns the exit status (0 when every shard's list is there, 1 otherwise).
int mergeFailures(const std::string &dir);

// Splits "PLUGIN:NAME=VALUE" (or "PLUGIN:ID" when there is no '=') at the last ':' before the
// '=', so that a plugin name may itself hold ':' (LIBRARY:IDENTIFIER). The plugin part is empty
// when there is no such ':'.
std::pair<std::string, std::string> splitPluginPrefix(const std::string &text);

// "I/N" with 0 <= I < N < 2^32, digits only. Throws UsageError otherwise.
std::pair<unsigned, unsigned> parseShard(const std::string &text);

// Which of N shards an input belongs to: a hash of its path relative to its input argument, so
// that adding files never moves the others.
unsigned shardOf(const std::string &relativePath, unsigned shardCount);

// The cores available to this process: its CPU affinity, reduced by a CPU quota of its cgroup
// or of any cgroup above it (v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us) and by
// SLURM_CPUS_PER_TASK; at least 1.
unsigned availableCores();
// The same from given sources: `cpus` from the affinity, the text of /proc/self/cgroup, the
// directory the cgroup file systems are mounted in, and SLURM_CPUS_PER_TASK (may be null).
unsigned coresAllowed(unsigned cpus, const std::string &procSelfCgroup,
                      const std::string &cgroupRoot, const char *slurmCpusPerTask);

// Runs the batch; returns the exit status (0 all done, or every failure allowed by
// --allow-failures; 1 any other failure). Throws HostError (UsageError, kind BadArgument, for
// options that cannot work) for what must be fixed before anything runs.
int runBatch(const BatchOptions &options);

} // namespace MirlHost

#endif
