#include "validator/Isolation.h"

#include <fcntl.h>
#include <poll.h>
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

#include "host/lib/ChildProcess.h"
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

// ---- The child: a fresh process image of the validator (or of a test binary linking it) ----

// The first argument that makes a process a test's child; the rest are the test's name, the
// library, the plugin index, the seed, the strictness and the memory limit in bytes.
const char childFlag[] = "--mirl-validate-child";

Outcome failedToStart(const std::string &why) {
    Outcome o;
    o.status = Status::Failed;
    o.reason = "validator could not start the test's process: " + why;
    return o;
}

std::vector<TestCase> &registeredTests() {
    static std::vector<TestCase> tests;
    return tests;
}

std::vector<std::string> ownArguments() {
    std::vector<std::string> args;
    std::FILE *f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return args;
    std::string current;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c) {
            current += char(c);
        } else {
            args.push_back(current);
            current.clear();
        }
    }
    std::fclose(f);
    return args;
}

const TestCase *findTest(const std::string &name) {
    for (const TestCase &t : allTests())
        if (name == t.name) return &t;
    for (const TestCase &t : registeredTests())
        if (name == t.name) return &t;
    return nullptr;
}

bool isTestChild(const std::vector<std::string> &args) {
    return args.size() == 8 && args[1] == childFlag;
}

} // namespace

void runChildIfAsked() {
    const std::vector<std::string> args = ownArguments();
    if (!isTestChild(args)) return;
    const TestCase *test = findTest(args[2]);
    if (!test) {
        writeAll(3, "R" + encodeOutcome(failedToStart("no test named " + args[2])) + "\n");
        _exit(3);
    }
    Context context;
    context.libraryPath = args[3];
    context.pluginIndex = uint32_t(std::strtoul(args[4].c_str(), nullptr, 10));
    context.seed = std::strtoull(args[5].c_str(), nullptr, 10);
    context.strictness = std::atoi(args[6].c_str());
    progressFd = 3;
    limitAddressSpace(std::strtoull(args[7].c_str(), nullptr, 10));
    const Outcome result = runTest(*test, context);
    const bool sent = writeAll(progressFd, "R" + encodeOutcome(result) + "\n");
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: the plugin's static destructors are not the test's business, and a leak checker
    // at exit would only repeat the leak test.
    _exit(sent ? 0 : 3);
}

namespace {

std::string selfExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    return path;
}

// ---- The parent: reading the child's pipes while it runs ----

std::string byteText(uint64_t bytes) {
    if (bytes >= (uint64_t(1) << 20)) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The child's two pipes, read without blocking: its messages, kept whole, and its standard
// output and error, passed on to ours up to capturedOutputLimit and counted after that.
class ChildPipes {
public:
    ChildPipes(int messages, int output, const char *testName) : m_test(testName) {
        m_fds[0] = messages;
        m_fds[1] = output;
        for (int fd : m_fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~ChildPipes() {
        for (int fd : m_fds) close(fd);
    }
    ChildPipes(const ChildPipes &) = delete; // owns the descriptors
    ChildPipes &operator=(const ChildPipes &) = delete;

    // Waits up to `ms` for data, then reads what is there; false once both pipes are closed.
    bool poll(int ms) {
        pollfd p[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i)
            if (m_open[i]) p[count++] = {m_fds[i], POLLIN, 0};
        if (count == 0) {
            usleep(2000);
            return false;
        }
        if (::poll(p, count, ms) < 0 && errno != EINTR) return false;
        drain();
        return true;
    }
    // Reads what is there now, at most a MiB a pipe, so that a plugin writing without pause
    // cannot keep the caller from its clock.
    void drain() {
        for (int i = 0; i < 2; ++i) drainOne(i);
    }

    const std::string &messages() const { return m_messages; }
    uint64_t outputBytes() const { return m_outputBytes; }

private:
    void drainOne(int i) {
        for (int reads = 0; m_open[i] && reads < 16; ++reads) {
            const ssize_t n = read(m_fds[i], m_buffer, sizeof m_buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                m_open[i] = false;
                return;
            }
            if (i == 0) {
                m_messages.append(m_buffer, size_t(n));
            } else {
                passOn(size_t(n));
            }
        }
    }
    void passOn(size_t n) {
        if (m_outputBytes < capturedOutputLimit) {
            const size_t shown = size_t(std::min<uint64_t>(n, capturedOutputLimit - m_outputBytes));
            writeAll(STDERR_FILENO, std::string(m_buffer, shown));
        }
        m_outputBytes += n;
        if (m_outputBytes > capturedOutputLimit && !m_cutNoted) {
            m_cutNoted = true;
            writeAll(STDERR_FILENO, std::string("\nmirl-validate: output of ") + m_test +
                                        " cut after " + byteText(capturedOutputLimit) + "\n");
        }
    }

    const char *m_test;
    int m_fds[2];
    bool m_open[2] = {true, true};
    std::string m_messages;
    uint64_t m_outputBytes = 0;
    bool m_cutNoted = false;
    char m_buffer[65536];
};

// What the child said: its last step, its result and whether an allocation failed.
struct ChildMessages {
    std::string result, progress;
    bool outOfMemory = false;
};

ChildMessages parseMessages(const std::string &received) {
    ChildMessages m;
    for (size_t at = 0; at < received.size();) {
        const size_t end = received.find('\n', at);
        if (end == std::string::npos) break; // a line cut off by the child's death
        const std::string body = received.substr(at + 1, end - at - 1);
        if (received[at] == 'P') m.progress = body;
        if (received[at] == 'R') m.result = body;
        if (received[at] == 'M') m.outOfMemory = true;
        at = end + 1;
    }
    return m;
}

std::string signalText(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    const char *description = strsignal(sig);
    std::string text = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    if (description) text += std::string(" (") + description + ")";
    return text;
}

// The outcome of a child that ended as `status` having said `m`.
Outcome judge(const MirlHost::ChildStatus &status, const ChildMessages &m, double timeoutSeconds,
              uint64_t memoryLimitBytes) {
    const std::string during = m.progress.empty() ? "" : " (during " + m.progress + ")";
    Outcome o;
    if (status.timedOut) {
        o.status = Status::Timeout;
        char text[64];
        std::snprintf(text, sizeof text, "no result after %g s; killed", timeoutSeconds);
        o.reason = text + during;
    } else if (status.signalled) {
        o.status = Status::Crashed;
        o.reason = "killed by " + signalText(status.signal) + during;
    } else if (!decodeOutcome(m.result, o)) {
        o = Outcome();
        o.status = Status::Crashed;
        o.reason = status.exited ? "exited with status " + std::to_string(status.exitCode) +
                                       " without a result"
                                 : "ended without a result";
        o.reason += during;
    }
    // A test that passed anyway handled the failed allocation, as a plugin should.
    if (m.outOfMemory && o.status != Status::Passed && o.status != Status::Warning &&
        o.status != Status::Skipped) {
        const std::string was = o.reason;
        o = Outcome();
        o.status = Status::OutOfMemory;
        o.reason = "an allocation failed at the memory limit of " + byteText(memoryLimitBytes) +
                   " (" + was + ")";
    }
    return o;
}

void noteCutOutput(Outcome &o, uint64_t outputBytes) {
    if (outputBytes <= capturedOutputLimit) return;
    const std::string warning = "wrote " + byteText(outputBytes) +
                                " to standard output and error (" + byteText(capturedOutputLimit) +
                                " shown)";
    o.warnings.push_back(warning);
    if (o.status == Status::Passed) {
        o.status = Status::Warning;
        o.reason = warning;
    } else if (o.status == Status::Warning) {
        o.reason += "; " + warning;
    }
}

} // namespace

bool registerTestCases(const std::vector<TestCase> &tests) {
    for (const TestCase &t : tests) registeredTests().push_back(t);
    return true;
}

Outcome runIsolated(const TestCase &test, const Context &context, double timeoutSeconds,
                    double &seconds, uint64_t memoryLimitBytes) {
    const Clock::time_point start = Clock::now();
    // A child whose program never called runChildIfAsked would start children without end.
    if (isTestChild(ownArguments())) return failedToStart("runChildIfAsked() was not called");
    // Close-on-exec, so that nothing but the child's descriptors 1 to 3 holds them.
    int resultFds[2], outputFds[2];
    if (pipe2(resultFds, O_CLOEXEC) != 0) {
        seconds = since(start);
        return failedToStart(std::string("pipe: ") + std::strerror(errno));
    }
    if (pipe2(outputFds, O_CLOEXEC) != 0) {
        const int error = errno;
        close(resultFds[0]);
        close(resultFds[1]);
        seconds = since(start);
        return failedToStart(std::string("pipe: ") + std::strerror(error));
    }
    MirlHost::ChildSpec spec;
    spec.argv = {selfExecutable(),
                 childFlag,
                 test.name,
                 context.libraryPath,
                 std::to_string(context.pluginIndex),
                 std::to_string(context.seed),
                 std::to_string(context.strictness),
                 std::to_string(memoryLimitBytes)};
    spec.descriptors = {{1, outputFds[1]}, {2, outputFds[1]}, {3, resultFds[1]}};
    spec.timeoutSeconds = timeoutSeconds;
    // Whatever sits in our buffers must not reach the child's pipes later.
    std::fflush(stdout);
    std::fflush(stderr);
    std::unique_ptr<MirlHost::ChildProcess> child;
    try {
        child.reset(new MirlHost::ChildProcess(spec));
    } catch (const std::exception &e) {
        for (int fd : {resultFds[0], resultFds[1], outputFds[0], outputFds[1]}) close(fd);
        seconds = since(start);
        return failedToStart(e.what());
    }
    close(resultFds[1]);
    close(outputFds[1]);

    ChildPipes pipes(resultFds[0], outputFds[0], test.name);
    // Short waits: a grandchild holding the pipes open must not hide the child's end. The
    // child's group, and whatever left it (setsid) carrying its tag, are killed with it.
    bool timedOut = false;
    while (!child->finished()) {
        if (child->expired()) {
            child->kill();
            timedOut = true;
            break;
        }
        pipes.poll(20);
    }
    pipes.drain();
    MirlHost::ChildStatus status = child->status();
    status.timedOut = timedOut;
    seconds = since(start);
    Outcome o = judge(status, parseMessages(pipes.messages()), timeoutSeconds, memoryLimitBytes);
    noteCutOutput(o, pipes.outputBytes());
    return o;
}

} // namespace MirlValidate
