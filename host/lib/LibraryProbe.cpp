#include "host/lib/LibraryProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include "host/lib/ChildProcess.h"
#include "host/lib/Error.h"
#include "host/lib/SummaryJson.h"

namespace fs = std::filesystem;

namespace MirlHost {

const char *const probeExecutableName = "mirl-plugin-probe";

namespace {

using Clock = std::chrono::steady_clock;

// An answer larger than this is not one the probe would write: stop reading and kill it.
const size_t maxAnswerBytes = 64u << 20;

std::string directoryOf(const std::string &file) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(file), ec);
    if (ec) p = fs::path(file);
    return p.parent_path().string();
}

void addBeside(const std::string &dir, std::vector<std::string> &out) {
    if (dir.empty()) return;
    out.push_back(dir + "/" + probeExecutableName);
    out.push_back((fs::path(dir) / ".." / "libexec" / "mirl" / probeExecutableName)
                      .lexically_normal()
                      .string());
}

bool isExecutableFile(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string signalText(int sig) {
    const char *name = ::strsignal(sig);
    return std::string(name ? name : "unknown signal") + ", signal " + std::to_string(sig);
}

std::string secondsText(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

enum class AnswerEnd { Ended, TooLong, Deadline };

// Reads the probe's answer until its end, or the probe's: a process the library started may
// hold the pipe open after the probe is gone, so the probe ending counts as the end too.
AnswerEnd readAnswer(int fd, ChildProcess &child, std::string &answer) {
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline() - Clock::now());
        if (left.count() <= 0) return AnswerEnd::Deadline;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) return AnswerEnd::Deadline;
        if (ready > 0) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return AnswerEnd::Ended;
            if (answer.size() + static_cast<size_t>(got) > maxAnswerBytes)
                return AnswerEnd::TooLong;
            answer.append(buffer, static_cast<size_t>(got));
        } else if (ready == 0 && child.finished()) {
            // What it wrote is in the pipe already: take it without waiting for an end.
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
                if (answer.size() + static_cast<size_t>(got) > maxAnswerBytes)
                    return AnswerEnd::TooLong;
                answer.append(buffer, static_cast<size_t>(got));
            }
            return AnswerEnd::Ended;
        }
    }
}

} // namespace

std::vector<std::string> probeCandidates() {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    // The object this code is linked into, when that is a shared object of its own.
    Dl_info where;
    if (::dladdr(reinterpret_cast<void *>(&probeCandidates), &where) && where.dli_fname &&
        where.dli_fname[0] == '/') {
        const std::string object = where.dli_fname;
        std::error_code e;
        const bool isSelf = !self.empty() && fs::equivalent(object, self, e) && !e;
        if (!isSelf) {
            const std::string dir = directoryOf(object);
            addBeside(dir, out);
            // A module installed in <prefix>/lib/python3/dist-packages/mirl/ finds the probe
            // in <prefix>/libexec/mirl/, wherever the prefix is.
            const fs::path prefix = fs::path(dir) / ".." / ".." / ".." / "..";
            out.push_back(
                (prefix / "libexec" / "mirl" / probeExecutableName).lexically_normal().string());
        }
    }
    if (!self.empty()) addBeside(directoryOf(self), out);
#ifdef MIRL_INSTALL_LIBEXECDIR
    out.push_back(std::string(MIRL_INSTALL_LIBEXECDIR) + "/" + probeExecutableName);
#endif
    return out;
}

std::string findProbeExecutable() {
    for (const std::string &c : probeCandidates()) {
        if (isExecutableFile(c)) return c;
    }
    return "";
}

ProbeResult probeLibrary(const std::string &probe, const std::string &path, double timeoutSeconds) {
    ProbeResult result;
    int fds[2];
    // Close-on-exec, so that no other child started meanwhile (by another thread) keeps the
    // pipe open; the child gets the write end as its standard output only.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.failure = std::string("could not be scanned: pipe: ") + std::strerror(errno);
        return result;
    }
    Fd readEnd(fds[0]), writeEnd(fds[1]);

    ChildSpec spec;
    // A path that starts with '-' would read as an option.
    spec.argv = {probe, path[0] == '-' ? "./" + path : path};
    spec.descriptors = {{1, writeEnd.get()}};
    // A deadline of 0 would mean none; the caller's 0 means "no time at all".
    spec.timeoutSeconds = std::max(timeoutSeconds, 1e-9);
    std::unique_ptr<ChildProcess> child;
    try {
        child.reset(new ChildProcess(spec));
    } catch (const HostError &e) {
        result.failure = std::string("could not be scanned: ") + e.what();
        return result;
    }
    writeEnd.reset();

    std::string answer;
    const AnswerEnd end = readAnswer(readEnd.get(), *child, answer);
    const bool ended = end == AnswerEnd::Ended, tooLong = end == AnswerEnd::TooLong;
    readEnd.reset();

    if (tooLong) {
        child->kill();
        result.failure =
            "gave a scan answer larger than " + std::to_string(maxAnswerBytes >> 20) + " MB";
        return result;
    }
    if (ended) child->wait();
    if (!ended || child->status().timedOut) {
        child->kill();
        result.failure = "did not finish its scan within " + secondsText(timeoutSeconds) +
                         " s (it may hang when loaded)";
        return result;
    }
    const ChildStatus &status = child->status();
    if (status.signalled) {
        const int sig = status.signal;
        result.lasting = sig != SIGINT && sig != SIGTERM && sig != SIGHUP && sig != SIGQUIT;
        result.failure = "crashed while being scanned (" + signalText(sig) + ")";
        return result;
    }
    const int code = status.exited ? status.exitCode : -1;
    nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
    std::string why;
    const bool complete = !doc.is_discarded() && doc.is_object() && doc.contains("mirlScan") &&
                          doc["mirlScan"] == 1 && doc.contains("library") &&
                          libraryInfoFromJson(doc["library"], result.info, why);
    if (code != 0 || !complete) {
        // A library that calls exit() while loaded ends the probe before it answers.
        result.failure = answer.empty()
                             ? "exited (status " + std::to_string(code) +
                                   ") while being scanned, before answering"
                             : "gave an unreadable scan answer (status " + std::to_string(code) +
                                   (why.empty() ? "" : ", " + why) + ")";
        return result;
    }
    result.info.path = path;
    result.answered = true;
    return result;
}

int probeMain(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: " << probeExecutableName
                  << " LIBRARY\n(scans one plugin library and writes what it offers as JSON; "
                     "hosts run it to keep a bad library from taking them down)"
                  << std::endl;
        return 2;
    }
    // The answer goes to our standard output as it was; anything the library prints on its
    // standard output is sent to standard error, where it cannot garble the answer.
    const int answer = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (answer < 0 || ::dup2(2, 1) < 0) {
        std::cerr << probeExecutableName << ": cannot set up the answer stream" << std::endl;
        return 1;
    }
    std::string text;
    try {
        nlohmann::json doc;
        doc["mirlScan"] = 1;
        doc["library"] = libraryInfoToJson(scanLibrary(argv[1]));
        text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception &e) {
        std::cerr << probeExecutableName << ": " << e.what() << std::endl;
        return 1;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(answer, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        done += static_cast<size_t>(n);
    }
    ::close(answer);
    return 0;
}

} // namespace MirlHost
