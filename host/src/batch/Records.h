#ifndef MIRL_HOST_BATCH_RECORDS_H
#define MIRL_HOST_BATCH_RECORDS_H

// The record beside each output, which says what it was made from, and the failure list.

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

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

void writeAtomically(const std::string &path, const std::string &text);
json recordOf(const Job &j, const BatchOptions &o);
bool upToDate(const Job &j, const BatchOptions &o);

} // namespace batch
} // namespace MirlHost

#endif
