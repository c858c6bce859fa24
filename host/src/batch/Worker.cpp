/*
 * Runs plugin jobs in a worker process and holds both ends of its protocol, one JSON object per
 * line. The orchestrator's side writes a job with jobLine and reads the answer with parseResult;
 * the worker's side, workerMain, takes jobs one after another, runs each and answers before it
 * reads the next. A failed job is reported as a kind and a message, and the worker goes on.
 * listOutputs uses the same worker for a single question: which outputs a plugin has.
 */
#include "host/src/batch/Worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "host/lib/AudioSources.h"
#include "host/lib/ChildProcess.h"
#include "host/lib/CorpusStore.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/RunLoop.h"
#include "host/src/BatchReport.h"
#include "host/src/Report.h"
#include "host/src/Split.h"
#include "host/src/Writers.h"

namespace MirlHost {
namespace batch {

namespace {

// The numbers under which a worker finds its two pipes; whoever starts one must map them so, as
// listOutputs does. They leave the standard streams free for whatever a plugin prints.
const int jobDescriptor = 3, answerDescriptor = 4;

// Bytes that are not valid UTF-8 are replaced, where dump would throw by default. Without
// indentation, and with line breaks inside strings escaped, the text has no newline but the last,
// which readLine relies on.
std::string dumpLine(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the rest is offered again from where it
        // stopped.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// One line from fd, without its newline; false at the end.
bool readLine(int fd, std::string &pending, std::string &line) {
    for (;;) {
        // One read may bring several lines or half of one. What follows the newline stays in
        // pending, so the caller must pass the same string on each call.
        const auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Text left without a newline at the end of the pipe is not returned as a line.
        if (n <= 0) return false;
        pending.append(buf, size_t(n));
    }
}

// The lines written to the standard-error buffer since it was last emptied.
void takeStderr(std::vector<std::string> &into) {
    // What this process still buffers must reach the file before it is read back.
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads by offset from the start, wherever the writers' position stands. Once 64 KiB are held
    // the loop ends, and the truncation below drops the rest.
    while (text.size() < (1 << 16) &&
           (n = pread(STDERR_FILENO, buf, sizeof buf, off_t(text.size()))) > 0) {
        text.append(buf, size_t(n));
    }
    if (ftruncate(STDERR_FILENO, 0) != 0) return; // not a buffer: nothing to take
    // Truncating does not move the file position: without this, the next job's text could start at
    // the old offset, after a run of zero bytes.
    lseek(STDERR_FILENO, 0, SEEK_SET);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) into.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> strings(const json &j, const char *key) {
    std::vector<std::string> out;
    if (j.contains(key) && j[key].is_array()) {
        for (const json &s : j[key]) {
            if (s.is_string()) out.push_back(s.get<std::string>());
        }
    }
    return out;
}

// The plugins a worker has opened, each library once for all its jobs.
class Plugins {
public:
    const MirlPluginDescriptor *find(const std::string &library, const std::string &identifier) {
        const std::string key = library + ":" + identifier;
        auto it = m_found.find(key);
        // When the lookup throws, nothing is stored, and the next job with this plugin tries
        // again.
        if (it == m_found.end()) it = m_found.emplace(key, m_catalog.find(key).descriptor).first;
        return it->second;
    }

private:
    PluginCatalog m_catalog;
    std::map<std::string, const MirlPluginDescriptor *> m_found;
};

struct Answer {
    JobResult r;
    std::string temporary;
};

// One pass of the plugin feeds every sink the job asks for: the output file, the store's spool,
// the split files and the report page. An exception ends the run, sets the kind and message, and
// leads to the clean-up at the end, so the caller has an answer to send either way.
void runJob(const json &job, Plugins &plugins, Answer &a) {
    JobResult &r = a.r;
    const std::string input = getName(job, "input");
    a.temporary = getName(job, "temporary");
    RunOptions ro;
    // A missing or non-positive value leaves the default of RunOptions in place.
    const long long step = job.value("step", -1LL), block = job.value("block", -1LL);
    if (step > 0) ro.stepSize = static_cast<uint32_t>(step);
    if (block > 0) ro.blockSize = static_cast<uint32_t>(block);
    if (job.contains("parameters") && job["parameters"].is_array()) {
        for (const json &pv : job["parameters"]) {
            if (pv.is_array() && pv.size() == 2 && pv[0].is_string() && pv[1].is_string())
                ro.parameters.push_back({pv[0].get<std::string>(), pv[1].get<std::string>()});
        }
    }
    ro.outputs = strings(job, "outputs");
    ro.skipOutputs = strings(job, "skipOutputs");
    ro.leaveOutLargeGrids = job.value("leaveOutLargeGrids", false);
    ro.warn = [&r](const std::string &m) { r.warnings.push_back(m); };
    std::FILE *out = nullptr;
    try {
        // The plugin and the input are opened before any output, so a job that fails on either has
        // created no file yet.
        const MirlPluginDescriptor *d =
            plugins.find(getName(job, "library"), job.value("plugin", std::string()));
        std::unique_ptr<AudioSource> source = openAudioFile(input);
        const std::string format = job.value("format", "csv");
        std::unique_ptr<FeatureSink> sink;
        // Plain pointers: the sinks belong to the variables of this block, which must outlive
        // runPlugin.
        std::vector<FeatureSink *> sinks;
        // "none": the store is the only output, and there is no file to write.
        if (format != "none") {
            // O_EXCL makes this fail when the name is already taken, even by a symbolic link,
            // instead of writing over what is there.
            const int fd = open(a.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (!out) {
                // Saved first, since close may change errno before the message is made.
                const int err = errno;
                if (fd >= 0) close(fd);
                throw HostError(ErrorKind::Io,
                                "cannot write " + displayName(a.temporary) + ": " +
                                    std::strerror(err) +
                                    (err == EMFILE ? " (the descriptor limit is reached)" : ""));
            }
            sink = makeFormatSink(format, out);
            sinks.push_back(sink.get());
        }
        std::unique_ptr<FeatureSink> spool;
        if (job.contains("spool")) {
            spool.reset(new StoreSpoolSink(getName(job, "spool")));
            sinks.push_back(spool.get());
        }
        // --split: one csv per output besides, each committed by the sink itself.
        std::unique_ptr<FeatureSink> split;
        if (job.contains("split")) {
            split = makeSplitSink(getName(job, "split"), "");
            sinks.push_back(split.get());
        }
        // --report: the plugin's part of the page, from this run's features.
        std::unique_ptr<Report> report;
        if (job.contains("page")) {
            // The length as decoded, not as the header says: the figures are then the same as
            // those an index makes from the store, which keeps only what was decoded.
            report.reset(
                new Report(ReportOptions(), "", source->sampleRate(), source->channels(), -1));
            sinks.push_back(report->pluginSink(0, ro.parameters));
        }
        const RunInfo info = runPlugin(d, getName(job, "library"), *source, ro, sinks);
        // Written only after the plugin has run to its end, so a run that throws leaves no part.
        if (report) writeReportPart(getName(job, "page"), *report);
        r.framesRead = info.inputFrames;
        r.expectedFrames = info.expectedFrames;
        r.rate = info.sampleRate;
        r.channels = info.channels;
        // A full disk may show only when the buffer is flushed, while ferror remembers a write
        // that failed earlier in the run. Both are checked before the job counts as done.
        const bool ok = !out || (std::fflush(out) == 0 && !std::ferror(out));
        const int err = errno;
        if (out) std::fclose(out);
        // Cleared so that the clean-up after the handlers does not close the stream twice.
        out = nullptr;
        if (!ok) {
            throw HostError(ErrorKind::Io,
                            "cannot write " + displayName(a.temporary) + ": " + std::strerror(err));
        }
    } catch (const HostError &e) {
        r.kind = traitsOf(e.kind()).name;
        r.message = e.what();
    } catch (const std::bad_alloc &) {
        r.kind = traitsOf(ErrorKind::Failed).name;
        r.message = "out of memory";
    } catch (const std::exception &e) {
        r.kind = traitsOf(ErrorKind::Failed).name;
        r.message = e.what();
    }
    // Still open only when something threw before the close above.
    if (out) std::fclose(out);
    // A failed job leaves no half-written file for the orchestrator to take for a result. With the
    // format "none" no temporary was made, and the unlink simply finds nothing.
    if (r.kind != "ok" && !a.temporary.empty()) unlink(a.temporary.c_str());
    if (r.kind != "ok" && job.contains("spool")) unlink(getName(job, "spool").c_str());
    if (r.kind != "ok" && job.contains("page")) unlink(getName(job, "page").c_str());
}

// Answers the question listOutputs asks. On failure the whole answer is replaced, so outputs
// gathered before the exception are not sent along with an error.
std::string describe(const json &job, Plugins &plugins) {
    json answer = {{"kind", "ok"}, {"outputs", json::array()}};
    try {
        const MirlPluginDescriptor *d =
            plugins.find(getName(job, "library"), job.value("plugin", std::string()));
        for (const OutputInfo &info : describeOutputs(d, job.value("rate", 48000.0f))) {
            answer["outputs"].push_back(
                {{"identifier", info.identifier}, {"largeGrid", isLargeGrid(info)}});
        }
    } catch (const HostError &e) {
        answer = {{"kind", traitsOf(e.kind()).name}, {"message", e.what()}};
    } catch (const std::exception &e) {
        answer = {{"kind", traitsOf(ErrorKind::Failed).name}, {"message", e.what()}};
    }
    return dumpLine(answer);
}

} // namespace

// Puts all a worker needs into one line, since it gets no batch options of its own. The index
// comes back in the answer as "job", which ties the result to its job.
std::string jobLine(size_t index, const Job &j, const BatchOptions &o) {
    json line = json::object();
    line["job"] = index;
    putName(line, "input", j.input->path);
    putName(line, "temporary", j.temporary);
    putName(line, "library", j.plugin->libraryPath);
    line["plugin"] = j.plugin->identifier;
    line["step"] = o.step;
    line["block"] = o.block;
    line["parameters"] = json::array();
    for (const std::string &p : j.plugin->params) {
        // Cut at the first equals sign, so a value may hold more of them: "a=b=c" becomes the pair
        // "a" and "b=c".
        const auto eq = p.find('=');
        line["parameters"].push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
    line["outputs"] = j.plugin->selected;
    // For a plugin whose outputs could not be listed up front, the run applies the rules.
    line["skipOutputs"] = j.plugin->skipOutputs;
    line["leaveOutLargeGrids"] = true;
    line["format"] = o.format;
    // These keys are sent only when set, as runJob goes by their presence and not by their value.
    if (!j.spool.empty()) putName(line, "spool", j.spool);
    if (!j.partTemporary.empty()) putName(line, "page", j.partTemporary);
    if (!o.split.empty())
        putName(line, "split",
                (fs::path(o.split) / (j.input->relative + "." + j.plugin->identifier)).string());
    return dumpLine(line);
}

// Only "job" and "kind" are required; without them it returns false and leaves r as it was.
// Another field that is absent or of the wrong type keeps the value r came with, so pass a fresh
// one.
bool parseResult(const std::string &text, JobResult &r) {
    const json line = json::parse(text, nullptr, false);
    // Text that does not parse is no object and fails here too. A negative job number is refused
    // before it could wrap round as a size_t.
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
    if (line.contains("rate") && line["rate"].is_number()) r.rate = line["rate"].get<double>();
    if (line.contains("channels") && line["channels"].is_number_integer())
        r.channels = line["channels"].get<int64_t>();
    if (line.contains("expectedFrames") && line["expectedFrames"].is_number_integer())
        r.expectedFrames = line["expectedFrames"].get<int64_t>();
    r.warnings = strings(line, "warnings");
    return true;
}

// Returns 0 when the job pipe ends or an answer can no longer be written, and 3 on a line that is
// no job, since the two sides then no longer agree on the protocol.
int workerMain() {
    // The orchestrator is the one to stop a worker; a broken answer pipe ends it quietly.
    signal(SIGPIPE, SIG_IGN);
    Plugins plugins;
    std::string pending, line;
    while (readLine(jobDescriptor, pending, line)) {
        const json job = json::parse(line, nullptr, false);
        if (!job.is_object()) return 3;
        // A report page from its parts (BatchReport.h), the worker's one job.
        if (job.contains("reportPage")) return writeReportPage(job);
        if (job.value("describe", false)) {
            if (!writeAll(answerDescriptor, describe(job, plugins))) return 0;
            continue;
        }
        if (!job.contains("job") || !job["job"].is_number_unsigned()) return 3;
        Answer a;
        // Set before the run, so that a failed job is answered under its own number too.
        a.r.job = job["job"].get<size_t>();
        runJob(job, plugins, a);
        // Emptied after each job, so that what a plugin printed goes with the job that caused it
        // and not with the next.
        takeStderr(a.r.warnings);
        json answer = {{"job", a.r.job},
                       {"kind", a.r.kind},
                       {"message", a.r.message},
                       {"framesRead", a.r.framesRead},
                       {"rate", a.r.rate},
                       {"channels", a.r.channels},
                       {"expectedFrames", a.r.expectedFrames},
                       {"warnings", a.r.warnings}};
        putName(answer, "outputPath", a.temporary);
        if (!writeAll(answerDescriptor, dumpLine(answer))) return 0;
    }
    return 0;
}

std::string selfExecutable() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is made from the length it returns.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        throw HostError(ErrorKind::Io, "cannot find the mirl-host executable to start workers");
    return std::string(buf, static_cast<size_t>(n));
}

// Asks in a child process, so that a plugin that crashes or hangs while being loaded does not take
// this one with it. An empty result means a failure only if why was set: a plugin may have no
// outputs.
std::vector<OutputSummary> listOutputs(const PluginInfo &p, float rate, std::string &why) {
    int jp[2], rp[2];
    // Close-on-exec keeps these ends out of other children, where a stray copy of a write end
    // would hold back the end of file.
    if (pipe2(jp, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return {};
    }
    if (pipe2(rp, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        close(jp[0]);
        close(jp[1]);
        return {};
    }
    std::vector<OutputSummary> outputs;
    try {
        ChildSpec spec;
        spec.argv = {selfExecutable(), "__batch-worker"};
        spec.descriptors = {{jobDescriptor, jp[0]}, {answerDescriptor, rp[1]}};
        spec.timeoutSeconds = 60;
        ChildProcess child(spec);
        // The child has its own copies by now. While this process kept the answer pipe's write
        // end, a read could never see the end of file.
        close(jp[0]);
        close(rp[1]);
        // Marks them closed for the loop at the end: the numbers may since belong to other files.
        jp[0] = rp[1] = -1;
        json ask = json::object();
        ask["describe"] = true;
        putName(ask, "library", p.libraryPath);
        ask["plugin"] = p.identifier;
        ask["rate"] = rate;
        writeAll(jp[1], dumpLine(ask));
        // There is only one question, and the worker leaves its loop when the pipe ends.
        close(jp[1]);
        jp[1] = -1;
        std::string pending, line;
        // Polled in steps of 100 ms, so that the deadline is looked at between them.
        pollfd pf{rp[0], POLLIN, 0};
        // Within the child's deadline; a plugin that hangs while asked is killed with it.
        while (!child.expired() && poll(&pf, 1, 100) >= 0 && !(pf.revents & POLLIN)) {}
        const bool answered = (pf.revents & POLLIN) && readLine(rp[0], pending, line);
        child.kill();
        const json answer = json::parse(answered ? line : std::string(), nullptr, false);
        if (!answer.is_object() || answer.value("kind", "") != "ok") {
            why = answer.is_object() ? answer.value("message", "no answer") : "no answer";
        } else {
            for (const json &o : answer["outputs"])
                outputs.push_back({o.value("identifier", ""), o.value("largeGrid", false)});
        }
    } catch (const std::exception &e) {
        why = e.what();
    }
    // Closes whichever ends are still open, after an exception as well as after an answer.
    for (int fd : {jp[0], jp[1], rp[0], rp[1]}) {
        if (fd >= 0) close(fd);
    }
    return outputs;
}

} // namespace batch
} // namespace MirlHost
