#ifndef MIRL_HOST_WRITERS_H
#define MIRL_HOST_WRITERS_H

// The output formats of mirl-host run, each a streaming sink of the run loop. Times are
// written in seconds.
//
// A sink writes nothing to its stream until finish(): every output's features are spooled as
// they come (csv, json and the table keep their numbers, labels its lines), a chunk of each
// in memory (64 KB when the outputs are few, down to 4 KB when there are hundreds) and the
// rest in one temporary file for the whole run (unlinked at once, in $TMPDIR or /tmp; one
// descriptor however many outputs), and finish() writes them out in the format's layout, in
// large pieces. csv and the table make the text of each full chunk while the run goes on, on
// up to four threads besides the run's (as the cores the process may use allow), and spool
// that text; json makes its text at finish(), a chunk at a time on up to four threads; the
// table merges its outputs in pieces cut at times, each on a thread, when every output's
// features went to the spool in time order. At most two chunks' text per thread is in hand.
// Memory therefore stays bounded by the table's reorder window and a chunk or two per output,
// whatever the number of outputs; the disk holds the rest. A run that fails writes nothing.
//
// - table: aligned columns time, duration, output, values, label; all outputs merged in time
//   order (ties in output order, then in the order they came). Within an output, features
//   are put in time order through a window of the last tableReorderWindow features; one that
//   comes later than that behind a later feature is written late, where it is, never dropped.
//   All windows together hold at most tableWindowBytes: past that, the largest give their
//   earliest features to the disk, and only for those outputs does the window get shorter.
// - csv: one row per feature, output by output, in the order they came: identifier, time,
//   duration (empty when none), label, then the values. No header row.
// - json: the run, each output's descriptor and its features with resolved times.
// - labels: start, end and label separated by tabs, one line per feature of the run's single
//   output. begin() throws HostError unless the run has exactly one output.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "host/lib/Descriptions.h"
#include "host/lib/RunLoop.h"

namespace MirlHost {

// Features per output held for putting the table in time order.
constexpr size_t tableReorderWindow = 4096;
// Bytes of features held for it across all outputs.
constexpr size_t tableWindowBytes = size_t(32) << 20;

// "table", "csv", "json" or "labels"; null for any other name. Writes to `out` at finish();
// the caller owns `out` and checks it for errors.
std::unique_ptr<FeatureSink> makeFormatSink(const std::string &format, std::FILE *out);

// A description (host/lib/Descriptions.h) as a JSON object, each field under its name.
nlohmann::json descriptionJson(const Description &description);

// One output's descriptor, as both `list --json` and the json format show it.
nlohmann::json outputDescriptorJson(const OutputInfo &info);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string &text);
void appendCsvField(std::string &out, const std::string &text);

// The formats' numbers, each the bytes of one printf conversion. Times: "%s%llu.%09llu" (every
// nanosecond, exact) and "%.6f" of the seconds; values: "%.9g" (reads back as the same float)
// and "%g". The append forms add to out, for rows built without a string per number.
void appendSeconds(std::string &out, Nanoseconds t);
void appendSecondsShort(std::string &out, Nanoseconds t);
void appendValue(std::string &out, float v);
void appendValueShort(std::string &out, float v);
std::string formatSeconds(Nanoseconds t);
std::string formatSecondsShort(Nanoseconds t);
std::string formatValue(float v);
std::string formatValueShort(float v);

} // namespace MirlHost

#endif
