// MirlTestPlugin's identity, parameter, programs, configuration rules and output table, through
// its C++ interface.

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test-plugin/MirlTestPlugin.h"

namespace {

using Output = MirlTestPlugin::OutputDescriptor;

// Output 8 is input-summary, which has one bin per input channel. Its bin count therefore shows,
// through the public interface, which channel count the plugin is currently configured with.
unsigned int inputSummaryBins(const MirlTestPlugin &p) {
    const auto outputs = p.getOutputDescriptors();
    EXPECT_EQ(outputs.size(), 10u);
    // The checked access throws if the table is too short, so the test fails there and does not
    // read past the end.
    return outputs.at(8).binCount;
}

TEST(TestPluginIdentity, BothVariants) {
    const struct {
        bool freq;
        const char *identifier, *name;
        MirlTestPlugin::InputDomain domain;
    } cases[] = {
        {false, "mirl-test-plugin", "Mirl Test Plugin", MirlTestPlugin::TimeDomain},
        {true, "mirl-test-plugin-freq", "Mirl Test Plugin (Frequency-Domain Input)",
         MirlTestPlugin::FrequencyDomain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identifier);
        // The plugin is const and never initialised here: its identity, domain and channel limits
        // must be available to a host before it chooses a configuration.
        const MirlTestPlugin p(44100.0f, c.freq);
        EXPECT_EQ(p.getIdentifier(), c.identifier);
        EXPECT_EQ(p.getName(), c.name);
        EXPECT_EQ(p.getDescription(), "Test plugin for hosts handling various output types");
        EXPECT_EQ(p.getMaker(), "Prunwick");
        EXPECT_EQ(p.getPluginVersion(), 3);
        EXPECT_EQ(p.getCopyright(), "BSD");
        EXPECT_EQ(p.getInputDomain(), c.domain);
        EXPECT_EQ(p.getMirlApiVersion(), 2u);
        EXPECT_EQ(p.getType(), "Feature Extraction Plugin");
        EXPECT_EQ(p.getPreferredBlockSize(), 0u);
        EXPECT_EQ(p.getPreferredStepSize(), 0u);
        EXPECT_EQ(p.getMinChannelCount(), 1u);
        EXPECT_EQ(p.getMaxChannelCount(), 10u);
        EXPECT_TRUE(p.getPrograms().empty());
        EXPECT_EQ(p.getCurrentProgram(), "");
    }
}

TEST(TestPluginParameter, Descriptor) {
    const MirlTestPlugin p(44100.0f, false);
    const auto params = p.getParameterDescriptors();
    // An assertion and not an expectation, because the next line takes the first element and must
    // not run on an empty list.
    ASSERT_EQ(params.size(), 1u);
    const auto &d = params[0];
    EXPECT_EQ(d.identifier, "produce_output");
    EXPECT_EQ(d.name, "Produce some output");
    EXPECT_EQ(d.description,
              "Whether to produce any output. If this parameter is switched off, the plugin "
              "will produce no output. This is intended for basic testing of whether a host's "
              "parameter setting logic is functioning.");
    EXPECT_EQ(d.unit, "");
    EXPECT_EQ(d.minValue, 0.0f);
    EXPECT_EQ(d.maxValue, 1.0f);
    EXPECT_EQ(d.defaultValue, 1.0f);
    EXPECT_TRUE(d.isQuantized);
    // With a range of 0 to 1 and a step of 1, the parameter can only be off or on, and the default
    // of 1 means on.
    EXPECT_EQ(d.quantizeStep, 1.0f);
    EXPECT_TRUE(d.valueNames.empty());
}

// A set value is reduced to a switch and reads back as exactly 0 or 1, not as the number given.
// 0.5 itself reads 0 and 0.50001 reads 1. NaN reads 0, because any ordered comparison with it is
// false.
TEST(TestPluginParameter, SwitchesStrictlyAboveOneHalf) {
    const struct {
        float value, reads;
    } cases[] = {
        {0.5f, 0.0f}, {0.6f, 1.0f},  {0.50001f, 1.0f}, {1.0f, 1.0f},
        {0.0f, 0.0f}, {-3.0f, 0.0f}, {NAN, 0.0f},      {INFINITY, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        MirlTestPlugin p(44100.0f, false);
        // Start from the opposite state so that a setter that did nothing shows.
        p.setParameter("produce_output", c.reads == 1.0f ? 0.0f : 1.0f);
        p.setParameter("produce_output", c.value);
        EXPECT_EQ(p.getParameter("produce_output"), c.reads);
    }
}

// Identifiers must match in full: a different case, a trailing space or a mere prefix is not
// accepted. The parameter starts at 1 and the loop tries to set 0, so a loose match would show as
// a change.
TEST(TestPluginParameter, OtherIdentifiersAreIgnored) {
    MirlTestPlugin p(44100.0f, false);
    EXPECT_EQ(p.getParameter("produce_output"), 1.0f);
    for (const char *id : {"Produce_output", "produce_output ", "", "produce"}) {
        SCOPED_TRACE(id);
        p.setParameter(id, 0.0f);
        EXPECT_EQ(p.getParameter("produce_output"), 1.0f);
        EXPECT_EQ(p.getParameter(id), 0.0f);
    }
    // The plugin offers no programs, so selecting a name has no effect and raises no error.
    p.selectProgram("anything");
    EXPECT_EQ(p.getCurrentProgram(), "");
}

// Channel counts from 1 to 10 are accepted, matching the limits the plugin reports. Each refused
// call is followed by a look at the bin count, to show that a failed initialise leaves the
// configuration as it was.
TEST(TestPluginInitialise, ChannelRange) {
    MirlTestPlugin p(44100.0f, false);
    EXPECT_EQ(inputSummaryBins(p), 1u); // one channel until initialised
    EXPECT_FALSE(p.initialise(0, 512, 512));
    EXPECT_FALSE(p.initialise(11, 512, 512));
    EXPECT_EQ(inputSummaryBins(p), 1u);
    // A second successful call on the same object replaces the configuration: the count goes from
    // 1 to 10 here and back to 1 at the end.
    EXPECT_TRUE(p.initialise(10, 512, 1024));
    EXPECT_EQ(inputSummaryBins(p), 10u);
    EXPECT_FALSE(p.initialise(0, 512, 512)); // refused: keeps the earlier configuration
    EXPECT_EQ(inputSummaryBins(p), 10u);
    EXPECT_TRUE(p.initialise(1, 0, 0)); // sizes are not checked
    EXPECT_EQ(inputSummaryBins(p), 1u);
}

// Rows are matched to outputs by position, so the order is part of what is tested. It matters to
// callers, since features are looked up by output number, as inputSummaryBins does with 8.
TEST(TestPluginOutputs, Table) {
    const struct {
        const char *identifier, *name, *unit;
        // Zero bins, as for instants, means that a feature has a time but no values. The count is
        // still reported as fixed.
        unsigned int bins;
        Output::SampleType type;
        float rate;
        bool duration;
        const char *description;
    } expected[] = {
        {"instants", "Instants", "", 0, Output::VariableSampleRate, 0.0f, false,
         "Single time points without values"},
        {"curve-oss", "Curve: OneSamplePerStep", "", 1, Output::OneSamplePerStep, 0.0f, false,
         "A time series with one value per process block"},
        {"curve-fsr", "Curve: FixedSampleRate", "", 1, Output::FixedSampleRate, 2.5f, false,
         "A time series with equally-spaced values (independent of process step size)"},
        {"curve-fsr-timed", "Curve: FixedSampleRate/Timed", "", 1, Output::FixedSampleRate, 2.5f,
         false,
         "A time series with a fixed sample rate (independent of process step size) but with "
         "timestamps on features"},
        {"curve-vsr", "Curve: VariableSampleRate", "", 1, Output::VariableSampleRate, 0.0f, false,
         "A variably-spaced series of values"},
        {"grid-oss", "Grid: OneSamplePerStep", "", 10, Output::OneSamplePerStep, 0.0f, false,
         "A fixed-height grid of values with one column per process block"},
        {"grid-fsr", "Grid: FixedSampleRate", "", 10, Output::FixedSampleRate, 2.5f, false,
         "A fixed-height grid of values with equally-spaced columns (independent of process "
         "step size)"},
        {"notes-regions", "Notes or Regions", "", 1, Output::VariableSampleRate, 0.0f, true,
         "Variably-spaced features with one value and duration"},
        {"input-summary", "Data derived from inputs", "", 3, Output::OneSamplePerStep, 0.0f, false,
         "One-sample-per-step features with n values, where n is the number of input "
         "channels. Each feature contains, for each input channel, the first sample value on "
         "that channel plus the total number of non-zero samples on that channel. "
         "(\"Non-zero\" is determined by comparison against a magnitude threshold which is "
         "actually 1e-6 rather than exactly zero.)"},
        {"input-timestamp", "Input timestamp", "samples", 1, Output::OneSamplePerStep, 0.0f, false,
         "One-sample-per-step features with one value, containing the time in sample frames "
         "converted from the timestamp of the corresponding process input block."},
    };
    // Both input domains must describe the same ten outputs, so the whole table is checked against
    // each variant.
    for (bool freq : {false, true}) {
        MirlTestPlugin p(48000.0f, freq);
        // Three channels are used because 3 differs from the single channel assumed before
        // initialisation. Only the input-summary row follows this number; the other bin counts
        // stay at 0, 1 or 10.
        ASSERT_TRUE(p.initialise(3, 256, 512));
        const auto outputs = p.getOutputDescriptors();
        // Stops the test on a wrong size, since the loop indexes the ten expected rows with the
        // number of outputs returned.
        ASSERT_EQ(outputs.size(), 10u);
        for (size_t i = 0; i < outputs.size(); ++i) {
            const auto &o = outputs[i];
            const auto &e = expected[i];
            SCOPED_TRACE(e.identifier);
            EXPECT_EQ(o.identifier, e.identifier);
            EXPECT_EQ(o.name, e.name);
            EXPECT_EQ(o.description, e.description);
            EXPECT_EQ(o.unit, e.unit);
            EXPECT_TRUE(o.hasFixedBinCount);
            EXPECT_EQ(o.binCount, e.bins);
            EXPECT_TRUE(o.binNames.empty());
            // No extents are declared, so the minimum and maximum carry no meaning and are
            // expected to stay at zero. The same goes for the quantize step while isQuantized is
            // false.
            EXPECT_FALSE(o.hasKnownExtents);
            EXPECT_EQ(o.minValue, 0.0f);
            EXPECT_EQ(o.maxValue, 0.0f);
            EXPECT_FALSE(o.isQuantized);
            EXPECT_EQ(o.quantizeStep, 0.0f);
            EXPECT_EQ(o.sampleType, e.type);
            // The rate is 2.5 for the three FixedSampleRate outputs and 0 for the rest, whose
            // timing comes from the process step or from the features themselves.
            EXPECT_EQ(o.sampleRate, e.rate);
            EXPECT_EQ(o.hasDuration, e.duration);
        }
    }
}

} // namespace
