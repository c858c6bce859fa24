#ifndef MIRL_HOST_BATCH_PLUGINS_H
#define MIRL_HOST_BATCH_PLUGINS_H

// The plugins of a batch, found once, with the options that go to each.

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
#include "host/lib/Error.h"
#include "host/src/Batch.h"

#include "host/lib/PluginCatalog.h"
#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

// Finds every --plugin in the catalogue (which keeps their libraries open), hands each its
// [PLUGIN:] options, and checks once what would fail every file alike. Throws UsageError for
// options that cannot work, HostError for a plugin that cannot be found or used.
std::vector<PluginInfo> resolvePlugins(const BatchOptions &o, PluginCatalog &catalog);

} // namespace batch
} // namespace MirlHost

#endif
