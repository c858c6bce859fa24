#include "host/lib/SharedSource.h"

#include <algorithm>
#include <cstring>

namespace MirlHost {

namespace {

// Bounds of one sleep of a reader waiting for room: short enough that a reader is never long
// behind the room it could use, long enough that waiting costs next to nothing.
constexpr std::chrono::microseconds shortestWait{200}, longestWait{10000};

} // namespace

class SharedSource::View : public AudioSource {
public:
    View(SharedSource &owner, size_t index) : m_owner(owner), m_index(index) {}
    ~View() override { m_owner.release(m_index); }
    uint32_t channels() const override { return m_owner.m_source.channels(); }
    uint32_t sampleRate() const override { return m_owner.m_source.sampleRate(); }
    int64_t frames() const override { return m_owner.m_source.frames(); }
    int64_t read(float *out, int64_t count) override { return m_owner.read(m_index, out, count); }

private:
    SharedSource &m_owner;
    size_t m_index;
};

SharedSource::SharedSource(AudioSource &source, size_t readers, int64_t chunkFrames,
                           size_t maxChunksAhead)
    : m_source(source), m_channels(std::max(1u, source.channels())),
      m_chunkFrames(std::max<int64_t>(1, chunkFrames)),
      m_maxAhead(std::max<size_t>(1, maxChunksAhead)),
      m_resumeRoom(std::max<size_t>(1, m_maxAhead / 2)), m_positions(readers, 0) {}

SharedSource::~SharedSource() = default;

std::unique_ptr<AudioSource> SharedSource::reader(size_t i) {
    return std::unique_ptr<AudioSource>(new View(*this, i));
}

void SharedSource::release(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positions[i] = -1;
    dropPassed();
    // Rare, and it may free the whole window at once: everyone looks again.
    m_roomMade.notify_all();
    m_decoded.notify_all();
}

void SharedSource::dropPassed() {
    int64_t slowest = -1;
    for (int64_t p : m_positions) {
        if (p >= 0 && (slowest < 0 || p < slowest)) slowest = p;
    }
    const int64_t keepFrom =
        slowest < 0 ? m_first + int64_t(m_chunks.size()) : slowest / m_chunkFrames;
    const int64_t before = m_first;
    while (!m_chunks.empty() && m_first < keepFrom) {
        if (m_spare.size() + m_chunks.size() <= m_maxAhead)
            m_spare.push_back(std::move(m_chunks.front()));
        m_chunks.pop_front();
        ++m_first;
    }
    if (m_first == before) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_lastDrop != std::chrono::steady_clock::time_point()) {
        const auto each = (now - m_lastDrop) / (m_first - before);
        m_chunkTime = m_chunkTime.count() ? (3 * m_chunkTime + each) / 4 : each;
    }
    m_lastDrop = now;
}

int64_t SharedSource::read(size_t i, float *out, int64_t count) {
    // Spans of decoded frames, copied without the lock.
    struct Span {
        const float *from;
        int64_t frames;
    };
    constexpr size_t maxSpans = 8;
    Span spans[maxSpans];

    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t done = 0;
    while (done < count) {
        const int64_t position = m_positions[i];
        const int64_t chunk = position / m_chunkFrames;
        const int64_t decoded = m_first + int64_t(m_chunks.size());
        if (chunk < decoded) {
            size_t nSpans = 0;
            int64_t got = 0;
            for (int64_t c = chunk; c < decoded && nSpans < maxSpans && done + got < count; ++c) {
                const std::vector<float> &data = m_chunks[size_t(c - m_first)];
                const int64_t inChunk = int64_t(data.size() / m_channels);
                const int64_t offset = c == chunk ? position - chunk * m_chunkFrames : 0;
                if (offset >= inChunk) break; // a short chunk is the last one
                const int64_t n = std::min(count - done - got, inChunk - offset);
                spans[nSpans++] = {data.data() + offset * m_channels, n};
                got += n;
                if (offset + n < inChunk) break;
            }
            if (got == 0) break;
            lock.unlock();
            float *to = out + done * m_channels;
            for (size_t s = 0; s < nSpans; ++s) {
                const size_t floats = size_t(spans[s].frames) * m_channels;
                std::memcpy(to, spans[s].from, floats * sizeof(float));
                to += floats;
            }
            lock.lock();
            done += got;
            m_positions[i] = position + got;
            if ((position + got) / m_chunkFrames > chunk) dropPassed();
            continue;
        }
        // Hand out what is here before waiting or failing, so that the caller is never held
        // back by another reader while it has frames to work on, and gets every frame that
        // came before a failure.
        if (done > 0) break;
        if (m_failure) std::rethrow_exception(m_failure);
        if (m_ended) break;
        if (size_t(chunk - m_first) >= m_maxAhead) {
            const int64_t toFree = chunk - int64_t(m_maxAhead - m_resumeRoom) - m_first;
            m_roomMade.wait_for(lock, std::clamp<std::chrono::nanoseconds>(
                                          toFree * m_chunkTime, shortestWait, longestWait));
            continue;
        }
        if (m_decoding) {
            m_decoded.wait(lock);
            continue;
        }
        decodeNext(lock);
    }
    return done;
}

// Decodes the next chunk without the lock (held on entry and on return), so that the other
// readers go on copying.
void SharedSource::decodeNext(std::unique_lock<std::mutex> &lock) {
    m_decoding = true;
    std::vector<float> data;
    if (!m_spare.empty()) {
        data = std::move(m_spare.back());
        m_spare.pop_back();
    }
    lock.unlock();
    int64_t got = 0;
    std::exception_ptr failure;
    try {
        data.resize(size_t(m_chunkFrames) * m_channels);
        while (got < m_chunkFrames) {
            const int64_t n = m_source.read(data.data() + got * m_channels, m_chunkFrames - got);
            if (n <= 0) break;
            got += n;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    m_decoding = false;
    if (failure) {
        m_failure = failure;
    } else {
        data.resize(size_t(got) * m_channels);
        if (got > 0) m_chunks.push_back(std::move(data));
        if (got < m_chunkFrames) m_ended = true;
    }
    m_decoded.notify_all();
    if (m_failure || m_ended) {
        // Readers waiting for room are waiting for this chunk too.
        m_roomMade.notify_all();
    }
}

} // namespace MirlHost
