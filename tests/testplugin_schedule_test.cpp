// MirlTestPlugin's synthetic schedule through its C++ interface: windows, block-driven outputs,
// the final call and its repetition, reset and the produce-output gate.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-plugin/MirlTestPlugin.h"

namespace {

using _MirlPlugin::Mirl::RealTime;
using FeatureSet = MirlTestPlugin::FeatureSet;
using Labels = std::vector<std::string>;

// One initialised time-domain instance fed silent blocks, with its outputs fetched first as the
// adapter does, so that features are filed under their own outputs.
struct Session {
    // The step doubles as the block size, and the buffer holds one sample even for a step of 0, so
    // that there is an element to point at.
    explicit Session(unsigned int step = 512, float rate = 44100.0f)
        : plugin(rate, false), silence(step > 0 ? step : 1, 0.0f) {
        // A fatal ASSERT cannot be used in a constructor, so a failed initialise is reported here
        // but the test carries on.
        EXPECT_TRUE(plugin.initialise(1, step, step));
        // This fetch has an effect beyond filling the index: before it the plugin files every
        // feature under output 0, and the lookups below would find the wrong lists.
        const auto outputs = plugin.getOutputDescriptors();
        // The position of a descriptor is the key its features have in a FeatureSet, so tests can
        // name outputs by identifier.
        for (size_t i = 0; i < outputs.size(); ++i) index[outputs[i].identifier] = int(i);
    }

    // Hands over one channel, matching the channel count given to initialise in the constructor.
    // The time may jump or go backwards from call to call, which several tests use.
    FeatureSet block(RealTime t) {
        const float *channels[] = {silence.data()};
        return plugin.process(channels, t);
    }

    // An output absent from the set and one with an empty list both give no labels. An identifier
    // the plugin does not declare makes index.at throw, so a misspelt name cannot pass as an empty
    // output.
    Labels labels(const FeatureSet &set, const std::string &output) const {
        Labels out;
        const auto it = set.find(index.at(output));
        if (it != set.end()) {
            for (const auto &f : it->second) out.push_back(f.label);
        }
        return out;
    }

    // Returns a reference into the caller's set, so the set must be a named object that outlives
    // it; a temporary would leave it dangling. The static empty list stands in when the output has
    // no entry.
    const MirlTestPlugin::FeatureList &list(const FeatureSet &set, const std::string &output) {
        static const MirlTestPlugin::FeatureList none;
        const auto it = set.find(index.at(output));
        return it == set.end() ? none : it->second;
    }

    MirlTestPlugin plugin;
    std::vector<float> silence;
    std::map<std::string, int> index;
};

RealTime at(int sec, int nsec = 0) { return RealTime(sec, nsec); }

// Calls featuresFrom directly, with no input, so the two input outputs that process adds are not
// in the set. A window of 512 samples lasts about 11.6 ms, so each schedule contributes just its
// feature at 0.
TEST(TestPluginSchedule, FirstBlock) {
    Session run;
    const FeatureSet set = run.plugin.featuresFrom(at(0), false);

    const struct {
        const char *output, *label;
        bool timed;
        size_t values;
    } expected[] = {
        {"instants", "1 of 10 at 0", true, 0},
        {"curve-oss", "1 of 20: 0 at 0", false, 1},
        {"curve-fsr", "1 of 10: 0 at 0", false, 1},
        {"curve-fsr-timed", "1 of 10: 0 at 0 snap to 0", true, 1},
        {"curve-vsr", "1 of 10: 0 at 0", true, 1},
        {"grid-oss", "1 of 20 at 0", false, 10},
        {"notes-regions", "1 of 10: 0 at 0 dur. 1.75", true, 1},
    };
    // "grid-fsr" is the schedule output left out: its features come with the final call.
    EXPECT_EQ(set.size(), 7u);
    for (const auto &e : expected) {
        SCOPED_TRACE(e.output);
        const auto &list = run.list(set, e.output);
        // Fatal, because list[0] is read next; the same holds for the value count before values[0]
        // below.
        ASSERT_EQ(list.size(), 1u);
        const auto &f = list[0];
        EXPECT_EQ(f.label, e.label);
        EXPECT_EQ(f.hasTimestamp, e.timed);
        // Checked for untimed features as well: their timestamp must still be zero, not left over
        // from something else.
        EXPECT_EQ(f.timestamp.sec, 0);
        EXPECT_EQ(f.timestamp.nsec, 0);
        ASSERT_EQ(f.values.size(), e.values);
        if (e.values == 1) {
            EXPECT_EQ(f.values[0], 0.0f);
        }
        EXPECT_EQ(f.hasDuration, std::string(e.output) == "notes-regions");
    }
    const auto &note = run.list(set, "notes-regions").at(0);
    EXPECT_EQ(note.duration.sec, 1);
    // 1.75 s is held as 1 s plus 750000000 ns.
    EXPECT_EQ(note.duration.nsec, 750000000);
    const auto &grid = run.list(set, "grid-oss").at(0).values;
    // The first grid column rises from 2/30 in bin 0 to 11/30 in bin 9. Exact comparison works
    // because the expected value is computed in single precision as well.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(grid[i], float(i + 2) / 30.0f) << i;
}

// Windows include their start and exclude their end. With 1.5 s windows the instant at 1.5 s must
// be missing from the first call and present in the second, so that adjoining blocks neither
// repeat nor lose it.
TEST(TestPluginSchedule, FeatureAtWindowEndBelongsToNextWindow) {
    Session run(66150); // exactly 1.5 s at 44100 Hz
    const FeatureSet first = run.block(at(0));
    EXPECT_EQ(run.labels(first, "instants"), Labels{"1 of 10 at 0"});
    EXPECT_EQ(run.labels(first, "curve-vsr"), (Labels{"1 of 10: 0 at 0", "2 of 10: 0.1 at 0.75"}));
    EXPECT_EQ(run.labels(first, "notes-regions"),
              (Labels{"1 of 10: 0 at 0 dur. 1.75", "2 of 10: 0.1 at 1 dur. 0.5"}));

    const FeatureSet second = run.block(at(1, 500000000));
    EXPECT_EQ(run.labels(second, "instants"), Labels{"2 of 10 at 1.5"});
    // Points lie 0.75 s apart, so the window from 1.5 s to 3 s holds those at 1.5 and 2.25; the
    // one at 3 s is left for the next.
    EXPECT_EQ(run.labels(second, "curve-vsr"),
              (Labels{"3 of 10: 0.2 at 1.5", "4 of 10: 0.3 at 2.25"}));
    // Notes start a second apart and are filed by their start alone: the second one, from 1 s to
    // 1.5 s, is not given again, and the one at 3 s is not yet due.
    EXPECT_EQ(run.labels(second, "notes-regions"), Labels{"3 of 10: 0.2 at 2 dur. 1.75"});
}

// The last instant, at 13.5 s, is the latest instant-driven feature: a window starting at it
// still holds it, one starting a nanosecond later holds none, final or not.
TEST(TestPluginSchedule, NothingInstantDrivenAfterTheLastInstant) {
    const struct {
        RealTime start;
        bool final;
        Labels instants;
    } cases[] = {
        {at(13, 500000000), false, {"10 of 10 at 13.5"}},
        {at(13, 500000000), true, {"10 of 10 at 13.5"}},
        {at(13, 500000001), false, {}},
        {at(13, 500000001), true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start.toString() + (c.final ? " final" : ""));
        Session run;
        const FeatureSet set = run.plugin.featuresFrom(c.start, c.final);
        EXPECT_EQ(run.labels(set, "instants"), c.instants);
        // The last curve point is at 6.75 s and the last note starts at 9 s, so both outputs are
        // already exhausted at each of these starts, even though a final call has no later window
        // to leave them to.
        EXPECT_TRUE(run.list(set, "curve-vsr").empty());
        EXPECT_TRUE(run.list(set, "notes-regions").empty());
    }
}

TEST(TestPluginSchedule, BlockDrivenOutputsFollowTheBlockNumber) {
    Session run;
    for (int b = 0; b < 3; ++b) run.block(at(7)); // block timestamps do not drive these
    // The fourth block goes back in time, from 7 s to 0.5 s. Its number still picks the fourth
    // value, while its timestamp supplies the time in the one-per-step labels.
    const FeatureSet fourth = run.block(at(0, 500000000));
    EXPECT_EQ(run.labels(fourth, "curve-oss"), Labels{"4 of 20: 0.15 at 0.5"});
    EXPECT_EQ(run.list(fourth, "curve-oss").at(0).values.at(0), 0.15f);
    // The time here comes from the block number, not the timestamp: index 3 times a spacing of 0.4
    // s is 1.2 s.
    EXPECT_EQ(run.labels(fourth, "curve-fsr"), Labels{"4 of 10: 0.3 at 1.2"});
    // Snapping goes to the nearest multiple of 0.4 s: 0.333 is nearer to 0.4 than to 0.
    EXPECT_EQ(run.labels(fourth, "curve-fsr-timed"), Labels{"4 of 10: 0.3 at 0.333 snap to 0.4"});
    EXPECT_EQ(run.labels(fourth, "grid-oss"), Labels{"4 of 20 at 0.5"});

    // The fixed-rate curves stop after block 4, the one-per-step ones after block 19.
    for (int b = 4; b < 20; ++b) {
        const FeatureSet set = run.block(at(20));
        // The fixed-rate curves have ten values but give just the first five during processing;
        // indices 5 to 9 are held back for the final call.
        EXPECT_EQ(run.list(set, "curve-fsr").size(), b <= 4 ? 1u : 0u) << b;
        EXPECT_EQ(run.list(set, "curve-oss").size(), 1u) << b;
        if (b == 19) {
            EXPECT_EQ(run.labels(set, "curve-oss"), Labels{"20 of 20: 0.95 at 20"});
            EXPECT_EQ(run.labels(set, "grid-oss"), Labels{"20 of 20 at 20"});
        }
    }
    // This is the 21st block, one past the end of the twenty-step schedules.
    const FeatureSet after = run.block(at(20));
    EXPECT_TRUE(run.list(after, "curve-oss").empty());
    EXPECT_TRUE(run.list(after, "grid-oss").empty());
}

TEST(TestPluginSchedule, FinalCallAfterSevenBlocks) {
    Session run;
    for (int b = 0; b < 7; ++b) run.block(at(30 + b)); // past every instant-driven time
    const FeatureSet set = run.plugin.getRemainingFeatures();

    // Although seven blocks have run, the list starts at the sixth value: the sixth and seventh
    // blocks gave no fixed-rate value, so resuming at the block count would lose two.
    EXPECT_EQ(run.labels(set, "curve-fsr"),
              (Labels{"6 of 10: 0.5 at 2", "7 of 10: 0.6 at 2.4", "8 of 10: 0.7 at 2.8",
                      "9 of 10: 0.8 at 3.2", "10 of 10: 0.9 at 3.6"}));
    EXPECT_EQ(run.labels(set, "curve-fsr-timed"),
              (Labels{"6 of 10: 0.5 at 2 snap to 2", "7 of 10: 0.6 at 2.166 snap to 2",
                      "8 of 10: 0.7 at 2.333 snap to 2.4", "9 of 10: 0.8 at 4 snap to 4",
                      "10 of 10: 0.9 at 4 snap to 4"}));
    // The whole grid arrives in this one call, however many blocks came before.
    EXPECT_EQ(run.labels(set, "grid-fsr"),
              (Labels{"1 of 10 at 0", "2 of 10 at 0.4", "3 of 10 at 0.8", "4 of 10 at 1.2",
                      "5 of 10 at 1.6", "6 of 10 at 2", "7 of 10 at 2.4", "8 of 10 at 2.8",
                      "9 of 10 at 3.2", "10 of 10 at 3.6"}));
    const auto &grid = run.list(set, "grid-fsr");
    ASSERT_EQ(grid.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_FALSE(grid[k].hasTimestamp);
        ASSERT_EQ(grid[k].values.size(), 10u);
        // Each column is the one before shifted by a bin: column 0 runs from 0.1 to 0.55 and
        // column 9 from 0.55 to 1.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(grid[k].values[i], float(k + i + 2) / 20.0f);
    }
    EXPECT_TRUE(run.list(set, "instants").empty());
    EXPECT_TRUE(run.list(set, "curve-oss").empty());
    EXPECT_TRUE(run.list(set, "grid-oss").empty());
    // Counts keys instead of using list(), which cannot tell an absent output from an empty one.
    // The final call has no input, so there must be no entry at all.
    EXPECT_EQ(set.count(run.index.at("input-summary")), 0u);
    EXPECT_EQ(set.count(run.index.at("input-timestamp")), 0u);
}

// Three blocks used up indices 0 to 2, so the final call owes indices 3 to 9, seven features. The
// snapped time appears in the label alone; the timestamp keeps the raw one, such as 333333343 ns
// for a third of a second held as a float.
TEST(TestPluginSchedule, FinalCallAfterThreeBlocksCompletesTheTimedCurve) {
    Session run;
    for (int b = 0; b < 3; ++b) run.block(at(30 + b));
    const FeatureSet set = run.plugin.getRemainingFeatures();
    // Timestamps are the unsnapped single-precision times, to the nanosecond.
    const struct {
        int sec, nsec;
        const char *label;
    } expected[] = {
        {0, 333333343, "4 of 10: 0.3 at 0.333 snap to 0.4"},
        {2, 0, "5 of 10: 0.4 at 2 snap to 2"},
        {2, 0, "6 of 10: 0.5 at 2 snap to 2"},
        {2, 166666746, "7 of 10: 0.6 at 2.166 snap to 2"},
        {2, 333333254, "8 of 10: 0.7 at 2.333 snap to 2.4"},
        {4, 0, "9 of 10: 0.8 at 4 snap to 4"},
        {4, 0, "10 of 10: 0.9 at 4 snap to 4"},
    };
    const auto &timed = run.list(set, "curve-fsr-timed");
    // Fatal, since the loop indexes the seven expected rows by the size of this list.
    ASSERT_EQ(timed.size(), 7u);
    for (size_t j = 0; j < timed.size(); ++j) {
        SCOPED_TRACE(expected[j].label);
        EXPECT_EQ(timed[j].label, expected[j].label);
        EXPECT_TRUE(timed[j].hasTimestamp);
        EXPECT_EQ(timed[j].timestamp.sec, expected[j].sec);
        EXPECT_EQ(timed[j].timestamp.nsec, expected[j].nsec);
        EXPECT_EQ(timed[j].values.at(0), float(j + 3) / 10.0f);
    }
    EXPECT_EQ(run.list(set, "curve-fsr").size(), 7u);
    EXPECT_EQ(run.labels(set, "curve-fsr").at(0), "4 of 10: 0.3 at 1.2");
}

// A final call moves the state on like a block does: the window end advances by one step, from 3 s
// to 4.5 s, and the block count rises by one. It therefore repeats all but the features that the
// move has passed.
TEST(TestPluginSchedule, RepeatedFinalCallStartsAtTheMovedWindowEnd) {
    Session run(66150); // 1.5 s windows
    run.block(at(0));
    run.block(at(1, 500000000)); // the last window ends at 3 s

    const struct {
        const char *output;
        size_t first, second;
    } expected[] = {
        {"instants", 8, 7},      // from 3 s, then from 4.5 s
        {"curve-vsr", 6, 4},     // 3 .. 6.75, then 4.5 .. 6.75
        {"notes-regions", 7, 5}, // 3 .. 9, then 5 .. 9
        {"curve-fsr", 8, 7},     // j from the block count (2, then 3) to 9
        {"curve-fsr-timed", 8, 7}, {"grid-fsr", 10, 10}, {"curve-oss", 0, 0},
    };
    // These two calls must stay in this order and next to each other, as each one changes where
    // the next starts.
    const FeatureSet first = run.plugin.getRemainingFeatures();
    const FeatureSet second = run.plugin.getRemainingFeatures();
    for (const auto &e : expected) {
        SCOPED_TRACE(e.output);
        EXPECT_EQ(run.list(first, e.output).size(), e.first);
        EXPECT_EQ(run.list(second, e.output).size(), e.second);
    }
    EXPECT_EQ(run.labels(first, "instants").at(0), "3 of 10 at 3");
    EXPECT_EQ(run.labels(second, "instants").at(0), "4 of 10 at 4.5");
    EXPECT_EQ(run.labels(second, "curve-fsr").at(0), "4 of 10: 0.3 at 1.2");
}

TEST(TestPluginSchedule, ResetRewindsTheBlockCountOnly) {
    Session run(66150);
    for (int b = 0; b < 5; ++b) run.block(at(20 + b)); // the last window ends at 25.5 s
    run.plugin.reset();

    // The window end stays at 25.5 s, past every instant-driven time; the block count is 0.
    const FeatureSet rest = run.plugin.getRemainingFeatures();
    EXPECT_TRUE(run.list(rest, "instants").empty());
    EXPECT_TRUE(run.list(rest, "notes-regions").empty());
    // With the count still at 5 this would be five values; ten shows that the curve starts over
    // from index 0.
    EXPECT_EQ(run.list(rest, "curve-fsr").size(), 10u);

    // The final call has itself advanced the block count, so a second reset is needed before the
    // next block can be number 0 again.
    run.plugin.reset();
    const FeatureSet set = run.block(at(0));
    EXPECT_EQ(run.labels(set, "curve-oss"), Labels{"1 of 20: 0 at 0"});
    EXPECT_EQ(run.labels(set, "curve-fsr"), Labels{"1 of 10: 0 at 0"});
}

// The timestamps are multiples of 512 samples at 44100 Hz, cut to whole nanoseconds: one step is
// 11609977 ns.
TEST(TestPluginSchedule, ProduceOutputGate) {
    Session run;
    run.block(at(0));
    run.block(at(0, 11609977));
    run.plugin.setParameter("produce_output", 0.0f);
    // The whole set is empty, including the outputs that report on the input.
    EXPECT_TRUE(run.block(at(0, 23219954)).empty());
    EXPECT_TRUE(run.block(at(0, 34829931)).empty());
    EXPECT_TRUE(run.plugin.getRemainingFeatures().empty());

    run.plugin.setParameter("produce_output", 1.0f);
    const FeatureSet set = run.block(at(0, 46439909));
    // Five blocks were passed in, but this is the third value: the two given while output was off
    // did not count. The time shown is the block's own, 0.046 s.
    EXPECT_EQ(run.labels(set, "curve-oss"), Labels{"3 of 20: 0.1 at 0.046"});
    // Switched off, nothing moved: this was block 2, so the final call gives j = 3 .. 9.
    const FeatureSet rest = run.plugin.getRemainingFeatures();
    // The window now ends at about 0.058 s, so the instant at 0 is past and the nine from 1.5 s to
    // 13.5 s remain.
    EXPECT_EQ(run.labels(rest, "instants").size(), 9u);
    EXPECT_EQ(run.labels(rest, "curve-fsr").front(), "4 of 10: 0.3 at 1.2");
    EXPECT_EQ(run.list(rest, "curve-fsr").size(), 7u);
}

// Without initialise the step is 0, so windows have no length and nothing instant-driven can fall
// inside one, while the outputs that go by block number work as usual.
TEST(TestPluginSchedule, BeforeInitialiseOnlyBlockDrivenOutputs) {
    MirlTestPlugin plugin(44100.0f, false);
    std::map<std::string, int> index;
    const auto outputs = plugin.getOutputDescriptors();
    for (size_t i = 0; i < outputs.size(); ++i) index[outputs[i].identifier] = int(i);

    // A non-zero sample makes a stray read visible: had it been used, the summary below would not
    // be 0.
    const float sample = 1.0f;
    const float *channels[] = {&sample};
    const FeatureSet set = plugin.process(channels, RealTime(0, 0));
    std::vector<int> keys;
    for (const auto &entry : set) keys.push_back(entry.first);
    // Comparing vectors also fixes the order of the keys, not just which ones are there.
    EXPECT_EQ(keys, (std::vector<int>{index["curve-oss"], index["curve-fsr"],
                                      index["curve-fsr-timed"], index["grid-oss"],
                                      index["input-summary"], index["input-timestamp"]}));
    // Block size 0: no input read, 0 for the one channel.
    EXPECT_EQ(set.at(index["input-summary"]).at(0).values, std::vector<float>{0.0f});

    const FeatureSet rest = plugin.getRemainingFeatures();
    // The block's empty window ended where it began, at 0, so the final call still has all ten
    // instants to give, including the one at 0.
    EXPECT_EQ(rest.at(index["instants"]).size(), 10u);
    EXPECT_EQ(rest.at(index["curve-vsr"]).size(), 10u);
    EXPECT_EQ(rest.at(index["notes-regions"]).size(), 10u);
}

TEST(TestPluginSchedule, WithoutFetchedOutputsEverythingLandsInOutputZero) {
    MirlTestPlugin plugin(44100.0f, false);
    ASSERT_TRUE(plugin.initialise(1, 512, 512));
    const FeatureSet set = plugin.featuresFrom(RealTime(0, 0), false);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->first, 0);
    // The same seven features that FirstBlock finds under seven separate outputs, here in one
    // list.
    EXPECT_EQ(set.begin()->second.size(), 7u);
}

// Until its outputs are fetched an instance files everything under output 0; from the first
// fetch on, and still after a second one, each feature under its own output.
TEST(TestPluginSchedule, FilingFollowsEachFetchOfTheOutputs) {
    MirlTestPlugin plugin(44100.0f, false);
    ASSERT_TRUE(plugin.initialise(1, 512, 512));
    const std::vector<float> silence(512, 0.0f);
    // Two pointers, because the second round of the loop initialises the plugin with two channels.
    const float *channels[] = {silence.data(), silence.data()};

    FeatureSet set = plugin.process(channels, RealTime(0, 0));
    ASSERT_EQ(set.size(), 1u);
    // Seven scheduled features plus one each for "input-summary" and "input-timestamp", which
    // process adds.
    EXPECT_EQ(set.at(0).size(), 9u);

    for (unsigned int fetch = 1; fetch <= 2; ++fetch) {
        SCOPED_TRACE(fetch);
        // The loop counter also serves as the channel count. Initialising again does not rewind
        // the block count, so the labels below go on with the second and third blocks.
        ASSERT_TRUE(plugin.initialise(fetch, 512, 512));
        std::map<std::string, int> index;
        const auto outputs = plugin.getOutputDescriptors();
        for (size_t i = 0; i < outputs.size(); ++i) index[outputs[i].identifier] = int(i);

        // Blocks 1 and 2, again at 0: everything but "grid-fsr", one feature each.
        set = plugin.process(channels, RealTime(0, 0));
        std::map<std::string, std::string> labels;
        for (const auto &output : set) {
            ASSERT_EQ(output.second.size(), 1u);
            // Goes from key back to identifier through the descriptors just fetched, so a feature
            // filed under the wrong output shows up as a wrong pair in the comparison.
            labels[outputs.at(output.first).identifier] = output.second.front().label;
        }
        const std::string block = std::to_string(fetch + 1);
        const std::map<std::string, std::string> expected = {
            {"instants", "1 of 10 at 0"},
            {"curve-oss", block + " of 20: " + (fetch == 1 ? "0.05" : "0.1") + " at 0"},
            {"curve-fsr", block + " of 10: " + (fetch == 1 ? "0.1 at 0.4" : "0.2 at 0.8")},
            {"curve-fsr-timed",
             block + " of 10: " + (fetch == 1 ? "0.1 at 0" : "0.2 at 0.166") + " snap to 0"},
            {"curve-vsr", "1 of 10: 0 at 0"},
            {"grid-oss", block + " of 20 at 0"},
            {"notes-regions", "1 of 10: 0 at 0 dur. 1.75"},
            {"input-summary", ""},
            {"input-timestamp", ""},
        };
        EXPECT_EQ(labels, expected);
        // The summary holds one value per channel: one in the first round, two in the second.
        EXPECT_EQ(set.at(index.at("input-summary")).front().values.size(), fetch);
    }
}

TEST(TestPluginSchedule, SampleRateBelowOneHertzGivesWindowsWithoutLength) {
    // NaN compares false with every bound, so it is a case of its own beside the rates that are
    // zero, too small or negative.
    for (float rate : {0.0f, 0.5f, -44100.0f, NAN}) {
        SCOPED_TRACE(rate);
        Session run(512, rate);
        const FeatureSet set = run.block(RealTime(0, 0));
        // The instant at 0 would be in any window of length; this one has none.
        EXPECT_TRUE(run.list(set, "instants").empty());
        EXPECT_EQ(run.labels(set, "curve-oss"), Labels{"1 of 20: 0 at 0"});
        EXPECT_EQ(run.list(set, "input-timestamp").at(0).values, std::vector<float>{0.0f});
        const FeatureSet later = run.block(RealTime(1, 0));
        // The block is at 1 s, yet the reported value stays 0 at such a rate.
        EXPECT_EQ(run.list(later, "input-timestamp").at(0).values, std::vector<float>{0.0f});

        // The final call starts where the last (empty) window began.
        const FeatureSet rest = run.plugin.getRemainingFeatures();
        // That window began and ended at 1 s, so the instant at 0 is lost for good and the next
        // one due is at 1.5 s, leaving nine.
        EXPECT_EQ(run.labels(rest, "instants").front(), "2 of 10 at 1.5");
        EXPECT_EQ(run.list(rest, "instants").size(), 9u);
    }
}

} // namespace
