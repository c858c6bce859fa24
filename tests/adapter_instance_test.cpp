// Instances through the flat functions: creation and cleanup, forwarding, the output cache and
// output records.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "adapter_fakes.h"

namespace adapter_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One adapter with a descriptor; tests adjust the config before calling describe().
class AdapterInstance : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so config changes made here do not carry over. The
    // adapter must outlive its handles, so tests clean them up before it is destroyed.
    FakeAdapter adapter;
    // Null until describe() has run; make() dereferences it, so describe() has to come first.
    const MirlPluginDescriptor *d = nullptr;

    // ASSERT_NE works only in a function returning void, so the descriptor is left in d instead of
    // being returned.
    void describe() {
        d = adapter.getDescriptor();
        ASSERT_NE(d, nullptr);
    }
    // The caller owns the handle and passes it to d->cleanup(). A null result is recorded as a
    // failure but still returned.
    MirlPluginHandle make(float rate = 44100.0f) {
        MirlPluginHandle h = d->instantiate(d, rate);
        EXPECT_NE(h, nullptr);
        return h;
    }
};

// Follows two instances of one descriptor: both resolve to the same adapter, yet rate, outputs and
// lifetime belong to each instance. Removing the first must leave the second fully usable.
TEST_F(AdapterInstance, TwoInstancesAreIndependent) {
    adapter.config.fixedOutputs = outputs(2);
    describe();
    MirlPluginHandle a = make(22050.0f);
    MirlPluginHandle b = make(96000.0f);
    ASSERT_NE(a, b);
    EXPECT_EQ(asPlugin(a)->sampleRate(), 22050.0f); // the host's rate, not the probe's
    EXPECT_EQ(asPlugin(b)->sampleRate(), 96000.0f);
    EXPECT_EQ(Impl::lookupAdapter(a), Impl::lookupAdapter(b));
    EXPECT_EQ(FakePlugin::live, 2);

    // Loads the outputs of a before it goes, so the later query on b shows that cleaning up a did
    // not disturb b.
    EXPECT_EQ(d->getOutputCount(a), 2u);
    d->cleanup(a);
    EXPECT_EQ(Impl::lookupAdapter(a), nullptr);
    EXPECT_EQ(FakePlugin::live, 1);

    // First real use of b after its sibling is gone: it must still be found, initialise and list
    // its outputs.
    EXPECT_EQ(d->initialise(b, 1, 256, 512), 1);
    EXPECT_EQ(d->getOutputCount(b), 2u);
    MirlOutputDescriptor *o = d->getOutputDescriptor(b, 1);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->identifier, "out1");
    d->releaseOutputDescriptor(o);
    d->cleanup(b);
    EXPECT_EQ(FakePlugin::live, 0);
    EXPECT_EQ(Impl::m_adapterMap->size(), 1u); // the descriptor key stays
}

TEST_F(AdapterInstance, InstantiateRefusesWhatIsNotADescriptor) {
    describe();
    MirlPluginHandle h = make();

    // An unknown address: the warning, with the address in hexadecimal.
    MirlPluginDescriptor stranger;
    // The record is all zero bytes, so its contents are defined. What makes it a stranger is its
    // address, which no adapter has registered.
    std::memset(&stranger, 0, sizeof stranger);
    // CaptureStderr and GetCapturedStderr must come in pairs, since gtest allows one stderr
    // capture at a time.
    CaptureStderr();
    EXPECT_EQ(d->instantiate(&stranger, 44100.0f), nullptr);
    char address[32];
    // %llx gives lower-case digits without a prefix; the 0x comes from the expected text below.
    // The cast makes the argument match the format on any pointer width.
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&stranger)));
    EXPECT_EQ(GetCapturedStderr(), std::string("WARNING: PluginAdapterBase::Impl::mirlInstantiate: "
                                               "Descriptor 0x") +
                                       address + " not in adapter map\n");

    // A live handle in place of the descriptor: refused without a word.
    CaptureStderr();
    // The handle is itself known to the registry, so the "not in adapter map" warning does not
    // apply, but what it names is an instance and cannot serve as a descriptor.
    EXPECT_EQ(d->instantiate(static_cast<const MirlPluginDescriptor *>(h), 44100.0f), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");

    // createPlugin failing at instantiate time: null, nothing registered.
    adapter.createNothing = true;
    // Counted while h is still registered. An entry left behind for the failed instance would make
    // the later size differ.
    const size_t keys = Impl::m_adapterMap->size();
    CaptureStderr();
    EXPECT_EQ(d->instantiate(d, 44100.0f), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Impl::m_adapterMap->size(), keys);
    d->cleanup(h);
}

// With no descriptor yet there is no function pointer to go through, so the static function is
// called directly. The registry is shared by the whole process, so this also needs earlier tests
// to have torn theirs down.
TEST(AdapterInstantiate, BeforeAnyDescriptorLeavesAnEmptyRegistry) {
    ASSERT_EQ(Impl::m_adapterMap, nullptr);
    CaptureStderr();
    // Looking up a null descriptor creates the map as a side effect but adds no key; the null
    // address prints as 0x0.
    EXPECT_EQ(Impl::mirlInstantiate(nullptr, 44100.0f), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "WARNING: PluginAdapterBase::Impl::mirlInstantiate: Descriptor 0x0 not in adapter "
              "map\n");
    ASSERT_NE(Impl::m_adapterMap, nullptr);
    EXPECT_TRUE(Impl::m_adapterMap->empty());

    // A later descriptor fills that registry, and its teardown deletes it.
    {
        // The inner scope ends the adapter's life before the last check. Its key was the only one,
        // so removing it empties the map.
        FakeAdapter adapter;
        ASSERT_NE(adapter.getDescriptor(), nullptr);
        EXPECT_EQ(Impl::m_adapterMap->size(), 1u);
    }
    EXPECT_EQ(Impl::m_adapterMap, nullptr);
}

// Handles that name no live instance: nothing reaches any plugin, every call gives its
// failure value. The descriptor's own address is a registry key but not an instance.
TEST_F(AdapterInstance, CallsWithoutALiveHandleDoNothing) {
    // Give the plugin something to answer for each kind of call, so that a failure value cannot be
    // mistaken for a real one: a live instance would report 2 outputs, for example, where these
    // handles must give 0.
    adapter.config.parameters.resize(1);
    adapter.config.parameters[0].identifier = "p";
    adapter.config.programs = {"a", "b"};
    adapter.config.fixedOutputs = outputs(2);
    adapter.config.script = {{{0, {feature(0, 0, {1.0f})}}}};
    describe();
    // Declared before the stray so that it is destroyed after it.
    FakeConfig strayConfig = adapter.config;
    FakePlugin stray(44100.0f, strayConfig); // a plugin the adapter never handed out
    MirlPluginHandle cleaned = make();
    d->cleanup(cleaned);

    // Three ways to miss: a real plugin that is not registered, a registered key that is not an
    // instance, and null. The const_cast is needed because a handle is a pointer to non-const.
    MirlPluginHandle handles[] = {&stray, const_cast<MirlPluginDescriptor *>(d), nullptr};
    const float *buffers[1] = {nullptr};
    for (MirlPluginHandle h : handles) {
        SCOPED_TRACE(h == &stray ? "stray" : h ? "descriptor" : "null");
        CaptureStderr();
        EXPECT_EQ(d->initialise(h, 1, 512, 512), 0);
        EXPECT_EQ(d->getParameter(h, 0), 0.0f);
        d->setParameter(h, 0, 3.0f);
        EXPECT_EQ(d->getCurrentProgram(h), 0);
        d->selectProgram(h, 1);
        EXPECT_EQ(d->getOutputCount(h), 0u);
        EXPECT_EQ(d->getOutputDescriptor(h, 0), nullptr);
        EXPECT_EQ(d->process(h, buffers, 0, 0), nullptr);
        EXPECT_EQ(d->getRemainingFeatures(h), nullptr);
        // For the descriptor's address this must neither drop the registry key nor delete
        // anything, as the checks after the loop confirm.
        d->cleanup(h);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
    EXPECT_EQ(stray.channels, 1u);
    EXPECT_TRUE(stray.setCalls.empty());
    EXPECT_TRUE(stray.selected.empty());
    EXPECT_EQ(stray.outputLoads, 0);
    EXPECT_EQ(stray.processCalls, 0u);
    EXPECT_EQ(FakePlugin::live, 1); // the stray only; cleanup deleted nothing
    EXPECT_EQ(Impl::m_adapterMap->size(), 1u);
    EXPECT_EQ(adapter.getDescriptor(), d); // the descriptor survived being "cleaned up"
}

// An address freed by cleanup and handed out again, here by another adapter, names the new
// instance from its first call on: nothing looked up for the old instance outlives its cleanup.
TEST_F(AdapterInstance, AReusedHandleNamesItsNewInstance) {
    // The two adapters differ in output count, in the output that gets the feature and in its
    // time, so an answer from the wrong one shows at once.
    adapter.config.fixedOutputs = outputs(1);
    adapter.config.script = {{{0, {feature(1, 0, {1.0f})}}}};
    describe();
    FakeAdapter other;
    other.config.fixedOutputs = outputs(2);
    // The script is keyed by output number: this block puts one feature, at 2 seconds, on output 1
    // and leaves output 0 empty.
    other.config.script = {{{1, {feature(2, 0, {2.0f})}}}};
    const MirlPluginDescriptor *od = other.getDescriptor();
    ASSERT_NE(od, nullptr);

    const float *buffers[1] = {nullptr};
    MirlPluginHandle first = make();
    // A successful call first, so that anything remembered about this handle is in place when
    // cleanup runs.
    ASSERT_NE(d->process(first, buffers, 0, 0), nullptr);
    d->cleanup(first);
    EXPECT_EQ(d->process(first, buffers, 0, 0), nullptr);
    // Both adapters create the same plugin type, so a block of the size just freed is requested,
    // and allocators often return the same address.
    MirlPluginHandle second = od->instantiate(od, 48000.0f);
    ASSERT_NE(second, nullptr);
    // GTEST_SKIP returns from the test, so the new instance has to be cleaned up before it.
    if (second != first) {
        od->cleanup(second);
        GTEST_SKIP() << "the allocator did not hand the freed address out again";
    }
    EXPECT_EQ(Impl::lookupAdapter(second), Impl::lookupAdapter(od));
    EXPECT_EQ(od->getOutputCount(second), 2u);
    MirlFeatureList *lists = od->process(second, buffers, 0, 0);
    ASSERT_NE(lists, nullptr);
    // The first adapter's script would have filled output 0 instead, so an empty list here rules
    // out a stale lookup.
    EXPECT_EQ(lists[0].featureCount, 0u);
    ASSERT_EQ(lists[1].featureCount, 1u);
    EXPECT_EQ(lists[1].features[0].version1.sec, 2);
    od->cleanup(second);
    EXPECT_EQ(FakePlugin::live, 0);
}

TEST_F(AdapterInstance, StraightThroughCallsReachThePlugin) {
    // Four different values, so a getter wired to the wrong plugin method cannot pass by chance.
    adapter.config.preferredStep = 256;
    adapter.config.preferredBlock = 1024;
    adapter.config.minChannels = 2;
    adapter.config.maxChannels = 6;
    describe();
    MirlPluginHandle h = make();
    EXPECT_EQ(d->getPreferredStepSize(h), 256u);
    EXPECT_EQ(d->getPreferredBlockSize(h), 1024u);
    EXPECT_EQ(d->getMinChannelCount(h), 2u);
    EXPECT_EQ(d->getMaxChannelCount(h), 6u);
    d->reset(h);
    d->reset(h);
    EXPECT_EQ(asPlugin(h)->resets, 2);
    // A null handle is caught even here.
    EXPECT_EQ(d->getPreferredStepSize(nullptr), 0u);
    d->reset(nullptr);

    // Two channels is the lowest count allowed by the range set above. Three distinct arguments
    // show that channels, step and block arrive in order.
    EXPECT_EQ(d->initialise(h, 2, 128, 4096), 1);
    EXPECT_EQ(asPlugin(h)->channels, 2u);
    EXPECT_EQ(asPlugin(h)->step, 128u);
    EXPECT_EQ(asPlugin(h)->block, 4096u);
    d->cleanup(h);
}

// Output 0's bin count follows the channel count of the last initialise attempt; the output
// count is 1 plus the value of parameter "extra".
class ChangingOutputs : public AdapterInstance {
protected:
    void SetUp() override {
        adapter.config.maxChannels = 4;
        adapter.config.parameters.resize(2);
        adapter.config.parameters[0].identifier = "gain";
        adapter.config.parameters[1].identifier = "extra";
        adapter.config.programs = {"p0", "p1"};
        // Runs each time the outputs are loaded and reads the plugin's state at that moment, so a
        // stale cache is visible. With "extra" at 2 it returns 3 outputs; at(1) relies on the two
        // parameters declared above.
        adapter.config.outputs = [](const FakePlugin &p) {
            Plugin::OutputList list = outputs(1 + static_cast<int>(p.values.at(1)));
            list[0].hasFixedBinCount = true;
            list[0].binCount = p.channels;
            // The name of output 0 mirrors the current program, which lets a test see whether
            // selecting a program reloaded the list.
            list[0].name = p.currentProgram;
            return list;
        };
        // The config must be complete before this, since the descriptor is built from it.
        describe();
        h = make();
    }
    void TearDown() override { d->cleanup(h); }

    // Reads the count before releasing the record, which is not to be used afterwards. The 0
    // returned on failure matches none of the counts the tests expect.
    unsigned int binCountOfFirst() {
        MirlOutputDescriptor *o = d->getOutputDescriptor(h, 0);
        EXPECT_NE(o, nullptr);
        if (!o) return 0;
        const unsigned int n = o->binCount;
        d->releaseOutputDescriptor(o);
        return n;
    }

    MirlPluginHandle h = nullptr;
};

TEST_F(ChangingOutputs, InitialiseDropsTheCacheWhateverItReturns) {
    EXPECT_EQ(binCountOfFirst(), 1u); // before initialise: the plugin's answer then
    EXPECT_EQ(d->getOutputCount(h), 1u);
    EXPECT_EQ(asPlugin(h)->outputLoads, 1); // one load serves every query

    // Three channels is within the maximum of 4, so this attempt succeeds and the next query
    // reloads the list.
    EXPECT_EQ(d->initialise(h, 3, 512, 1024), 1);
    EXPECT_EQ(binCountOfFirst(), 3u);

    // Eight channels exceeds the maximum of 4, but the fake has already stored the 8 when it
    // refuses. Dropping the cache only on success would leave the old answer of 3.
    EXPECT_EQ(d->initialise(h, 8, 512, 1024), 0); // refused
    EXPECT_EQ(binCountOfFirst(), 8u);
    // One load before the first initialise and one after each of the two attempts.
    EXPECT_EQ(asPlugin(h)->outputLoads, 3);

    d->reset(h); // does not drop the cache
    EXPECT_EQ(binCountOfFirst(), 8u);
    EXPECT_EQ(asPlugin(h)->outputLoads, 3);
}

TEST_F(ChangingOutputs, ParametersByIndexAndTheCache) {
    // Setting a parameter only marks the outputs for reloading; the load itself waits for the next
    // output query, so the count stays 0.
    d->setParameter(h, 0, 1.0f); // dropping a cache that was never loaded, twice
    d->setParameter(h, 0, 0.0f);
    EXPECT_EQ(asPlugin(h)->outputLoads, 0);
    // Forget the two calls above, so that later checks see just what follows.
    asPlugin(h)->setCalls.clear();
    EXPECT_EQ(d->getOutputCount(h), 1u);
    d->setParameter(h, 1, 2.0f);
    EXPECT_EQ(asPlugin(h)->setCalls, std::vector<std::string>{"extra"});
    EXPECT_EQ(d->getParameter(h, 1), 2.0f);
    EXPECT_EQ(d->getOutputCount(h), 3u); // reloaded after the change

    // A negative value comes back unchanged, and the other parameter keeps its own.
    d->setParameter(h, 0, -4.5f);
    EXPECT_EQ(d->getParameter(h, 0), -4.5f);
    EXPECT_EQ(d->getParameter(h, 1), 2.0f);

    // Out of range: reads 0.0, sets nothing and keeps the cache.
    const int loads = asPlugin(h)->outputLoads;
    // The change to parameter 0 dropped the cache, so this query reloads it: the count goes from 2
    // to 3. The query after the loop must find it still loaded, hence loads + 1 and not loads + 2.
    d->getOutputCount(h);
    // Just below the range, the first index past the two parameters, and one far outside.
    for (int32_t index : {-1, 2, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(d->getParameter(h, index), 0.0f);
        d->setParameter(h, index, 9.0f);
    }
    // The two are "extra" and "gain", set since the list was cleared; the refused indexes added
    // none.
    EXPECT_EQ(asPlugin(h)->setCalls.size(), 2u);
    d->getOutputCount(h);
    EXPECT_EQ(asPlugin(h)->outputLoads, loads + 1);
}

// A host may hold a count that a parameter change has made stale. The descriptor query must use
// the new list of 2 outputs, not the list of 1 that was counted.
TEST_F(ChangingOutputs, ParameterChangeBetweenCountAndDescriptor) {
    EXPECT_EQ(d->getOutputCount(h), 1u);
    d->setParameter(h, 1, 1.0f);
    MirlOutputDescriptor *o = d->getOutputDescriptor(h, 1); // exists only in the new list
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->identifier, "out1");
    d->releaseOutputDescriptor(o);
    EXPECT_EQ(d->getOutputDescriptor(h, 2), nullptr); // past the end
}

TEST_F(ChangingOutputs, ProgramsByIndex) {
    EXPECT_EQ(d->getCurrentProgram(h), 0); // "" is not listed
    // Held across the program change to show that a record handed out earlier keeps its own text
    // when the cache is dropped.
    MirlOutputDescriptor *before = d->getOutputDescriptor(h, 0);
    d->selectProgram(h, 1);
    EXPECT_EQ(asPlugin(h)->selected, std::vector<std::string>{"p1"});
    EXPECT_EQ(d->getCurrentProgram(h), 1);
    MirlOutputDescriptor *after = d->getOutputDescriptor(h, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(before->name, "");
    EXPECT_STREQ(after->name, "p1"); // the cache was dropped
    d->releaseOutputDescriptor(before);
    d->releaseOutputDescriptor(after);

    d->selectProgram(h, 2); // out of range: nothing reaches the plugin
    EXPECT_EQ(asPlugin(h)->selected.size(), 1u);
}

TEST_F(AdapterInstance, CurrentProgramLookup) {
    // The match is on the whole name and the first match wins: "a" skips "ab" and gives 1, and
    // "dup" at positions 1 and 3 gives 1. A name that is not listed gives 0, the same answer as
    // the first program.
    const struct {
        const char *what;
        std::vector<std::string> programs;
        std::string current;
        int32_t expected;
    } cases[] = {
        {"no programs", {}, "anything", 0},   {"not listed", {"a", "b"}, "c", 0},
        {"prefix only", {"ab", "a"}, "a", 1}, {"listed twice", {"x", "dup", "y", "dup"}, "dup", 1},
        {"last", {"x", "y"}, "y", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh adapter for each case, because the program list has to be set before the
        // descriptor is requested.
        FakeAdapter local;
        local.config.programs = c.programs;
        const MirlPluginDescriptor *ld = local.getDescriptor();
        ASSERT_NE(ld, nullptr);
        MirlPluginHandle h = ld->instantiate(ld, 44100.0f);
        ASSERT_NE(h, nullptr);
        // Set directly on the plugin, bypassing selectProgram, which takes an index and so could
        // not produce an unlisted name.
        asPlugin(h)->currentProgram = c.current;
        EXPECT_EQ(ld->getCurrentProgram(h), c.expected);
        ld->cleanup(h);
    }
}

TEST_F(AdapterInstance, OutputRecordsCopyEveryField) {
    // Each field gets a recognisable value, so one that is not copied shows up. Three names for
    // five bins also tests how the rest of the name array is filled.
    Plugin::OutputDescriptor full = output("full");
    full.name = "Full";
    full.description = "Every field set";
    full.unit = "Hz";
    full.hasFixedBinCount = true;
    full.binCount = 5;
    full.binNames = {"a", "", "c"};
    full.hasKnownExtents = true;
    full.minValue = -1.5f;
    full.maxValue = 2.5f;
    full.isQuantized = true;
    full.quantizeStep = 0.5f;
    full.sampleType = Plugin::OutputDescriptor::FixedSampleRate;
    full.sampleRate = 12.5f;
    full.hasDuration = true;

    // A fixed bin count with no names at all: the array exists and its ten entries are null.
    Plugin::OutputDescriptor unnamed = output("unnamed");
    unnamed.hasFixedBinCount = true;
    unnamed.binCount = 10;
    unnamed.sampleType = Plugin::OutputDescriptor::VariableSampleRate;

    // More names than bins: just the first two fit, and the array must not be read past binCount.
    Plugin::OutputDescriptor excess = output("excess");
    excess.hasFixedBinCount = true;
    excess.binCount = 2;
    excess.binNames = {"x", "y", "z"};

    // Without a fixed bin count there is no name array, although the count and the other values
    // are still copied as they stand.
    Plugin::OutputDescriptor unfixed = output("unfixed");
    unfixed.binCount = 5;
    unfixed.binNames = {"n"};
    unfixed.minValue = 3.0f; // copied although the extents are not known
    unfixed.quantizeStep = 0.75f;
    unfixed.sampleRate = 7.0f;

    // Zero bins gives a null array even though a name is supplied.
    Plugin::OutputDescriptor empty = output("empty");
    empty.hasFixedBinCount = true;
    empty.binCount = 0;
    empty.binNames = {"never"};

    adapter.config.fixedOutputs = {full, unnamed, excess, unfixed, empty};
    describe();
    MirlPluginHandle h = make();
    ASSERT_EQ(d->getOutputCount(h), 5u);

    MirlOutputDescriptor *o = d->getOutputDescriptor(h, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->identifier, "full");
    EXPECT_STREQ(o->name, "Full");
    EXPECT_STREQ(o->description, "Every field set");
    EXPECT_STREQ(o->unit, "Hz");
    EXPECT_EQ(o->hasFixedBinCount, 1);
    EXPECT_EQ(o->binCount, 5u);
    ASSERT_NE(o->binNames, nullptr);
    EXPECT_STREQ(o->binNames[0], "a");
    ASSERT_NE(o->binNames[1], nullptr); // an empty name stays a name
    EXPECT_STREQ(o->binNames[1], "");
    EXPECT_STREQ(o->binNames[2], "c");
    // Three names for five bins: the last two entries are null, unlike the empty string at index
    // 1, which is a name.
    EXPECT_EQ(o->binNames[3], nullptr);
    EXPECT_EQ(o->binNames[4], nullptr);
    EXPECT_EQ(o->hasKnownExtents, 1);
    EXPECT_EQ(o->minValue, -1.5f);
    EXPECT_EQ(o->maxValue, 2.5f);
    EXPECT_EQ(o->isQuantized, 1);
    EXPECT_EQ(o->quantizeStep, 0.5f);
    EXPECT_EQ(o->sampleType, mirlFixedSampleRate);
    EXPECT_EQ(o->sampleRate, 12.5f);
    EXPECT_EQ(o->hasDuration, 1);
    // Records outlive the instance: release this one after cleanup below.
    MirlOutputDescriptor *kept = o;

    o = d->getOutputDescriptor(h, 1);
    ASSERT_NE(o, nullptr);
    // Text that was not set arrives as an empty string, not as a null pointer.
    EXPECT_STREQ(o->unit, "");
    ASSERT_NE(o->binNames, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(o->binNames[i], nullptr) << i;
    EXPECT_EQ(o->sampleType, mirlVariableSampleRate);
    EXPECT_EQ(o->hasKnownExtents, 0);
    EXPECT_EQ(o->isQuantized, 0);
    EXPECT_EQ(o->hasDuration, 0);
    d->releaseOutputDescriptor(o);

    o = d->getOutputDescriptor(h, 2);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->binNames, nullptr);
    EXPECT_STREQ(o->binNames[0], "x");
    EXPECT_STREQ(o->binNames[1], "y");
    d->releaseOutputDescriptor(o);

    o = d->getOutputDescriptor(h, 3);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->hasFixedBinCount, 0);
    EXPECT_EQ(o->binCount, 5u);
    EXPECT_EQ(o->binNames, nullptr);
    EXPECT_EQ(o->minValue, 3.0f);
    EXPECT_EQ(o->quantizeStep, 0.75f);
    EXPECT_EQ(o->sampleType, mirlOneSamplePerStep);
    EXPECT_EQ(o->sampleRate, 7.0f);
    d->releaseOutputDescriptor(o);

    o = d->getOutputDescriptor(h, 4);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->hasFixedBinCount, 1);
    EXPECT_EQ(o->binNames, nullptr);
    d->releaseOutputDescriptor(o);

    EXPECT_EQ(d->getOutputDescriptor(h, 5), nullptr);
    // The largest unsigned index. Treated as a signed number it would be -1 and slip under an
    // upper-bound check.
    EXPECT_EQ(d->getOutputDescriptor(h, 0xffffffffu), nullptr);
    // All the queries above, including the two out of range, were served by a single load.
    EXPECT_EQ(asPlugin(h)->outputLoads, 1);

    d->cleanup(h);
    // The instance and its cached list are gone, so the record must own its strings and its name
    // array.
    EXPECT_STREQ(kept->binNames[2], "c");
    d->releaseOutputDescriptor(kept);
    d->releaseOutputDescriptor(nullptr); // ignored
}

// Exceptions from the plugin stop at the boundary with one line and the failure value.
class ThrowingPlugin : public FakePlugin {
public:
    using FakePlugin::FakePlugin;
    // On at first, so that loading the outputs is what fails; a later case turns it off to get
    // past that step.
    bool failOutputs = true;
    OutputList getOutputDescriptors() const override {
        // The three overrides throw three kinds of thing, and each has its own wording: bad_alloc
        // reads "out of memory", another std::exception gives its what() text, and anything else
        // is "unknown".
        if (failOutputs) throw std::bad_alloc();
        return OutputList();
    }
    FeatureSet getRemainingFeatures() override { throw std::runtime_error("no more"); }
    // An int is not derived from std::exception, so only a catch-all handler stops it.
    bool initialise(unsigned int, unsigned int, unsigned int) override { throw 42; }
};

class ThrowingAdapter : public FakeAdapter {
public:
    // Off while the descriptor is built and the first instance is made, since both need
    // createPlugin to succeed.
    bool throwOnCreate = false;

protected:
    Plugin *createPlugin(float rate) override {
        if (throwOnCreate) throw std::runtime_error("cannot create");
        return new ThrowingPlugin(rate, config);
    }
};

TEST(AdapterExceptions, StopAtTheBoundary) {
    ThrowingAdapter adapter;
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    // Building the descriptor succeeds even though this plugin's outputs throw.
    ASSERT_NE(d, nullptr);
    MirlPluginHandle h = d->instantiate(d, 44100.0f);
    ASSERT_NE(h, nullptr);

    // The order matters: two of the calls change a flag that stays changed, so a case placed after
    // them would meet a different failure.
    const struct {
        const char *what;
        // Returns true when the flat function gave its failure value.
        std::function<bool()> call;
        const char *line;
    } cases[] = {
        {"count", [&] { return d->getOutputCount(h) == 0; },
         "ERROR: PluginAdapterBase::Impl::mirlGetOutputCount: out of memory\n"},
        {"descriptor", [&] { return d->getOutputDescriptor(h, 0) == nullptr; },
         "ERROR: PluginAdapterBase::Impl::mirlGetOutputDescriptor: out of memory\n"},
        {"remaining, outputs failing", [&] { return d->getRemainingFeatures(h) == nullptr; },
         "ERROR: PluginAdapterBase::Impl::mirlGetRemainingFeatures: out of memory\n"},
        {"remaining",
         [&] {
             // With the outputs loading again the call reaches the plugin's own
             // getRemainingFeatures, so the message changes to "no more". The earlier failed load
             // was therefore not kept as a result.
             static_cast<ThrowingPlugin *>(h)->failOutputs = false;
             return d->getRemainingFeatures(h) == nullptr;
         },
         "ERROR: PluginAdapterBase::Impl::mirlGetRemainingFeatures: exception from plugin: no "
         "more\n"},
        {"initialise", [&] { return d->initialise(h, 1, 1, 1) == 0; },
         "ERROR: PluginAdapterBase::Impl::mirlInitialise: unknown exception from plugin\n"},
        {"instantiate",
         [&] {
             adapter.throwOnCreate = true;
             return d->instantiate(d, 44100.0f) == nullptr;
         },
         "ERROR: PluginAdapterBase::Impl::mirlInstantiate: exception from plugin: cannot "
         "create\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        EXPECT_TRUE(c.call());
        // Compares the whole output, so an extra line or a second report would fail too.
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
    // The instance can still be cleaned up after all those failures, and the failed creation left
    // no plugin behind.
    d->cleanup(h);
    EXPECT_EQ(FakePlugin::live, 0);
}

} // namespace
} // namespace adapter_test
