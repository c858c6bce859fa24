#ifndef MIRL_HOST_PLOT_H
#define MIRL_HOST_PLOT_H

#include <string>

#include "host/src/Runner.h"

namespace MirlHost {

// Draws one lane per output on a shared time axis in seconds: single values as a curve,
// features without values as ticks, features with durations as bars, several values per
// feature as a heat map. The file's suffix picks the format: ".png" or ".svg". Throws
// HostError for another suffix or when the file cannot be written.
void writePlot(const std::string &path, const RunResult &run);

// Throws the HostError that writePlot would give for the path's suffix.
void checkPlotPath(const std::string &path);

} // namespace MirlHost

#endif
