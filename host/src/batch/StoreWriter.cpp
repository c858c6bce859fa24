/*
 * Commits finished results to the corpus store on a background thread. Submitted items wait in a
 * queue; the thread takes the whole queue as one group, commits it without holding the mutex, then
 * files one outcome per item and signals an eventfd that the caller can poll. The mutex guards the
 * queue, the outcomes, the count in hand and both flags.
 */
#include "host/src/batch/StoreWriter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

namespace MirlHost {
namespace batch {

StoreWriter::StoreWriter(CorpusStore &store)
    : m_store(store), m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_thread([this] { loop(); }) {}

StoreWriter::~StoreWriter() {
    stop();
    if (m_event >= 0) ::close(m_event);
}

// May be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable.
std::vector<StoreWriter::Item> StoreWriter::stop() {
    std::vector<Item> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        left.swap(m_queue);
        // Items handed back never get an outcome, so collect() would not count them off.
        m_inHand -= left.size();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    return left;
}

void StoreWriter::submit(std::vector<Item> items) {
    if (items.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inHand += items.size();
        for (Item &i : items) m_queue.push_back(std::move(i));
    }
    m_wake.notify_one();
}

std::vector<StoreWriter::Outcome> StoreWriter::collect() {
    std::vector<Outcome> out;
    uint64_t count;
    // The event is cleared before the outcomes are taken. In the other order, an outcome filed in
    // between would lose its signal.
    if (m_event >= 0 && read(m_event, &count, sizeof count) < 0) {
        // Nothing signalled since the last read: the outcomes below may still be there.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    out.swap(m_outcomes);
    m_inHand -= out.size();
    return out;
}

bool StoreWriter::busy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inHand > 0;
}

void StoreWriter::drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An empty queue is not enough: the thread empties it before it commits.
    m_done.wait(lock, [this] { return m_queue.empty() && !m_committing; });
}

void StoreWriter::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping) break;
        std::vector<Item> group;
        group.swap(m_queue);
        m_committing = true;
        lock.unlock();
        std::vector<CorpusStore::SpoolCommit> commits;
        commits.reserve(group.size());
        for (const Item &i : group) commits.push_back(i.commit);
        std::vector<std::string> errors;
        try {
            errors = m_store.commitSpools(commits);
        } catch (const std::exception &e) {
            // When the call throws, each item of the group gets the same error.
            errors.assign(group.size(), e.what());
        } catch (...) {
            errors.assign(group.size(), "an unknown error");
        }
        errors.resize(group.size());
        lock.lock();
        for (size_t k = 0; k < group.size(); ++k)
            m_outcomes.push_back({group[k].job, std::move(errors[k])});
        m_committing = false;
        if (m_event >= 0) {
            const uint64_t one = 1;
            if (write(m_event, &one, sizeof one) < 0) {
                // The counter is full only after 2^64 - 2 commits: poll sees it readable anyway.
            }
        }
        m_done.notify_all();
    }
    m_committing = false;
    m_done.notify_all();
}

} // namespace batch
} // namespace MirlHost
