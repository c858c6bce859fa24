#include "host/lib/SharedSource.h"

#include <algorithm>
#include <cstring>

namespace MirlHost {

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
      m_maxAhead(std::max<size_t>(1, maxChunksAhead)), m_positions(readers, 0) {}

SharedSource::~SharedSource() = default;

std::unique_ptr<AudioSource> SharedSource::reader(size_t i) {
    return std::unique_ptr<AudioSource>(new View(*this, i));
}

void SharedSource::release(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positions[i] = -1;
    dropPassed();
    m_changed.notify_all();
}

// Called with the lock held.
void SharedSource::dropPassed() {
    int64_t slowest = -1;
    for (int64_t p : m_positions) {
        if (p >= 0 && (slowest < 0 || p < slowest)) slowest = p;
    }
    const int64_t keepFrom =
        slowest < 0 ? m_first + int64_t(m_chunks.size()) : slowest / m_chunkFrames;
    while (!m_chunks.empty() && m_first < keepFrom) {
        m_chunks.pop_front();
        ++m_first;
    }
}

int64_t SharedSource::read(size_t i, float *out, int64_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t done = 0;
    while (done < count) {
        const int64_t position = m_positions[i];
        const int64_t chunk = position / m_chunkFrames;
        const int64_t decoded = m_first + int64_t(m_chunks.size());
        if (chunk < decoded) {
            const std::vector<float> &data = m_chunks[size_t(chunk - m_first)];
            const int64_t inChunk = int64_t(data.size() / m_channels);
            const int64_t offset = position - chunk * m_chunkFrames;
            if (offset >= inChunk) break; // a short chunk is the last one
            const int64_t n = std::min(count - done, inChunk - offset);
            std::memcpy(out + done * m_channels, data.data() + offset * m_channels,
                        size_t(n) * m_channels * sizeof(float));
            done += n;
            m_positions[i] = position + n;
            if (offset + n == inChunk) {
                dropPassed();
                m_changed.notify_all();
            }
            continue;
        }
        // Hand out what is here before waiting or failing, so that the caller is never held
        // back by another reader while it has frames to work on, and gets every frame that
        // came before a failure.
        if (done > 0) break;
        if (m_failure) std::rethrow_exception(m_failure);
        if (m_ended) break;
        if (m_decoding || size_t(chunk - m_first) >= m_maxAhead) {
            m_changed.wait(lock);
            continue;
        }
        // Decode the next chunk without the lock, so that other readers go on copying.
        m_decoding = true;
        lock.unlock();
        std::vector<float> data(size_t(m_chunkFrames) * m_channels);
        int64_t got = 0;
        std::exception_ptr failure;
        try {
            while (got < m_chunkFrames) {
                const int64_t n =
                    m_source.read(data.data() + got * m_channels, m_chunkFrames - got);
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
        m_changed.notify_all();
    }
    return done;
}

} // namespace MirlHost
