// Framing of audio into plugin blocks: channel mapping, overlap, gaps and padding.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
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

namespace {

// A tone written by libsndfile itself, so that the fixtures cost nothing to keep.
bool writeTone(const std::string &path, int format, int64_t frames) {
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = format;
    if (!sf_format_check(&info)) return false;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(0.05 * double(i)) + 0.1 * std::sin(0.71 * double(i)));
    const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

std::string bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void putBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Decodes the whole file the way the run loop does; returns the frames read.
int64_t decodeAll(AudioFileSource &source) {
    std::vector<float> buffer(4096 * source.channels());
    int64_t total = 0;
    while (const int64_t got = source.read(buffer.data(), 4096)) total += got;
    return total;
}

} // namespace

TEST(AudioFile, DamageIsWarnedAboutOnceWithBothCountsAndTrailingErrorsAreNoLoss) {
    const std::string dir = ::testing::TempDir() + "/decode-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    const int64_t frames = 220500; // 10 s: Ogg pages enough that one can be damaged alone
    enum Damage { Overwrite, Truncate, AppendTag };
    const struct {
        const char *name;
        int format;
        Damage damage;
        bool warnsShort, warnsTrailing;
    } cases[] = {
        // Bytes in the middle overwritten: the stream's length is still read from its end.
        {"overwritten.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, Overwrite, true, false},
        {"truncated.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, Truncate, true, false},
        // An ID3v1 tag after the last FLAC frame: "lost sync" once everything was read.
        {"tagged.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, AppendTag, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (!writeTone(path, c.format, frames)) {
            std::printf("SKIPPED %s: this libsndfile cannot write it\n", c.name);
            continue;
        }
        std::string bytes = bytesOf(path);
        if (c.damage == Overwrite) bytes.replace(bytes.size() / 2, 300, 300, '\x55');
        if (c.damage == Truncate) bytes.resize(bytes.size() * 6 / 10);
        if (c.damage == AppendTag) bytes += "TAG" + std::string(125, '\0');
        putBytes(path, bytes);

        // The decoder's own notes come named by the file ("PATH: Note: ..."); counted apart.
        std::vector<std::string> warnings;
        auto source = openAudioFile(path, [&](const std::string &w) {
            if (w.rfind(path + ": ", 0) != 0) warnings.push_back(w);
        });
        const int64_t decoded = decodeAll(*source);
        EXPECT_EQ(source->decodedFrames(), decoded);
        EXPECT_EQ(source->shortOfHeader(), c.warnsShort);
        ASSERT_EQ(warnings.size(), c.warnsShort || c.warnsTrailing ? 1u : 0u);
        if (c.warnsShort) {
            EXPECT_LT(decoded, source->frames());
            EXPECT_NE(warnings[0].find(std::to_string(source->frames()) + " frames"),
                      std::string::npos)
                << warnings[0];
            EXPECT_NE(warnings[0].find("only " + std::to_string(decoded)), std::string::npos)
                << warnings[0];
        } else {
            EXPECT_EQ(decoded, frames);
            EXPECT_NE(warnings[0].find("after all 220500 frames"), std::string::npos)
                << warnings[0];
        }
        // Reading on at the end neither warns again nor fails.
        float more[4096];
        EXPECT_EQ(source->read(more, 4096), 0);
        EXPECT_EQ(warnings.size(), 1u);
    }
    // Cut inside its frames, FLAC reports the error before the promised count: that is a
    // failure naming the file, not a warning.
    const std::string cut = dir + "/cut.flac";
    ASSERT_TRUE(writeTone(cut, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, frames));
    std::string bytes = bytesOf(cut);
    bytes.resize(bytes.size() / 2);
    putBytes(cut, bytes);
    auto source = openAudioFile(cut, [](const std::string &) {});
    EXPECT_THROW(decodeAll(*source), HostError);
    system(("rm -rf " + dir).c_str());
}

// A decoder that prints notes of its own (MPEG's, on damaged frames) has them passed on once
// each, named by the file, and writes nothing to standard error itself.
TEST(AudioFile, DecoderNotesComeNamedAndOnce) {
    const std::string dir = ::testing::TempDir() + "/notes-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    const std::string path = dir + "/damaged.mp3";
    if (!writeTone(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 220500))
        GTEST_SKIP() << "this libsndfile writes no MP3";
    std::string bytes = bytesOf(path);
    // Two damaged stretches with the same kind of fault: each distinct note is said once.
    for (size_t at : {bytes.size() / 3, bytes.size() * 2 / 3})
        for (size_t k = 0; k < 400; ++k) bytes[at + k] = static_cast<char>((k * 37 + 11) & 0xff);
    putBytes(path, bytes);

    const std::string errPath = dir + "/stderr";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(dup2(err, STDERR_FILENO), 0);
    std::vector<std::string> notes;
    {
        auto source = openAudioFile(path, [&](const std::string &w) {
            if (w.rfind(path + ": ", 0) == 0) notes.push_back(w);
        });
        decodeAll(*source);
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err);
    EXPECT_EQ(bytesOf(errPath), "");
    ASSERT_FALSE(notes.empty());
    for (const std::string &n : notes) EXPECT_EQ(std::count(notes.begin(), notes.end(), n), 1) << n;
}
