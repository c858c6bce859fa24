// Framing of audio into plugin blocks: channel mapping, overlap, gaps and padding.

#include <gtest/gtest.h>

#include <vector>

#include "host/lib/AudioSources.h"
#include "host/lib/Error.h"

using namespace MirlHost;

namespace {

// Frame f of channel c holds 100 * c + f + 1, so every sample says where it came from.
class Numbered : public AudioSource {
public:
    Numbered(uint32_t channels, int64_t frames, int64_t chunk = 1 << 20)
        : m_channels(channels), m_frames(frames), m_chunk(chunk) {}
    uint32_t channels() const override { return m_channels; }
    uint32_t sampleRate() const override { return 1000; }
    int64_t frames() const override { return m_frames; }
    int64_t read(float *out, int64_t count) override {
        // Short reads, as a decoder may give them.
        const int64_t n = std::min({count, m_frames - m_pos, m_chunk});
        for (int64_t i = 0; i < n; ++i, ++m_pos) {
            for (uint32_t c = 0; c < m_channels; ++c)
                out[i * m_channels + c] = float(100 * c + m_pos + 1);
        }
        return n;
    }

private:
    uint32_t m_channels;
    int64_t m_frames, m_chunk, m_pos = 0;
};

std::vector<std::vector<std::vector<float>>> blocksOf(AudioSource &source, uint32_t pluginChannels,
                                                      uint32_t step, uint32_t block,
                                                      std::vector<int64_t> *starts = nullptr) {
    BlockReader reader(source, pluginChannels, step, block);
    std::vector<std::vector<std::vector<float>>> blocks;
    while (reader.next()) {
        std::vector<std::vector<float>> channels;
        for (uint32_t c = 0; c < pluginChannels; ++c) {
            channels.emplace_back(reader.channels()[c], reader.channels()[c] + block);
        }
        blocks.push_back(channels);
        if (starts) starts->push_back(reader.blockStart());
    }
    return blocks;
}

using Blocks = std::vector<std::vector<std::vector<float>>>;

} // namespace

TEST(BlockReader, TilesAndZeroPadsTheLastBlock) {
    Numbered source(1, 5);
    EXPECT_EQ(blocksOf(source, 1, 2, 2), (Blocks{{{1, 2}}, {{3, 4}}, {{5, 0}}}));
}

TEST(BlockReader, OverlappingBlocksRepeatFramesAndStopAfterTheLastStart) {
    Numbered source(1, 6, 1);
    std::vector<int64_t> starts;
    EXPECT_EQ(blocksOf(source, 1, 2, 4, &starts),
              (Blocks{{{1, 2, 3, 4}}, {{3, 4, 5, 6}}, {{5, 6, 0, 0}}}));
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 2, 4}));
}

TEST(BlockReader, StepBeyondTheBlockSkipsFrames) {
    Numbered source(1, 10, 3);
    EXPECT_EQ(blocksOf(source, 1, 4, 2), (Blocks{{{1, 2}}, {{5, 6}}, {{9, 10}}}));
}

TEST(BlockReader, ChannelsAreMixedTakenOrCopied) {
    {
        SCOPED_TRACE("three into one: the mean");
        Numbered source(3, 1);
        EXPECT_EQ(blocksOf(source, 1, 1, 1), (Blocks{{{101}}})); // (1 + 101 + 201) / 3
    }
    {
        SCOPED_TRACE("three into two: the first two");
        Numbered source(3, 1);
        EXPECT_EQ(blocksOf(source, 2, 1, 1), (Blocks{{{1}, {101}}}));
    }
    {
        SCOPED_TRACE("two into five: copies in turn");
        Numbered source(2, 1);
        EXPECT_EQ(blocksOf(source, 5, 1, 1), (Blocks{{{1}, {101}, {1}, {101}, {1}}}));
    }
}

TEST(BlockReader, AnEmptyInputHasNoBlocks) {
    Numbered source(2, 0);
    EXPECT_TRUE(blocksOf(source, 2, 4, 4).empty());
}

TEST(Signals, ShapesAndLength) {
    auto impulse = makeSignal("impulse", 0.004, 1000, 2);
    EXPECT_EQ(impulse->frames(), 4);
    float buf[8];
    EXPECT_EQ(impulse->read(buf, 8), 4);
    EXPECT_EQ(std::vector<float>(buf, buf + 8), (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(impulse->read(buf, 8), 0);

    auto sine = makeSignal("sine:250", 1, 1000, 1);
    float s[4];
    sine->read(s, 4);
    EXPECT_NEAR(s[0], 0.0, 1e-6);
    EXPECT_NEAR(s[1], 0.5, 1e-6); // a quarter period in: the half-scale peak
    EXPECT_NEAR(s[3], -0.5, 1e-6);

    auto a = makeSignal("noise", 0.01, 1000, 1), b = makeSignal("noise", 0.01, 1000, 1);
    float x[10], y[10];
    a->read(x, 10);
    b->read(y, 10);
    EXPECT_EQ(std::vector<float>(x, x + 10), std::vector<float>(y, y + 10));
    for (float v : x) EXPECT_LE(std::abs(v), 0.5f);
}

TEST(Signals, SkippingGivesTheSamplesThatReadingWould) {
    for (const char *name : {"noise", "sine:250", "impulse"}) {
        SCOPED_TRACE(name);
        auto read = makeSignal(name, 0.1, 1000, 2), skipped = makeSignal(name, 0.1, 1000, 2);
        std::vector<float> all(200), tail(20);
        ASSERT_EQ(read->read(all.data(), 100), 100);
        EXPECT_EQ(skipped->skip(90), 90);
        EXPECT_EQ(skipped->read(tail.data(), 10), 10);
        EXPECT_EQ(std::vector<float>(all.begin() + 180, all.end()), tail);
        // Past the end, a skip stops there.
        EXPECT_EQ(skipped->skip(1000), 0);
    }
}

TEST(BlockReader, AGapIsSkippedThroughTheSource) {
    // Reads of more than a block and its read-ahead would mean the gap was read.
    class Counting : public Numbered {
    public:
        using Numbered::Numbered;
        int64_t read(float *out, int64_t count) override {
            largestRead = std::max(largestRead, count);
            return Numbered::read(out, count);
        }
        int64_t skip(int64_t count) override {
            skipped += count;
            return AudioSource::skip(count);
        }
        int64_t largestRead = 0, skipped = 0;
    };
    Counting source(1, 100000, 7);
    std::vector<int64_t> starts;
    const auto blocks = blocksOf(source, 1, 40000, 2, &starts);
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 40000, 80000}));
    EXPECT_EQ(blocks[2], (std::vector<std::vector<float>>{{80001, 80002}}));
    EXPECT_GT(source.skipped, 0);
    EXPECT_LE(source.largestRead, 8192);
}
