/*
 * Makes the report pages of a batch and the index over them. writeBatchPages starts child
 * processes of this program, hands each a JSON job through a memory file and gathers their
 * failures; writeReportPage turns such a job into a page from the stored parts and the audio,
 * decoded again. Index rows come from the first lines of the parts or from a corpus store, and
 * finishRow adds the page failures and the link, so the pages must be made before the rows. Each
 * shard writes an index of its own, and mergeShardIndexes joins them.
 */
#include "host/src/BatchReport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/AudioSources.h"
#include "host/lib/CorpusStore.h"
#include "host/lib/Error.h"
#include "host/lib/Utf8.h"
#include "host/src/batch/Jobs.h"
#include "host/src/batch/Records.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the children
// get this process's environment.
extern char **environ;

namespace MirlHost {

// Declared outside the unnamed namespace so that it links to a definition elsewhere. The text must
// be NUL-terminated and hold the data marker that writeIndexPage looks for.
extern const char reportIndexTemplate[];

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The last line a page's worker printed, without the program's prefix.
std::string lastLine(int fd) {
    std::string last = batch::lastLineOf(fd);
    // Must match what writeReportPage prints before its message. The prefix goes because the text
    // is put after "report: " in the index. A child that failed without printing gets the general
    // message.
    const std::string prefix = "mirl-host: ";
    if (last.compare(0, prefix.size(), prefix) == 0) last = last.substr(prefix.size());
    return last.empty() ? "the report page could not be made" : displayName(last);
}

// A link from a page in `dir` to `target`, with the characters percent-encoded that would end or
// change it: "a b#1.csv" becomes "a%20b%231.csv". Other bytes, UTF-8 included, pass as they are.
// Both paths must be absolute, or both relative, since lexically_relative otherwise gives an empty
// path.
std::string hrefFrom(const fs::path &dir, const fs::path &target) {
    std::string rel = target.lexically_relative(dir).generic_string(), href;
    for (char c : rel) {
        if (c == '%' || c == '#' || c == '?' || c == ' ' || c == '"') {
            static const char hex[] = "0123456789ABCDEF";
            href += '%';
            // High four bits, then low four: '#' is 0x23, so it becomes "%23".
            href += hex[(c >> 4) & 15];
            href += hex[c & 15];
        } else {
            href += c;
        }
    }
    return href;
}

// stat follows symbolic links, so a link to a regular file counts. A missing path, or one that
// cannot be examined, gives false.
bool isRegularFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Absolute, as the jobs' outputs are, so that links between them are relative paths.
fs::path pagePath(const std::string &outDir, const std::string &relative) {
    // The suffix is added to the whole name rather than replacing the extension, so x.wav and
    // x.flac in one directory get separate pages.
    return fs::absolute(fs::path(outDir)).lexically_normal() / (relative + ".report.html");
}

// The plugins of a file that have a part to show: those that did not fail, whose part is there.
std::vector<const BatchReportFile::Plugin *> shown(const BatchReportFile &f) {
    std::vector<const BatchReportFile::Plugin *> out;
    for (const auto &p : f.plugins) {
        // The pointers lead into f.plugins, so the result must not outlive `f` or a change to that
        // vector.
        if (p.failure.empty() && isRegularFile(p.part)) out.push_back(&p);
    }
    return out;
}

// Builds the job that writeReportPage reads: page and input path, display name, the parts to show
// and the links to data files. Paths go in with batch::putName and come out with batch::getName,
// so both ends must change together.
std::string pageJob(const BatchReportFile &f, const std::string &outDir) {
    const fs::path page = pagePath(outDir, f.relative);
    json job = json::object();
    batch::putName(job, "reportPage", page.string());
    batch::putName(job, "input", f.path);
    job["name"] = displayName(fs::path(f.relative).filename().string());
    job["parts"] = json::array();
    job["links"] = json::array();
    for (const BatchReportFile::Plugin *p : shown(f)) {
        json part = json::object();
        batch::putName(part, "path", p->part);
        job["parts"].push_back(part);
        if (!p->output.empty() && isRegularFile(p->output)) {
            const std::string name = fs::path(p->output).filename().string();
            const auto dot = name.rfind('.');
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            // Appended as a two-element array of label and href, the shape writeReportPage checks
            // for. The label is the plugin's identifier with the output's extension, so "lib:p"
            // with an output ending in ".csv" is shown as "lib:p.csv".
            job["links"].push_back({displayName(p->identifier + ext),
                                    hrefFrom(page.parent_path(), fs::path(p->output))});
        }
        // With the error code, a split directory that is missing or cannot be opened adds no links
        // instead of throwing.
        std::error_code ec;
        if (p->split.empty() || !fs::is_directory(p->split, ec)) continue;
        std::vector<fs::path> csvs;
        for (const auto &e : fs::directory_iterator(p->split, ec)) {
            if (e.path().extension() == ".csv" && e.is_regular_file(ec)) csvs.push_back(e.path());
        }
        // Directory iteration has no defined order; sorting keeps the links in the same order from
        // run to run.
        std::sort(csvs.begin(), csvs.end());
        for (const fs::path &csv : csvs) {
            job["links"].push_back({displayName(p->identifier + "/" + csv.filename().string()),
                                    hrefFrom(page.parent_path(), csv)});
        }
    }
    // Without indentation the job is a single line, since JSON escapes line breaks within strings.
    // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
    return job.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A memory file's descriptor above those a child is given (0 to 4), so that handing it on
// as one of them is always a copy.
int memoryDescriptor(const char *name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    // Takes the lowest free descriptor from 10 up. dup2 onto a different number makes a copy
    // without close-on-exec, so the child keeps that copy while the original closes at exec.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// A descriptor holding `text`, read from its start.
int memoryFile(const char *name, const std::string &text) {
    const int fd = memoryDescriptor(name);
    if (fd < 0) return -1;
    // A short write counts as failure. The rewind is needed because the child's descriptor shares
    // this file offset; without it the child would start reading at the end.
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HostError(ErrorKind::Io, "cannot read " + displayName(path));
    std::ostringstream text;
    // For an empty file this insertion only sets a fail bit on `text`, so the result is an empty
    // string and not an error.
    text << in.rdbuf();
    return text.str();
}

// The first line of a part: its figures and the decoded length.
json partHead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A part that is missing, empty or does not start with a JSON object gives a null value, which
    // the caller tests for.
    if (!in || !std::getline(in, line)) return json();
    const json head = json::parse(line, nullptr, false);
    return head.is_object() ? head : json();
}

// Keeps the pairs in their stored order, since indexData derives the column order from it. Entries
// that are not two strings are dropped.
ReportSummary figuresOf(const json &head) {
    ReportSummary s;
    if (!head.contains("summary") || !head["summary"].is_array()) return s;
    for (const json &kv : head["summary"]) {
        if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string())
            s.push_back({kv[0].get<std::string>(), kv[1].get<std::string>()});
    }
    return s;
}

// Call it once the row has its plugin failures, as it sorts them together with the page's own. The
// link is set only if the page exists, and is relative to the output directory, where the index
// lies.
void finishRow(BatchIndexRow &row, const std::string &relative,
               const std::map<std::string, std::string> &pageFailures, const std::string &outDir) {
    const auto failed = pageFailures.find(relative);
    if (failed != pageFailures.end()) row.failures.push_back("report: " + failed->second);
    std::sort(row.failures.begin(), row.failures.end());
    const fs::path page = pagePath(outDir, relative);
    if (isRegularFile(page.string()))
        row.href = hrefFrom(fs::absolute(fs::path(outDir)).lexically_normal(), page);
}

} // namespace

// Returns input path and reason for each page that was not made. Failures of children are added as
// they end, so the order need not be that of `files`. It waits for its children before returning.
std::vector<std::pair<std::string, std::string>>
writeBatchPages(const std::vector<BatchReportFile> &files, const std::string &outDir, unsigned jobs,
                const std::string &self) {
    std::vector<std::pair<std::string, std::string>> failed;
    // The input's index in `files`, and this process's descriptor for the memory file that takes
    // the child's standard error.
    struct Running {
        size_t file;
        int errors;
    };
    std::map<pid_t, Running> running;
    // Waits for one child, whichever ends first. False means that waitpid gave no process, and the
    // loops below then stop waiting. A child not in the map is collected and ignored.
    auto reap = [&]() {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid <= 0) return false;
        auto it = running.find(pid);
        if (it == running.end()) return true;
        const BatchReportFile &f = files[it->second.file];
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string why = lastLine(it->second.errors);
            // A signal leaves no message of the program's own to rely on, so the signal number
            // replaces the last line printed.
            if (WIFSIGNALED(status))
                why = "crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
            failed.push_back({f.relative, why});
            // An older page would show what this batch did not make.
            std::remove(pagePath(outDir, f.relative).string().c_str());
        }
        close(it->second.errors);
        running.erase(it);
        return true;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        const BatchReportFile &f = files[i];
        const fs::path page = pagePath(outDir, f.relative);
        if (shown(f).empty()) {
            // Nothing to show: an older page would show what is no longer so.
            std::remove(page.string().c_str());
            continue;
        }
        // The page is kept when `ran` is false and it exists already; if it is missing, it is made
        // from the parts at hand.
        if (!f.ran && isRegularFile(page.string())) continue;
        // With jobs at 4, a fifth page waits until one of the four children ends. A value of 0
        // counts as 1, as otherwise the loop would wait with nothing running.
        while (running.size() >= std::max(1u, jobs)) {
            if (!reap()) break;
        }
        std::error_code ec;
        fs::create_directories(page.parent_path(), ec);
        const int job = memoryFile("mirl-page-job", pageJob(f, outDir));
        const int errors = memoryDescriptor("mirl-page-errors");
        if (job < 0 || errors < 0) {
            // Saved first, because the close calls below may change errno.
            const int err = errno;
            if (job >= 0) close(job);
            if (errors >= 0) close(errors);
            failed.push_back({f.relative, std::string("cannot start: ") + std::strerror(err)});
            continue;
        }
        // The actions run in the child in the order added: standard output is discarded, errors go
        // to the memory file, the job is on 3, and 4 is discarded too. Both memory files sit at 10
        // or above, so no earlier action can overwrite one before it is copied.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors, 2);
        posix_spawn_file_actions_adddup2(&actions, job, 3);
        posix_spawn_file_actions_addopen(&actions, 4, "/dev/null", O_WRONLY, 0);
        // argv takes pointers to writable characters, hence the local copies.
        std::string program = self, mode = "__batch-worker";
        char *argv[] = {&program[0], &mode[0], nullptr};
        pid_t pid = -1;
        // posix_spawn returns the error number itself, so the message is made from `err` and not
        // from errno.
        const int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copy by now. `errors` stays open until reap has read the message.
        close(job);
        if (err != 0) {
            close(errors);
            failed.push_back({f.relative, std::string("cannot start: ") + std::strerror(err)});
            continue;
        }
        running[pid] = {i, errors};
    }
    while (!running.empty() && reap()) {}
    return failed;
}

// Returns the exit status for the process. The message on standard error is what writeBatchPages
// picks up as the reason, so the cause must be on the last line.
int writeReportPage(const json &job) {
    const std::string page = batch::getName(job, "reportPage");
    try {
        const std::string input = batch::getName(job, "input");
        std::unique_ptr<AudioSource> source = openAudioFile(input);
        ReportOptions options;
        if (job.contains("links") && job["links"].is_array()) {
            for (const json &l : job["links"]) {
                if (l.is_array() && l.size() == 2 && l[0].is_string() && l[1].is_string())
                    options.dataLinks.push_back({l[0].get<std::string>(), l[1].get<std::string>()});
            }
        }
        Report report(options, job.value("name", std::string()), source->sampleRate(),
                      source->channels(), source->frames());
        if (job.contains("parts") && job["parts"].is_array()) {
            for (const json &p : job["parts"]) {
                const std::string path = batch::getName(p, "path");
                try {
                    report.addPart(readFile(path));
                } catch (const HostError &e) {
                    // Names the part in the message, since a page may have several, and keeps the
                    // error's kind.
                    throw HostError(e.kind(), displayName(path) + ": " + e.what());
                }
            }
        }
        report.readAudio(*source);
        // Opened only after the parts and the audio have been read, so a failure in those steps
        // leaves the page's path alone.
        AtomicOutputFile out(page);
        report.write(out.stream());
        out.commit();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mirl-host: %s\n", e.what());
        return 1;
    }
}

void writeReportPart(const std::string &path, const Report &report) {
    const std::string text = report.part();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    size_t done = 0;
    // write may take less than it is given: if 4096 of 10000 bytes go first, the next call starts
    // at 4096. An interrupted call is repeated, and a result of 0 counts as failure, so the loop
    // cannot spin.
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    const int err = errno;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.c_str());
        throw HostError(ErrorKind::Io,
                        "cannot write " + displayName(path) + ": " + std::strerror(err));
    }
}

// Returns an empty string on success, else a message. An empty `part` means nothing to do. An
// empty `temporary` means there is no new part, so the old one is removed, and its absence is no
// error. Otherwise the rename replaces the old part in one step, which needs both paths on the
// same file system.
std::string commitReportPart(const std::string &temporary, const std::string &part) {
    if (part.empty()) return "";
    if (temporary.empty()) {
        if (std::remove(part.c_str()) != 0 && errno != ENOENT)
            return "cannot remove the old report part " + displayName(part) + ": " +
                   std::strerror(errno);
        return "";
    }
    if (std::rename(temporary.c_str(), part.c_str()) != 0)
        return "cannot move the report part to " + displayName(part) + ": " + std::strerror(errno);
    return "";
}

// One row per input, in the order of `files`. A failed plugin adds a failure, and the others add
// the figures from the head of their part.
std::vector<BatchIndexRow>
indexRowsFromParts(const std::vector<BatchReportFile> &files,
                   const std::map<std::string, std::string> &pageFailures,
                   const std::string &outDir) {
    std::vector<BatchIndexRow> rows;
    for (const BatchReportFile &f : files) {
        BatchIndexRow row;
        row.file = displayName(f.relative);
        row.duration = f.seconds;
        std::vector<ReportSummary> summaries;
        bool decoded = false;
        for (const auto &p : f.plugins) {
            if (!p.failure.empty()) {
                row.failures.push_back(displayName(p.identifier + ": " + p.failure));
                continue;
            }
            const json head = partHead(p.part);
            // A plugin whose part cannot be read adds neither figures nor a failure.
            if (head.is_null()) continue;
            summaries.push_back(figuresOf(head));
            const double rate = head.value("rate", 0.0);
            const int64_t frames = head.value("frames", int64_t(-1));
            // The first part with a usable rate and length replaces the duration given in
            // `seconds`: 441000 frames at 44100 make 10 seconds.
            if (!decoded && rate > 0 && frames >= 0) {
                row.duration = double(frames) / rate;
                decoded = true;
            }
        }
        row.figures = mergeSummaries(summaries);
        finishRow(row, f.relative, pageFailures, outDir);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gets the figures without any parts, by feeding the stored features through a Report as a plugin
// run would: begin, add for each feature, finish, then the summary. Skipped files get no row.
std::vector<BatchIndexRow>
indexRowsFromStore(CorpusStore &store, const std::map<std::string, std::string> &pageFailures,
                   const std::string &outDir) {
    std::vector<BatchIndexRow> rows;
    store.forEachFile(summaryOutputs(), [&](const StoreFileResults &file) {
        if (file.status == "skipped") return;
        BatchIndexRow row;
        row.file = displayName(file.input.path);
        row.duration = file.input.duration;
        // Each plugin's figures as its run gave them: its features through a report of its own.
        std::vector<ReportSummary> summaries;
        for (const auto &result : file.results) {
            if (result.status != "done") {
                row.failures.push_back(displayName(result.plugin + ": " + result.reason));
                continue;
            }
            // The length is given as -1 here; the frame count follows in run.inputFrames before
            // finish. Channels are raised to at least 0 before the cast, as -1 would become
            // 4294967295.
            Report report(ReportOptions(), "", uint32_t(file.input.rate),
                          uint32_t(std::max<int64_t>(0, file.input.channels)), -1);
            FeatureSink *sink = report.pluginSink(0, {});
            RunInfo run;
            run.pluginIdentifier = result.plugin;
            run.sampleRate = uint32_t(file.input.rate);
            // Runs parallel to run.outputs: index i must mean the same output in both, as
            // sink->add gets only the number. Outputs of other plugins are left out of both.
            std::vector<const StoreFileResults::Output *> outputs;
            for (const auto &o : file.outputs) {
                if (o.plugin != result.plugin) continue;
                RunOutput ro;
                ro.info.identifier = o.output.identifier;
                ro.info.name = o.output.name;
                ro.info.unit = o.output.unit;
                ro.info.hasFixedBinCount = true;
                ro.info.binCount = uint32_t(std::max<int64_t>(0, o.output.binCount));
                ro.info.binNames = o.output.binNames;
                run.outputs.push_back(ro);
                outputs.push_back(&o);
            }
            sink->begin(run);
            for (size_t i = 0; i < outputs.size(); ++i) {
                for (const PlacedFeature &f : outputs[i]->features) sink->add(i, f);
            }
            run.inputFrames = std::max<int64_t>(0, file.input.frames);
            sink->finish(run);
            summaries.push_back(report.summary());
        }
        row.figures = mergeSummaries(summaries);
        finishRow(row, file.input.path, pageFailures, outDir);
        rows.push_back(std::move(row));
    });
    return rows;
}

// Gives an object with the rows, sorted by file name, and the columns in order of first
// appearance: if the first row has X and Y and the second Y and Z, the columns are X, Y, Z. The
// separate list is needed because a json object keeps its keys sorted by name, not in the order
// added.
json indexData(const std::vector<BatchIndexRow> &input) {
    std::vector<const BatchIndexRow *> sorted;
    for (const BatchIndexRow &r : input) sorted.push_back(&r);
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const BatchIndexRow *a, const BatchIndexRow *b) { return a->file < b->file; });
    json rows = json::array(), columns = json::array();
    std::map<std::string, bool> seen;
    for (const BatchIndexRow *r : sorted) {
        json row;
        row["file"] = r->file;
        row["failures"] = r->failures;
        // An empty link and a duration of 0 or less are left out of the row, so whoever reads the
        // data must allow for both being absent.
        if (!r->href.empty()) row["href"] = r->href;
        if (r->duration > 0) row["duration"] = r->duration;
        json figures = json::object();
        for (const auto &kv : r->figures) {
            figures[kv.first] = kv.second;
            if (!seen[kv.first]) {
                seen[kv.first] = true;
                columns.push_back(kv.first);
            }
        }
        row["figures"] = figures;
        rows.push_back(row);
    }
    return {{"rows", rows}, {"columns", columns}};
}

namespace {

void writeIndexPage(const json &data, const std::string &path) {
    const std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    // "</" would end the script element that holds the data.
    std::string safe;
    // A backslash goes between the two characters, so "</b>" becomes "<\/b>". In JSON "\/" is the
    // same as "/", so the data reads back unchanged.
    for (size_t i = 0; i < text.size(); ++i) {
        safe += text[i];
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') safe += '\\';
    }
    std::string page = reportIndexTemplate;
    const std::string marker = "/*MIRL:DATA*/";
    const size_t at = page.find(marker);
    if (at == std::string::npos) throw HostError("the index template is broken (no data marker)");
    AtomicOutputFile out(path);
    // The page goes out in three pieces: the template up to the marker, the data, and the template
    // after it. The marker itself is dropped.
    std::fwrite(page.data(), 1, at, out.stream());
    std::fwrite(safe.data(), 1, safe.size(), out.stream());
    std::fputs(page.c_str() + at + marker.size(), out.stream());
    out.commit();
}

// Shard 0 of 4 gives "index-0-of-4". Writing and merging both use it, so they agree on the names.
std::string shardName(unsigned index, unsigned count) {
    return "index-" + std::to_string(index) + "-of-" + std::to_string(count);
}

} // namespace

void writeBatchIndex(const std::vector<BatchIndexRow> &rows, const std::string &outDir,
                     unsigned shardIndex, unsigned shardCount) {
    const json data = indexData(rows);
    if (shardCount <= 1) {
        writeIndexPage(data, (fs::path(outDir) / "index.html").string());
        return;
    }
    const fs::path base = fs::path(outDir) / shardName(shardIndex, shardCount);
    // The JSON file is what mergeShardIndexes reads later; the page beside it shows this shard's
    // rows alone.
    batch::writeAtomically(base.string() + ".json",
                           data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    writeIndexPage(data, base.string() + ".html");
}

// Returns the shards whose rows were found, so that the caller can tell which are absent: with 3
// shards and files for 0 and 2 it returns 0 and 2, and the index holds those rows. A file that is
// there but malformed throws before the index is written.
std::vector<unsigned> mergeShardIndexes(const std::string &dir, unsigned shardCount) {
    std::vector<unsigned> found;
    std::vector<json> rows;
    json columns = json::array();
    std::set<std::string> seen;
    for (unsigned i = 0; i < shardCount; ++i) {
        const std::string name = (fs::path(dir) / (shardName(i, shardCount) + ".json")).string();
        std::ifstream in(name);
        if (!in) continue;
        const json data = json::parse(in, nullptr, false);
        // A missing key gives null, which fails the array test, and text that does not parse fails
        // the object test, so both end in the same error.
        if (!data.is_object() || !data.value("rows", json()).is_array() ||
            !data.value("columns", json()).is_array())
            throw HostError("cannot read " + displayName(name) + " as a shard's index rows");
        for (const json &r : data["rows"]) rows.push_back(r);
        // Every shard lists its figures in the one order the summaries give them.
        for (const json &c : data["columns"]) {
            // insert reports whether the name is new, so each column is taken once, at its first
            // place.
            if (c.is_string() && seen.insert(c.get<std::string>()).second) columns.push_back(c);
        }
        found.push_back(i);
    }
    // With no shard found, an existing index.html is left as it is.
    if (found.empty()) return found;
    // Each shard sorted only its own rows, so the joined list has to be sorted again. Being
    // stable, the sort keeps rows with equal names in shard order.
    std::stable_sort(rows.begin(), rows.end(), [](const json &a, const json &b) {
        return a.value("file", "") < b.value("file", "");
    });
    writeIndexPage({{"rows", rows}, {"columns", columns}}, (fs::path(dir) / "index.html").string());
    return found;
}

} // namespace MirlHost
