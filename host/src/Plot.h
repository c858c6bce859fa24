#ifndef MIRL_HOST_PLOT_H
#define MIRL_HOST_PLOT_H

#include <cstdio>
#include <memory>
#include <string>

#include "host/lib/RunLoop.h"

namespace MirlHost {

// Draws one lane per output on a shared time axis in seconds: one value per feature as a
// curve with y ticks in the output's unit, features without values as ticks, features with
// durations as bars (labelled), several values per feature as a heat map with the bin names
// down its axis (in dB of the largest value down to -80 dB for a grid of 32 or more bins that
// are never negative, such as a magnitude spectrum), mostly labelled features as their labels,
// and an output of a single feature (with a duration, or without a label) as its value in
// text, "-8.64 LUFS". The path's suffix picks the format: ".png" or ".svg"; the sink draws
// into `out` at finish() (the caller owns it). Throws HostError for another suffix, and from
// finish() when the image cannot be made.
//
// Memory is bounded: an output keeps its features as they are up to 8192 of them (or 2^20
// values), and past that a summary of 2048 time bins, each standing for its features by its
// first value, range and last value (curves), first tick (ticks), extent (bars) or the mean
// of each value (grids). The lane's feature count, value range and the time axis are always
// those of every feature.
std::unique_ptr<FeatureSink> makePlotSink(const std::string &path, std::FILE *out);

// Throws the HostError that writePlot would give for the path's suffix.
void checkPlotPath(const std::string &path);

} // namespace MirlHost

#endif
