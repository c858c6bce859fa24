#include "host/src/batch/Worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "host/lib/RunLoop.h"
#include "host/src/Audio.h"
#include "host/src/Error.h"
#include "host/src/Writers.h"

namespace MirlHost {
namespace batch {

std::string resultLine(const JobResult &r, const Job &j) {
    json line = {{"job", r.job},
                 {"kind", r.kind},
                 {"message", r.message},
                 {"framesRead", r.framesRead},
                 {"expectedFrames", r.expectedFrames},
                 {"warnings", r.warnings}};
    putName(line, "outputPath", j.temporary);
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool parseResult(const std::string &text, JobResult &r) {
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("job") || !line["job"].is_number_unsigned() ||
        !line.contains("kind") || !line["kind"].is_string()) {
        return false;
    }
    r.job = line["job"].get<size_t>();
    r.kind = line["kind"].get<std::string>();
    if (line.contains("message") && line["message"].is_string())
        r.message = line["message"].get<std::string>();
    if (line.contains("framesRead") && line["framesRead"].is_number_integer())
        r.framesRead = line["framesRead"].get<int64_t>();
    if (line.contains("expectedFrames") && line["expectedFrames"].is_number_integer())
        r.expectedFrames = line["expectedFrames"].get<int64_t>();
    if (line.contains("warnings") && line["warnings"].is_array()) {
        for (const json &w : line["warnings"]) {
            if (w.is_string()) r.warnings.push_back(w.get<std::string>());
        }
    }
    return true;
}

namespace {

RunOptions runOptionsOf(const Job &j, const BatchOptions &o) {
    RunOptions ro;
    if (o.step != -1) ro.stepSize = static_cast<uint32_t>(o.step);
    if (o.block != -1) ro.blockSize = static_cast<uint32_t>(o.block);
    for (const std::string &p : j.plugin->params) {
        const auto eq = p.find('=');
        ro.parameters.push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
    ro.outputs = j.plugin->selected;
    return ro;
}

// The lines written to the standard-error buffer since it was last emptied.
void takeStderr(std::vector<std::string> &into) {
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < (1 << 16) &&
           (n = pread(STDERR_FILENO, buf, sizeof buf, off_t(text.size()))) > 0) {
        text.append(buf, size_t(n));
    }
    if (ftruncate(STDERR_FILENO, 0) != 0) return;
    lseek(STDERR_FILENO, 0, SEEK_SET);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) into.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

JobResult runJob(const Job &j, const BatchOptions &o) {
    JobResult r;
    RunOptions ro = runOptionsOf(j, o);
    ro.warn = [&r](const std::string &m) { r.warnings.push_back(m); };
    std::FILE *out = nullptr;
    try {
        std::unique_ptr<AudioSource> source;
        try {
            source = openAudioFile(j.input->path);
        } catch (const HostError &e) {
            r.kind = "input";
            r.message = e.what();
            return r;
        }
        const int fd = open(j.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!out) {
            r.kind = "io";
            r.message = "cannot write " + displayName(j.temporary) + ": " + std::strerror(errno);
            if (errno == EMFILE) r.message += " (the descriptor limit, ulimit -n, is reached)";
            if (fd >= 0) close(fd);
            return r;
        }
        std::unique_ptr<FeatureSink> sink = makeFormatSink(o.format, out);
        const RunInfo info =
            runPlugin(j.plugin->descriptor, j.plugin->libraryPath, *source, ro, {sink.get()});
        r.framesRead = info.inputFrames;
        r.expectedFrames = info.expectedFrames;
        const bool ok = std::fflush(out) == 0 && !std::ferror(out);
        const int err = errno;
        std::fclose(out);
        out = nullptr;
        if (!ok) {
            r.kind = "io";
            r.message = "cannot write " + displayName(j.temporary) + ": " + std::strerror(err);
        }
    } catch (const RunError &e) {
        r.kind = "plugin";
        r.message = e.what();
    } catch (const std::bad_alloc &) {
        r.kind = "memory";
        r.message = "out of memory";
    } catch (const std::exception &e) {
        r.kind = "error";
        r.message = e.what();
    }
    if (out) std::fclose(out);
    if (r.kind != "ok") unlink(j.temporary.c_str());
    return r;
}

bool readAll(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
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

} // namespace

void workerMain(const std::vector<Job> &jobs, const BatchOptions &o, pid_t parent) {
    // Dies with the orchestrator; and if it died before this line, ends now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    for (;;) {
        uint32_t index = 0;
        if (!readAll(3, &index, sizeof index)) _exit(0);
        if (index >= jobs.size()) _exit(3);
        JobResult r = runJob(jobs[index], o);
        r.job = index;
        takeStderr(r.warnings);
        if (!writeAll(4, resultLine(r, jobs[index]))) _exit(0);
    }
}

std::vector<OutputSummary> listOutputs(const PluginInfo &p, float rate, std::string &why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::string text;
        int status = 0;
        try {
            for (const OutputInfo &info : describeOutputs(p.descriptor, rate))
                text += (isLargeGrid(info) ? "L" : "-") + info.identifier + '\n';
        } catch (const std::exception &e) {
            text = std::string("!") + e.what();
            status = 1;
        }
        writeAll(fds[1], text);
        _exit(status);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        why = std::strerror(errno);
        return {};
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        why = std::string("it crashed (SIG") + (name ? name : "?") + ")";
        return {};
    }
    if (!text.empty() && text[0] == '!') {
        why = text.substr(1);
        return {};
    }
    std::vector<OutputSummary> outputs;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) outputs.push_back({line.substr(1), line[0] == 'L'});
        start = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) why = "it could not be asked";
    return outputs;
}

} // namespace batch
} // namespace MirlHost
