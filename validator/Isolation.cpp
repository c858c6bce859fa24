#include "validator/Isolation.h"

#include <fcntl.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "validator/Resources.h"

namespace MirlValidate {

namespace {

using Clock = std::chrono::steady_clock;

// The child's end of the pipe, -1 in the parent and in-process. Messages are lines: "P" and
// the test's latest step, or "R" and the outcome as JSON (which escapes its own newlines).
int progressFd = -1;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// In the child: the first allocation that fails tells the parent, so that what follows (a
// bad_alloc the test turns into a failure, a plugin crashing on a null pointer) is reported
// as the memory limit's doing. Async-signal-safe, and allocation-free: it runs inside malloc.
std::atomic<bool> outOfMemoryNoted{false};

void noteOutOfMemory() {
    if (outOfMemoryNoted.exchange(true) || progressFd < 0) return;
    static const char line[] = "M\n";
    if (write(progressFd, line, sizeof line - 1) < 0) {}
}

void newHandler() {
    noteOutOfMemory();
    // operator new then throws bad_alloc, which the plugin may handle as it likes.
    std::set_new_handler(nullptr);
}

// The child's address space may grow by `bytes` beyond what it holds now (the validator
// itself, and under a sanitizer its shadow reservations, are already counted in).
void limitAddressSpace(uint64_t bytes) {
    if (!bytes) return;
    uint64_t now = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) == 1)
            now = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) return;
    const uint64_t wanted = now + bytes;
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) return;
    limit.rlim_cur = rlim_t(wanted);
    setrlimit(RLIMIT_AS, &limit);
    std::set_new_handler(newHandler);
    setAllocationFailureHook(noteOutOfMemory);
}

std::string signalText(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    const char *description = strsignal(sig);
    std::string text = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    if (description) text += std::string(" (") + description + ")";
    return text;
}

} // namespace

void noteProgress(const std::string &what) {
    if (progressFd < 0) return;
    std::string line = "P" + what;
    for (char &c : line)
        if (c == '\n') c = ' ';
    writeAll(progressFd, line + "\n");
}

std::string encodeOutcome(const Outcome &o) {
    nlohmann::json j;
    j["status"] = statusName(o.status);
    j["reason"] = o.reason;
    j["warnings"] = o.warnings;
    j["plugins"] = o.plugins;
    // Plugin text may hold any bytes; replace what is not UTF-8 rather than throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decodeOutcome(const std::string &text, Outcome &o) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    try {
        if (!statusFromName(j.at("status").get<std::string>(), o.status)) return false;
        o.reason = j.at("reason").get<std::string>();
        o.warnings = j.at("warnings").get<std::vector<std::string>>();
        o.plugins = j.at("plugins").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception &) {
        return false;
    }
    return true;
}

Outcome runInProcess(const TestCase &test, const Context &context, double &seconds) {
    const Clock::time_point start = Clock::now();
    Outcome o = runTest(test, context);
    seconds = since(start);
    return o;
}

namespace {

// The process group of the test running now, 0 between tests; read by the signal handler.
volatile sig_atomic_t runningGroup = 0;

void killRunningGroupAndDie(int sig) {
    // The child dies with us through its parent-death signal; what it forked does not.
    const pid_t group = runningGroup;
    if (group > 0) kill(-group, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installed once, and only over the default action: a validator started with SIGINT ignored
// (in the background of a shell, say) keeps ignoring it.
void installGroupKiller() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = killRunningGroupAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void killGroup(pid_t group) {
    // Falls back to the child alone should the group never have been made.
    if (kill(-group, SIGKILL) != 0) kill(group, SIGKILL);
}

// True once the child has exited or died. It is left a zombie, so that its process ID, and
// with it the group's, cannot be taken by another process before the group is killed.
bool childHasEnded(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

std::string byteText(uint64_t bytes) {
    if (bytes >= (uint64_t(1) << 20)) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// One of the child's pipes, read without blocking.
struct Stream {
    int fd = -1;
    bool open = false;
};

} // namespace

Outcome runIsolated(const TestCase &test, const Context &context, double timeoutSeconds,
                    double &seconds, uint64_t memoryLimitBytes) {
    const Clock::time_point start = Clock::now();
    Outcome o;
    // Close-on-exec, so that nothing the plugin runs inherits them; what it merely forks does,
    // and so the pipes are read until the child ends, not until every copy is closed.
    int resultFds[2], outputFds[2];
    if (pipe2(resultFds, O_CLOEXEC) != 0) {
        o.status = Status::Failed;
        o.reason = std::string("validator could not make a pipe: ") + std::strerror(errno);
        seconds = since(start);
        return o;
    }
    if (pipe2(outputFds, O_CLOEXEC) != 0) {
        close(resultFds[0]);
        close(resultFds[1]);
        o.status = Status::Failed;
        o.reason = std::string("validator could not make a pipe: ") + std::strerror(errno);
        seconds = since(start);
        return o;
    }
    installGroupKiller();
#if defined(__linux__)
    // What the plugin forked is handed to us when the child ends, rather than to init, so
    // that once killed it can be reaped here and leaves no zombie behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    // Whatever sits in our buffers would otherwise be written twice, once by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {resultFds[0], resultFds[1], outputFds[0], outputFds[1]}) close(fd);
        o.status = Status::Failed;
        o.reason = std::string("validator could not fork: ") + std::strerror(errno);
        seconds = since(start);
        return o;
    }
    if (pid == 0) {
        // A group of its own: whatever the plugin forks joins it, and dies with it.
        setpgid(0, 0);
#if defined(__linux__)
        // A validator stopped with Ctrl-C must not leave a hanging plugin spinning behind it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(4);
#else
        (void)parent;
#endif
        close(resultFds[0]);
        close(outputFds[0]);
        // Out of the terminal's foreground group a read from it would stop the test.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        dup2(outputFds[1], STDOUT_FILENO);
        dup2(outputFds[1], STDERR_FILENO);
        close(outputFds[1]);
        progressFd = resultFds[1];
        limitAddressSpace(memoryLimitBytes);
        const Outcome result = runTest(test, context);
        const bool sent = writeAll(resultFds[1], "R" + encodeOutcome(result) + "\n");
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit: the parent's atexit handlers and the plugin's static destructors are not
        // the test's business, and a leak checker at exit would only repeat the leak test.
        _exit(sent ? 0 : 3);
    }
    // Both sides set the group, so that it exists whichever runs first.
    setpgid(pid, pid);
    runningGroup = pid;
    close(resultFds[1]);
    close(outputFds[1]);

    Stream streams[2];
    streams[0].fd = resultFds[0];
    streams[1].fd = outputFds[0];
    for (Stream &st : streams) {
        st.open = true;
        fcntl(st.fd, F_SETFL, fcntl(st.fd, F_GETFL) | O_NONBLOCK);
    }
    std::string received;
    uint64_t outputBytes = 0;
    bool cutNoted = false;
    char buffer[65536];
    // Reads what is there now, closing a stream at its end; at most a MiB a call, so that a
    // plugin writing without pause cannot keep the loop below from its clock.
    auto drain = [&](Stream &st) {
        for (int reads = 0; st.open && reads < 16; ++reads) {
            const ssize_t n = read(st.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                st.open = false;
                return;
            }
            if (&st == &streams[0]) {
                received.append(buffer, size_t(n));
                continue;
            }
            // The plugin's output goes on to our standard error up to the cap, and is only
            // counted after it: reading on keeps the child from blocking on a full pipe.
            if (outputBytes < capturedOutputLimit) {
                const size_t shown =
                    size_t(std::min<uint64_t>(uint64_t(n), capturedOutputLimit - outputBytes));
                writeAll(STDERR_FILENO, std::string(buffer, shown));
            }
            outputBytes += uint64_t(n);
            if (outputBytes > capturedOutputLimit && !cutNoted) {
                cutNoted = true;
                writeAll(STDERR_FILENO, std::string("\nmirl-validate: output of ") + test.name +
                                            " cut after " + byteText(capturedOutputLimit) + "\n");
            }
        }
    };

    bool timedOut = false;
    for (;;) {
        if (childHasEnded(pid)) break;
        const double left = timeoutSeconds - since(start);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p[2];
        nfds_t count = 0;
        for (const Stream &st : streams)
            if (st.open) p[count++] = {st.fd, POLLIN, 0};
        // Short waits: a grandchild holding the pipes open must not hide the child's end.
        const int wait = int(std::min(left * 1000.0, 20.0)) + 1;
        if (count == 0) {
            usleep(2000);
            continue;
        }
        if (poll(p, count, wait) < 0 && errno != EINTR) break;
        for (Stream &st : streams) drain(st);
    }
    // Everything the plugin forked goes with the test, before the child is reaped.
    killGroup(pid);
    for (Stream &st : streams) drain(st);
    for (Stream &st : streams) close(st.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // The killed members of the group are ours now; a second at most for them to go.
    for (const Clock::time_point reaping = Clock::now(); since(reaping) < 1.0;) {
        int ignored;
        const pid_t done = waitpid(-pid, &ignored, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) break; // none left
        if (done == 0) usleep(1000);
    }
    runningGroup = 0;
    seconds = since(start);

    std::string message, progress;
    bool outOfMemory = false;
    for (size_t at = 0; at < received.size();) {
        size_t end = received.find('\n', at);
        if (end == std::string::npos) break; // a line cut off by the child's death
        if (received[at] == 'P') progress = received.substr(at + 1, end - at - 1);
        if (received[at] == 'R') message = received.substr(at + 1, end - at - 1);
        if (received[at] == 'M') outOfMemory = true;
        at = end + 1;
    }
    const std::string during = progress.empty() ? "" : " (during " + progress + ")";

    if (timedOut) {
        o.status = Status::Timeout;
        char text[64];
        std::snprintf(text, sizeof text, "no result after %g s; killed", timeoutSeconds);
        o.reason = text + during;
    } else if (WIFSIGNALED(status)) {
        o.status = Status::Crashed;
        o.reason = "killed by " + signalText(WTERMSIG(status)) + during;
    } else if (!decodeOutcome(message, o)) {
        o = Outcome();
        o.status = Status::Crashed;
        o.reason = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status)) +
                                           " without a result"
                                     : "ended without a result";
        o.reason += during;
    }
    // A test that passed anyway handled the failed allocation, as a plugin should.
    if (outOfMemory && o.status != Status::Passed && o.status != Status::Warning &&
        o.status != Status::Skipped) {
        const std::string was = o.reason;
        o = Outcome();
        o.status = Status::OutOfMemory;
        o.reason = "an allocation failed at the memory limit of " + byteText(memoryLimitBytes) +
                   " (" + was + ")";
    }
    if (outputBytes > capturedOutputLimit) {
        const std::string warning = "wrote " + byteText(outputBytes) +
                                    " to standard output and error (" +
                                    byteText(capturedOutputLimit) + " shown)";
        o.warnings.push_back(warning);
        if (o.status == Status::Passed) {
            o.status = Status::Warning;
            o.reason = warning;
        } else if (o.status == Status::Warning) {
            o.reason += "; " + warning;
        }
    }
    return o;
}

} // namespace MirlValidate
