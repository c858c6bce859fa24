/*
 * Runs a batch's jobs in worker processes, one job per worker at a time, with job lines going out
 * over one pipe and answer lines coming back over another. A pass of run() hands out jobs, waits
 * in poll(), takes in answers and removes workers that have ended. A successful answer goes
 * through settle(), which puts the output in place, and then to finish(), directly or after the
 * store's writer thread has committed the features. The job table is shared by index, and an empty
 * reason string means success all the way through. A stop signal only sets a flag, which run()
 * turns into an orderly end.
 */
#include "host/src/batch/Pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/lib/ChildProcess.h"
#include "host/lib/Error.h"
#include "host/src/BatchReport.h"
#include "host/src/batch/Decoder.h"
#include "host/src/batch/Records.h"

namespace MirlHost {
namespace batch {

volatile sig_atomic_t g_stopSignal = 0;

namespace {

// Only stores the number, since little else is allowed inside a handler; the killing and unlinking
// wait until run() sees the flag at the start of a pass.
extern "C" void onStopSignal(int sig) { g_stopSignal = sig; }

// The positions match those in StopSignals::m_old, so the order and the count must agree between
// the two.
const int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Text to append to an error message; empty when the limit cannot be read, so callers add it
// without a check.
std::string descriptorLimit() {
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return "";
    return " (the descriptor limit, ulimit -n, is " +
           std::to_string(static_cast<unsigned long long>(r.rlim_cur)) + ")";
}

// sigabbrev_np gives "SEGV" for SIGSEGV, without the prefix, and null for a number it does not
// know, which becomes "SIG?".
std::string signalName(int sig) {
    const char *name = sigabbrev_np(sig);
    return std::string("SIG") + (name ? name : "?");
}

} // namespace

// Reads with pread from offset 0, because the worker writes through the same open file and has
// moved its offset to the end. Trailing line ends are dropped first, so "a\nb\n" gives "b"; an
// empty file gives an empty string. The size check bounds how much is held in memory.
std::string lastLineOf(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < (1 << 16) && (n = pread(fd, buf, sizeof buf, off_t(text.size()))) > 0)
        text.append(buf, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// No SA_RESTART is set, so a system call cut short by a stop signal returns EINTR and the loop
// gets to look at the flag.
StopSignals::StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(stopSignals[i], &sa, &m_old[i]);
    // A job written to a worker that has just died must not end the batch: the worker's end
    // is found and its job failed as for a crash.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &m_oldPipe);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(stopSignals[i], &m_old[i], nullptr);
    sigaction(SIGPIPE, &m_oldPipe, nullptr);
}

// Keeps references to the options, the scratch and the job table, which must outlive the pool. At
// least one worker is allowed, as with a limit of 0 run() would loop without ever starting one.
WorkerPool::WorkerPool(const BatchOptions &o, unsigned workers, Scratch &scratch,
                       const std::vector<Job> &jobs)
    : m_o(o), m_max(std::max(1u, workers)), m_scratch(scratch), m_jobs(jobs),
      m_self(selfExecutable()) {}

// A job can still be in hand here when run() was left by an exception. The child is reset before
// its files are unlinked, so that it cannot write them again afterwards.
WorkerPool::~WorkerPool() {
    for (Worker &w : m_workers) {
        w.child.reset();
        if (w.job >= 0) {
            unlink(m_jobs[size_t(w.job)].temporary.c_str());
            if (!m_jobs[size_t(w.job)].spool.empty()) unlink(m_jobs[size_t(w.job)].spool.c_str());
        }
        close(w);
    }
}

// Each descriptor becomes -1 once closed, so closing a worker twice does not hit a number that has
// been reused since.
void WorkerPool::close(Worker &w) {
    for (int *fd : {&w.jobs, &w.results, &w.stderrBuffer, &w.pidfd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Sets up a job pipe, an answer pipe and an in-memory file for the worker's standard error.
// Close-on-exec keeps these ends out of other workers; a stray copy of a write end would hold back
// the end of file its reader waits for.
bool WorkerPool::spawn() {
    int jp[2] = {-1, -1}, rp[2] = {-1, -1};
    int buffer = -1;
    if (pipe2(jp, O_CLOEXEC) != 0 || pipe2(rp, O_CLOEXEC) != 0 ||
        (buffer = memfd_create("mirl-worker-stderr", MFD_CLOEXEC)) < 0) {
        // Saved before the close() calls below can overwrite it.
        const int err = errno;
        for (int fd : {jp[0], jp[1], rp[0], rp[1]}) {
            if (fd >= 0) ::close(fd);
        }
        if ((err == EMFILE || err == ENFILE) && !m_workers.empty()) {
            // Each worker holds four descriptors here: run as many as there are descriptors
            // for rather than give up on the batch and the workers running.
            m_max = static_cast<unsigned>(m_workers.size());
            std::fprintf(stderr,
                         "mirl-host: batch: out of file descriptors%s; running %u "
                         "workers at a time\n",
                         descriptorLimit().c_str(), m_max);
            return false;
        }
        // With no worker running there is none whose end would free descriptors, so the batch
        // cannot go on.
        throw HostError(std::string("cannot start a worker: ") + std::strerror(err) +
                        (err == EMFILE || err == ENFILE ? descriptorLimit() : ""));
    }
    Worker w;
    try {
        ChildSpec spec;
        spec.argv = {m_self, "__batch-worker"};
        // Pairs of the number in the worker and the pool's descriptor: jobs arrive on 3, answers
        // leave on 4.
        spec.descriptors = {{3, jp[0]}, {4, rp[1]}, {2, buffer}};
        w.child.reset(new ChildProcess(spec));
    } catch (const HostError &e) {
        // The Worker has not been given these descriptors yet, so nothing else would close them.
        for (int fd : {jp[0], jp[1], rp[0], rp[1], buffer}) ::close(fd);
        if (!m_workers.empty()) {
            m_max = static_cast<unsigned>(m_workers.size());
            std::fprintf(stderr, "mirl-host: batch: %s%s; running %u workers at a time\n", e.what(),
                         descriptorLimit().c_str(), m_max);
            return false;
        }
        throw HostError(e.kind(), std::string(e.what()) + descriptorLimit());
    }
    ::close(jp[0]);
    ::close(rp[1]);
    // The pool keeps the opposite ends. Its own copy of the answer pipe's write end is closed
    // above, or reading answers would never meet end of file.
    w.jobs = jp[1];
    w.results = rp[0];
    w.stderrBuffer = buffer;
    // Wakes the pool the moment the worker ends, rather than at the next poll timeout.
    w.pidfd = static_cast<int>(syscall(SYS_pidfd_open, w.child->pid(), 0));
    if (w.pidfd >= 0) fcntl(w.pidfd, F_SETFD, FD_CLOEXEC);
    m_workers.push_back(std::move(w));
    return true;
}

// The worker must be idle with its job pipe open. The job is marked as in hand before the line is
// written, so that a failed write still leaves a job for reap() to fail.
void WorkerPool::give(Worker &w, size_t index) {
    const Job &j = m_jobs[index];
    std::error_code ec;
    fs::create_directories(fs::path(j.output).parent_path(), ec);
    unlink(j.temporary.c_str());
    w.job = static_cast<long>(index);
    w.timedOut = false;
    w.deadline = Clock::time_point::max();
    if (m_o.timeout > 0) {
        w.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(m_o.timeout));
    }
    // A worker that is gone is found by reap(), which then fails the job as it does a crash.
    const std::string line = jobLine(index, j, m_o);
    // A short write counts as a failure too: the worker would be left with part of a line.
    if (write(w.jobs, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        w.child->kill();
}

// Goes on until every job is handed out and none is in hand. `completed` is added to, not reset.
std::vector<Failure> WorkerPool::run(const std::vector<size_t> &todo, Progress &progress,
                                     size_t &completed) {
    size_t next = 0;
    auto busy = [&] {
        return std::any_of(m_workers.begin(), m_workers.end(),
                           [](const Worker &w) { return w.job >= 0; });
    };
    while (next < todo.size() || busy()) {
        if (g_stopSignal) stopAll(progress, completed);
        // Idle workers are served before new ones are started, so a process is reused while it
        // lasts.
        for (Worker &w : m_workers) {
            if (w.job < 0 && w.jobs >= 0 && next < todo.size()) give(w, todo[next++]);
        }
        while (next < todo.size() && m_workers.size() < m_max && spawn()) {
            give(m_workers.back(), todo[next++]);
        }
        if (next >= todo.size()) {
            // Nothing more to hand out: idle workers are let go.
            for (Worker &w : m_workers) {
                // Closing the pipe gives the worker end of file instead of a job; the -1 also
                // keeps give() from being called for it.
                if (w.job < 0 && w.jobs >= 0) {
                    ::close(w.jobs);
                    w.jobs = -1;
                }
            }
        }
        // Handed over before the wait, so that the writer can commit while the pool sleeps in
        // poll().
        storeSettled();
        wait(progress);
        storeCommitted(progress, completed);
        for (Worker &w : m_workers) readAnswers(w, progress, completed);
        // After an erase the next worker has moved into slot i, so i advances only when nothing
        // was removed.
        for (size_t i = 0; i < m_workers.size();) {
            if (reap(m_workers[i], progress, completed)) {
                m_workers.erase(m_workers.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        progress.tick();
    }
    // The last pass may have settled jobs after its own storeSettled(). They are submitted here
    // and the writer is drained, so their outcomes are counted before the failures are returned.
    storeSettled();
    if (m_writer) {
        m_writer->drain();
        storeCommitted(progress, completed);
    }
    for (Worker &w : m_workers) {
        if (w.jobs >= 0) ::close(w.jobs);
        w.jobs = -1;
    }
    return std::move(m_failures);
}

// Until some worker answers, ends or passes its deadline, or progress is due.
void WorkerPool::wait(Progress &progress) {
    std::vector<pollfd> fds;
    bool blind = false;
    for (const Worker &w : m_workers) {
        // An answer pipe that reached its end is -1 and left out; poll() would otherwise return at
        // once for it on each pass.
        if (w.results >= 0) fds.push_back({w.results, POLLIN, 0});
        if (w.pidfd >= 0)
            fds.push_back({w.pidfd, POLLIN, 0});
        else
            blind = true;
    }
    if (m_writer && m_writer->fd() >= 0)
        fds.push_back({m_writer->fd(), POLLIN, 0});
    else if (m_writer && m_writer->busy())
        blind = true;
    // Without a pidfd an ended worker (or without an eventfd a commit) is noticed by polling
    // often.
    long long timeoutMs = blind ? 10 : 250;
    const long long due = progress.msUntilDue();
    if (due >= 0) timeoutMs = std::min(timeoutMs, due);
    const auto now = Clock::now();
    for (const Worker &w : m_workers) {
        if (w.job >= 0 && w.deadline != Clock::time_point::max()) {
            // The count is cut to whole milliseconds, so 1 is added to avoid waking just before
            // the deadline: 2.4 ms left waits 3. A deadline already passed gives 0 below, not a
            // negative value, which poll() takes as no limit.
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
            timeoutMs = std::max(0LL, std::min(timeoutMs, ms));
        }
    }
    poll(fds.data(), fds.size(), static_cast<int>(timeoutMs)); // EINTR: a signal, seen by run()
}

// Takes what is there without blocking, by asking poll() with a zero timeout before each read.
void WorkerPool::readAnswers(Worker &w, Progress &progress, size_t &completed) {
    if (w.results < 0) return;
    pollfd p{w.results, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t n = read(w.results, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(w.results);
            w.results = -1;
            break;
        }
        w.pending.append(buf, size_t(n));
        size_t nl;
        // A read may hold part of a line or several. After "ab" and then "c\nde", the line "abc"
        // is parsed and "de" stays in `pending`.
        while ((nl = w.pending.find('\n')) != std::string::npos) {
            JobResult r;
            const bool ok = parseResult(w.pending.substr(0, nl), r);
            w.pending.erase(0, nl + 1);
            // settle() clears w.job, so a second answer to the same job fails this test as well.
            if (ok && w.job >= 0 && r.job == size_t(w.job)) {
                settle(w, r, progress, completed);
            } else {
                // Not an answer to the job in hand: the worker is not to be trusted further.
                w.child->kill();
            }
        }
    }
}

// Frees the worker first, then moves the output into place. With a store the job is not finished
// yet: it waits in m_unstored and is counted by storeCommitted().
void WorkerPool::settle(Worker &w, const JobResult &r, Progress &progress, size_t &completed) {
    const Job &j = m_jobs[r.job];
    w.job = -1;
    w.deadline = Clock::time_point::max();
    progress.clear();
    for (const std::string &m : r.warnings) warnOnce(j.input->path, m);
    std::string reason;
    // A failed job carries the worker's message, or its kind when there is none. With the format
    // "none" there is no output file to move.
    if (r.kind != "ok")
        reason = r.message.empty() ? "failed (" + r.kind + ")" : r.message;
    else if (m_o.format != "none")
        reason = commitOutput(j, m_o, r.framesRead, r.expectedFrames);
    if (reason.empty() && m_store && m_store->store) {
        m_unstored.push_back({r.job, storeInputOf(*j.input, r.rate, r.channels, r.framesRead)});
        return;
    }
    finish(j, reason, progress, completed);
}

// Call before run(). The link is kept by pointer and must outlive its use here; a null link, or
// one without a store, means jobs finish as soon as they settle.
void WorkerPool::useStore(const StoreLink *link) {
    m_store = link;
    m_writer.reset(link && link->store ? new StoreWriter(*link->store) : nullptr);
}

// The results in hand go to the store's writer, which commits those handed over while it was
// busy together, each whole; the workers that gave them have their next jobs meanwhile.
void WorkerPool::storeSettled() {
    if (m_unstored.empty()) return;
    std::vector<StoreWriter::Item> items;
    for (const Unstored &u : m_unstored) {
        const Job &j = m_jobs[u.job];
        // at() throws for a plugin without a run, so the link needs an entry for each plugin that
        // has jobs.
        items.push_back({u.job, {u.input, m_store->runs.at(j.plugin), j.spool}});
    }
    m_writer->submit(std::move(items));
    m_unstored.clear();
}

// Outcomes are collected on the thread that calls run(), so the failures, the counter and the
// progress need no lock.
void WorkerPool::storeCommitted(Progress &progress, size_t &completed) {
    if (!m_writer) return;
    for (const StoreWriter::Outcome &c : m_writer->collect()) {
        finish(m_jobs[c.job],
               c.error.empty() ? "" : "cannot record the features in the store: " + c.error,
               progress, completed);
    }
}

// The spool goes in either case. The report part is put into place only for a job with no failure
// so far, and failing to do so fails the job.
void WorkerPool::finish(const Job &j, std::string reason, Progress &progress, size_t &completed) {
    if (!j.spool.empty()) unlink(j.spool.c_str());
    if (reason.empty()) reason = commitReportPart(j.partTemporary, j.part);
    if (!reason.empty()) {
        unlink(j.temporary.c_str());
        if (!j.partTemporary.empty()) unlink(j.partTemporary.c_str());
        fail(j, reason);
    } else {
        ++completed;
    }
    // Failed jobs count as progress too, so the total is still reached.
    progress.done(j.input->seconds);
}

// Only records the failure; removing the job's files is left to the callers.
void WorkerPool::fail(const Job &j, const std::string &reason) {
    Failure f;
    f.file = j.input->path;
    f.relative = j.input->relative;
    f.plugin = j.plugin->name;
    f.reason = reason;
    m_failures.push_back(std::move(f));
}

bool WorkerPool::reap(Worker &w, Progress &progress, size_t &completed) {
    // timedOut makes the kill happen once, though several passes may go by before the child is
    // seen to have ended.
    if (w.job >= 0 && !w.timedOut && Clock::now() >= w.deadline) {
        w.child->kill();
        w.timedOut = true;
    }
    // Once ended, its group and the orphans it left are gone too.
    if (!w.child->finished()) return false;
    // An answer written just before the worker ended may still be in the pipe; reading it here
    // keeps a finished job from being reported as a crash.
    if (!w.timedOut) readAnswers(w, progress, completed);
    if (w.job >= 0) {
        const Job &j = m_jobs[size_t(w.job)];
        const ChildStatus &status = w.child->status();
        std::string reason;
        if (w.timedOut) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "timed out after %g s", m_o.timeout);
            reason = buf;
        } else if (status.signalled) {
            reason = "crashed (" + signalName(status.signal) + ")";
        } else {
            reason = "the worker ended (exit status " + std::to_string(status.exitCode) +
                     ") before it finished";
        }
        const std::string last = lastLineOf(w.stderrBuffer);
        if (!last.empty() && !w.timedOut) reason += "; its last words: " + displayName(last);
        // A job that ends here does not pass through finish(), so its temporary and spool are
        // removed here.
        unlink(j.temporary.c_str());
        if (!j.spool.empty()) unlink(j.spool.c_str());
        progress.clear();
        fail(j, reason);
        progress.done(j.input->seconds);
        w.job = -1;
    }
    close(w);
    return true;
}

// A stop signal: end every worker, leave no temporary, and end with the signal's status.
void WorkerPool::stopAll(Progress &progress, size_t &completed) {
    // Workers are killed before their temporaries are unlinked.
    for (Worker &w : m_workers) {
        w.child->kill();
        if (w.job >= 0) unlink(m_jobs[size_t(w.job)].temporary.c_str());
        close(w);
    }
    m_workers.clear();
    // The commit in progress ends (its results' report pages go into place); results not yet
    // in the store leave their report pages out too.
    std::vector<size_t> unstored;
    for (const Unstored &u : m_unstored) unstored.push_back(u.job);
    if (m_writer) {
        for (const StoreWriter::Item &i : m_writer->stop()) unstored.push_back(i.job);
        storeCommitted(progress, completed);
    }
    for (size_t job : unstored) {
        if (!m_jobs[job].partTemporary.empty()) unlink(m_jobs[job].partTemporary.c_str());
    }
    // Done by hand because _exit() below runs no destructors.
    m_scratch.remove();
    const int sig = g_stopSignal;
    std::fprintf(stderr, "\nmirl-host: batch stopped by %s; run it again to go on\n",
                 signalName(sig).c_str());
    std::fflush(stderr);
    // The shell's convention for an end by signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives
    // 143.
    _exit(128 + sig);
}

// The duration comes from what was decoded, so 480000 frames at 48000 give 10 s. Without a
// positive rate or with a negative frame count, the input's own length is used.
StoreInput storeInputOf(const Input &in, double rate, int64_t channels, int64_t frames) {
    StoreInput s;
    s.path = in.relative;
    s.size = in.size;
    s.mtimeNs = in.mtimeNs;
    s.rate = rate;
    s.channels = channels;
    s.frames = frames;
    s.duration = rate > 0 && frames >= 0 ? double(frames) / rate : in.seconds;
    return s;
}

} // namespace batch
} // namespace MirlHost
