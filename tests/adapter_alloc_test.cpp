// Failed allocations: built against a copy of the adapter whose heap calls go through the hooks
// below. Each scenario is run once per allocation it makes, with exactly that allocation
// failing; every run must give the call's failure value and leave nothing leaked or broken,
// which the sanitizer build checks.

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "adapter_fakes.h"

namespace {

int allocationsBeforeFailure = -1; // -1: never fail
bool failureInjected = false;

bool failNow() {
    if (allocationsBeforeFailure < 0) return false;
    if (allocationsBeforeFailure-- > 0) return false;
    failureInjected = true;
    return true;
}

void arm(int n) {
    allocationsBeforeFailure = n;
    failureInjected = false;
}

// True when the armed failure happened; disarms either way.
bool disarm() {
    allocationsBeforeFailure = -1;
    return failureInjected;
}

} // namespace

namespace _MirlPlugin {
namespace Mirl {
void *adapterTestMalloc(std::size_t size) { return failNow() ? nullptr : std::malloc(size); }
void *adapterTestRealloc(void *block, std::size_t size) {
    return failNow() ? nullptr : std::realloc(block, size);
}
char *adapterTestStrdup(const char *text) { return failNow() ? nullptr : strdup(text); }
} // namespace Mirl
} // namespace _MirlPlugin

namespace adapter_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs scenario(n) for n = 0, 1, ... with the n-th allocation failing, until a run completes
// without reaching a failure. Returns the number of failing runs.
template <typename F>
int forEachFailure(F scenario) {
    int n = 0;
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        if (!scenario(n)) break;
        if (testing::Test::HasFatalFailure() || n > 1000) break;
    }
    return n;
}

void configure(FakeConfig &c) {
    c.parameters.resize(2);
    c.parameters[0].identifier = "mode";
    c.parameters[0].isQuantized = true;
    c.parameters[0].valueNames = {"slow", "fast", "off"};
    c.parameters[1].identifier = "gain";
    c.programs = {"one", "two"};
    Plugin::OutputDescriptor od = output("bins");
    od.unit = "dB";
    od.hasFixedBinCount = true;
    od.binCount = 4;
    od.binNames = {"a", "b", "c"};
    c.fixedOutputs = {od, output("second"), output("third")};
}

TEST(AdapterAllocation, DescriptorConstruction) {
    const int failures = forEachFailure([](int n) {
        FakeAdapter adapter;
        configure(adapter.config);
        CaptureStderr();
        arm(n);
        const MirlPluginDescriptor *d = adapter.getDescriptor();
        const bool failed = disarm();
        const std::string err = GetCapturedStderr();
        if (failed) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(err, "ERROR: PluginAdapterBase::Impl::getDescriptor: out of memory\n");
            EXPECT_EQ(Impl::m_adapterMap, nullptr);
            EXPECT_EQ(FakePlugin::live, 0);
            d = adapter.getDescriptor(); // the next attempt starts afresh
        }
        EXPECT_NE(d, nullptr);
        if (d) {
            EXPECT_STREQ(d->copyright, "Public domain");
            EXPECT_STREQ(d->parameters[0]->valueNames[2], "off");
            EXPECT_EQ(d->parameters[0]->valueNames[3], nullptr);
            EXPECT_STREQ(d->programs[1], "two");
        }
        return failed;
    });
    // 5 texts, the parameter array, 2 records with 4 texts each, 4 value-name blocks, the
    // program array and 2 names.
    EXPECT_EQ(failures, 5 + 1 + 2 * 5 + 4 + 1 + 2);
}

TEST(AdapterAllocation, OutputRecord) {
    FakeAdapter adapter;
    configure(adapter.config);
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    MirlPluginHandle h = d->instantiate(d, 48000.0f);
    ASSERT_NE(h, nullptr);
    const int failures = forEachFailure([&](int n) {
        CaptureStderr();
        arm(n);
        MirlOutputDescriptor *o = d->getOutputDescriptor(h, 0);
        const bool failed = disarm();
        const std::string err = GetCapturedStderr();
        if (failed) {
            EXPECT_EQ(o, nullptr);
            EXPECT_EQ(err, "ERROR: PluginAdapterBase::Impl::getOutputDescriptor: out of memory\n");
            o = d->getOutputDescriptor(h, 0);
        }
        EXPECT_NE(o, nullptr);
        if (o) {
            EXPECT_STREQ(o->unit, "dB");
            EXPECT_STREQ(o->binNames[2], "c");
            EXPECT_EQ(o->binNames[3], nullptr);
        }
        d->releaseOutputDescriptor(o);
        return failed;
    });
    EXPECT_EQ(failures, 1 + 4 + 1 + 3); // record, texts, array, names
    d->cleanup(h);
}

TEST(AdapterAllocation, FeatureBuffers) {
    // A first call of one small feature, then a larger set that grows every buffer: the list
    // array (the output count rises), slot arrays, value arrays and labels.
    Plugin::FeatureSet small = {{0, {feature(1, 0, {1.0f}, "x")}}};
    Plugin::FeatureSet large = {
        {0, {feature(2, 0, {1.0f, 2.0f, 3.0f}, "first"), feature(3, 0, {4.0f}, "second")}},
        {2, {feature(4, 0, {5.0f, 6.0f})}},
    };
    FakeAdapter adapter;
    configure(adapter.config);
    adapter.config.fixedOutputs.resize(1);
    adapter.config.outputs = [](const FakePlugin &p) {
        return outputs(p.channels); // one output per channel, so initialise changes the count
    };
    adapter.config.maxChannels = 3;
    adapter.config.script = std::vector<Plugin::FeatureSet>(100, large);
    adapter.config.script[0] = small;
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    const float samples[4] = {};
    const float *buffers[3] = {samples, samples, samples};

    const int failures = forEachFailure([&](int n) {
        MirlPluginHandle h = d->instantiate(d, 48000.0f);
        EXPECT_NE(h, nullptr);
        if (!h) return false;
        asPlugin(h)->processCalls = 0;
        d->initialise(h, 1, 4, 4);
        MirlFeatureList *first = d->process(h, buffers, 0, 0);
        EXPECT_NE(first, nullptr);
        d->initialise(h, 3, 4, 4);

        CaptureStderr();
        arm(n);
        MirlFeatureList *lists = d->process(h, buffers, 0, 0);
        const bool failed = disarm();
        const std::string err = GetCapturedStderr();
        if (failed) {
            EXPECT_EQ(lists, nullptr);
            EXPECT_EQ(err, "ERROR: PluginAdapterBase::Impl::convertFeatures: out of memory\n");
            lists = d->process(h, buffers, 0, 0); // the same set again, now with memory
        }
        EXPECT_NE(lists, nullptr);
        if (lists) {
            EXPECT_EQ(lists[0].featureCount, 2u);
            EXPECT_EQ(lists[1].featureCount, 0u);
            EXPECT_EQ(lists[2].featureCount, 1u);
            EXPECT_EQ(lists[0].features[0].version1.values[2], 3.0f);
            EXPECT_STREQ(lists[0].features[1].version1.label, "second");
            EXPECT_EQ(lists[2].features[0].version1.values[1], 6.0f);
            EXPECT_EQ(lists[2].features[0].version1.label, nullptr);
        }
        d->cleanup(h); // the sanitizer build reports anything left behind
        return failed;
    });
    // The list array; slot arrays for outputs 0 (grown to 2 features) and 2 (new); two
    // labels; value arrays for output 0's slot 0 (1 to 3 values) and slot 1 and output 2's
    // slot 0 (new).
    EXPECT_EQ(failures, 1 + 2 + 2 + 3);
}

} // namespace
} // namespace adapter_test
