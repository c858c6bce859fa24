#ifndef MIRL_HOST_BATCHREPORT_H
#define MIRL_HOST_BATCHREPORT_H

// Reports for a batch, made from the batch's own results: the plugins run once, in the jobs.
//
// Each job of a batch with --report also writes its plugin's part of the page (Report::part)
// from the features of its run, kept beside its output as OUTPUT.page.json and moved into
// place with it. Once the jobs are done, a page per input (DIR/RELATIVE_PATH.report.html)
// is put together from the parts of its plugins and the input's audio (waveform, spectrogram,
// playback) by a worker process of its own, up to --jobs at a time, linking to the input's
// output files; and DIR/index.html, one row per file with its duration, summary figures and
// failures, sortable by any column and filterable by name, its rows read from the store with
// --store and from the parts and failures otherwise (the same rows for the same run).

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/src/Report.h"

namespace MirlHost {

class CorpusStore;

struct BatchReportFile {
    std::string path;     // the input as the batch found it
    std::string relative; // its outputs' path below the output directory, without suffix
    double seconds = 0;   // as its header says; 0 when unknown
    bool ran = false;     // some job of it ran in this batch: its page is made again
    struct Plugin {
        std::string identifier;
        std::string part;    // where its part of the page is
        std::string output;  // its output file, empty when none is written
        std::string split;   // with --split, the directory of its csv files per output
        std::string failure; // why it failed in this batch, empty when it did not
    };
    std::vector<Plugin> plugins; // in the batch's order
};

// Writes the pages of the files that need one (a job ran, or the page is missing), each from
// the parts of the plugins that did not fail; a file whose every plugin failed has none.
// Returns (relative path, reason) for each page that could not be made.
std::vector<std::pair<std::string, std::string>>
writeBatchPages(const std::vector<BatchReportFile> &files, const std::string &outDir, unsigned jobs,
                const std::string &self);

struct BatchIndexRow {
    std::string file, href;            // the relative path as text; the page, if there is one
    double duration = 0;               // seconds as decoded (else as the header says); 0: none
    ReportSummary figures;             // mergeSummaries of its plugins'
    std::vector<std::string> failures; // "PLUGIN: reason", sorted
};

// The rows from what the batch left in the output tree: each plugin's part, and the failures.
// `pageFailures` maps a relative path to why its page could not be made.
std::vector<BatchIndexRow>
indexRowsFromParts(const std::vector<BatchReportFile> &files,
                   const std::map<std::string, std::string> &pageFailures,
                   const std::string &outDir);
// The same rows from a store: every input it holds but those passed over.
std::vector<BatchIndexRow>
indexRowsFromStore(CorpusStore &store, const std::map<std::string, std::string> &pageFailures,
                   const std::string &outDir);

// DIR/NAME.html; a shard of a batch (shardCount > 1) writes index-I-of-N.html instead, and
// its rows as index-I-of-N.json, so that shards sharing a directory keep each its own, joined
// by mergeShardIndexes.
void writeBatchIndex(const std::vector<BatchIndexRow> &rows, const std::string &outDir,
                     unsigned shardIndex = 0, unsigned shardCount = 1);
// Joins the rows of DIR/index-I-of-N.json of every shard I found into DIR/index.html. Returns
// the shards found; none is no error (the batches had no --report). Throws HostError.
std::vector<unsigned> mergeShardIndexes(const std::string &dir, unsigned shardCount);

// The rows as the index page holds them: {"rows": [...], "columns": [...]}.
nlohmann::json indexData(const std::vector<BatchIndexRow> &rows);

// In a worker: writes a job's part (Report::part) to `path`, which must not exist. Throws
// HostError.
void writeReportPart(const std::string &path, const Report &report);
// In the orchestrator, as a job's output is committed: moves its part into place, or, when the
// job wrote none (no --report), removes an older part that no longer matches the output.
// Returns an error text, or empty.
std::string commitReportPart(const std::string &temporary, const std::string &part);

// A worker's page job {"reportPage": PAGE, "input": ..., "name": ..., "parts": [...],
// "links": [[label, href], ...]} (file names as putName writes them): reads the input's audio,
// adds the parts and writes the page atomically. Returns the worker's exit status (0 when
// written; else 1 with the reason on standard error).
int writeReportPage(const nlohmann::json &job);

} // namespace MirlHost

#endif
