/*
 * Turns a source's interleaved stream into per-channel blocks. For each block, next() first drops
 * or skips the frames before its start, has fill() read until the block is buffered or the source
 * ends, then copies the samples into one vector per plugin channel. Throughout, m_bufferStart +
 * m_bufferedFrames is the source's position in frames, while m_offset locates the first buffered
 * frame in m_buffer, counted in floats.
 */
#include "host/lib/BlockReader.h"

#include <algorithm>
#include <cstring>

namespace MirlHost {

int64_t AudioSource::skip(int64_t count) {
    const uint32_t n = std::max(1u, channels());
    const int64_t piece = 4096;
    // A count of 10000 is read in pieces of 4096, 4096 and 1808 frames; the lower bound of 1 keeps
    // the size valid for a negative count.
    std::vector<float> scratch(static_cast<size_t>(std::min(piece, std::max<int64_t>(count, 1))) *
                               n);
    int64_t done = 0;
    while (done < count) {
        const int64_t want =
            std::min<int64_t>(count - done, static_cast<int64_t>(scratch.size() / n));
        const int64_t got = read(scratch.data(), want);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

BlockReader::BlockReader(AudioSource &source, uint32_t pluginChannels, uint32_t stepSize,
                         uint32_t blockSize)
    : m_source(source), m_sourceChannels(source.channels()), m_pluginChannels(pluginChannels),
      m_step(stepSize), m_block(blockSize),
      m_channelData(pluginChannels, std::vector<float>(blockSize)),
      m_channelPointers(pluginChannels) {
    // These pointers stay valid because the vectors are never resized after this.
    for (uint32_t c = 0; c < pluginChannels; ++c) m_channelPointers[c] = m_channelData[c].data();
}

void BlockReader::fill(int64_t untilFrame) {
    // Reading ahead keeps decoder calls few when blocks are small.
    const int64_t readAhead = 8192;
    const size_t ch = m_sourceChannels;
    while (!m_ended && m_bufferStart + m_bufferedFrames < untilFrame) {
        if (m_offset > 0) {
            // Frames before the current block are never needed again.
            const size_t keep = static_cast<size_t>(m_bufferedFrames) * ch;
            std::memmove(m_buffer.data(), m_buffer.data() + m_offset, keep * sizeof(float));
            m_offset = 0;
        }
        const int64_t want = std::max(readAhead, untilFrame - (m_bufferStart + m_bufferedFrames));
        const size_t at = static_cast<size_t>(m_bufferedFrames) * ch;
        if (m_buffer.size() < at + static_cast<size_t>(want) * ch) {
            m_buffer.resize(at + static_cast<size_t>(want) * ch);
        }
        const int64_t got = std::max<int64_t>(0, m_source.read(m_buffer.data() + at, want));
        m_bufferedFrames += got;
        // Only an empty read ends the input: decoders may return fewer frames than asked.
        if (got <= 0) m_ended = true;
    }
}

bool BlockReader::next() {
    const int64_t start = m_started ? m_blockStart + m_step : 0;
    const size_t ch = m_sourceChannels;

    if (start > m_bufferStart) {
        const int64_t end = m_bufferStart + m_bufferedFrames;
        if (start >= end) {
            // Nothing buffered is needed again; the gap up to the next block is skipped, not
            // held.
            m_bufferStart = end;
            m_bufferedFrames = 0;
            m_offset = 0;
            if (!m_ended && start > end) {
                // With a step of 10000 and 8192 frames buffered from frame 0, the next block needs
                // 1808 frames skipped. A shorter skip means the input ended before that block.
                const int64_t skipped = std::max<int64_t>(0, m_source.skip(start - end));
                m_bufferStart += skipped;
                if (skipped < start - end) m_ended = true;
            }
        } else {
            const int64_t drop = start - m_bufferStart;
            // A step of 512 in stereo moves the offset by 1024 floats; the samples themselves stay
            // put until fill() compacts them.
            m_offset += static_cast<size_t>(drop) * ch;
            m_bufferStart = start;
            m_bufferedFrames -= drop;
        }
    }
    fill(start + m_block);
    // A block exists while it starts before the last frame read; an empty input has none.
    if (start >= m_bufferStart + m_bufferedFrames) return false;

    m_started = true;
    m_blockStart = start;
    const int64_t available = std::min<int64_t>(m_block, m_bufferStart + m_bufferedFrames - start);
    // Taken only after fill(), which may move the samples or reallocate the buffer.
    const float *frames = m_buffer.data() + m_offset;
    for (uint32_t c = 0; c < m_pluginChannels; ++c) {
        float *out = m_channelData[c].data();
        if (m_pluginChannels == 1 && m_sourceChannels > 1) {
            for (int64_t i = 0; i < available; ++i) {
                float sum = 0.0f;
                for (uint32_t s = 0; s < m_sourceChannels; ++s) sum += frames[i * ch + s];
                out[i] = sum / static_cast<float>(m_sourceChannels);
            }
        } else {
            const uint32_t s = c % m_sourceChannels;
            for (int64_t i = 0; i < available; ++i) out[i] = frames[i * ch + s];
        }
        // The vector still holds the previous block, so the tail must be cleared: 1500 frames in
        // blocks and steps of 1024 leave 476 frames and 548 zeros in the second block.
        std::fill(out + available, out + m_block, 0.0f);
    }
    return true;
}

} // namespace MirlHost
