#ifndef MIRL_HOST_AUDIO_H
#define MIRL_HOST_AUDIO_H

// Where mirl-host's samples come from: an audio file read through libsndfile, or a built-in
// signal, and the framing of either into (possibly overlapping) blocks for a plugin.

#include <cstdint>
#include <memory>
#include <string>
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
    // end. Throws HostError when the data cannot be decoded.
    virtual int64_t read(float *out, int64_t count) = 0;
};

// Throws HostError naming the file and libsndfile's reason when it cannot be opened.
std::unique_ptr<AudioSource> openAudioFile(const std::string &path);

// signalName is "sine:HZ", "impulse", "noise" or "silence"; every channel carries the same signal.
// Throws HostError for an unknown signal, a duration below 0, a rate or channel count of 0.
std::unique_ptr<AudioSource> makeSignal(const std::string &signalName, double durationSeconds,
                                        uint32_t sampleRate, uint32_t channels);

// Cuts a source into blocks of `blockSize` frames whose starts are `stepSize` frames apart,
// mapped to the plugin's channel count: one plugin channel gets the mean of all source
// channels, fewer get the first ones, more get copies (plugin channel c reads source channel
// c mod n). The block that reaches past the end is zero-padded.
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
    // Frames read from the source so far.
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
    // Interleaved source frames from m_bufferStart on.
    std::vector<float> m_buffer;
    int64_t m_bufferStart = 0;
    int64_t m_bufferedFrames = 0;
    std::vector<std::vector<float>> m_channelData;
    std::vector<const float *> m_channelPointers;
};

} // namespace MirlHost

#endif
