/*
 * Gives each feature in a plugin's list a time in nanoseconds and copies it, with its values and
 * label, into a PlacedFeature. The output's sample type decides whether that time comes from a
 * fixed grid, the feature's own timestamp or the block. An OutputPlacer remembers the last grid
 * index across calls, so it serves one output and must be given its lists in stream order.
 * Oddities met on the way are kept as state, which the two take functions report once each.
 */
#include "host/lib/FeaturePlacement.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "host/lib/Error.h"
#include "host/lib/Limits.h"

namespace MirlHost {

namespace {

// x rounded half up, clamped to the int64 range; NaN reads as 0. Casting a long double outside
// the range to an integer is undefined.
int64_t saturatingRoundHalfUp(long double x) {
    const long double limit = 9223372036854775807.0L; // 2^63 - 1 rounds to 2^63
    // Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
    const long double r = std::floor(x + 0.5L);
    // Must precede the range checks: NaN fails both comparisons and would reach the cast.
    if (!(r == r)) return 0;
    if (r >= limit) return std::numeric_limits<int64_t>::max();
    if (r <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

} // namespace

Nanoseconds frameToNanoseconds(int64_t frame, uint32_t sampleRate) {
    if (sampleRate == 0) return 0;
    // Whole seconds first so that frame * 1e9 cannot overflow for any realistic frame count.
    const int64_t sec = frame / sampleRate;
    const int64_t rem = frame % sampleRate;
    // The remainder is below 2^32, so its product with 1e9 fits in int64. Frame 44101 at 44100 Hz
    // gives 1 s + 22675 ns, the fraction cut off.
    return sec * 1000000000 + rem * 1000000000 / sampleRate;
}

int32_t rawSampleType(const MirlOutputDescriptor &output) {
    int32_t raw = 0;
    static_assert(sizeof raw == sizeof output.sampleType, "enumerations are 32-bit");
    // Copies the bytes because a plugin may have stored a number that is no enumerator.
    std::memcpy(&raw, &output.sampleType, sizeof raw);
    return raw;
}

// Unknown numbers become variable rate, so place() has only three types to handle.
MirlSampleType readSampleType(const MirlOutputDescriptor &output) {
    switch (rawSampleType(output)) {
    case mirlOneSamplePerStep:
        return mirlOneSamplePerStep;
    case mirlFixedSampleRate:
        return mirlFixedSampleRate;
    default:
        return mirlVariableSampleRate;
    }
}

OutputTiming OutputTiming::of(const MirlOutputDescriptor &output) {
    OutputTiming t;
    t.sampleType = readSampleType(output);
    t.sampleRate = output.sampleRate;
    t.hasDuration = output.hasDuration != 0;
    return t;
}

OutputPlacer::OutputPlacer(const OutputTiming &timing) : m_timing(timing) {}

Nanoseconds OutputPlacer::gridTime(int64_t index) const {
    // Computed from the index, not by adding up rounded periods, which would drift: at 3 Hz, index
    // 3 is exactly 1 s, not 999999999 ns.
    return saturatingRoundHalfUp(static_cast<long double>(index) * 1e9L / m_timing.sampleRate);
}

void OutputPlacer::place(const MirlFeatureList &list, Nanoseconds blockTime,
                         std::vector<PlacedFeature> &out) {
    const uint32_t k = list.featureCount;
    if (k == 0 || !list.features) return;
    // Checked before any element is read, so an absurd count never drives the loop.
    if (k > maxFeaturesPerList) {
        throw HostError(ErrorKind::PluginBroken,
                        describeLimitProblem("featureCount", k, maxFeaturesPerList));
    }

    // A fixed rate of 0, below 0, not a number, or finer than a nanosecond has no period we
    // can use: such an output is placed like a variable-rate one, which is the nearest meaning
    // a host can give it.
    const bool fixedGrid = m_timing.sampleType == mirlFixedSampleRate &&
                           std::isfinite(m_timing.sampleRate) && m_timing.sampleRate > 0.0 &&
                           m_timing.sampleRate <= maxGridSampleRate;
    const bool variable = m_timing.sampleType == mirlVariableSampleRate ||
                          (m_timing.sampleType == mirlFixedSampleRate && !fixedGrid);
    if (m_timing.sampleType == mirlFixedSampleRate && !fixedGrid) m_noGrid = true;

    for (uint32_t j = 0; j < k; ++j) {
        const MirlFeature &f = list.features[j].version1;
        PlacedFeature p;
        const Nanoseconds own = nanosecondsOf(f.sec, f.nsec);

        if (fixedGrid) {
            int64_t index;
            if (f.hasTimestamp) {
                // Snaps to the nearest grid point: at 100 Hz, 26 ms is 2.6 periods, so index 3 and
                // a time of 30 ms. A following feature without a timestamp takes index 4.
                index = saturatingRoundHalfUp(static_cast<long double>(own) * m_timing.sampleRate /
                                              1e9L);
            } else {
                // Stays at the maximum, since signed overflow is undefined.
                index = m_lastIndex == std::numeric_limits<int64_t>::max() ? m_lastIndex
                                                                           : m_lastIndex + 1;
            }
            m_lastIndex = index;
            p.time = gridTime(index);
        } else if (variable) {
            if (f.hasTimestamp) {
                p.time = own;
            } else {
                p.time = blockTime;
                ++m_missingTimestamps;
            }
        } else {
            // One sample per step: the block's time holds even if the feature carries a timestamp.
            p.time = blockTime;
        }

        if (m_timing.hasDuration) {
            // The version2 entries follow all k version1 entries in the same array: with k = 3,
            // feature 1 has its duration in element 4.
            const MirlFeatureV2 &v2 = list.features[k + j].version2;
            if (v2.hasDuration) {
                p.hasDuration = true;
                p.duration = nanosecondsOf(v2.durationSec, v2.durationNsec);
            }
        }
        // When this throws, the features before j are already in `out`.
        if (f.valueCount > maxValuesPerFeature) {
            throw HostError(
                ErrorKind::PluginBroken,
                "feature " + std::to_string(j) + " of " + std::to_string(k) + ": " +
                    describeLimitProblem("valueCount", f.valueCount, maxValuesPerFeature));
        }
        // A null `values` leaves the feature without values, whatever its count says.
        if (f.valueCount > 0 && f.values) p.values.assign(f.values, f.values + f.valueCount);
        if (f.label) p.label = f.label;
        out.push_back(std::move(p));
    }
}

// True at most once per placer, and only after place() has met an unusable fixed rate.
bool OutputPlacer::takeNoGridWarning() {
    if (m_noGridWarned || !m_noGrid) return false;
    m_noGridWarned = true;
    return true;
}

bool OutputPlacer::takeMissingTimestampWarning() {
    if (m_warned || m_missingTimestamps == 0) return false;
    m_warned = true;
    return true;
}

} // namespace MirlHost
