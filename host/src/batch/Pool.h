#ifndef MIRL_HOST_BATCH_POOL_H
#define MIRL_HOST_BATCH_POOL_H

// The worker pool: one worker process per (file, plugin), a deadline each, outputs settled as they end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/lib/AtomicOutputFile.h"
#include "host/src/Batch.h"
#include "host/src/Error.h"

#include <poll.h>

#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "host/src/batch/Jobs.h"
#include "host/src/batch/Progress.h"
#include "host/src/batch/Records.h"
#include "host/src/batch/Scratch.h"

extern char **environ;

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

extern volatile sig_atomic_t g_stopSignal;
extern "C" void onStopSignal(int sig);

std::string selfExecutable();
std::vector<std::string> workerArguments(const Job &j, const BatchOptions &o,
                                         const std::string &self);
std::string lastLine(std::string text);

class StopSignals {
public:
    StopSignals() {
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &m_oldInt);
        sigaction(SIGTERM, &sa, &m_oldTerm);
    }
    ~StopSignals() {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }

private:
    struct sigaction m_oldInt {
    }, m_oldTerm{};
};

struct Running {
    const Job *job;
    pid_t pid;
    int fd;    // the worker's standard error; -1 once it is closed
    int pidfd; // readable when the worker ends; -1 where the kernel has none
    Clock::time_point deadline;
    bool timedOut = false;
    std::string tail; // the last few kilobytes of standard error, for the failure reason
};

class WorkerPool {
public:
    WorkerPool(const BatchOptions &o, unsigned jobs, Scratch &scratch)
        : m_o(o), m_jobs(jobs), m_self(selfExecutable()), m_scratch(scratch) {}

    std::vector<Failure> run(const std::vector<const Job *> &todo, Progress &progress,
                             size_t &completed) {
        size_t next = 0;
        while ((next < todo.size() || !m_running.empty())) {
            if (g_stopSignal) stopAll();
            while (m_running.size() < m_jobs && next < todo.size() && start(*todo[next])) ++next;
            wait(progress);
            for (size_t i = 0; i < m_running.size();) {
                if (reap(m_running[i], progress, completed)) {
                    m_running.erase(m_running.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        return std::move(m_failures);
    }

private:
    // False when the job must wait for a running worker to end first.
    bool start(const Job &j) {
        std::error_code ec;
        fs::remove_all(j.temporary, ec);
        fs::create_directories(j.temporary, ec);
        if (ec) {
            m_failures.push_back({j.input->path, j.plugin->name,
                                  "cannot make " + j.temporary + ": " + ec.message()});
            return true;
        }
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            const int err = errno;
            fs::remove_all(j.temporary, ec);
            // Out of file descriptors (each worker holds two): run as many workers as there
            // are descriptors for, less one, whose two are left for moving outputs into place,
            // rather than give up on the batch and the workers running.
            if ((err == EMFILE || err == ENFILE) && !m_running.empty()) {
                m_jobs = static_cast<unsigned>(std::max<size_t>(1, m_running.size() - 1));
                std::fprintf(stderr,
                             "mirl-host: batch: out of file descriptors; running %u "
                             "workers at a time\n",
                             m_jobs);
                return false;
            }
            m_failures.push_back({j.input->path, j.plugin->name,
                                  std::string("cannot start a worker: ") + std::strerror(err)});
            return true;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so that a timeout also ends whatever the plugin started.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> args = workerArguments(j, m_o, m_self);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int err = posix_spawn(&pid, m_self.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(pipeFds[1]);
        if (err != 0) {
            close(pipeFds[0]);
            fs::remove_all(j.temporary, ec);
            m_failures.push_back({j.input->path, j.plugin->name,
                                  std::string("cannot start a worker: ") + std::strerror(err)});
            return true;
        }
        // Wakes the pool the moment the worker ends, rather than at the next poll timeout.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        Running r{&j, pid, pipeFds[0], pidfd, Clock::time_point::max(), false, {}};
        if (m_o.timeout > 0) {
            r.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(m_o.timeout));
        }
        m_running.push_back(std::move(r));
        return true;
    }

    // Until some worker writes, ends or passes its deadline, or a quarter of a second.
    void wait(Progress &progress) {
        std::vector<pollfd> fds;
        bool blind = false;
        for (const Running &r : m_running) {
            if (r.fd >= 0) fds.push_back({r.fd, POLLIN, 0});
        }
        const size_t pipes = fds.size();
        for (const Running &r : m_running) {
            if (r.pidfd >= 0)
                fds.push_back({r.pidfd, POLLIN, 0});
            else
                blind = true;
        }
        // Without a pidfd an ended worker is noticed by polling often.
        int timeoutMs = blind ? 10 : 250;
        const auto now = Clock::now();
        for (const Running &r : m_running) {
            if (r.deadline != Clock::time_point::max()) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - now)
                        .count() +
                    1;
                timeoutMs =
                    static_cast<int>(std::max<long long>(0, std::min<long long>(timeoutMs, ms)));
            }
        }
        poll(fds.data(), fds.size(), timeoutMs); // EINTR: a signal, seen by the caller
        size_t k = 0;
        for (Running &r : m_running) {
            if (r.fd < 0 || k >= pipes) continue;
            if (!(fds[k++].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(r.fd, buf, sizeof buf);
            if (n > 0) {
                r.tail.append(buf, static_cast<size_t>(n));
                if (r.tail.size() > 8192) r.tail.erase(0, r.tail.size() - 4096);
            } else if (n == 0) {
                close(r.fd);
                r.fd = -1;
            }
        }
        progress.draw(true);
    }

    // True when the worker has ended and its job is settled.
    bool reap(Running &r, Progress &progress, size_t &completed) {
        if (!r.timedOut && Clock::now() >= r.deadline) {
            kill(-r.pid, SIGKILL);
            r.timedOut = true;
        }
        int status = 0;
        const pid_t got = waitpid(r.pid, &status, WNOHANG);
        if (got == 0) return false;
        // The worker is gone; anything it left running in its group goes too, and a pipe
        // that such a process still holds is not waited for.
        kill(-r.pid, SIGKILL);
        if (r.fd >= 0) {
            char buf[4096];
            const int flags = fcntl(r.fd, F_GETFL);
            fcntl(r.fd, F_SETFL, flags | O_NONBLOCK);
            ssize_t n;
            while ((n = read(r.fd, buf, sizeof buf)) > 0)
                r.tail.append(buf, static_cast<size_t>(n));
            close(r.fd);
            r.fd = -1;
        }
        if (r.pidfd >= 0) close(r.pidfd);
        r.pidfd = -1;
        const Job &j = *r.job;
        std::string reason;
        if (r.timedOut) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "timed out after %g s", m_o.timeout);
            reason = buf;
        } else if (WIFSIGNALED(status)) {
            const char *name = sigabbrev_np(WTERMSIG(status));
            reason = std::string("crashed (SIG") + (name ? name : "?") + ")";
        } else if (WEXITSTATUS(status) != 0) {
            const std::string line = lastLine(r.tail);
            reason = line.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : line;
        } else {
            reason = settle(j);
        }
        std::error_code ec;
        fs::remove_all(j.temporary, ec);
        if (!reason.empty()) {
            m_failures.push_back({j.input->path, j.plugin->name, reason});
        } else {
            ++completed;
        }
        progress.done(j.input->seconds);
        return true;
    }

    // Moves a finished output and its record into place; an error text, or empty.
    std::string settle(const Job &j) {
        const std::string produced = j.temporary + "/output";
        struct stat st {};
        if (stat(produced.c_str(), &st) != 0) return "the worker wrote no output";
        std::error_code ec;
        fs::create_directories(fs::path(j.output).parent_path(), ec);
        // The old record goes first: an output without a record is redone, never trusted.
        std::remove(j.sidecar.c_str());
        if (std::rename(produced.c_str(), j.output.c_str()) != 0) {
            return "cannot move the output to " + j.output + ": " + std::strerror(errno);
        }
        json record = recordOf(j, m_o);
        record["outputSize"] = static_cast<int64_t>(st.st_size);
        const std::string temporary = j.temporary + "/record";
        {
            std::ofstream out(temporary, std::ios::binary);
            out << record.dump(2) << '\n';
            out.flush();
            if (!out) return "cannot write " + temporary;
        }
        if (std::rename(temporary.c_str(), j.sidecar.c_str()) != 0) {
            return "cannot write " + j.sidecar + ": " + std::strerror(errno);
        }
        return "";
    }

    // A stop signal: end every worker, leave no temporary, and end with the signal's status.
    [[noreturn]] void stopAll() {
        for (Running &r : m_running) kill(-r.pid, SIGKILL);
        for (Running &r : m_running) {
            int status;
            waitpid(r.pid, &status, 0);
            if (r.fd >= 0) close(r.fd);
            if (r.pidfd >= 0) close(r.pidfd);
            std::error_code ec;
            fs::remove_all(r.job->temporary, ec);
        }
        m_scratch.remove();
        const int sig = g_stopSignal;
        std::fprintf(stderr, "\nmirl-host: batch stopped by SIG%s; run it again to go on\n",
                     sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        std::fflush(stderr);
        _exit(128 + sig);
    }

    const BatchOptions &m_o;
    unsigned m_jobs;
    std::string m_self;
    Scratch &m_scratch;
    std::vector<Running> m_running;
    std::vector<Failure> m_failures;
};

} // namespace batch
} // namespace MirlHost

#endif
