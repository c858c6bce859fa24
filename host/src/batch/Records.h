#ifndef MIRL_HOST_BATCH_RECORDS_H
#define MIRL_HOST_BATCH_RECORDS_H

// The record beside each output, which says what it was made from, and the batch's failure
// list.
//
// A record keys on the input's path relative to its root (not where the corpus lies, so that
// a moved corpus stays up to date), its size and modification time, or with --verify its size
// and a hash of its bytes; on the plugin library (path, size, mtime), the plugin's version and
// every option that can change the output's bytes. Nothing that changes from run to run is in
// it, so that records are the same whatever --jobs, resuming or sharding.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

void writeAtomically(const std::string &path, const std::string &text);
// The last line a worker process printed into fd, its standard error buffered in a file (the
// first 64 KiB read), without trailing line breaks.
std::string lastLineOf(int fd);

json recordOf(const Job &j, const BatchOptions &o);
bool upToDate(const Job &j, const BatchOptions &o);

// Moves the finished temporary of j into place, then writes its record. An output is never
// left without its record: when the record cannot be written, the output is removed again.
// framesRead and expectedFrames are the worker's (-1: unknown). Returns an error text, or
// empty.
std::string commitOutput(const Job &j, const BatchOptions &o, int64_t framesRead,
                         int64_t expectedFrames);

// (relative path, plugin) of each failure an earlier failure list names; empty when there is
// none or it cannot be read.
std::set<std::pair<std::string, std::string>> readFailureList(const std::string &path);

// {"failures": [...], "skipped": [...]}, each sorted.
std::string failureListText(std::vector<Failure> failures, std::vector<Skipped> skipped);

} // namespace batch
} // namespace MirlHost

#endif
