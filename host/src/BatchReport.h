#ifndef MIRL_HOST_BATCHREPORT_H
#define MIRL_HOST_BATCHREPORT_H

// Reports for a batch: one page per input beside its outputs (DIR/RELATIVE_PATH.report.html,
// every plugin of the batch in one pass, in a child process of its own), and DIR/index.html,
// one row per file with its duration, summary figures and failures, sortable by any column
// and filterable by name.

#include <string>
#include <utility>
#include <vector>

namespace MirlHost {

struct BatchReportFile {
    std::string path;     // the input as the batch found it
    std::string relative; // its outputs' path below the output directory, without suffix
    std::vector<std::string> failures; // "PLUGIN: reason" for each failed job of the file
};

// Writes the pages and the index; `plugins` are the batch's plugins as a worker names them,
// `params` its --param values as given. Runs up to `jobs` children at a time. Returns one
// (file, reason) per page that could not be made; throws HostError when the index cannot be
// written.
std::vector<std::pair<std::string, std::string>>
writeBatchReports(const std::vector<BatchReportFile> &files,
                  const std::vector<std::string> &plugins, const std::vector<std::string> &params,
                  const std::string &outDir, unsigned jobs, const std::string &self);

// The index alone, from what the pages' summaries say (DIR/RELATIVE_PATH.report.json).
void writeBatchIndex(const std::vector<BatchReportFile> &files, const std::string &outDir);

} // namespace MirlHost

#endif
