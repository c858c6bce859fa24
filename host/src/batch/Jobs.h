#ifndef MIRL_HOST_BATCH_JOBS_H
#define MIRL_HOST_BATCH_JOBS_H

// What a batch is made of: its inputs, plugins, jobs and failures, and the small helpers they share.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/lib/AtomicOutputFile.h"
#include "host/src/Batch.h"
#include "host/src/Error.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

using Clock = std::chrono::steady_clock;

struct Input {
    std::string path;     // as the user named it, or found under a named directory
    std::string absolute; // canonical, for the record and for finding duplicates
    std::string relative; // what its outputs mirror under the output directory
    int64_t size = 0, mtimeNs = 0;
    double seconds = 0; // of audio, for progress; 0 when libsndfile cannot tell
};

struct PluginInfo {
    std::string name;       // as given to --plugin
    std::string identifier; // names the output files
    std::string workerName; // LIBRARY_PATH:IDENTIFIER, so that a worker opens that library only
    std::string libraryPath;
    int64_t librarySize = 0, libraryMtimeNs = 0;
    int32_t version = 0;
    std::vector<std::string> params, outputs;
};

struct Job {
    const Input *input;
    const PluginInfo *plugin;
    std::string output, sidecar, temporary;
};

struct Failure {
    std::string file, plugin, reason;
};

uint64_t fnv1a(const std::string &text);
std::string hex(uint64_t v);
int64_t mtimeNsOf(const struct stat &st);
const char *extensionOf(const std::string &format);

} // namespace batch
} // namespace MirlHost

#endif
