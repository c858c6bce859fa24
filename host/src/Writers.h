#ifndef MIRL_HOST_WRITERS_H
#define MIRL_HOST_WRITERS_H

// The output formats of mirl-host run. Times are written in seconds.

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "host/src/Runner.h"

namespace MirlHost {

// Aligned columns time, duration, output, values, label; all outputs merged in time order.
void writeTable(std::ostream &out, const RunResult &run);
// One row per feature, output by output: identifier, time, duration (empty when none),
// label, then the values. No header row.
void writeCsv(std::ostream &out, const RunResult &run);
// One output's descriptor, as both `list --json` and the json format show it.
nlohmann::json outputDescriptorJson(const OutputInfo &info);
// The run, each output's descriptor and its features with resolved times.
void writeJson(std::ostream &out, const RunResult &run);
// start, end and label separated by tabs, one line per feature of the run's single output.
// Throws HostError unless the run has exactly one output.
void writeLabels(std::ostream &out, const RunResult &run);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string &text);

} // namespace MirlHost

#endif
