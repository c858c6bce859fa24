#ifndef MIRL_HOST_BATCH_STOREWRITER_H
#define MIRL_HOST_BATCH_STOREWRITER_H

// The batch's commits to its corpus store, on a thread of their own, so that the orchestrator
// goes on reading answers and handing out jobs while SQLite writes: a worker that answers during
// a commit has its next job at once. Results handed over while a commit runs go together in the
// next one, each whole (CorpusStore::commitSpools).
//
// While results are in hand (busy()), the store's connection belongs to the writer's thread;
// once drain() returns, the caller may use the store again.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/CorpusStore.h"

namespace MirlHost {
namespace batch {

class StoreWriter {
public:
    struct Item {
        size_t job; // the caller's, handed back with the outcome
        CorpusStore::SpoolCommit commit;
    };
    struct Outcome {
        size_t job;
        std::string error; // empty when committed
    };

    explicit StoreWriter(CorpusStore &store);
    // Lets the commit in progress end (a store never holds half a result) and drops those
    // not begun.
    ~StoreWriter();
    StoreWriter(const StoreWriter &) = delete; // owns its thread
    StoreWriter &operator=(const StoreWriter &) = delete;

    void submit(std::vector<Item> items);
    // The outcomes of the commits ended since the last call.
    std::vector<Outcome> collect();
    // Readable while outcomes wait to be collected (for poll), or -1.
    int fd() const { return m_event; }
    // True while results are handed over and not yet collected.
    bool busy();
    // Waits for every result handed over to be committed or refused.
    void drain();
    // Ends the thread after the commit in progress; returns what was not begun.
    std::vector<Item> stop();

private:
    void loop();

    CorpusStore &m_store;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<Item> m_queue;
    std::vector<Outcome> m_outcomes;
    size_t m_inHand = 0; // submitted, outcome not yet collected
    bool m_committing = false, m_stopping = false;
    int m_event = -1;
    std::thread m_thread; // last: started once the rest is ready
};

} // namespace batch
} // namespace MirlHost

#endif
