// Instances driven from several threads at once: each instance's features must be exactly those
// of the same run done alone, and concurrent first descriptor requests must build one
// descriptor. Built and run in the ThreadSanitizer configuration too, where any unguarded
// shared state in the adapter or the test plugin fails the run.

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/mirl.h"
#include "adapter_fakes.h"

namespace adapter_test {
namespace {

// Lets a group of threads go at the same moment, so that their first calls overlap.
class StartLine {
public:
    explicit StartLine(int threads) : m_waiting(threads) {}
    void arriveAndWait() {
        m_waiting.fetch_sub(1);
        while (m_waiting.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};

// ---- the test plugin library, from several threads -------------------------------------------

// One run of one instance: which variant, and how the host sets it up.
struct RunConfig {
    unsigned int variant; // descriptor index: 0 time domain, 1 frequency domain
    float rate;
    unsigned int channels, step, block;
    int blocks;
    unsigned int seed; // picks the input signal
};

std::string describe(const RunConfig &c) {
    std::ostringstream out;
    out << "variant " << c.variant << ", " << c.rate << " Hz, " << c.channels << " ch, step "
        << c.step << ", block " << c.block << ", seed " << c.seed;
    return out.str();
}

// Appends every feature of a result, exactly (floats and times as their bits or integers).
void appendResult(std::string &out, const MirlFeatureList *lists, uint32_t outputCount) {
    std::ostringstream text;
    if (!lists) {
        out += "-\n";
        return;
    }
    for (uint32_t o = 0; o < outputCount; ++o) {
        const uint32_t k = lists[o].featureCount;
        for (uint32_t j = 0; j < k; ++j) {
            const MirlFeature &f = lists[o].features[j].version1;
            const MirlFeatureV2 &g = lists[o].features[k + j].version2;
            text << o << ':' << f.hasTimestamp << ',' << f.sec << ',' << f.nsec << ','
                 << g.hasDuration << ',' << g.durationSec << ',' << g.durationNsec << ',';
            for (uint32_t v = 0; v < f.valueCount; ++v) {
                uint32_t bits;
                std::memcpy(&bits, &f.values[v], sizeof bits);
                text << std::hex << bits << std::dec << ' ';
            }
            text << (f.label ? f.label : "(none)") << '\n';
        }
    }
    out += text.str();
}

// A host that runs instances of one library; every call goes through the flat descriptor.
class Runner {
public:
    Runner(MirlGetPluginDescriptorFunction entry, const RunConfig &config)
        : m_config(config), m_entry(entry) {}

    // False when the library refused something; the text says what.
    bool start() {
        m_d = m_entry(MIRL_API_VERSION, m_config.variant);
        if (!m_d) return fail("no descriptor");
        m_h = m_d->instantiate(m_d, m_config.rate);
        if (!m_h) return fail("instantiate failed");
        // An output query before initialise, then a parameter change, so that the output
        // cache is loaded and dropped while other threads do the same.
        if (m_d->getOutputCount(m_h) == 0) return fail("no outputs");
        m_d->setParameter(m_h, 0, 1.0f);
        if (!m_d->initialise(m_h, m_config.channels, m_config.step, m_config.block))
            return fail("initialise refused");
        m_outputs = m_d->getOutputCount(m_h);
        MirlOutputDescriptor *od = m_d->getOutputDescriptor(m_h, m_outputs - 1);
        if (!od) return fail("no output descriptor");
        m_features += od->identifier;
        m_features += '\n';
        m_d->releaseOutputDescriptor(od);

        const bool freq = m_d->inputDomain == mirlFrequencyDomain;
        const size_t length = freq ? m_config.block + 2 : m_config.block;
        m_input.assign(m_config.channels, std::vector<float>(length));
        m_buffers.resize(m_config.channels);
        for (unsigned int c = 0; c < m_config.channels; ++c) m_buffers[c] = m_input[c].data();
        return true;
    }

    // Feeds block b; false once every block is in and the final call is made.
    bool step() {
        if (m_block == m_config.blocks) {
            appendResult(m_features, m_d->getRemainingFeatures(m_h), m_outputs);
            m_d->cleanup(m_h);
            m_h = nullptr;
            return false;
        }
        fillBlock();
        const RealTime t =
            RealTime::frame2RealTime(m_block * int(m_config.step), unsigned(m_config.rate));
        appendResult(m_features, m_d->process(m_h, m_buffers.data(), t.sec, t.nsec), m_outputs);
        ++m_block;
        return true;
    }

    bool runAlone() {
        if (!start()) return false;
        while (step()) {}
        return true;
    }

    const std::string &features() const { return m_features; }
    const std::string &error() const { return m_error; }

    ~Runner() {
        if (m_h) m_d->cleanup(m_h);
    }

private:
    bool fail(const char *what) {
        m_error = describe(m_config) + ": " + what;
        return false;
    }

    // A signal of its own per seed and channel, with silent stretches so that the non-zero
    // counts vary; spectra are arbitrary but fixed values.
    void fillBlock() {
        for (unsigned int c = 0; c < m_config.channels; ++c) {
            std::vector<float> &x = m_input[c];
            const double f = 100.0 * (m_config.seed + 1) + 37.0 * c;
            for (size_t i = 0; i < x.size(); ++i) {
                const double n = double(m_block) * double(x.size()) + double(i);
                const bool silent = (m_block + int(c) + int(m_config.seed)) % 5 == 0;
                x[i] = silent ? 0.0f : float(0.5 * std::sin(n * f / double(m_config.rate)));
            }
        }
    }

    RunConfig m_config;
    MirlGetPluginDescriptorFunction m_entry;
    const MirlPluginDescriptor *m_d = nullptr;
    MirlPluginHandle m_h = nullptr;
    uint32_t m_outputs = 0;
    int m_block = 0;
    std::vector<std::vector<float>> m_input;
    std::vector<const float *> m_buffers;
    std::string m_features;
    std::string m_error;
};

class TestPluginThreads : public testing::Test {
protected:
    void SetUp() override {
        m_library = dlopen(MIRL_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        void *symbol = dlsym(m_library, "mirlGetPluginDescriptor");
        ASSERT_NE(symbol, nullptr);
        m_entry = reinterpret_cast<MirlGetPluginDescriptorFunction>(symbol);
    }
    void TearDown() override {
        if (m_library) dlclose(m_library);
    }

    void *m_library = nullptr;
    MirlGetPluginDescriptorFunction m_entry = nullptr;
};

// Every thread drives two instances of its own, interleaved block by block, for several rounds
// (each round instantiates afresh, so the registry changes while other threads process); all
// threads start at once, before either descriptor exists. Both variants, several set-ups.
TEST_F(TestPluginThreads, EachInstanceGivesWhatItGivesAlone) {
    const int threadCount = 8;
    const int rounds = 6;
    // Part of the schedule at the slower set-ups; getRemainingFeatures delivers the rest.
    const int blocks = 50;
    auto configFor = [&](int thread, int round, int which) {
        const int n = thread * 2 + which;
        RunConfig c;
        c.variant = unsigned(n % 2);
        c.rate = n % 3 == 0 ? 22050.0f : n % 3 == 1 ? 44100.0f : 48000.0f;
        c.channels = unsigned(1 + (n + round) % 3);
        c.block = c.variant == 1 ? (n % 4 < 2 ? 1024u : 2048u) : 1024u;
        c.step = c.variant == 1 ? c.block : (n % 4 < 2 ? 1024u : 2048u);
        c.blocks = blocks;
        c.seed = unsigned(n * 7 + round);
        return c;
    };

    // results[thread][round][which]
    std::vector<std::vector<std::vector<std::string>>> results(
        threadCount, std::vector<std::vector<std::string>>(rounds, std::vector<std::string>(2)));
    std::vector<std::string> errors(threadCount);
    StartLine line(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t]() {
            line.arriveAndWait();
            for (int r = 0; r < rounds; ++r) {
                Runner a(m_entry, configFor(t, r, 0)), b(m_entry, configFor(t, r, 1));
                if (!a.start() || !b.start()) {
                    errors[t] = a.error() + b.error();
                    return;
                }
                bool more = true;
                while (more) {
                    const bool moreA = a.step();
                    const bool moreB = b.step();
                    more = moreA || moreB;
                }
                results[t][r][0] = a.features();
                results[t][r][1] = b.features();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < threadCount; ++t) {
        ASSERT_EQ(errors[t], "") << "thread " << t;
        for (int r = 0; r < rounds; ++r) {
            for (int which = 0; which < 2; ++which) {
                const RunConfig c = configFor(t, r, which);
                SCOPED_TRACE("thread " + std::to_string(t) + ", round " + std::to_string(r) + ": " +
                             describe(c));
                Runner alone(m_entry, c);
                ASSERT_TRUE(alone.runAlone()) << alone.error();
                EXPECT_GT(alone.features().size(), 1000u); // the run produced features
                EXPECT_TRUE(results[t][r][which] == alone.features())
                    << "features differ from the run done alone";
            }
        }
    }
}

// ---- the adapter's lazy descriptor build --------------------------------------------------------

// First requests from many threads at once: one probe, one descriptor, the same address for all.
TEST(AdapterThreads, ConcurrentFirstDescriptorRequestsBuildOnce) {
    FakeAdapter adapter;
    adapter.config.fixedOutputs = outputs(2);
    const int threadCount = 8;
    std::vector<const MirlPluginDescriptor *> got(threadCount, nullptr);
    StartLine line(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t]() {
            line.arriveAndWait();
            got[t] = adapter.getDescriptor();
        });
    }
    for (std::thread &thread : threads) thread.join();
    ASSERT_NE(got[0], nullptr);
    for (int t = 1; t < threadCount; ++t) EXPECT_EQ(got[t], got[0]) << "thread " << t;
    EXPECT_EQ(adapter.created, 1);
    EXPECT_EQ(FakePlugin::live, 0); // the probe is gone
    ASSERT_NE(Impl::m_adapterMap, nullptr);
    EXPECT_EQ(Impl::m_adapterMap->size(), 1u);
}

} // namespace
} // namespace adapter_test
