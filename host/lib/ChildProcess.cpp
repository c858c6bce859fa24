#include "host/lib/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "host/lib/Error.h"

extern char **environ;

namespace MirlHost {

namespace {

const char tagVariable[] = "MIRL_CHILD_TAG=";
const size_t tagVariableLength = sizeof tagVariable - 1;

// Groups of the children running now, for the signal handler: a slot is claimed under
// g_mutex and read without it.
const int maxChildren = 256;
std::atomic<pid_t> g_groups[maxChildren];
std::mutex g_mutex;
int g_live = 0;                   // children running, under g_mutex
unsigned long g_serial = 0;       // under g_mutex
bool g_subreaper = false;         // under g_mutex
bool g_handlersInstalled = false; // under g_mutex
// "PID." of this process, the start of every tag it gives; written before any child exists.
char g_ownPrefix[32];

const int forwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// ---- Finding descendants through /proc, with system calls only (also in a signal handler) ----

// Reads /proc/PID/FILE into buffer; the byte count, or -1.
ssize_t readProcFile(pid_t pid, const char *file, char *buffer, size_t size, int &fdOut) {
    char path[64];
    // No snprintf: not async-signal-safe.
    char digits[24];
    int n = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); v; v /= 10) digits[n++] = '0' + v % 10;
    size_t at = 0;
    for (const char *p = "/proc/"; *p;) path[at++] = *p++;
    while (n) path[at++] = digits[--n];
    path[at++] = '/';
    for (const char *p = file; *p;) path[at++] = *p++;
    path[at] = '\0';
    fdOut = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fdOut < 0) return -1;
    return ::read(fdOut, buffer, size);
}

// The parent of PID and its state letter ('Z' for a zombie), from /proc/PID/stat.
bool parentOf(pid_t pid, pid_t &parent, char &state, pid_t *group = nullptr) {
    char buffer[512];
    int fd = -1;
    const ssize_t got = readProcFile(pid, "stat", buffer, sizeof buffer - 1, fd);
    if (fd >= 0) ::close(fd);
    if (got <= 0) return false;
    buffer[got] = '\0';
    // The command name may hold anything, ')' included: the fields follow the last ')'.
    const char *close = nullptr;
    for (const char *p = buffer; *p; ++p)
        if (*p == ')') close = p;
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
    state = close[2];
    long v = 0;
    const char *p = close + 4;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    parent = static_cast<pid_t>(v);
    if (group) {
        long g = 0;
        if (*p == ' ') ++p;
        for (; *p >= '0' && *p <= '9'; ++p) g = g * 10 + (*p - '0');
        *group = static_cast<pid_t>(g);
    }
    return true;
}

// True when one component of the value of MIRL_CHILD_TAG in an environment entry is `token`
// (or, with prefixOnly, starts with it). Components are separated by '/'.
bool tagMatches(const char *entry, size_t length, const char *token, bool prefixOnly) {
    if (length < tagVariableLength || std::memcmp(entry, tagVariable, tagVariableLength) != 0)
        return false;
    size_t tokenLength = 0;
    while (token[tokenLength]) ++tokenLength;
    size_t start = tagVariableLength;
    while (start <= length) {
        size_t end = start;
        while (end < length && entry[end] != '/') ++end;
        const size_t part = end - start;
        if ((prefixOnly ? part >= tokenLength : part == tokenLength) &&
            std::memcmp(entry + start, token, tokenLength) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// True when the environment PID started with carries `token` in its MIRL_CHILD_TAG.
bool carriesTag(pid_t pid, const char *token, bool prefixOnly, char *buffer, size_t size) {
    int fd = -1;
    ssize_t got = readProcFile(pid, "environ", buffer, size, fd);
    bool found = false;
    size_t kept = 0; // bytes of an unfinished entry carried to the front of the buffer
    while (got > 0 && !found) {
        const size_t end = kept + static_cast<size_t>(got);
        size_t start = 0;
        for (size_t i = 0; i < end && !found; ++i) {
            if (buffer[i] != '\0') continue;
            found = tagMatches(buffer + start, i - start, token, prefixOnly);
            start = i + 1;
        }
        // An entry longer than the buffer cannot be a tag of ours: drop it.
        kept = start < end && start > 0 ? end - start : 0;
        if (kept) std::memmove(buffer, buffer + start, kept);
        got = ::read(fd, buffer + kept, size - kept);
    }
    if (fd >= 0) ::close(fd);
    return found;
}

// Calls f(pid) for every process in /proc but this one.
template <class F>
void forEachProcess(F f) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const pid_t self = ::getpid();
    alignas(8) char entries[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry *e = reinterpret_cast<const Entry *>(entries + at);
            at += e->length;
            long v = 0;
            const char *p = e->name;
            for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
            if (*p || v <= 0 || v == self) continue;
            f(static_cast<pid_t>(v));
        }
    }
    ::close(dir);
}

// ---- The termination signals ----

extern "C" void passOnAndDie(int sig) {
    const int saved = errno;
    ChildProcess::killAllFromSignalHandler(sig);
    // The default action then ends the process as the signal would have without us.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

// Under g_mutex. Only over the default disposition: a program with its own handler keeps it.
void installHandlers() {
    if (g_handlersInstalled) return;
    g_handlersInstalled = true;
    for (int sig : forwardedSignals) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = passOnAndDie;
        sigemptyset(&sa.sa_mask);
        for (int other : forwardedSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

// Under g_mutex, when the last child ended: the process dies of these signals as before.
void removeHandlers() {
    if (!g_handlersInstalled) return;
    g_handlersInstalled = false;
    for (int sig : forwardedSignals) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == passOnAndDie)
            ::signal(sig, SIG_DFL);
    }
}

void pause(long microseconds) {
    const struct timespec t = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
}

// Kills the child's group and every process bearing its tag, and reaps those that are (or
// become, as orphans reparented to this subreaper) children of ours. The child itself has
// ended but is not reaped, so that its group's number cannot be reused meanwhile.
void killDescendants(pid_t group, const std::string &token) {
    std::vector<char> buffer(65536);
    std::set<pid_t> killed;
    // Killing one may reparent its children, or let a fork in progress finish: look again
    // until a pass finds none (bounded, for a process that forks without end).
    for (int pass = 0; pass < 64; ++pass) {
        ::kill(-group, SIGKILL);
        bool more = false;
        forEachProcess([&](pid_t pid) {
            if (killed.count(pid)) return;
            if (!carriesTag(pid, token.c_str(), false, buffer.data(), buffer.size())) return;
            ::kill(pid, SIGKILL);
            killed.insert(pid);
            more = true;
        });
        if (!more) break;
    }
    // A killed process whose parent is gone is reparented to us; reap it when it is ours.
    // Those of another parent are that parent's to reap.
    const pid_t self = ::getpid();
    for (int round = 0; round < 400 && !killed.empty(); ++round) {
        for (auto it = killed.begin(); it != killed.end();) {
            int status;
            const pid_t r = ::waitpid(*it, &status, WNOHANG);
            pid_t parent = 0;
            char state = 0;
            const bool listed = parentOf(*it, parent, state);
            // One whose parent we killed too is on its way to us: wait for it.
            if (r == *it || (r < 0 && errno == ECHILD &&
                             (!listed || (parent != self && !killed.count(parent)))))
                it = killed.erase(it);
            else
                ++it;
        }
        if (!killed.empty()) pause(5000);
    }
    // SIGKILL takes effect when the process next runs, which on a loaded machine is not at
    // once: wait (boundedly) until no member of the group but its zombie leader is alive,
    // reaping those that came to us.
    for (int round = 0; round < 400; ++round) {
        bool alive = false;
        forEachProcess([&](pid_t pid) {
            pid_t parent = 0, pgrp = 0;
            char state = 0;
            if (pid == group || !parentOf(pid, parent, state, &pgrp) || pgrp != group) return;
            if (state != 'Z') {
                alive = true;
                ::kill(pid, SIGKILL);
            } else if (parent == self) {
                int status;
                ::waitpid(pid, &status, WNOHANG);
            }
        });
        if (!alive) break;
        pause(5000);
    }
}

std::string secondsText(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

} // namespace

std::string ChildStatus::text() const {
    if (timedOut) return "timed out after " + secondsText(timeoutSeconds) + " s";
    if (signalled) {
        const char *name = ::sigabbrev_np(signal);
        return "killed by signal " + std::to_string(signal) + " (SIG" + (name ? name : "?") + ")";
    }
    if (exited) return "exited with status " + std::to_string(exitCode);
    return "still running";
}

void ChildProcess::killAllFromSignalHandler(int sig) {
    for (auto &slot : g_groups) {
        const pid_t g = slot.load();
        if (g > 0) {
            ::kill(-g, sig);
            ::kill(-g, SIGKILL);
        }
    }
    if (!g_ownPrefix[0]) return;
    // Orphans of our children, wherever they went, carry a tag that starts with our prefix.
    static char buffer[65536];
    forEachProcess([&](pid_t pid) {
        if (carriesTag(pid, g_ownPrefix, true, buffer, sizeof buffer)) ::kill(pid, SIGKILL);
    });
}

namespace {

// Everything the child needs between fork and exec, made before the fork: the child may only
// make async-signal-safe calls, so it allocates nothing.
struct Launch {
    std::string program;
    std::vector<std::string> argvText, envText;
    std::vector<char *> argv, envp;
    // Descriptor from[i] of the parent (-1: /dev/null) becomes to[i] in the child; staged[i]
    // holds it in between.
    std::vector<int> from, to, staged;
    int highest = 2, fdLimit = 1048576;
    pid_t parent = 0;
    struct sigaction defaultAction;
    sigset_t none;
};

void prepare(Launch &l, const ChildSpec &spec, const std::string &tag) {
    l.program = spec.argv[0];
    l.argvText = spec.argv;
    for (std::string &a : l.argvText) l.argv.push_back(&a[0]);
    l.argv.push_back(nullptr);

    // Our environment with the child's tag, appended to the tags of the supervisors above us.
    std::string inherited;
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, tagVariable, tagVariableLength) == 0)
            inherited = *e + tagVariableLength;
        else
            l.envText.push_back(*e);
    }
    l.envText.push_back(std::string(tagVariable) + (inherited.empty() ? "" : inherited + "/") +
                        tag);
    for (std::string &e : l.envText) l.envp.push_back(&e[0]);
    l.envp.push_back(nullptr);

    for (int fd = 0; fd <= 2; ++fd) {
        bool given = false;
        for (const auto &d : spec.descriptors) given = given || d.first == fd;
        if (!given) {
            l.from.push_back(-1);
            l.to.push_back(fd);
        }
    }
    for (const auto &d : spec.descriptors) {
        l.from.push_back(d.second);
        l.to.push_back(d.first);
    }
    l.highest = *std::max_element(l.to.begin(), l.to.end());
    l.staged.assign(l.from.size(), -1);
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 1048576)
        l.fdLimit = static_cast<int>(files.rlim_cur);
    std::memset(&l.defaultAction, 0, sizeof l.defaultAction);
    l.defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&l.none);
    l.parent = ::getpid();
}

// The child's side of the fork: async-signal-safe calls only. Execs, or writes errno to the
// report pipe and exits.
[[noreturn]] void execChild(Launch &l, int report) {
    // Moved above every target, so that no dup2 below overwrites it.
    const int reportFd = ::fcntl(report, F_DUPFD_CLOEXEC, l.highest + 1);
    if (reportFd < 0) ::_exit(127);
    auto fail = [&](int error) {
        (void)!::write(reportFd, &error, sizeof error);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: we would never hear of it.
    if (::getppid() != l.parent) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &l.defaultAction, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &l.none, nullptr);
    // Staged above every target first, so that no target overwrites a source.
    for (size_t i = 0; i < l.from.size(); ++i) {
        l.staged[i] = l.from[i] < 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC)
                                    : ::fcntl(l.from[i], F_DUPFD_CLOEXEC, l.highest + 1);
        if (l.staged[i] < 0) fail(errno);
    }
    for (size_t i = 0; i < l.from.size(); ++i) {
        if (::dup2(l.staged[i], l.to[i]) < 0) fail(errno);
    }
    // Every other descriptor closes at exec.
    if (::syscall(SYS_close_range, l.highest + 1, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = l.highest + 1; fd < l.fdLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(l.program.c_str(), l.argv.data(), l.envp.data());
    const int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const ChildSpec &spec) {
    if (spec.argv.empty()) throw HostError(ErrorKind::BadArgument, "no program to start");
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!g_subreaper) {
            // Orphans of our children come to us rather than to init, where we find them.
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            g_subreaper = true;
            std::string prefix = std::to_string(::getpid()) + ".";
            std::memcpy(g_ownPrefix, prefix.c_str(), prefix.size() + 1);
        }
        m_tag = std::string(g_ownPrefix) + std::to_string(++g_serial);
    }
    Launch launch;
    prepare(launch, spec, m_tag);
    const std::string &program = launch.program;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw HostError(ErrorKind::Io,
                        "cannot start " + program + ": pipe: " + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid == 0) execChild(launch, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        throw HostError(ErrorKind::Io, "cannot start " + program + ": " + std::strerror(error));
    }
    // Also here, so that the group exists before anything below signals it.
    ::setpgid(pid, pid);
    m_pid = pid;
    m_status.timeoutSeconds = spec.timeoutSeconds;
    m_hasDeadline = spec.timeoutSeconds > 0;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        for (int i = 0; i < maxChildren; ++i) {
            pid_t empty = 0;
            if (g_groups[i].compare_exchange_strong(empty, pid)) {
                m_slot = i;
                break;
            }
        }
        if (g_live++ == 0) installHandlers();
    }

    // Nothing to read means exec succeeded (the pipe closed with it).
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        kill();
        throw HostError(ErrorKind::Io, "cannot start " + program + ": " + std::strerror(error));
    }
    if (m_hasDeadline) {
        m_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(spec.timeoutSeconds));
    }
}

ChildProcess::~ChildProcess() {
    if (!m_done && m_pid > 0) kill();
}

void ChildProcess::settle(int rawStatus) {
    m_done = true;
    if (WIFEXITED(rawStatus)) {
        m_status.exited = true;
        m_status.exitCode = WEXITSTATUS(rawStatus);
    } else if (WIFSIGNALED(rawStatus)) {
        m_status.signalled = true;
        m_status.signal = WTERMSIG(rawStatus);
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    if (m_slot >= 0) g_groups[m_slot].store(0);
    m_slot = -1;
    if (--g_live == 0) removeHandlers();
}

bool ChildProcess::finished() {
    if (m_done) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT: the child stays a zombie, holding its number and its group's, until its
    // descendants are gone.
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    if (info.si_pid == 0) return false;
    killDescendants(m_pid, m_tag);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    settle(status);
    return true;
}

bool ChildProcess::wait() {
    long step = 1000;
    while (!finished()) {
        if (expired()) {
            kill();
            m_status.timedOut = true;
            return true;
        }
        if (!m_hasDeadline) {
            siginfo_t info;
            while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {}
            continue;
        }
        pause(step);
        step = std::min(step * 2, 20000L);
    }
    return true;
}

void ChildProcess::kill() {
    if (m_done) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {}
    killDescendants(m_pid, m_tag);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    settle(status);
}

} // namespace MirlHost
