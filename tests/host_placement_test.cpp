// The shared feature placer, fed hand-built flat lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/lib/BlockSizes.h"
#include "host/lib/FeaturePlacement.h"

using namespace MirlHost;

namespace {

// Checks how OutputPlacer turns a flat feature list into placed features, with a time rule per
// sample type: the block time for one sample per step, a multiple of the period for a fixed rate,
// the feature's own timestamp for a variable rate. Features are described as In records, which
// FakeList lays out in plugin memory form, and place() appends its results to a vector that
// timesOf() reduces to times. A placer carries its grid position, its count and its warnings from
// one call to the next, so the order of calls matters within a test. The closing tests cover
// frameToNanoseconds and chooseBlockSizes, which are called without a placer.
struct In {
    bool timed;
    int32_t sec, nsec;
    bool hasDuration = false;
    int32_t dsec = 0, dnsec = 0;
};

// A list laid out as a plugin hands it over: version-1 records, then version-2 records.
class FakeList {
public:
    // Both vectors get their final size here, because the list keeps raw pointers into them and a
    // later reallocation would leave those dangling. For k features there are 2k slots: with k =
    // 3, feature 1 has its version-1 record in slot 1 and its version-2 record in slot 4.
    explicit FakeList(const std::vector<In> &features)
        : m_slots(2 * features.size()), m_values(features.size()) {
        // Clears every byte of each union, so fields the loop does not set, such as the label,
        // read as zero or null.
        std::memset(m_slots.data(), 0, m_slots.size() * sizeof(MirlFeatureUnion));
        const size_t k = features.size();
        for (size_t j = 0; j < k; ++j) {
            MirlFeature &f = m_slots[j].version1;
            f.hasTimestamp = features[j].timed;
            f.sec = features[j].sec;
            f.nsec = features[j].nsec;
            // The value is the feature's own index, so a test can tell from the output which input
            // a placed feature came from.
            m_values[j] = float(j);
            f.valueCount = 1;
            f.values = &m_values[j];
            MirlFeatureV2 &v2 = m_slots[k + j].version2;
            v2.hasDuration = features[j].hasDuration;
            v2.durationSec = features[j].dsec;
            v2.durationNsec = features[j].dnsec;
        }
        m_list.featureCount = static_cast<uint32_t>(k);
        m_list.features = k ? m_slots.data() : nullptr;
    }
    // The reference and the pointers inside it last only as long as this object. A temporary
    // FakeList in a place() argument lives until the end of that statement, which covers the call.
    const MirlFeatureList &list() const { return m_list; }

private:
    std::vector<MirlFeatureUnion> m_slots;
    std::vector<float> m_values;
    MirlFeatureList m_list{};
};

OutputTiming timing(MirlSampleType type, double rate = 0, bool hasDuration = false) {
    OutputTiming t;
    t.sampleType = type;
    t.sampleRate = rate;
    t.hasDuration = hasDuration;
    return t;
}

// Keeps the order of placement, so one vector comparison checks the number and order of features
// as well as their times.
std::vector<Nanoseconds> timesOf(const std::vector<PlacedFeature> &placed) {
    std::vector<Nanoseconds> t;
    for (const auto &p : placed) t.push_back(p.time);
    return t;
}

} // namespace

TEST(FeaturePlacement, OneSamplePerStepSitsAtItsBlockWhateverItsTimestamp) {
    OutputPlacer placer(timing(mirlOneSamplePerStep));
    std::vector<PlacedFeature> out;
    placer.place(FakeList({{false, 7, 0}, {true, 9, 5}}).list(), 1500000000, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{1500000000, 1500000000}));
    EXPECT_FLOAT_EQ(out[1].values.at(0), 1.0f);
}

// At 2.5 Hz a period is 400 ms. The first call takes grid positions 0 and 1, and the second goes
// on with position 2, at 800 ms, although its block starts at 9 s.
TEST(FeaturePlacement, FixedRateUntimedFeaturesStepOnePeriodFromZeroAcrossCalls) {
    OutputPlacer placer(timing(mirlFixedSampleRate, 2.5));
    std::vector<PlacedFeature> out;
    // The block times and the leftover timestamp fields must not matter.
    placer.place(FakeList({{false, 5, 0}, {false, 0, 0}}).list(), 3000000000, out);
    placer.place(FakeList({{false, 0, 0}}).list(), 9000000000, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{0, 400000000, 800000000}));
}

TEST(FeaturePlacement, FixedRateTimestampsSnapToTheNearestPeriodHalvesUp) {
    const struct {
        int32_t sec, nsec;
        Nanoseconds expected;
    } cases[] = {
        {0, 0, 0},
        {0, 166666672, 0},         // 0.4166 periods
        {0, 199999999, 0},         // just under half a period
        {0, 200000000, 400000000}, // exactly half: up
        {0, 333333343, 400000000},
        {2, 166666746, 2000000000},
        {2, 333333254, 2400000000},
        {-1, 0, -800000000}, // -2.5 periods: halves up is towards +inf
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + "s " + std::to_string(c.nsec) + "ns");
        OutputPlacer placer(timing(mirlFixedSampleRate, 2.5));
        std::vector<PlacedFeature> out;
        placer.place(FakeList({{true, c.sec, c.nsec}}).list(), 0, out);
        // Stops the test on a wrong count, since the next line would otherwise index past the end.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].time, c.expected);
    }
}

// At 10 Hz, 1.26 s is 12.6 periods and snaps to position 13. The untimed features then take 14 and
// 15, counting from the snapped position and not from the raw timestamp.
TEST(FeaturePlacement, FixedRateUntimedFeatureFollowsASnappedOne) {
    OutputPlacer placer(timing(mirlFixedSampleRate, 10));
    std::vector<PlacedFeature> out;
    placer.place(FakeList({{true, 1, 260000000}, {false, 0, 0}, {false, 0, 0}}).list(), 0, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{1300000000, 1400000000, 1500000000}));
}

// The last of 30001 features has index 30000, which at 3 Hz is exactly 10000 s. Summing a period
// rounded to 333333333 ns would end 10000 ns short, so the time has to be worked out from the
// index.
TEST(FeaturePlacement, FixedRateGridDoesNotDriftOverLongRuns) {
    // A third of a second is not a whole number of nanoseconds; adding periods would drift.
    OutputPlacer placer(timing(mirlFixedSampleRate, 3));
    std::vector<PlacedFeature> out;
    std::vector<In> many(30001, In{false, 0, 0});
    placer.place(FakeList(many).list(), 0, out);
    EXPECT_EQ(out.back().time, Nanoseconds(10000) * 1000000000);
    EXPECT_EQ(out[1].time, 333333333);
    // Two thirds of a second is 666666666.67 ns, so this value shows that grid times are rounded
    // and not truncated.
    EXPECT_EQ(out[2].time, 666666667);
}

// Without a grid, the timed feature keeps its own time to the nanosecond and the untimed one gets
// the block time, 5000. Taking the warning also clears it, and placing more features on the same
// placer does not raise it again.
TEST(FeaturePlacement, FixedRateWithoutAUsableRateFallsBackToOwnOrBlockTimeAndWarnsOnce) {
    // Rates above 1e9 Hz would put a timestamp's grid index past the int64 range.
    const double rates[] = {0.0, -1.0, std::nan(""), HUGE_VAL, 1e30, 2e9};
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        OutputPlacer placer(timing(mirlFixedSampleRate, rate));
        std::vector<PlacedFeature> out;
        // Building a placer with a bad rate raises nothing yet; the warning comes from placing a
        // feature.
        EXPECT_FALSE(placer.takeNoGridWarning());
        placer.place(FakeList({{true, 2000000000, 234}, {false, 0, 0}}).list(), 5000, out);
        EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{2000000000000000234, 5000}));
        EXPECT_TRUE(placer.takeNoGridWarning());
        placer.place(FakeList({{true, 1, 0}}).list(), 0, out);
        EXPECT_FALSE(placer.takeNoGridWarning());
    }
    // A rate of exactly 1e9 Hz still has a grid, with one position per nanosecond. Doubles near
    // 2e18 are 256 apart and cannot hold 2000000000000000234, so the exact result shows that no
    // precision is lost on the way through the grid.
    OutputPlacer usable(timing(mirlFixedSampleRate, 1e9));
    std::vector<PlacedFeature> out;
    usable.place(FakeList({{true, 2000000000, 234}}).list(), 0, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{2000000000000000234}));
    EXPECT_FALSE(usable.takeNoGridWarning());
}

// Position 1 would lie at 1e300 s, so it is held at the largest int64 value. The timestamp of 5 s
// is only 5e-300 periods and snaps back to position 0. So small a rate still counts as usable,
// hence no warning.
TEST(FeaturePlacement, FixedRateGridTimesBeyondTheRangeSaturate) {
    // One period of 1e-300 Hz is far past 2^63 ns: the second feature sits at the end of time.
    OutputPlacer placer(timing(mirlFixedSampleRate, 1e-300));
    std::vector<PlacedFeature> out;
    placer.place(FakeList({{false, 0, 0}, {false, 0, 0}, {true, 5, 0}}).list(), 0, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{0, std::numeric_limits<int64_t>::max(), 0}));
    EXPECT_FALSE(placer.takeNoGridWarning());
}

// An untimed feature falls back to its block time, and its leftover seconds, 99 and 98, are
// ignored. The warning can be taken once, while the count goes on rising: two from the second call
// and one from the third make 3.
TEST(FeaturePlacement, VariableRateUsesItsTimestampAndWarnsOnceWithout) {
    OutputPlacer placer(timing(mirlVariableSampleRate));
    std::vector<PlacedFeature> out;
    placer.place(FakeList({{true, 4, 500000000}}).list(), 0, out);
    EXPECT_FALSE(placer.takeMissingTimestampWarning());
    placer.place(FakeList({{false, 99, 0}, {false, 98, 0}}).list(), 2000000000, out);
    EXPECT_TRUE(placer.takeMissingTimestampWarning());
    placer.place(FakeList({{false, 0, 0}}).list(), 3000000000, out);
    EXPECT_FALSE(placer.takeMissingTimestampWarning());
    EXPECT_EQ(placer.missingTimestampCount(), 3u);
    EXPECT_EQ(timesOf(out),
              (std::vector<Nanoseconds>{4500000000, 2000000000, 2000000000, 3000000000}));
}

// Seconds and nanoseconds are simply added, even with nsec negative or above one second: 1 s plus
// 1500000000 ns is 2.5 s, and 2 s minus 1 ns is 1999999999 ns.
TEST(FeaturePlacement, UnnormalisedTimestampsKeepTheirValue) {
    OutputPlacer placer(timing(mirlVariableSampleRate));
    std::vector<PlacedFeature> out;
    placer.place(FakeList({{true, 1, 1500000000}, {true, 2, -1}}).list(), 0, out);
    EXPECT_EQ(timesOf(out), (std::vector<Nanoseconds>{2500000000, 1999999999}));
}

// A duration needs both the output's hasDuration and the flag in the feature's version-2 record.
// The first feature's 1 s and 750000000 ns become 1750000000; with the output's flag off, the same
// list gives no durations at all.
TEST(FeaturePlacement, DurationsComeFromTheSecondHalfOnlyForOutputsWithDurations) {
    const std::vector<In> features = {
        {true, 0, 0, true, 1, 750000000},
        {true, 1, 0, false, 9, 0}, // flag clear: no duration, whatever the fields say
        {true, 2, 0, true, 0, 500000000},
    };
    {
        OutputPlacer placer(timing(mirlVariableSampleRate, 0, true));
        std::vector<PlacedFeature> out;
        placer.place(FakeList(features).list(), 0, out);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(out[0].hasDuration);
        EXPECT_EQ(out[0].duration, 1750000000);
        EXPECT_FALSE(out[1].hasDuration);
        EXPECT_TRUE(out[2].hasDuration);
        EXPECT_EQ(out[2].duration, 500000000);
    }
    {
        OutputPlacer placer(timing(mirlVariableSampleRate, 0, false));
        std::vector<PlacedFeature> out;
        placer.place(FakeList(features).list(), 0, out);
        for (const auto &p : out) EXPECT_FALSE(p.hasDuration);
    }
}

TEST(FeaturePlacement, MalformedListsAreReadAsEmpty) {
    OutputPlacer placer(timing(mirlOneSamplePerStep));
    std::vector<PlacedFeature> out;
    // Claims three features but has no array, so nothing may be read and nothing is placed.
    MirlFeatureList nullArray{3, nullptr};
    placer.place(nullArray, 0, out);
    EXPECT_TRUE(out.empty());

    // One feature needs two slots, the first for its version-1 record and the second for its
    // version-2 record.
    MirlFeatureUnion slots[2];
    std::memset(slots, 0, sizeof slots);
    slots[0].version1.valueCount = 4; // values stays null
    // Here only the values are missing, so the feature itself is kept, with empty values and an
    // empty label.
    MirlFeatureList nullValues{1, slots};
    placer.place(nullValues, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].values.empty());
    EXPECT_TRUE(out[0].label.empty());
}

// Truncation is towards zero: one frame at 44100 Hz is 22675.7 ns and gives 22675, and frame -1
// gives -22675. Thirty days of frames times 1e9 is about 1.1e20, past the int64 range, so a plain
// product before the division would overflow. A rate of 0 gives 0.
TEST(FeaturePlacement, FrameTimesTruncateToTheNanosecond) {
    const struct {
        int64_t frame;
        uint32_t rate;
        Nanoseconds expected;
    } cases[] = {
        {0, 44100, 0},
        {1, 44100, 22675},
        {44100, 44100, 1000000000},
        {512, 48000, 10666666},
        {-1, 44100, -22675},
        {int64_t(44100) * 3600 * 24 * 30, 44100, Nanoseconds(3600) * 24 * 30 * 1000000000},
        {5, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frame) + " at " + std::to_string(c.rate));
        EXPECT_EQ(frameToNanoseconds(c.frame, c.rate), c.expected);
    }
}

// The one host policy for sizes, as run, batch, Python and the validator use it.
TEST(BlockSizes, TheHostPolicyForStepAndBlock) {
    using MirlHost::chooseBlockSizes;
    // A zero means that no value was given. The user's value wins over the plugin's preference,
    // and that over the default. When only a block is known from the user and no step is
    // preferred, the time domain steps by the whole block, 4096, and the frequency domain by half
    // of it, 2048.
    const struct {
        const char *name;
        MirlInputDomain domain;
        uint32_t preferredStep, preferredBlock, userStep, userBlock, step, block;
    } cases[] = {
        {"time, no preference", mirlTimeDomain, 0, 0, 0, 0, 1024, 1024},
        {"frequency, no preference", mirlFrequencyDomain, 0, 0, 0, 0, 1024, 2048},
        {"preferences", mirlTimeDomain, 300, 600, 0, 0, 300, 600},
        {"user block tiles", mirlTimeDomain, 0, 600, 0, 4096, 4096, 4096},
        {"user block overlaps by half", mirlFrequencyDomain, 0, 0, 0, 4096, 2048, 4096},
        {"user block keeps a preferred step", mirlFrequencyDomain, 256, 0, 0, 4096, 256, 4096},
        {"user step alone", mirlFrequencyDomain, 0, 512, 100, 0, 100, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const MirlHost::BlockSizes s =
            chooseBlockSizes(c.domain, c.preferredStep, c.preferredBlock, c.userStep, c.userBlock);
        EXPECT_EQ(s.step, c.step);
        EXPECT_EQ(s.block, c.block);
    }
}
