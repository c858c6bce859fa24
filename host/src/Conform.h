#ifndef MIRL_HOST_CONFORM_H
#define MIRL_HOST_CONFORM_H

// Checking another host's output of the test plugin against where a correct host puts every
// feature. The expectation is built here from the test plugin's fixed schedule and the
// placement rules of each sample type, not by running the plugin, so that the check stays
// independent of the host code it is used to test (our own included).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/lib/FeaturePlacement.h"

namespace MirlHost {

// The configuration the other host claims to have run.
struct ConformConfig {
    bool frequencyDomain = false; // "mirl-test-plugin-freq" rather than "mirl-test-plugin"
    uint32_t sampleRate = 0;
    uint32_t stepSize = 0;
    uint32_t blockSize = 0;
    uint32_t channels = 1;
    double duration = 16.0; // seconds of input; frames = duration x rate, rounded
    // Largest accepted difference between an expected and a found time or duration.
    Nanoseconds tolerance = 0;
    // The host analysed the reference input of this configuration (writeReferenceInput), so
    // "input-summary" values are checked too.
    bool referenceInput = false;

    int64_t frames() const;
};

// One feature as another host wrote it.
struct FoundFeature {
    Nanoseconds time = 0;
    bool hasDuration = false;
    Nanoseconds duration = 0;
    std::vector<float> values; // NaN where the file holds no number
    std::string label;
    size_t line = 0; // where in the file, for the report; 0 when unknown
};

struct FoundOutput {
    std::string identifier;
    std::vector<FoundFeature> features;
};

// Reads mirl-host's json or csv (chosen by the first character), or any host's csv of the
// columns output, time in seconds, duration or empty, label, values...; an optional header
// line is skipped. Throws HostError naming the line that cannot be read.
std::vector<FoundOutput> readHostOutput(std::istream &in, const std::string &name);

// One sample of the reference input: every sample non-zero and distinct from its neighbours,
// so that a block's first sample and its count of non-zero samples tell where the block
// started, which channel it came from and how it was padded. The same for every configuration
// but its length.
float referenceSample(uint32_t channel, int64_t frame);

// Writes config.frames() frames of referenceSample in config.channels channels as a 32-bit
// float WAV at config.sampleRate. Throws HostError when the file cannot be written.
void writeReferenceInput(const std::string &path, const ConformConfig &config);

struct ConformResult {
    uint64_t passed = 0;
    uint64_t failed = 0;
    // One line per problem: output, feature, expected time, found time, what is wrong.
    std::vector<std::string> problems;
};

ConformResult checkConformance(const std::vector<FoundOutput> &found, const ConformConfig &config);

} // namespace MirlHost

#endif
