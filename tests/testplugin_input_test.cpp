// MirlTestPlugin's input-derived outputs through its C++ interface: the per-channel summary in
// both domains and the block timestamp in frames.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin-model/FFT.h"
#include "test-plugin/MirlTestPlugin.h"

namespace {

using _MirlPlugin::Mirl::FFT;
using _MirlPlugin::Mirl::RealTime;
using FeatureSet = MirlTestPlugin::FeatureSet;

const int summaryOutput = 8;
const int timestampOutput = 9;

// The "input-summary" values of one block, one buffer per channel.
std::vector<float> summarise(bool freq, unsigned int blockSize,
                             const std::vector<std::vector<float>> &channels,
                             RealTime t = RealTime(0, 0)) {
    MirlTestPlugin plugin(44100.0f, freq);
    plugin.getOutputDescriptors();
    EXPECT_TRUE(plugin.initialise(unsigned(channels.size()), blockSize, blockSize));
    std::vector<const float *> buffers;
    for (const auto &c : channels) buffers.push_back(c.data());
    const FeatureSet set = plugin.process(buffers.data(), t);
    const auto &list = set.at(summaryOutput);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(list.at(0).hasTimestamp);
    EXPECT_FALSE(list.at(0).hasDuration);
    EXPECT_EQ(list.at(0).label, "");
    return list.at(0).values;
}

TEST(TestPluginInputSummary, TimeDomain) {
    const struct {
        const char *name;
        std::vector<float> block;
        float value;
    } cases[] = {
        {"small samples do not count", {0.5f, 0.0f, 1e-7f, -2.0f}, 2.5f},
        {"threshold itself counts", {0.0f, 1e-6f, 9.9e-7f, -1e-6f}, 2.0f},
        {"all zero", {0.0f, 0.0f, 0.0f, 0.0f}, 0.0f},
        {"first sample counts too", {-0.25f, 1.0f, 1.0f, 1.0f}, 3.75f},
        {"one sample", {-3.0f}, -2.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summarise(false, unsigned(c.block.size()), {c.block}),
                  std::vector<float>{c.value});
    }
}

// The value is the first sample followed by one single-precision addition of 1 per counted
// sample, each rounded in turn: first samples whose additions round as they cross binades, or
// stop changing the value from 2^24 on, and counts long enough to cross many binades.
TEST(TestPluginInputSummary, TimeDomainAddsOneAtATime) {
    const float inf = std::numeric_limits<float>::infinity();
    const float firsts[] = {0.3f,         -0.7f,        0.1f,
                            1e-7f,        -1e-7f,       1.5e-45f,
                            123456.789f,  8388607.5f,   16777215.0f,
                            16777216.0f,  -16777216.0f, 33554432.0f,
                            -33554432.0f, -16777215.5f, -0.0f,
                            inf,          -inf,         std::numeric_limits<float>::quiet_NaN()};
    for (float first : firsts) {
        for (unsigned int size : {1u, 5u, 1000u, 70000u}) {
            SCOPED_TRACE(testing::Message() << "first " << first << ", " << size << " samples");
            std::vector<float> block(size, 0.0f);
            block[0] = first;
            // Every third sample counts, two of them by magnitude only.
            for (unsigned int i = 1; i < size; ++i) {
                block[i] = i % 3 ? 1e-9f : (i % 2 ? -1e-6f : 0.25f);
            }
            float want = block[0];
            for (float x : block) {
                if (std::fabs(x) >= 1e-6f) want = want + 1.0f;
            }
            const std::vector<float> got = summarise(false, size, {block});
            ASSERT_EQ(got.size(), 1u);
            uint32_t gotBits, wantBits;
            std::memcpy(&gotBits, &got[0], sizeof gotBits);
            std::memcpy(&wantBits, &want, sizeof wantBits);
            EXPECT_EQ(gotBits, wantBits) << got[0] << " against " << want;
        }
    }
}

TEST(TestPluginInputSummary, OneValuePerChannelInChannelOrder) {
    EXPECT_EQ(summarise(false, 4, {{0.5f, 0.0f, 1e-7f, -2.0f}, {-0.25f, 1.0f, 1.0f, 1.0f}}),
              (std::vector<float>{2.5f, 3.75f}));
}

TEST(TestPluginInputSummary, FrequencyDomain) {
    // Interleaved (real, imaginary) bins 0 .. n/2, unscaled spectra of real blocks.
    const struct {
        const char *name;
        unsigned int n;
        std::vector<float> bins;
        float value;
    } cases[] = {
        // A unit impulse at the first sample: 1 then n - 1 zeros.
        {"impulse, n = 8", 8, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, 2.0f},
        // A constant 1: every sample counts.
        {"constant, n = 4", 4, {4, 0, 0, 0, 0, 0}, 5.0f},
        // The block (0.5, 1, 0, 0): its spectrum is 1.5, 0.5 - i, -0.5.
        {"two samples, n = 4", 4, {1.5f, 0, 0.5f, -1.0f, -0.5f, 0}, 2.5f},
        // Sizes the transform refuses leave the output at zero.
        {"n = 6", 6, {1, 0, 1, 0, 1, 0, 1, 0}, 0.0f},
        {"n = 1", 1, {5, 0}, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summarise(true, c.n, {c.bins}), std::vector<float>{c.value});
    }
}

// Real blocks with every third sample zero, sent as their spectra, against the steps done
// plainly: rebuild the full spectrum bin by bin, invert, count. The value must agree to the bit,
// and the count must find the zeros again, which a wrongly placed or signed bin would spoil.
TEST(TestPluginInputSummary, FrequencyDomainAgreesWithThePlainSteps) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 16777216.0f;
    };
    for (unsigned int n : {2u, 4u, 8u, 16u, 32u, 64u, 1024u}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n, 0.0), zeros(n, 0.0), re(n), im(n);
        unsigned int nonZero = 0;
        for (unsigned int i = 0; i < n; ++i) {
            if (i % 3 == 1) continue;
            x[i] = (next() < 0.5f ? -0.1 : 0.1) * (1.0 + 9.0 * next());
            ++nonZero;
        }
        FFT::forward(n, x.data(), zeros.data(), re.data(), im.data());
        std::vector<float> bins(n + 2);
        for (unsigned int k = 0; k <= n / 2; ++k) {
            bins[2 * k] = float(re[k]);
            bins[2 * k + 1] = float(im[k]);
        }

        std::vector<double> realIn(n, 0.0), imagIn(n, 0.0), realOut(n, 0.0), imagOut(n, 0.0);
        for (unsigned int k = 0; k <= n / 2; ++k) {
            realIn[k] = bins[2 * k];
            imagIn[k] = bins[2 * k + 1];
            if (k > 0) realIn[n - k] = realIn[k];
            if (k > 0) imagIn[n - k] = -imagIn[k];
        }
        FFT::inverse(n, realIn.data(), imagIn.data(), realOut.data(), imagOut.data());
        float count = 0.0f;
        for (double v : realOut) {
            if (std::fabs(v) >= double(1e-6f)) count += 1.0f;
        }
        EXPECT_EQ(count, float(nonZero));
        EXPECT_EQ(summarise(true, n, {bins}), std::vector<float>{float(realOut[0] + count)});
    }
}

TEST(TestPluginInputSummary, BlockSizeZeroReadsNothing) {
    for (bool freq : {false, true}) {
        MirlTestPlugin plugin(44100.0f, freq);
        plugin.getOutputDescriptors();
        ASSERT_TRUE(plugin.initialise(2, 512, 0));
        const float *missing[] = {nullptr, nullptr}; // would fault if read
        const FeatureSet set = plugin.process(missing, RealTime(0, 0));
        EXPECT_EQ(set.at(summaryOutput).at(0).values, (std::vector<float>{0.0f, 0.0f}));
    }
}

TEST(TestPluginInputSummary, MissingBuffersGiveZero) {
    MirlTestPlugin plugin(44100.0f, false);
    plugin.getOutputDescriptors();
    ASSERT_TRUE(plugin.initialise(2, 4, 4));
    const float samples[] = {1, 1, 1, 1};
    const float *oneMissing[] = {nullptr, samples};
    EXPECT_EQ(plugin.process(oneMissing, RealTime(0, 0)).at(summaryOutput).at(0).values,
              (std::vector<float>{0.0f, 5.0f}));
    const FeatureSet set = plugin.process(nullptr, RealTime(0, 0));
    EXPECT_EQ(set.at(summaryOutput).at(0).values, (std::vector<float>{0.0f, 0.0f}));
}

TEST(TestPluginInputTimestamp, FramesAtTheInputRate) {
    const struct {
        float rate;
        int sec, nsec;
        float frames;
    } cases[] = {
        {44100.0f, 1, 0, 44100.0f}, {44100.0f, 0, 22675, 1.0f}, {44100.0f, -1, 0, -44100.0f},
        {48000.5f, 2, 0, 96000.0f}, // the rate is truncated to whole hertz
        {44100.0f, 0, 0, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + " s " + std::to_string(c.nsec) + " ns");
        MirlTestPlugin plugin(c.rate, false);
        plugin.getOutputDescriptors();
        ASSERT_TRUE(plugin.initialise(1, 1, 1));
        const float sample = 0.0f;
        const float *channels[] = {&sample};
        const FeatureSet set = plugin.process(channels, RealTime(c.sec, c.nsec));
        const auto &list = set.at(timestampOutput);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].values, std::vector<float>{c.frames});
        EXPECT_FALSE(list[0].hasTimestamp);
        EXPECT_EQ(list[0].label, "");
    }
}

TEST(TestPluginInputSummary, SwitchedOffReadsNoInput) {
    MirlTestPlugin plugin(44100.0f, false);
    plugin.getOutputDescriptors();
    ASSERT_TRUE(plugin.initialise(1, 4, 4));
    plugin.setParameter("produce_output", 0.0f);
    const float *missing[] = {nullptr};
    EXPECT_TRUE(plugin.process(missing, RealTime(0, 0)).empty());
}

} // namespace
