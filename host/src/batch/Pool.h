#ifndef MIRL_HOST_BATCH_POOL_H
#define MIRL_HOST_BATCH_POOL_H

// The worker pool: up to N workers (Worker.h), each a ChildProcess taking jobs in turn; each
// job has its own deadline, and its output is moved into place with its record as soon as its
// answer comes. A worker that crashes or passes a job's deadline is ended with everything it
// started (its process group and the orphans ChildProcess tracks) and costs that job only;
// the next job gets a new worker.

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/ChildProcess.h"
#include "host/lib/CorpusStore.h"

#include "host/src/batch/Jobs.h"
#include "host/src/batch/Progress.h"
#include "host/src/batch/Scratch.h"
#include "host/src/batch/StoreWriter.h"
#include "host/src/batch/Worker.h"

namespace MirlHost {
namespace batch {

// The signal that asked the batch to stop (SIGINT, SIGTERM or SIGHUP), else 0.
extern volatile sig_atomic_t g_stopSignal;

// Catches the stop signals, and ignores SIGPIPE, for as long as it lives.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete; // holds the dispositions it replaced
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct sigaction m_old[3], m_oldPipe;
};

// A batch's corpus store and the id of each plugin's run in it; the orchestrator alone writes
// it (while the pool runs, on the pool's writer thread), as the workers' answers come.
struct StoreLink {
    CorpusStore *store = nullptr;
    std::map<const PluginInfo *, int64_t> runs;
};

// The input as the store keeps it: its path below the root, as bytes.
StoreInput storeInputOf(const Input &in, double rate, int64_t channels, int64_t frames);

class WorkerPool {
public:
    WorkerPool(const BatchOptions &o, unsigned workers, Scratch &scratch,
               const std::vector<Job> &jobs);
    // Ends every worker still running, with its process group.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete; // owns the workers
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs the jobs of `todo` (indices into the job table); returns their failures.
    std::vector<Failure> run(const std::vector<size_t> &todo, Progress &progress,
                             size_t &completed);
    // Commits each job's spooled features to the store as the job succeeds, on a thread of
    // its own while run() runs.
    void useStore(const StoreLink *link);

private:
    struct Worker {
        std::unique_ptr<ChildProcess> child; // kills the worker and its group when reset
        int jobs = -1, results = -1, stderrBuffer = -1, pidfd = -1;
        long job = -1; // in hand, or -1
        Clock::time_point deadline = Clock::time_point::max();
        bool timedOut = false;
        std::string pending; // answer text read but not yet a whole line
    };

    // False when no worker can be started now (out of descriptors): wait for one to end.
    bool spawn();
    void give(Worker &w, size_t job);
    void wait(Progress &progress);
    void readAnswers(Worker &w, Progress &progress, size_t &completed);
    // True when the worker has ended; settles the job it had in hand.
    bool reap(Worker &w, Progress &progress, size_t &completed);
    void settle(Worker &w, const JobResult &r, Progress &progress, size_t &completed);
    void storeSettled();
    // Finishes the jobs whose results the writer has committed or refused.
    void storeCommitted(Progress &progress, size_t &completed);
    // Counts the job done, or failed when `reason` says why.
    void finish(const Job &j, std::string reason, Progress &progress, size_t &completed);
    void fail(const Job &j, const std::string &reason);
    void close(Worker &w);
    [[noreturn]] void stopAll(Progress &progress, size_t &completed);

    const BatchOptions &m_o;
    unsigned m_max;
    Scratch &m_scratch;
    const std::vector<Job> &m_jobs;
    std::vector<Worker> m_workers;
    std::vector<Failure> m_failures;
    const StoreLink *m_store = nullptr;
    // Jobs that succeeded, their features not yet committed to the store.
    struct Unstored {
        size_t job;
        StoreInput input;
    };
    std::vector<Unstored> m_unstored;
    std::unique_ptr<StoreWriter> m_writer; // with a store; joined before the pool ends
    std::string m_self;                    // the executable workers run
};

} // namespace batch
} // namespace MirlHost

#endif
