// Descriptor construction: the probe, the version check, the copied metadata, parameters and
// programs, and the registry's life.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "adapter_fakes.h"

namespace adapter_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A refusal is not remembered. A cached failure would leave created at 1 on the second pass, but
// the test expects 2, along with the same message again. That message takes both the plugin's
// version and its identifier from the probe.
TEST(AdapterDescriptor, VersionOnePluginIsRefusedEveryTime) {
    FakeAdapter adapter;
    adapter.config.apiVersion = 1;
    adapter.config.identifier = "old-plugin";
    // Compared as a whole, so line breaks and the double spaces after the full stops count as
    // well.
    const std::string expected =
        "Mirl::PluginAdapterBase::Impl::getDescriptor: ERROR: API version 1 for\n"
        "plugin \"old-plugin\" differs from version 2 for adapter.\n"
        "This plugin is probably linked against a different version of the Mirl SDK\n"
        "from the version it was compiled with.  It will need to be re-linked correctly\n"
        "before it can be used.\n";

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        CaptureStderr();
        EXPECT_EQ(adapter.getDescriptor(), nullptr);
        EXPECT_EQ(GetCapturedStderr(), expected);
        EXPECT_EQ(adapter.created, attempt); // a fresh probe each time
        EXPECT_EQ(FakePlugin::live, 0);      // and it is gone again
    }
    // The refusal happens before anything is registered, so the registry has not even been
    // allocated.
    EXPECT_EQ(Impl::m_adapterMap, nullptr);
}

// The fake counts the call before it returns null, so two attempts give created == 2 although no
// plugin ever exists. As with a refused version, a later call tries again instead of repeating a
// stored failure.
TEST(AdapterDescriptor, AdapterThatCreatesNothingFailsEveryTime) {
    FakeAdapter adapter;
    adapter.createNothing = true;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        CaptureStderr();
        EXPECT_EQ(adapter.getDescriptor(), nullptr);
        EXPECT_EQ(GetCapturedStderr(),
                  "PluginAdapterBase::Impl::getDescriptor: Failed to create plugin\n");
    }
    EXPECT_EQ(adapter.created, 2);
    EXPECT_EQ(Impl::m_adapterMap, nullptr);
}

// Descriptor metadata comes from a short-lived probe instance made at 48000 Hz. The test pins that
// rate, the number of probes and the lifetime of the copied texts, since a host keeps reading the
// descriptor long after the probe is gone.
TEST(AdapterDescriptor, MetadataIsCopiedOnceFromOneProbe) {
    FakeAdapter adapter;
    adapter.config.domain = Plugin::FrequencyDomain;
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(adapter.created, 1);
    EXPECT_EQ(adapter.rates, std::vector<float>{48000.0f});
    EXPECT_EQ(FakePlugin::live, 0); // the probe is deleted before getDescriptor returns

    EXPECT_EQ(d->mirlApiVersion, 2u);
    EXPECT_STREQ(d->identifier, "fake-plugin");
    EXPECT_STREQ(d->name, "Fake Plugin");
    EXPECT_STREQ(d->description, "A plugin for adapter tests");
    EXPECT_STREQ(d->maker, "Adapter tests");
    EXPECT_STREQ(d->copyright, "Public domain");
    EXPECT_EQ(d->pluginVersion, 7);
    // Checked by enumerator and then by number: a host built separately sees just the number, so
    // renumbering the enum would break it even though the first check still passed.
    EXPECT_EQ(d->inputDomain, mirlFrequencyDomain);
    EXPECT_EQ(d->inputDomain, 1);

    // Copies: what the plugin says later does not reach the descriptor.
    adapter.config.identifier = "changed";
    adapter.config.name = "Changed";
    // The second call hands back the same pointer and makes no new probe. The changed texts in the
    // config would show up here if the descriptor were rebuilt or pointed into the plugin's
    // strings.
    EXPECT_EQ(adapter.getDescriptor(), d);
    EXPECT_EQ(adapter.created, 1);
    EXPECT_STREQ(d->identifier, "fake-plugin");
    EXPECT_STREQ(d->name, "Fake Plugin");

    // The casts to void pointers let functions with different signatures share one array, so a
    // single loop can check that a host finds no null entry among them.
    const void *functions[] = {(void *)d->instantiate,
                               (void *)d->cleanup,
                               (void *)d->initialise,
                               (void *)d->reset,
                               (void *)d->getParameter,
                               (void *)d->setParameter,
                               (void *)d->getCurrentProgram,
                               (void *)d->selectProgram,
                               (void *)d->getPreferredStepSize,
                               (void *)d->getPreferredBlockSize,
                               (void *)d->getMinChannelCount,
                               (void *)d->getMaxChannelCount,
                               (void *)d->getOutputCount,
                               (void *)d->getOutputDescriptor,
                               (void *)d->releaseOutputDescriptor,
                               (void *)d->process,
                               (void *)d->getRemainingFeatures,
                               (void *)d->releaseFeatureSet};
    for (const void *f : functions) EXPECT_NE(f, nullptr);
}

// FakeConfig starts out in the time domain, so this needs no set-up. Together with the
// frequency-domain case above it fixes both numbers, 0 and 1.
TEST(AdapterDescriptor, TimeDomainPluginGivesZero) {
    FakeAdapter adapter;
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->inputDomain, 0);
}

// An empty list yields a null array, not an allocated array of length zero, so a host has to go by
// the count before it touches the pointer.
TEST(AdapterDescriptor, EmptyListsGiveZeroCountsAndNullArrays) {
    FakeAdapter adapter;
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parameterCount, 0u);
    EXPECT_EQ(d->parameters, nullptr);
    EXPECT_EQ(d->programCount, 0u);
    EXPECT_EQ(d->programs, nullptr);
}

// Builds a parameter whose texts derive from its identifier, so a mix-up between two parameters
// shows in the comparison. The numbers are exact in binary floating point (12.25, 0.25 and so on),
// which is why the test can compare them with plain equality.
PluginBase::ParameterDescriptor parameter(const std::string &id, bool quantized,
                                          std::vector<std::string> names) {
    PluginBase::ParameterDescriptor p;
    p.identifier = id;
    p.name = "Name of " + id;
    p.description = "About " + id;
    p.unit = quantized ? "" : "dB";
    p.minValue = -3.5f;
    p.maxValue = 12.25f;
    p.defaultValue = 1.5f;
    p.isQuantized = quantized;
    p.quantizeStep = 0.25f;
    p.valueNames = std::move(names);
    return p;
}

// Value names reach the host only when the parameter is quantized and has some. The third case
// supplies two names on an unquantized parameter and expects them to be dropped.
TEST(AdapterDescriptor, ParametersAndValueNames) {
    const struct {
        const char *id;
        bool quantized;
        std::vector<std::string> names;
        std::vector<const char *> expectedNames; // empty: valueNames is null
    } cases[] = {
        {"quantized-named", true, {"off", "on"}, {"off", "on"}},
        {"quantized-unnamed", true, {}, {}},
        {"smooth-named", false, {"ignored", "too"}, {}},
    };
    FakeAdapter adapter;
    for (const auto &c : cases)
        adapter.config.parameters.push_back(parameter(c.id, c.quantized, c.names));
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    // Fatal on purpose: the loop below indexes the parameter array three times and would read past
    // its end if the count were smaller.
    ASSERT_EQ(d->parameterCount, 3u);

    for (size_t i = 0; i < 3; ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.id);
        const MirlParameterDescriptor *p = d->parameters[i];
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->identifier, c.id);
        EXPECT_EQ(std::string(p->name), std::string("Name of ") + c.id);
        EXPECT_EQ(std::string(p->description), std::string("About ") + c.id);
        EXPECT_STREQ(p->unit, c.quantized ? "" : "dB");
        EXPECT_EQ(p->minValue, -3.5f);
        EXPECT_EQ(p->maxValue, 12.25f);
        EXPECT_EQ(p->defaultValue, 1.5f);
        EXPECT_EQ(p->isQuantized, c.quantized ? 1 : 0);
        EXPECT_EQ(p->quantizeStep, 0.25f);
        // Without names the pointer itself is null; an array holding nothing but a terminator
        // would fail here.
        if (c.expectedNames.empty()) {
            EXPECT_EQ(p->valueNames, nullptr);
        } else {
            ASSERT_NE(p->valueNames, nullptr);
            for (size_t n = 0; n < c.expectedNames.size(); ++n)
                EXPECT_STREQ(p->valueNames[n], c.expectedNames[n]);
            // The record carries no count of names, so the list ends with a null pointer. For
            // "off" and "on" that is index 2.
            EXPECT_EQ(p->valueNames[c.expectedNames.size()], nullptr);
        }
    }
}

// A repeated program name is kept as its own entry. Merging duplicates would shift the later
// indices, and a host selects programs by index.
TEST(AdapterDescriptor, ProgramNamesInOrder) {
    FakeAdapter adapter;
    adapter.config.programs = {"first", "second", "first"};
    const MirlPluginDescriptor *d = adapter.getDescriptor();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->programCount, 3u);
    EXPECT_STREQ(d->programs[0], "first");
    EXPECT_STREQ(d->programs[1], "second");
    EXPECT_STREQ(d->programs[2], "first");
    EXPECT_NE(d->programs[0], d->programs[2]); // one copy each
}

// The registry is one static map shared by all adapters, keyed by descriptors and by instance
// handles. Its size goes 1 (a), 2 (c), 3 (c's instance), 2, 1, and then the map itself is gone.
// The first check also relies on earlier tests having destroyed their adapters.
TEST(AdapterRegistry, LivesFromFirstDescriptorUntilTheLastKeyGoes) {
    ASSERT_EQ(Impl::m_adapterMap, nullptr); // nothing at load
    {
        // Locals are destroyed in reverse order, so b goes first and a's descriptor is the last
        // key to leave.
        FakeAdapter a;
        FakeAdapter b;
        EXPECT_EQ(Impl::m_adapterMap, nullptr); // constructing adapters builds nothing
        const MirlPluginDescriptor *da = a.getDescriptor();
        ASSERT_NE(Impl::m_adapterMap, nullptr);
        EXPECT_EQ(Impl::m_adapterMap->size(), 1u);
        // Looked up with at(), which throws for a missing key; operator[] would insert a null
        // entry and change the sizes checked later.
        EXPECT_EQ(Impl::lookupAdapter(da), Impl::m_adapterMap->at(da));

        {
            FakeAdapter c;
            const MirlPluginDescriptor *dc = c.getDescriptor();
            EXPECT_EQ(Impl::m_adapterMap->size(), 2u);
            EXPECT_NE(Impl::lookupAdapter(dc), Impl::lookupAdapter(da));

            MirlPluginHandle h = dc->instantiate(dc, 44100.0f);
            ASSERT_NE(h, nullptr);
            // A handle leads to the same Impl as the descriptor it was created from. The flat
            // functions receive nothing but the handle, so this entry is how a call finds its
            // adapter.
            EXPECT_EQ(Impl::lookupAdapter(h), Impl::lookupAdapter(dc));
            EXPECT_EQ(Impl::m_adapterMap->size(), 3u);
            dc->cleanup(h);
            // After cleanup the instance is deleted and h serves as a mere key value; it must not
            // be dereferenced.
            EXPECT_EQ(Impl::lookupAdapter(h), nullptr);
            EXPECT_EQ(Impl::m_adapterMap->size(), 2u); // both descriptors stay
        }
        // c's teardown removed its descriptor only.
        ASSERT_NE(Impl::m_adapterMap, nullptr);
        EXPECT_EQ(Impl::m_adapterMap->size(), 1u);
        EXPECT_EQ(Impl::lookupAdapter(da), Impl::m_adapterMap->at(da));
        // b never built a descriptor, so its teardown leaves the registry alone.
    }
    EXPECT_EQ(Impl::m_adapterMap, nullptr);
    // With no registry left, a lookup has to give null instead of following the null map pointer.
    EXPECT_EQ(Impl::lookupAdapter(nullptr), nullptr);
}

} // namespace
} // namespace adapter_test
