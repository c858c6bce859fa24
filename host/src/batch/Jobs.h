#ifndef MIRL_HOST_BATCH_JOBS_H
#define MIRL_HOST_BATCH_JOBS_H

// What a batch is made of: its inputs, plugins, jobs and failures, and the small helpers they
// share. File names are bytes throughout; they become text only where a person or a JSON
// reader sees them (displayName, putName).

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter/mirl.h"
#include "host/lib/Utf8.h"
#include "host/src/Batch.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

using Clock = std::chrono::steady_clock;

struct Input {
    std::string path;     // as the user named it, or found under a named directory
    std::string absolute; // canonical, for finding duplicates
    std::string relative; // what its outputs mirror under the output directory; keys records
    int64_t size = 0, mtimeNs = 0;
    double seconds = 0;      // of audio, for progress; 0 when libsndfile cannot tell
    std::string contentHash; // with --verify only: of the file's bytes
};

struct PluginInfo {
    std::string name;       // as given to --plugin
    std::string identifier; // names the output files
    std::string libraryPath;
    int64_t librarySize = 0, libraryMtimeNs = 0;
    int32_t version = 0;
    // Valid for the whole batch: the catalogue that opened the library outlives the pool, and
    // workers are forked from this process, so they inherit the library already loaded.
    const MirlPluginDescriptor *descriptor = nullptr;
    std::vector<std::string> params, outputs, skipOutputs;
    // What a worker asks the run for: the outputs named by --output, else every output less
    // those left out; empty for all.
    std::vector<std::string> selected;
};

struct Job {
    const Input *input;
    const PluginInfo *plugin;
    std::string output, sidecar; // where the output and its record go
    std::string temporary;       // beside output, so that moving it in is a rename
    // With a store: where the worker spools the run's features for the orchestrator to commit.
    std::string spool;
    // The plugin's part of the input's report page (Report::part), kept beside the output so
    // that a later batch makes the page without running the plugin again; with --report, the
    // worker writes it into partTemporary, moved into place with the output.
    std::string part, partTemporary;
};

// A (file, plugin) that did not give an output; `old` when the failure list of an earlier run
// already named it.
struct Failure {
    std::string file, relative, plugin, reason;
    bool old = false;
};

// A file passed over because it is not audio, listed when it looked or was named as audio.
struct Skipped {
    std::string file, reason;
};

uint64_t fnv1a(const std::string &text, uint64_t h = 1469598103934665603ull);
std::string hex(uint64_t v);
int64_t mtimeNsOf(const struct stat &st);
const char *extensionOf(const std::string &format);

// Writes a file name into a JSON object losslessly: `key` holds the name as text (U+FFFD for
// bytes that are not UTF-8); only when the name is not UTF-8, `key`Hex holds its bytes in
// lower-case hexadecimal, two digits a byte.
void putName(json &object, const std::string &key, const std::string &bytes);
// The bytes of a name written by putName.
std::string getName(const json &object, const std::string &key);

// A file name of at most NAME_MAX bytes: stem + suffix when it fits, else the stem cut (at a
// character boundary) and followed by "~" and 16 hex digits of its hash, then the suffix.
std::string fitName(const std::string &stem, const std::string &suffix);

} // namespace batch
} // namespace MirlHost

#endif
