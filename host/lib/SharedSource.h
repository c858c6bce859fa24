#ifndef MIRL_HOST_SHAREDSOURCE_H
#define MIRL_HOST_SHAREDSOURCE_H

// One decoded input read by several consumers at once, each on its own thread: several plugins
// in one pass, and the report's look at the audio beside them. The input is decoded once, in
// chunks, by whichever reader first needs a chunk; a chunk is dropped as soon as every reader
// has passed it. A reader that runs ahead of the slowest by more than `maxChunksAhead` chunks
// waits, so memory stays bounded by that window however long the input is.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "host/lib/BlockReader.h"

namespace MirlHost {

class SharedSource {
public:
    // `source` must outlive this object and is read only through it from now on.
    SharedSource(AudioSource &source, size_t readers, int64_t chunkFrames = 8192,
                 size_t maxChunksAhead = 32);
    ~SharedSource();
    SharedSource(const SharedSource &) = delete; // readers hold its address
    SharedSource &operator=(const SharedSource &) = delete;

    // Reader i's view (0 <= i < readers), made once each. Destroying a view (or reading it to
    // its end) releases what it held back, so that a reader that fails stops no other.
    std::unique_ptr<AudioSource> reader(size_t i);

private:
    class View;
    // Copies up to `count` frames from reader i's position; 0 at the end. Rethrows a decoding
    // failure in every reader that reaches it.
    int64_t read(size_t i, float *out, int64_t count);
    void release(size_t i);
    // Called with the lock held after a reader passes a chunk's end: drops what every reader
    // has passed.
    void dropPassed();
    void decodeNext(std::unique_lock<std::mutex> &lock);

    AudioSource &m_source;
    const uint32_t m_channels;
    const int64_t m_chunkFrames;
    const size_t m_maxAhead;
    // A reader stopped by the window waits until this many chunks have room again, so that it
    // wakes once in so many chunks rather than at every chunk.
    const size_t m_resumeRoom;

    std::mutex m_mutex;
    // Readers waiting for a chunk another reader is decoding; woken when it is in.
    std::condition_variable m_decoded;
    // Readers waiting for room in the window. The slowest reader, which makes the room, does
    // not wake them: a wake is a system call on its thread, which sets the pass's length, and
    // on a busy machine the woken thread is often put on its core, ahead of it. Each sleeps
    // instead for about the time the slowest takes to free the room it needs (from the pace
    // at which chunks are dropped), and looks again. Readers going away, the end of the input
    // and a decoding failure, all rare, do wake them.
    std::condition_variable m_roomMade;
    // Chunks m_first, m_first + 1, ...; each holds interleaved frames, the last may be short.
    // A deque keeps its elements in place while chunks come and go at its ends, so that a
    // reader copies from its chunk without the lock: no chunk is dropped while a reader is in
    // it.
    std::deque<std::vector<float>> m_chunks;
    // Dropped chunks' buffers, reused for the next ones (at most the window's worth in all).
    std::vector<std::vector<float>> m_spare;
    int64_t m_first = 0;
    // When m_first last moved, and the time between two moves, smoothed; 0 until known.
    std::chrono::steady_clock::time_point m_lastDrop;
    std::chrono::nanoseconds m_chunkTime{0};
    bool m_decoding = false, m_ended = false;
    std::exception_ptr m_failure;
    // Each reader's position in frames; -1 once released.
    std::vector<int64_t> m_positions;
};

} // namespace MirlHost

#endif
