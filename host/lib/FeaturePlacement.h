#ifndef MIRL_HOST_FEATUREPLACEMENT_H
#define MIRL_HOST_FEATUREPLACEMENT_H

// Placing a plugin's features in time, shared by mirl-host and mirl-validate.
//
// Use: make one OutputPlacer per output from that output's descriptor, after initialise and
// before the first process call, and keep it for the whole run. After each process call hand
// every returned list to its output's placer with the block's timestamp; after the
// getRemainingFeatures call, with the timestamp the next block would have had (the end of the
// input). A placer copies everything it needs out of the lists, so its results outlive them.
//
//     std::vector<MirlHost::OutputPlacer> placers;          // one per output, in output order
//     std::vector<std::vector<MirlHost::PlacedFeature>> placed(outputCount);
//     MirlFeatureList *lists = d->process(handle, buffers, sec, nsec);
//     if (lists)
//         for (uint32_t i = 0; i < outputCount; ++i)
//             placers[i].place(lists[i], MirlHost::nanosecondsOf(sec, nsec), placed[i]);
//     if (placers[i].takeMissingTimestampWarning()) ... warn once for output i ...
//
// Times are whole nanoseconds from the start of the input, which keeps fixed-rate grids exact
// over any run a host will see (int64 nanoseconds last 292 years).

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/mirl.h"

namespace MirlHost {

using Nanoseconds = int64_t;

// sec and nsec as a plugin or host writes them; nsec need not be normalised.
inline Nanoseconds nanosecondsOf(int32_t sec, int32_t nsec) {
    return static_cast<Nanoseconds>(sec) * 1000000000 + nsec;
}

// The descriptor's sample type; one outside the enumeration reads as mirlVariableSampleRate.
MirlSampleType readSampleType(const MirlOutputDescriptor &output);

// The sampleType field as stored: any 32-bit value a plugin put there, read without loading it
// as a MirlSampleType (undefined in C++ for a value outside the enumeration).
int32_t rawSampleType(const MirlOutputDescriptor &output);

// The time of sample frame `frame` at `sampleRate` Hz, truncated to the nanosecond (as the
// SDK's frame-to-time conversion does, so that a plugin converting back gets the same frame).
// 0 for a sampleRate of 0.
Nanoseconds frameToNanoseconds(int64_t frame, uint32_t sampleRate);

// Seconds as a double, for output formats.
inline double toSeconds(Nanoseconds t) { return static_cast<double>(t) / 1e9; }

// One feature with its resolved time, copied out of the plugin's list.
struct PlacedFeature {
    Nanoseconds time = 0;
    bool hasDuration = false;
    Nanoseconds duration = 0;
    std::vector<float> values;
    // Empty when the feature has no label.
    std::string label;
};

// The highest fixed sample rate placed on its grid. Above it the period is shorter than the
// nanosecond that times are kept in, and the grid index of a timestamp (up to 2^31 seconds)
// would no longer fit in 64 bits.
const double maxGridSampleRate = 1e9;

// What placement needs from an output descriptor.
struct OutputTiming {
    MirlSampleType sampleType = mirlOneSamplePerStep;
    // Features per second; only read for mirlFixedSampleRate.
    double sampleRate = 0.0;
    bool hasDuration = false;

    // A sample type outside the enumeration is read as mirlVariableSampleRate, the one that
    // places a feature by its own timestamp and otherwise at its block.
    static OutputTiming of(const MirlOutputDescriptor &output);
};

// Resolves the features of one output across a run; keeps the state that fixed-rate outputs
// need (the grid position of the previous feature).
//
// - mirlOneSamplePerStep: at the block's timestamp (a timestamp of its own is ignored).
// - mirlFixedSampleRate, no timestamp: one period (1 / sampleRate) after the previous feature
//   of the output, the first at 0. With a timestamp: that time snapped to the nearest multiple
//   of the period, halves up. Both lie on the grid k / sampleRate. A rate that gives no grid
//   (not above 0, not finite, or above maxGridSampleRate) is placed as mirlVariableSampleRate,
//   and takeNoGridWarning() turns true once per output. Grid times beyond the int64 range
//   (a rate of 1e-300 Hz, say) saturate at its ends.
// - mirlVariableSampleRate: at its own timestamp; one without is placed at the block's
//   timestamp, and takeMissingTimestampWarning() turns true once per output.
// Durations come from the list's version-2 half, and only for outputs with hasDuration.
class OutputPlacer {
public:
    explicit OutputPlacer(const OutputTiming &timing);
    explicit OutputPlacer(const MirlOutputDescriptor &output)
        : OutputPlacer(OutputTiming::of(output)) {}

    // Appends the list's features, placed, to `out`. A list with features but a null array
    // is read as empty; a feature with values but a null value pointer as having none. Throws
    // HostError ("feature 3 of 5: valueCount ... is above the limit of ...") for a feature with
    // more values than maxValuesPerFeature (Limits.h), before reading them.
    void place(const MirlFeatureList &list, Nanoseconds blockTime, std::vector<PlacedFeature> &out);

    // True the first time after a mirlVariableSampleRate feature without a timestamp was
    // placed, false before and ever after: the caller warns once per output.
    bool takeMissingTimestampWarning();

    // True the first time after a feature of a mirlFixedSampleRate output whose rate gives no
    // grid was placed, false before and ever after: the caller warns once per output.
    bool takeNoGridWarning();

    // Number of mirlVariableSampleRate features placed without a timestamp of their own.
    uint64_t missingTimestampCount() const { return m_missingTimestamps; }

private:
    Nanoseconds gridTime(int64_t index) const;

    OutputTiming m_timing;
    // Grid index of the previous fixed-rate feature; -1 before the first.
    int64_t m_lastIndex = -1;
    uint64_t m_missingTimestamps = 0;
    bool m_warned = false;
    bool m_noGrid = false, m_noGridWarned = false;
};

} // namespace MirlHost

#endif
