#ifndef MIRL_HOST_BATCH_WORKER_H
#define MIRL_HOST_BATCH_WORKER_H

// The worker side of a batch, and the protocol between worker and orchestrator.
//
// A worker is `mirl-host __batch-worker`, started under a ChildProcess (host/lib) with three
// descriptors: 3 to read jobs, 4 to write answers, 2 a buffer for what it prints. It parses no
// command line: each job is one line of JSON on descriptor 3, built by the orchestrator from
// the options it has parsed and checked once,
//
//   {"job": N, "input": "...", "temporary": "...", "library": "...", "plugin": "ID",
//    "step": S, "block": B, "parameters": [["ID", "VALUE"], ...], "outputs": ["ID", ...],
//    "skipOutputs": ["ID", ...], "leaveOutLargeGrids": true, "format": "csv", "split": "DIR"}
//
// (file names as putName writes them, so bytes that are not UTF-8 pass losslessly; step and
// block -1 for the plugin's own; split only with --split; "spool" with --store and "page", where
// the run's part of the report page goes, with --report), and it answers each, once the output is
// complete in the temporary, with one line on descriptor 4:
//
//   {"job": N, "kind": "ok", "message": "", "outputPath": "...", "framesRead": F,
//    "expectedFrames": E, "warnings": ["...", ...]}
//
// kind is "ok" or the name of the error's kind (host/lib/Error.h: "bad-input", "not-found",
// "plugin-refused", "io", ...). Warnings hold what the run warned about and every line the
// worker printed on standard error during the job (a plugin's, a decoder's). A job line
// {"describe": true, "library": ..., "plugin": ..., "rate": R} is answered with the plugin's
// outputs instead: {"kind": "ok", "outputs": [{"identifier": "...", "largeGrid": false}]}.
// A worker given {"reportPage": ...} (BatchReport.h) writes that page and ends with its status.
// The orchestrator alone moves outputs into place and writes records, as each answer comes;
// further fields (features for a store) may be added to answers, and readers ignore fields
// they do not know. A worker takes jobs until descriptor 3 ends; it dies with the
// orchestrator, and a worker that crashes or passes a job's deadline costs that job only.

#include <string>
#include <vector>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

struct JobResult {
    size_t job = 0;
    std::string kind = "ok", message;
    int64_t framesRead = -1, expectedFrames = -1;
    double rate = 0;      // of the input, Hz
    int64_t channels = 0; // of the input
    std::vector<std::string> warnings;
};

// The job line a worker is given for j.
std::string jobLine(size_t index, const Job &j, const BatchOptions &o);
// False when the line is not an answer.
bool parseResult(const std::string &line, JobResult &r);

// `mirl-host __batch-worker`: takes jobs until descriptor 3 ends; returns the exit status.
int workerMain();

struct OutputSummary {
    std::string identifier;
    bool largeGrid = false; // isLargeGrid (host/lib/RunLoop.h)
};

// The plugin's outputs at `rate`, asked of a worker so that a plugin that crashes while asked
// costs nothing. Empty with `why` set when they could not be found.
std::vector<OutputSummary> listOutputs(const PluginInfo &p, float rate, std::string &why);

// The worker's executable: this program.
std::string selfExecutable();

} // namespace batch
} // namespace MirlHost

#endif
