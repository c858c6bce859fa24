#ifndef MIRL_HOST_LIMITS_H
#define MIRL_HOST_LIMITS_H

// Counts a plugin reports beyond which a host takes the plugin to be broken rather than large.
// Each is far above what a real plugin declares; believing a bigger one would mean allocating
// or reading gigabytes on a plugin's word (an output count of 2^32 - 1 once took a host 49 s
// to run out of memory). Checked before anything of that size is allocated or read.

#include <cstdint>
#include <string>

namespace MirlHost {

// Descriptors asked of one entry point: one that never answers null would keep a host asking.
const uint32_t maxPluginsPerLibrary = 4096;
// getOutputCount of an instance.
const uint32_t maxOutputs = 4096;
// parameterCount and programCount of a descriptor.
const uint32_t maxParameters = 4096;
const uint32_t maxPrograms = 4096;
// binCount of an output with a fixed bin count.
const uint32_t maxBins = 1u << 24;
// valueCount of one feature.
const uint32_t maxValuesPerFeature = 1u << 24;
// featureCount of one list a plugin returns; checked by every host and by the validator.
const uint32_t maxFeaturesPerList = 1u << 20;
// Frames of one block, whether the user's or the plugin's preferred one: a host's buffers (and
// a batch's, times its workers) are sized by it. 2^24 frames is over six minutes at 44.1 kHz.
const uint32_t maxBlockSize = 1u << 24;
// Entries of a quantized parameter's valueNames read before giving up on its terminator.
const uint32_t maxValueNames = 1u << 16;

// "FIELD VALUE is above the limit of LIMIT", or empty when value is within it.
inline std::string describeLimitProblem(const char *field, uint64_t value, uint64_t limit) {
    if (value <= limit) return "";
    return std::string(field) + " " + std::to_string(value) + " is above the limit of " +
           std::to_string(limit);
}

} // namespace MirlHost

#endif
