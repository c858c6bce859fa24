// Fuzz target: the flat-call harness on mirl-test-plugin.so, loaded with dlopen as a host loads
// it. Beyond what the header promises of every library, it checks what the test plugin promises
// of itself: its two descriptors, the channel counts it accepts, its one parameter, its ten
// outputs and the shape of every result, and the input summary it computes from each block.
//
// The library is the one this build made (MIRL_FUZZ_TEST_PLUGIN), or MIRL_FUZZ_LIBRARY.

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "flat_calls.h"

namespace {

using flat_fuzz::Instance;
using flat_fuzz::OutputInfo;

const char *const identifiers[] = {"mirl-test-plugin", "mirl-test-plugin-freq"};

const char *const outputIdentifiers[] = {
    "instants", "curve-oss", "curve-fsr",     "curve-fsr-timed", "curve-vsr",
    "grid-oss", "grid-fsr",  "notes-regions", "input-summary",   "input-timestamp"};
enum { GridFsr = 6, Notes = 7, InputSummary = 8, InputTimestamp = 9, OutputCount = 10 };

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both fields of one sign (or zero) and the nanoseconds within a second, as the plugin's
// arithmetic leaves every time it makes.
bool signsAgree(int32_t sec, int32_t nsec) {
    return nsec > -1000000000 && nsec < 1000000000 && !(sec > 0 && nsec < 0) &&
           !(sec < 0 && nsec > 0);
}

class TestPluginLibrary : public flat_fuzz::Target {
public:
    explicit TestPluginLibrary(MirlGetPluginDescriptorFunction entry) : m_entry(entry) {}

    const MirlPluginDescriptor *lookup(uint32_t version, uint32_t index) override {
        return m_entry(version, index);
    }

    void looked(uint32_t version, uint32_t index, const MirlPluginDescriptor *d) override {
        if (version == 0 || index > 1) {
            FLAT_CHECK(d == nullptr, "only indices 0 and 1 are served");
            return;
        }
        FLAT_CHECK(d, "indices 0 and 1 are served");
        if (!m_seen[index]) m_seen[index] = d;
        FLAT_CHECK(d == m_seen[index], "the same index gives the same descriptor");
        FLAT_CHECK(std::strcmp(d->identifier, identifiers[index]) == 0, "plugin identifier");
        FLAT_CHECK(d->parameterCount == 1 &&
                       std::strcmp(d->parameters[0]->identifier, "produce_output") == 0,
                   "the one parameter");
        FLAT_CHECK(d->programCount == 0, "no programs");
        FLAT_CHECK(static_cast<uint32_t>(d->inputDomain) == index, "input domain of the index");
    }

    void instantiated(const MirlPluginDescriptor *, float, MirlPluginHandle h) override {
        FLAT_CHECK(h, "the test plugin takes any sample rate");
        m_state[h] = State();
    }

    void initialised(Instance &inst, uint32_t channels, uint32_t, uint32_t block,
                     int32_t result) override {
        FLAT_CHECK(result == (channels >= 1 && channels <= 10 ? 1 : 0),
                   "one to ten channels accepted");
        if (result) {
            State &s = m_state.at(inst.handle);
            s.channels = channels;
            s.block = block;
        }
    }

    void parameterRead(Instance &inst, int32_t index, float value) override {
        if (index == 0)
            FLAT_CHECK(sameBits(value, m_state.at(inst.handle).produce ? 1.0f : 0.0f),
                       "produce_output reads 1 or 0 as last set");
    }

    void parameterSet(Instance &inst, int32_t index, float value) override {
        if (index == 0) m_state.at(inst.handle).produce = value > 0.5f;
    }

    void programRead(Instance &, int32_t program) override {
        FLAT_CHECK(program == 0, "no programs: 0");
    }

    void sizesRead(Instance &, uint32_t step, uint32_t block, uint32_t minChannels,
                   uint32_t maxChannels) override {
        FLAT_CHECK(step == 0 && block == 0 && minChannels == 1 && maxChannels == 10,
                   "preferred sizes and channel counts");
    }

    void outputsRead(Instance &inst,
                     const std::vector<const MirlOutputDescriptor *> &records) override {
        FLAT_CHECK(records.size() == OutputCount, "ten outputs");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const MirlOutputDescriptor *r = records[i];
            FLAT_CHECK(std::strcmp(r->identifier, outputIdentifiers[i]) == 0, "output order");
            FLAT_CHECK(r->hasFixedBinCount == 1, "fixed bin counts");
            FLAT_CHECK(r->hasDuration == (i == Notes ? 1 : 0), "durations on notes only");
        }
        FLAT_CHECK(records[InputSummary]->binCount == m_state.at(inst.handle).channels,
                   "input summary has one bin per channel");
    }

    void processed(Instance &inst, bool remaining, const MirlFeatureList *lists,
                   const std::vector<OutputInfo> &outputs) override {
        const State &s = m_state.at(inst.handle);
        if (!s.produce) {
            FLAT_CHECK(lists == nullptr, "no features while produce_output is off");
            return;
        }
        FLAT_CHECK(lists, "features while produce_output is on");
        FLAT_CHECK(outputs.size() == OutputCount, "ten outputs");
        for (std::size_t i = 0; i < OutputCount; ++i) {
            const MirlFeatureList &l = lists[i];
            const uint32_t k = l.featureCount;
            if (outputs[i].sampleType == mirlOneSamplePerStep)
                FLAT_CHECK(k <= 1, "one feature per step at most");
            for (uint32_t j = 0; j < k; ++j) {
                const MirlFeature &v1 = l.features[j].version1;
                const MirlFeatureV2 &v2 = l.features[k + j].version2;
                if (v1.hasTimestamp) FLAT_CHECK(signsAgree(v1.sec, v1.nsec), "timestamp signs");
                // The second half mirrors the first: a note's slot there holds its duration.
                FLAT_CHECK(v2.hasDuration == (i == Notes ? 1 : 0), "duration slot of feature");
                if (v2.hasDuration)
                    FLAT_CHECK(signsAgree(v2.durationSec, v2.durationNsec), "duration signs");
            }
        }
        if (remaining) {
            FLAT_CHECK(lists[InputSummary].featureCount == 0 &&
                           lists[InputTimestamp].featureCount == 0,
                       "no input features at the end");
            FLAT_CHECK(lists[GridFsr].featureCount == 10, "the whole grid at the end");
            return;
        }
        FLAT_CHECK(lists[InputSummary].featureCount == 1 && lists[InputTimestamp].featureCount == 1,
                   "one input summary and timestamp per block");
        const MirlFeature &summary = lists[InputSummary].features[0].version1;
        FLAT_CHECK(summary.valueCount == s.channels, "one summary value per channel");
        if (inst.descriptor->inputDomain != mirlTimeDomain) return;
        for (uint32_t c = 0; c < s.channels; ++c) {
            // The first sample plus the count of samples at or above 1e-6 in magnitude, added
            // one at a time in single precision; 0 for a block of no frames.
            float want = 0.0f;
            if (s.block > 0) {
                const std::vector<float> &x = inst.buffers.at(c);
                want = x[0];
                for (uint32_t i = 0; i < s.block; ++i)
                    if (std::fabs(x[i]) >= 1e-6f) want = want + 1.0f;
            }
            FLAT_CHECK(sameBits(summary.values[c], want) ||
                           (std::isnan(summary.values[c]) && std::isnan(want)),
                       "input summary of the block");
        }
    }

    void cleanedUp(MirlPluginHandle h) override { m_state.erase(h); }

    void end() override { FLAT_CHECK(m_state.empty(), "every instance cleaned up"); }

private:
    // What the harness has asked of one instance, as far as the plugin's answers depend on it.
    struct State {
        bool produce = true;
        uint32_t channels = 1; // of the last accepted initialise
        uint32_t block = 0;
    };

    MirlGetPluginDescriptorFunction m_entry;
    const MirlPluginDescriptor *m_seen[2] = {nullptr, nullptr};
    std::map<MirlPluginHandle, State> m_state;
};

TestPluginLibrary *library = nullptr;

// Loaded once for the whole run and never unloaded: its descriptors stay valid throughout.
TestPluginLibrary &theLibrary() {
    if (library) return *library;
    const char *path = std::getenv("MIRL_FUZZ_LIBRARY");
    if (!path) path = MIRL_FUZZ_TEST_PLUGIN;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "testplugin fuzz target: cannot load %s: %s\n", path, dlerror());
        std::exit(1);
    }
    void *symbol = dlsym(handle, "mirlGetPluginDescriptor");
    if (!symbol) {
        std::fprintf(stderr, "testplugin fuzz target: %s has no mirlGetPluginDescriptor\n", path);
        std::exit(1);
    }
    MirlGetPluginDescriptorFunction entry;
    std::memcpy(&entry, &symbol, sizeof entry);
    library = new TestPluginLibrary(entry);
    return *library;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    theLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flat_fuzz::run(theLibrary(), data, size);
    return 0;
}
