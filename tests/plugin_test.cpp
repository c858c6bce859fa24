/*
 * Checks what a plugin gets from the model when it implements only the operations it must, and
 * what the model's plain data types hold when newly made. A small plugin supplies the required
 * overrides with fixed answers, so any other answer it gives comes from the base classes. The
 * descriptor and feature tests need no plugin: they create the structures and read their fields,
 * and for features also copy and assign them. The numeric values of the enumerations are pinned
 * too. No test depends on another, as each builds its own objects.
 */
#include "plugin-model/Plugin.h"

#include <gtest/gtest.h>

#include <string>

using _MirlPlugin::Mirl::Plugin;
using _MirlPlugin::Mirl::PluginBase;
using _MirlPlugin::Mirl::RealTime;

namespace {

// Provides the pure operations only, so everything else comes from the model's defaults.
class MinimalPlugin : public Plugin {
public:
    // The rate is only handed to the base class, which keeps it; inputSampleRate reads it back
    // from there.
    explicit MinimalPlugin(float rate) : Plugin(rate) {}

    std::string getIdentifier() const override { return "minimal"; }
    std::string getName() const override { return "Minimal"; }
    std::string getDescription() const override { return ""; }
    std::string getMaker() const override { return ""; }
    std::string getCopyright() const override { return ""; }
    int getPluginVersion() const override { return 1; }

    // Accepts any channel count, step and block, but the tests do not call it: the defaults are
    // read from a plugin that was only constructed.
    bool initialise(unsigned int, unsigned int, unsigned int) override { return true; }
    void reset() override {}
    InputDomain getInputDomain() const override { return TimeDomain; }
    OutputList getOutputDescriptors() const override { return OutputList(); }
    FeatureSet process(const float *const *, RealTime) override { return FeatureSet(); }
    FeatureSet getRemainingFeatures() override { return FeatureSet(); }

    // Makes the member inherited from the base class readable from a test.
    float inputSampleRate() const { return m_inputSampleRate; }
};

TEST(PluginDefaults, MinimalPluginGetsTheModelDefaults) {
    MinimalPlugin plugin(44100.0f);
    // Parameters and programs are asked for through PluginBase, so they are reached by way of the
    // base interface and not just through the concrete class.
    const PluginBase &base = plugin;
    EXPECT_EQ(base.getMirlApiVersion(), 2u);
    EXPECT_EQ(base.getType(), "Feature Extraction Plugin");
    EXPECT_TRUE(base.getParameterDescriptors().empty());
    EXPECT_TRUE(base.getPrograms().empty());
    EXPECT_EQ(base.getCurrentProgram(), "");
    // With no parameters declared, any identifier, the empty one included, reads as 0 and is not
    // an error.
    EXPECT_EQ(base.getParameter("anything"), 0.0f);
    EXPECT_EQ(base.getParameter(""), 0.0f);
    // Both preferred sizes default to 0, while the channel range defaults to exactly one channel.
    EXPECT_EQ(plugin.getPreferredBlockSize(), 0u);
    EXPECT_EQ(plugin.getPreferredStepSize(), 0u);
    EXPECT_EQ(plugin.getMinChannelCount(), 1u);
    EXPECT_EQ(plugin.getMaxChannelCount(), 1u);
    EXPECT_EQ(plugin.inputSampleRate(), 44100.0f);
}

// The default setters accept unknown names without an error and store nothing, so the values read
// afterwards equal those of an untouched plugin.
TEST(PluginDefaults, SetParameterAndSelectProgramChangeNothing) {
    MinimalPlugin plugin(48000.0f);
    plugin.setParameter("anything", 5.0f);
    plugin.selectProgram("some program");
    EXPECT_EQ(plugin.getParameter("anything"), 0.0f);
    EXPECT_EQ(plugin.getCurrentProgram(), "");
    EXPECT_TRUE(plugin.getPrograms().empty());
    EXPECT_TRUE(plugin.getParameterDescriptors().empty());
}

// Pins the numbers behind the names, so reordering the enumerators or inserting one ahead of
// others fails here, even where code using only the names would still compile.
TEST(PluginDefaults, EnumerationValuesAreFixed) {
    EXPECT_EQ(int(Plugin::TimeDomain), 0);
    EXPECT_EQ(int(Plugin::FrequencyDomain), 1);
    EXPECT_EQ(int(Plugin::OutputDescriptor::OneSamplePerStep), 0);
    EXPECT_EQ(int(Plugin::OutputDescriptor::FixedSampleRate), 1);
    EXPECT_EQ(int(Plugin::OutputDescriptor::VariableSampleRate), 2);
}

TEST(PluginDefaults, ParameterDescriptorIsEmpty) {
    // A const object without an initializer compiles only if the type sets its own defaults, so
    // the zeros below do not depend on what was in memory.
    const PluginBase::ParameterDescriptor d;
    EXPECT_TRUE(d.identifier.empty());
    EXPECT_TRUE(d.name.empty());
    EXPECT_TRUE(d.description.empty());
    EXPECT_TRUE(d.unit.empty());
    EXPECT_EQ(d.minValue, 0.0f);
    EXPECT_EQ(d.maxValue, 0.0f);
    EXPECT_EQ(d.defaultValue, 0.0f);
    EXPECT_FALSE(d.isQuantized);
    EXPECT_EQ(d.quantizeStep, 0.0f);
    EXPECT_TRUE(d.valueNames.empty());
}

TEST(PluginDefaults, OutputDescriptorIsOneSamplePerStepWithNoBins) {
    const Plugin::OutputDescriptor d;
    EXPECT_TRUE(d.identifier.empty());
    EXPECT_TRUE(d.name.empty());
    EXPECT_TRUE(d.description.empty());
    EXPECT_TRUE(d.unit.empty());
    EXPECT_FALSE(d.hasFixedBinCount);
    EXPECT_EQ(d.binCount, 0u);
    EXPECT_TRUE(d.binNames.empty());
    EXPECT_FALSE(d.hasKnownExtents);
    EXPECT_EQ(d.minValue, 0.0f);
    EXPECT_EQ(d.maxValue, 0.0f);
    EXPECT_FALSE(d.isQuantized);
    EXPECT_EQ(d.quantizeStep, 0.0f);
    // The sample type has a meaningful default where the other fields are empty, zero or false.
    // With it a sample rate of 0 is consistent, as one sample is given per step.
    EXPECT_EQ(d.sampleType, Plugin::OutputDescriptor::OneSamplePerStep);
    EXPECT_EQ(d.sampleRate, 0.0f);
    EXPECT_FALSE(d.hasDuration);
}

TEST(PluginDefaults, FeatureIsEmptyAndCopiesEveryField) {
    const Plugin::Feature empty;
    EXPECT_FALSE(empty.hasTimestamp);
    EXPECT_EQ(empty.timestamp.sec, 0);
    EXPECT_EQ(empty.timestamp.nsec, 0);
    EXPECT_FALSE(empty.hasDuration);
    EXPECT_EQ(empty.duration.sec, 0);
    EXPECT_EQ(empty.duration.nsec, 0);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_TRUE(empty.label.empty());

    Plugin::Feature f;
    f.hasTimestamp = true;
    f.timestamp = RealTime(3, 250000000);
    f.hasDuration = true;
    f.duration = RealTime(0, 500000000);
    f.values = {1.0f, -2.5f};
    f.label = "onset";

    // Compares with literals and not with the source object, because the same check runs again
    // after the source has been changed.
    auto expectSame = [](const Plugin::Feature &copy) {
        EXPECT_TRUE(copy.hasTimestamp);
        EXPECT_EQ(copy.timestamp, RealTime(3, 250000000));
        EXPECT_TRUE(copy.hasDuration);
        EXPECT_EQ(copy.duration, RealTime(0, 500000000));
        EXPECT_EQ(copy.values, (std::vector<float>{1.0f, -2.5f}));
        EXPECT_EQ(copy.label, "onset");
    };
    const Plugin::Feature copied(f);
    expectSame(copied);
    // Default construction followed by assignment tests the assignment operator, which is separate
    // from the copy constructor used above.
    Plugin::Feature assigned;
    assigned = f;
    // The copies own their sequences and strings: changing the source leaves them alone.
    f.values.push_back(9.0f);
    f.label = "changed";
    expectSame(copied);
    expectSame(assigned);
}

} // namespace
