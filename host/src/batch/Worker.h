#ifndef MIRL_HOST_BATCH_WORKER_H
#define MIRL_HOST_BATCH_WORKER_H

// The worker side of a batch, and the protocol between worker and orchestrator.
//
// A worker is a child forked from the orchestrator once its options are parsed and checked and
// its plugins' libraries are open, so that it starts with all of it and parses nothing. It
// takes jobs in turn on descriptor 3 (a job's index in the orchestrator's job table, a 32-bit
// integer in the machine's order) and answers each, once its output is complete in its
// temporary, with one line of JSON on descriptor 4:
//
//   {"job": N, "kind": "ok", "message": "", "outputPath": "...", "framesRead": F,
//    "expectedFrames": E, "warnings": ["...", ...]}
//
// kind is "ok" or the kind of failure: "input" (the audio cannot be read), "plugin" (the
// plugin refused or failed), "io" (the output cannot be written), "memory". Warnings hold what
// the run warned about and every line the worker printed on standard error while the job ran
// (a plugin's or a decoder's). The orchestrator alone moves outputs into place and writes
// records, as each answer comes; further fields (features for a store) may be added to the
// answer, and readers ignore fields they do not know. A worker ends when descriptor 3 is
// closed; it dies with the orchestrator (PR_SET_PDEATHSIG), and a worker that crashes or
// passes its job's deadline costs that job only.

#include <string>
#include <vector>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

struct JobResult {
    size_t job = 0;
    std::string kind = "ok", message;
    int64_t framesRead = -1, expectedFrames = -1;
    std::vector<std::string> warnings;
};

std::string resultLine(const JobResult &r, const Job &j);
// False when the line is not a result.
bool parseResult(const std::string &line, JobResult &r);

// Runs in the forked child: reads jobs until descriptor 3 ends, then _exits. stderrBuffer is
// the descriptor standard error is written to, emptied after each job.
[[noreturn]] void workerMain(const std::vector<Job> &jobs, const BatchOptions &o, pid_t parent);

struct OutputSummary {
    std::string identifier;
    bool largeGrid = false; // isLargeGrid (host/lib/RunLoop.h)
};

// The plugin's outputs at `rate`, found in a forked child so that a plugin that crashes while
// asked costs nothing. Empty with `why` set when they could not be found.
std::vector<OutputSummary> listOutputs(const PluginInfo &p, float rate, std::string &why);

} // namespace batch
} // namespace MirlHost

#endif
