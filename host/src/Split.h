#ifndef MIRL_HOST_SPLIT_H
#define MIRL_HOST_SPLIT_H

// --split DIR: one csv per output, each with a header row, so that a spreadsheet or
// pandas.read_csv opens it as it is: time (seconds), duration (seconds, empty when none),
// label, then one column per bin named by the descriptor's bin names ("value" for a single
// unnamed bin, "bin N" for other unnamed ones). Rows of an output with a variable bin count
// are padded to its widest. Files are DIR/OUTPUT.csv, or DIR/PLUGIN.OUTPUT.csv when several
// plugins ran; each appears complete or not at all (AtomicOutputFile). Rows are spooled to a
// temporary file per output while the run goes, so memory stays bounded.

#include <memory>
#include <string>

#include "host/lib/RunLoop.h"

namespace MirlHost {

// The sink for one plugin's outputs; `prefix` starts every file name ("" or "PLUGIN.").
// Files are committed by finish(); nothing is left behind when the run fails.
std::unique_ptr<FeatureSink> makeSplitSink(const std::string &directory, const std::string &prefix);

// The header row's names, as makeSplitSink writes them for `width` values.
std::string splitHeader(const OutputInfo &info, size_t width);

} // namespace MirlHost

#endif
