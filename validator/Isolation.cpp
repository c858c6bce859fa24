#include "validator/Isolation.h"

#include <poll.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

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

Outcome runIsolated(const TestCase &test, const Context &context, double timeoutSeconds,
                    double &seconds) {
    const Clock::time_point start = Clock::now();
    Outcome o;
    int fds[2];
    if (pipe(fds) != 0) {
        o.status = Status::Failed;
        o.reason = std::string("validator could not make a pipe: ") + std::strerror(errno);
        seconds = since(start);
        return o;
    }
    // Whatever sits in our buffers would otherwise be written twice, once by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        o.status = Status::Failed;
        o.reason = std::string("validator could not fork: ") + std::strerror(errno);
        seconds = since(start);
        return o;
    }
    if (pid == 0) {
#if defined(__linux__)
        // A validator stopped with Ctrl-C must not leave a hanging plugin spinning behind it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(4);
#else
        (void)parent;
#endif
        close(fds[0]);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        progressFd = fds[1];
        const Outcome result = runTest(test, context);
        const bool sent = writeAll(fds[1], "R" + encodeOutcome(result) + "\n");
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit: the parent's atexit handlers and the plugin's static destructors are not
        // the test's business, and a leak checker at exit would only repeat the leak test.
        _exit(sent ? 0 : 3);
    }
    close(fds[1]);

    std::string received;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        const double left = timeoutSeconds - since(start);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(std::min(left * 1000.0, 1000.0)) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // end of file: the child has finished or died
        received.append(buffer, size_t(n));
    }
    close(fds[0]);

    std::string message, progress;
    for (size_t start = 0; start < received.size();) {
        size_t end = received.find('\n', start);
        if (end == std::string::npos) break; // a line cut off by the child's death
        if (received[start] == 'P') progress = received.substr(start + 1, end - start - 1);
        if (received[start] == 'R') message = received.substr(start + 1, end - start - 1);
        start = end + 1;
    }
    const std::string during = progress.empty() ? "" : " (during " + progress + ")";

    int status = 0;
    if (!timedOut) {
        // The pipe is closed, so the child is exiting; give it the rest of the budget.
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (since(start) > timeoutSeconds) {
                timedOut = true;
                break;
            }
            usleep(2000);
        }
    }
    if (timedOut) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        o.status = Status::Timeout;
        char text[64];
        std::snprintf(text, sizeof text, "no result after %g s; killed", timeoutSeconds);
        o.reason = text + during;
        seconds = since(start);
        return o;
    }
    seconds = since(start);
    if (WIFSIGNALED(status)) {
        o.status = Status::Crashed;
        o.reason = "killed by " + signalText(WTERMSIG(status)) + during;
        return o;
    }
    if (!decodeOutcome(message, o)) {
        o = Outcome();
        o.status = Status::Crashed;
        o.reason = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status)) +
                                           " without a result"
                                     : "ended without a result";
        o.reason += during;
        return o;
    }
    return o;
}

} // namespace MirlValidate
