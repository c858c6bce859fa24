// Feature conversion: the list layout a host reads, the warnings, and the reuse of buffers
// from call to call.

#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "adapter_fakes.h"

namespace adapter_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A plugin with outputCount outputs (1 + the value of parameter 0, so tests can change it)
// whose process calls return the feature sets pushed into script, in order.
class AdapterFeatures : public testing::Test {
protected:
    // The parameter has to be configured before getDescriptor, which copies the parameter list
    // once, and before instantiate, because the fake sizes its values from that list. Without it,
    // values.at(0) in the output callback would throw.
    void start(int outputCount) {
        adapter.config.parameters.resize(1);
        adapter.config.parameters[0].identifier = "extra";
        // The callback reads the instance's current parameter, which starts at 0, so a new
        // instance has one output until setOutputCount is called.
        adapter.config.outputs = [](const FakePlugin &p) {
            return outputs(1 + static_cast<int>(p.values.at(0)));
        };
        d = adapter.getDescriptor();
        ASSERT_NE(d, nullptr);
        h = d->instantiate(d, 48000.0f);
        ASSERT_NE(h, nullptr);
        setOutputCount(outputCount);
        ASSERT_EQ(d->initialise(h, 1, 512, 512), 1);
    }
    // The callback adds 1 to the parameter, so asking for 3 outputs stores 2. The count must be at
    // least 1; a test that needs no outputs has to use its own adapter.
    void setOutputCount(int n) { d->setParameter(h, 0, static_cast<float>(n - 1)); }
    // Runs while the adapter member still exists, which cleanup needs. The handle stays null in a
    // test that does not call start. The live count then shows that local instances were deleted
    // too.
    void TearDown() override {
        if (h) d->cleanup(h);
        EXPECT_EQ(FakePlugin::live, 0);
    }

    // Each call uses up one entry of the script. The returned lists belong to the adapter and are
    // reused, so a test must finish checking one non-empty result before asking for the next.
    MirlFeatureList *next(int sec = 0, int nsec = 0) { return d->process(h, buffers, sec, nsec); }

    FakeAdapter adapter;
    const MirlPluginDescriptor *d = nullptr;
    MirlPluginHandle h = nullptr;
    float samples[512] = {};
    const float *buffers[1] = {samples};
    // A reference into adapter, so it has to be declared after it. The fake reads the config by
    // reference as well, so sets may be pushed before or after start.
    std::vector<Plugin::FeatureSet> &script = adapter.config.script;
};

// Slot j of list l read as version 1, and feature j's version-2 record.
const MirlFeature &v1(const MirlFeatureList &l, unsigned j) { return l.features[j].version1; }
// A list of k features spans 2k slots: k version-1 records followed by k version-2 records. With 5
// features, the duration of feature 2 is in slot 7. The offset depends on the current count, not
// on how many slots were allocated.
const MirlFeatureV2 &v2(const MirlFeatureList &l, unsigned j) {
    return l.features[l.featureCount + j].version2;
}

// Feature a sets each field and b leaves its flags clear while holding numbers. The numbers must
// come through anyway: the flags alone tell a host whether to use them.
TEST_F(AdapterFeatures, RecordsOfEveryField) {
    Plugin::Feature a = feature(3, 250000000, {1.5f, -2.0f, 3.25f}, "onset");
    a.hasDuration = true;
    a.duration = RealTime(0, 500000000);
    Plugin::Feature b; // no timestamp, no values, no label; duration set but flag clear
    b.timestamp = RealTime(9, 9);
    b.duration = RealTime(1, 2);
    script.push_back({{0, {a, b}}});
    start(1);

    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    const MirlFeatureList &l = lists[0];
    ASSERT_EQ(l.featureCount, 2u);
    EXPECT_EQ(v1(l, 0).hasTimestamp, 1);
    EXPECT_EQ(v1(l, 0).sec, 3);
    EXPECT_EQ(v1(l, 0).nsec, 250000000);
    ASSERT_EQ(v1(l, 0).valueCount, 3u);
    EXPECT_EQ(v1(l, 0).values[0], 1.5f);
    EXPECT_EQ(v1(l, 0).values[1], -2.0f);
    EXPECT_EQ(v1(l, 0).values[2], 3.25f);
    EXPECT_STREQ(v1(l, 0).label, "onset");
    EXPECT_EQ(v2(l, 0).hasDuration, 1);
    EXPECT_EQ(v2(l, 0).durationSec, 0);
    EXPECT_EQ(v2(l, 0).durationNsec, 500000000);

    EXPECT_EQ(v1(l, 1).hasTimestamp, 0);
    EXPECT_EQ(v1(l, 1).sec, 9); // copied whatever the flag says
    EXPECT_EQ(v1(l, 1).nsec, 9);
    EXPECT_EQ(v1(l, 1).valueCount, 0u);
    EXPECT_EQ(v1(l, 1).label, nullptr); // empty label: none
    EXPECT_EQ(v2(l, 1).hasDuration, 0);
    EXPECT_EQ(v2(l, 1).durationSec, 1);
    EXPECT_EQ(v2(l, 1).durationNsec, 2);
    // Duration j sits in slot k + j.
    EXPECT_EQ(&v2(l, 1), &l.features[3].version2);
}

// 1 s plus 1500000000 ns carries over to 2 s and 500000000 ns. For -1 s plus 250000000 ns the
// total is -0.75 s, given as 0 s and -750000000 ns, because both parts must have the same sign.
// The buffer check compares pointers, so the samples are passed on without a copy.
TEST_F(AdapterFeatures, TimestampIsNormalisedAndBuffersPassedOn) {
    start(1);
    next(1, 1500000000);
    next(-1, 250000000);
    FakePlugin *p = asPlugin(h);
    ASSERT_EQ(p->timestamps.size(), 2u);
    EXPECT_EQ(p->timestamps[0].sec, 2);
    EXPECT_EQ(p->timestamps[0].nsec, 500000000);
    EXPECT_EQ(p->timestamps[1].sec, 0);
    EXPECT_EQ(p->timestamps[1].nsec, -750000000);
    EXPECT_EQ(p->lastBuffers, buffers);
}

// Block times at the edges of the normalised range, which the adapter passes on as they are,
// and just past them, which it normalises.
TEST_F(AdapterFeatures, TimestampsAtTheEdgesOfTheNormalisedRange) {
    // Nanoseconds stay below one second in size and share the sign of the seconds. So 3 s and -1
    // ns borrows a second and becomes 2 s and 999999999 ns, and -3 s and 1 ns mirrors it. The last
    // row is already normalised at the largest 32-bit second, where a needless carry would
    // overflow.
    const struct {
        int32_t sec, nsec, wantSec, wantNsec;
    } cases[] = {
        {0, 999999999, 0, 999999999},
        {0, -999999999, 0, -999999999},
        {0, 1000000000, 1, 0},
        {0, -1000000000, -1, 0},
        {3, 0, 3, 0},
        {3, 999999999, 3, 999999999},
        {3, -1, 2, 999999999},
        {3, 1000000000, 4, 0},
        {-3, 0, -3, 0},
        {-3, -999999999, -3, -999999999},
        {-3, 1, -2, -999999999},
        {-3, -1000000000, -4, 0},
        {2147483647, 999999999, 2147483647, 999999999},
    };
    start(1);
    // One instance receives all the times in order. The script is empty, so these calls return
    // null and only the recorded timestamps matter.
    for (const auto &c : cases) next(c.sec, c.nsec);
    FakePlugin *p = asPlugin(h);
    ASSERT_EQ(p->timestamps.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].sec << " s " << cases[i].nsec << " ns");
        EXPECT_EQ(p->timestamps[i].sec, cases[i].wantSec);
        EXPECT_EQ(p->timestamps[i].nsec, cases[i].wantNsec);
    }
}

// Null here means that this call produced nothing; it does not invalidate the earlier result. The
// conversion must therefore return before it resets any counts, or first[0] would read 0.
TEST_F(AdapterFeatures, EmptySetGivesNullAndKeepsTheLastLists) {
    script.push_back({{0, {feature(1, 0, {4.0f}, "kept")}}});
    script.push_back({});
    start(2);
    MirlFeatureList *first = next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(first[0].featureCount, 1u);
    EXPECT_EQ(v1(first[0], 0).values[0], 4.0f);
    EXPECT_STREQ(v1(first[0], 0).label, "kept");
    EXPECT_EQ(first[1].featureCount, 0u);
}

// An index without a matching output drops that entry with one warning and leaves the others
// alone. If no entry survives the result is null, the same as for an empty set.
TEST_F(AdapterFeatures, IndicesOutsideTheOutputsAreSkippedWithAWarning) {
    // The number after this text is the index plus one, the output count the plugin seems to
    // assume: index 3 with 3 outputs prints "4, only should be 3".
    const std::string prefix =
        "WARNING: PluginAdapterBase::Impl::convertFeatures: Too many outputs from plugin (";
    // A negative index is printed as it is, without the added one.
    const std::string negative =
        "WARNING: PluginAdapterBase::Impl::convertFeatures: Negative output index from plugin (";
    // The extremes guard the arithmetic in the message: INT_MAX plus one is 2147483648, which does
    // not fit in an int, so the sum has to be made in a type that can hold it. The mixed case
    // expects its warnings in ascending order of index, with output 1 converted between them.
    const struct {
        const char *what;
        std::vector<int> indices;
        bool converted; // output 1 has an entry that survives
        std::string warnings;
    } cases[] = {
        {"one past the end", {3}, false, prefix + "4, only should be 3)\n"},
        {"two past the end",
         {3, 7},
         false,
         prefix + "4, only should be 3)\n" + prefix + "8, only should be 3)\n"},
        {"negative", {-1}, false, negative + "-1)\n"},
        {"int extremes",
         {INT_MIN, INT_MAX},
         false,
         negative + "-2147483648)\n" + prefix + "2147483648, only should be 3)\n"},
        {"mixed with a good one",
         {-5, 1, 3},
         true,
         negative + "-5)\n" + prefix + "4, only should be 3)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new adapter for each case means new buffers, so no list left from an earlier case can
        // pass for a result. The fixture's own instance is not started here.
        FakeAdapter local;
        Plugin::FeatureSet set;
        // The value equals the index, so the check for 1.0 below proves that the surviving list
        // came from entry 1.
        for (int n : c.indices) set[n] = {feature(0, 0, {float(n)})};
        local.config.fixedOutputs = outputs(3);
        local.config.script = {set};
        const MirlPluginDescriptor *ld = local.getDescriptor();
        ASSERT_NE(ld, nullptr);
        MirlPluginHandle lh = ld->instantiate(ld, 48000.0f);
        CaptureStderr();
        MirlFeatureList *lists = ld->process(lh, buffers, 0, 0);
        EXPECT_EQ(GetCapturedStderr(), c.warnings);
        if (c.converted) {
            ASSERT_NE(lists, nullptr);
            EXPECT_EQ(lists[0].featureCount, 0u);
            ASSERT_EQ(lists[1].featureCount, 1u);
            EXPECT_EQ(v1(lists[1], 0).values[0], 1.0f);
            EXPECT_EQ(lists[2].featureCount, 0u);
        } else {
            EXPECT_EQ(lists, nullptr);
        }
        ld->cleanup(lh);
    }
}

// An entry with no features is not the same as an empty set: the index is valid, so the host gets
// an array, with a zero count for each of the 3 outputs.
TEST_F(AdapterFeatures, EmptyListForOneOutputGivesAllZeroCounts) {
    script.push_back({{0, {}}});
    start(3);
    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lists[i].featureCount, 0u) << i;
}

TEST_F(AdapterFeatures, GapsBetweenOutputsHaveZeroCounts) {
    // The first call fills all four, so the zeros of the second come from the conversion.
    Plugin::FeatureSet all;
    // Two features for each output make a stale count easy to tell from a new one. The counts
    // should go from 2, 2, 2, 2 to 1, 0, 1, 0.
    for (int i = 0; i < 4; ++i) all[i] = {feature(i, 0, {1.0f}), feature(i, 1, {2.0f})};
    script.push_back(all);
    script.push_back({{0, {feature(5, 0, {7.0f})}}, {2, {feature(6, 0, {8.0f, 9.0f})}}});
    start(4);
    ASSERT_NE(next(), nullptr);
    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists[0].featureCount, 1u);
    EXPECT_EQ(lists[1].featureCount, 0u);
    ASSERT_EQ(lists[2].featureCount, 1u);
    EXPECT_EQ(lists[3].featureCount, 0u);
    EXPECT_EQ(v1(lists[0], 0).sec, 5);
    EXPECT_EQ(v1(lists[2], 0).valueCount, 2u);
    EXPECT_EQ(v1(lists[2], 0).values[1], 9.0f);
}

// The slots change roles as the count changes. Five features use slots 0 to 4 for version 1 and 5
// to 9 for version 2; with two features, slots 2 and 3 hold durations instead. Going 5, 2, 5 shows
// that neither the layout nor the value buffers suffer from this.
TEST_F(AdapterFeatures, ShrinkingFeatureCountKeepsTheLayout) {
    Plugin::FeatureList five;
    for (int j = 0; j < 5; ++j) {
        // Feature j has j + 1 values, all equal to j, so the value buffers differ in length and
        // content and a swapped buffer would be noticed.
        Plugin::Feature f = feature(j, 0, std::vector<float>(j + 1, float(j)), "five");
        f.hasDuration = true;
        f.duration = RealTime(100 + j, 0);
        five.push_back(f);
    }
    Plugin::FeatureList two;
    for (int j = 0; j < 2; ++j) {
        // The second feature has no label where the previous call had "five", so the old text has
        // to be cleared, not just left in place.
        Plugin::Feature f = feature(10 + j, 0, {float(10 + j)}, j == 0 ? "two" : "");
        f.hasDuration = j == 1;
        f.duration = RealTime(200 + j, 7);
        two.push_back(f);
    }
    script.push_back({{0, five}});
    script.push_back({{0, two}});
    // The third call turns slots 2 and 3 back into version-1 records. A value pointer kept only
    // inside the slot would have been overwritten by the durations of the second call.
    script.push_back({{0, five}});
    start(1);

    ASSERT_NE(next(), nullptr);
    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    const MirlFeatureList &l = lists[0];
    ASSERT_EQ(l.featureCount, 2u);
    EXPECT_EQ(v1(l, 0).sec, 10);
    EXPECT_EQ(v1(l, 1).sec, 11);
    EXPECT_EQ(v1(l, 0).valueCount, 1u);
    EXPECT_EQ(v1(l, 0).values[0], 10.0f);
    EXPECT_STREQ(v1(l, 0).label, "two");
    EXPECT_EQ(v1(l, 1).label, nullptr); // a label that went away
    // Version-2 records in slots 2 and 3, over what were version-1 slots of the last call.
    EXPECT_EQ(l.features[2].version2.hasDuration, 0);
    EXPECT_EQ(l.features[2].version2.durationSec, 200);
    EXPECT_EQ(l.features[3].version2.hasDuration, 1);
    EXPECT_EQ(l.features[3].version2.durationSec, 201);
    EXPECT_EQ(l.features[3].version2.durationNsec, 7);

    // Growing back reuses those slots' value buffers: everything converts exactly again.
    lists = next();
    ASSERT_NE(lists, nullptr);
    ASSERT_EQ(lists[0].featureCount, 5u);
    for (unsigned j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        // Fatal, because the next line reads j + 1 values and must not run past a shorter array.
        ASSERT_EQ(v1(lists[0], j).valueCount, j + 1);
        for (unsigned v = 0; v <= j; ++v) EXPECT_EQ(v1(lists[0], j).values[v], float(j));
        EXPECT_STREQ(v1(lists[0], j).label, "five");
        EXPECT_EQ(v2(lists[0], j).durationSec, int(100 + j));
    }
}

// Changes the number of outputs between calls without a new initialise. The adapter has to notice
// it after setParameter alone, and enlarge the list array before writing to output 2.
TEST_F(AdapterFeatures, OutputCountGrowsAndShrinks) {
    script.push_back({{0, {feature(1, 0, {1.0f})}}});
    script.push_back({{2, {feature(2, 0, {2.0f})}}});
    script.push_back({{0, {feature(3, 0, {3.0f})}}, {2, {feature(4, 0, {4.0f})}}});
    start(1);
    ASSERT_NE(next(), nullptr);

    setOutputCount(3);
    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    // Output 0 had one feature in the previous call and is absent from this set, so its count must
    // be reset even while the array grows.
    EXPECT_EQ(lists[0].featureCount, 0u);
    EXPECT_EQ(lists[1].featureCount, 0u);
    ASSERT_EQ(lists[2].featureCount, 1u);
    EXPECT_EQ(v1(lists[2], 0).values[0], 2.0f);

    // Back to one output: the entry for output 2 is now out of range; the third list stays
    // allocated (and is released at cleanup) but is no longer part of the result.
    setOutputCount(1);
    // Index 2 was valid one call ago. The warning shows that the check uses the current output
    // count, 1, and not the size of the array already allocated.
    CaptureStderr();
    lists = next();
    EXPECT_EQ(GetCapturedStderr(), "WARNING: PluginAdapterBase::Impl::convertFeatures: Too many "
                                   "outputs from plugin (3, only should be 1)\n");
    ASSERT_NE(lists, nullptr);
    ASSERT_EQ(lists[0].featureCount, 1u);
    EXPECT_EQ(v1(lists[0], 0).values[0], 3.0f);
}

// Releasing a feature set is a no-op, because the buffers belong to the instance and are freed at
// cleanup. A host may release a list, or pass null, and the data stays readable until a later
// conversion reuses it.
TEST_F(AdapterFeatures, RemainingFeaturesAndReleaseChangeNothing) {
    script.push_back({{0, {feature(1, 0, {1.0f}, "a")}}});
    adapter.config.remaining = {{1, {feature(8, 0, {5.0f, 6.0f}, "end")}}};
    start(2);
    MirlFeatureList *lists = next();
    ASSERT_NE(lists, nullptr);
    d->releaseFeatureSet(lists);
    d->releaseFeatureSet(nullptr);
    EXPECT_STREQ(v1(lists[0], 0).label, "a"); // still ours, still intact

    // Remaining features go through the same conversion and the same rules: output 0 has none
    // here, so its count drops from 1 to 0.
    lists = d->getRemainingFeatures(h);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists[0].featureCount, 0u);
    ASSERT_EQ(lists[1].featureCount, 1u);
    EXPECT_EQ(v1(lists[1], 0).sec, 8);
    EXPECT_EQ(v1(lists[1], 0).values[1], 6.0f);
    EXPECT_STREQ(v1(lists[1], 0).label, "end");
}

// Both instances come from one descriptor and one config, but each counts its own process calls,
// so both get script[0]. Equal content with different pointers shows that the buffers are kept per
// instance.
TEST_F(AdapterFeatures, InstancesHaveTheirOwnBuffers) {
    script.push_back({{0, {feature(1, 0, {1.0f}, "first")}}});
    start(1);
    MirlPluginHandle other = d->instantiate(d, 48000.0f);
    ASSERT_NE(other, nullptr);
    MirlFeatureList *mine = next();
    ASSERT_NE(mine, nullptr);
    MirlFeatureList *theirs = d->process(other, buffers, 0, 0);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    // The slot arrays are compared as well as the list arrays, since separate lists could still
    // share their slots.
    EXPECT_NE(mine[0].features, theirs[0].features);
    // TearDown cleans up h alone, so this instance has to be released here for the live count to
    // reach 0.
    d->cleanup(other);
    EXPECT_STREQ(v1(mine[0], 0).label, "first"); // untouched by the other's cleanup
}

// The second adapter keeps its default empty output list, so even index 0 is out of range and the
// warning reads "1, only should be 0". The conversion must cope with a list array of no elements.
TEST_F(AdapterFeatures, PluginWithoutOutputsGivesNull) {
    start(1);
    FakeAdapter none;
    none.config.script = {{{0, {feature(0, 0, {})}}}};
    const MirlPluginDescriptor *nd = none.getDescriptor();
    MirlPluginHandle nh = nd->instantiate(nd, 48000.0f);
    CaptureStderr();
    EXPECT_EQ(nd->process(nh, buffers, 0, 0), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "WARNING: PluginAdapterBase::Impl::convertFeatures: Too many "
                                   "outputs from plugin (1, only should be 0)\n");
    // The script has a single set, so this second call gets an empty one and returns null by the
    // ordinary path.
    EXPECT_EQ(nd->process(nh, buffers, 0, 0), nullptr); // an empty set
    // Must come before none goes out of scope at the end of the test, as cleanup still needs its
    // adapter.
    nd->cleanup(nh);
}

} // namespace
} // namespace adapter_test
