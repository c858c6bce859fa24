#ifndef MIRL_VALIDATOR_REPORT_H
#define MIRL_VALIDATOR_REPORT_H

// The validator's reports: one text line per result and a summary for people, JSON and JUnit
// XML with the same results for CI systems.

#include <cstdint>
#include <string>
#include <vector>

#include "validator/Checks.h"

namespace MirlValidate {

struct Result {
    std::string test;
    // Identifier of the plugin tested; empty for library tests.
    std::string plugin;
    Outcome outcome;
    double seconds = 0.0;
};

struct RunInfo {
    std::string library;
    uint64_t seed = 0;
    int strictness = 5;
};

struct Counts {
    // failed includes crashed, timed-out and out-of-memory tests, which the summary line
    // counts as failures.
    int passed = 0, failed = 0, crashed = 0, timeouts = 0, skipped = 0, warnings = 0,
        outOfMemory = 0;
};
Counts countResults(const std::vector<Result> &results);

// "FAILED  descriptor-strings [plugin-id]: name is null"
std::string resultLine(const Result &result);
// "N passed, N failed, N skipped, N warnings"
std::string summaryLine(const Counts &counts);

// The reports' text.
std::string jsonReport(const RunInfo &info, const std::vector<Result> &results);
std::string junitReport(const RunInfo &info, const std::vector<Result> &results);

// Both write through an atomic output file (the old report stays whole when writing fails)
// and return false with a one-line reason when the file cannot be written.
bool writeJson(const std::string &path, const RunInfo &info, const std::vector<Result> &results,
               std::string &error);
bool writeJunit(const std::string &path, const RunInfo &info, const std::vector<Result> &results,
                std::string &error);

} // namespace MirlValidate

#endif
