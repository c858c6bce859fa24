#ifndef MIRL_HOST_BLOCKREADER_H
#define MIRL_HOST_BLOCKREADER_H

// Where a run's samples come from, and their framing into (possibly overlapping) blocks for a
// plugin, shared by every host that drives the run loop.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MirlHost {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual uint32_t channels() const = 0;
    virtual uint32_t sampleRate() const = 0;
    // Total frames, or -1 when the source cannot tell in advance.
    virtual int64_t frames() const = 0;
    // Reads up to `count` interleaved frames into `out`; returns the frames read, 0 at the
    // end. Throws (a std::runtime_error naming the input) when the data cannot be decoded.
    virtual int64_t read(float *out, int64_t count) = 0;
    // Passes over up to `count` frames without handing them out; returns the frames passed, less
    // than `count` only at the end. This one reads and discards in pieces of at most 4096
    // frames, so that a gap costs no memory; sources that can seek do that instead.
    virtual int64_t skip(int64_t count);
};

// Cuts a source into blocks of `blockSize` frames whose starts are `stepSize` frames apart,
// mapped to the plugin's channel count: one plugin channel gets the mean of all source
// channels, fewer get the first ones, more get copies (plugin channel c reads source channel
// c mod n). The block that reaches past the end is zero-padded. Memory is one block plus a
// read-ahead of 8192 frames: frames between blocks (a step beyond the block) are skipped
// through AudioSource::skip, never held.
class BlockReader {
public:
    BlockReader(AudioSource &source, uint32_t pluginChannels, uint32_t stepSize,
                uint32_t blockSize);

    // Fills the next block; false once no block starts before the end of the input.
    bool next();
    // First frame of the block that next() last filled.
    int64_t blockStart() const { return m_blockStart; }
    // One pointer per plugin channel, blockSize samples each; valid until the next next().
    const float *const *channels() const { return m_channelPointers.data(); }
    // Frames read or skipped from the source so far.
    int64_t framesRead() const { return m_bufferStart + m_bufferedFrames; }

private:
    void fill(int64_t untilFrame);

    AudioSource &m_source;
    uint32_t m_sourceChannels;
    uint32_t m_pluginChannels;
    uint32_t m_step;
    uint32_t m_block;
    bool m_ended = false;
    bool m_started = false;
    int64_t m_blockStart = 0;
    // Interleaved source frames from m_bufferStart on, starting m_offset floats in.
    std::vector<float> m_buffer;
    size_t m_offset = 0;
    int64_t m_bufferStart = 0;
    int64_t m_bufferedFrames = 0;
    std::vector<std::vector<float>> m_channelData;
    std::vector<const float *> m_channelPointers;
};

} // namespace MirlHost

#endif
