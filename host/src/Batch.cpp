#include "host/src/Batch.h"
#include "host/src/BatchReport.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/AudioSources.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/RunLoop.h"

extern char **environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace MirlHost {

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
    std::string path;     // as the user named it, or found under a named directory
    std::string absolute; // canonical, for the record and for finding duplicates
    std::string relative; // what its outputs mirror under the output directory
    int64_t size = 0, mtimeNs = 0;
    double seconds = 0; // of audio, for progress; 0 when libsndfile cannot tell
};

struct PluginInfo {
    std::string name;       // as given to --plugin
    std::string identifier; // names the output files
    std::string workerName; // LIBRARY_PATH:IDENTIFIER, so that a worker opens that library only
    std::string libraryPath;
    int64_t librarySize = 0, libraryMtimeNs = 0;
    int32_t version = 0;
    std::vector<std::string> params, outputs;
};

struct Job {
    const Input *input;
    const PluginInfo *plugin;
    std::string output, sidecar, temporary;
};

struct Failure {
    std::string file, plugin, reason;
};

uint64_t fnv1a(const std::string &text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

int64_t mtimeNsOf(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

const char *extensionOf(const std::string &format) {
    if (format == "json") return "json";
    if (format == "table") return "table.txt";
    if (format == "labels") return "labels.txt";
    return "csv";
}

// Writes text to path through the host's atomic output file, so that a reader never sees half.
void writeAtomically(const std::string &path, const std::string &text) {
    try {
        AtomicOutputFile out(path);
        std::fwrite(text.data(), 1, text.size(), out.stream());
        out.commit();
    } catch (const OutputFileError &e) {
        throw HostError(e.what());
    }
}

// ---- Temporaries ----------------------------------------------------------------------------

bool isHex16(const std::string &name) {
    return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The work in progress of one batch process: DIR/.mirl-tmp/TOKEN/, beside TOKEN.lock, which the
// process holds locked (flock) for as long as it runs. Batches that share an output directory
// (the shards of a job array, or one batch started twice) never touch each other's temporaries,
// and what a killed batch left is known by its lock being free: any later batch removes it.
class Scratch {
public:
    explicit Scratch(const fs::path &temporaries) : m_temporaries(temporaries) {
        std::error_code ec;
        std::random_device random;
        for (int attempt = 0; attempt < 8 && m_lock < 0; ++attempt) {
            // Made again on each attempt: a batch that ends removes the directory when it
            // holds nothing, which it does until a lock is made in it.
            fs::create_directory(temporaries, ec);
            if (ec) throw HostError("cannot make " + temporaries.string() + ": " + ec.message());
            // Not through a symbolic link: strays are removed from here.
            if (!fs::is_directory(fs::symlink_status(temporaries, ec))) {
                throw HostError("cannot use " + temporaries.string() +
                                " for temporaries: it "
                                "is not a directory");
            }
            const std::string token = hex((static_cast<uint64_t>(random()) << 32) ^ random() ^
                                          static_cast<uint64_t>(getpid()));
            const fs::path lock = temporaries / (token + ".lock");
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            if (heldBy(fd, lock)) {
                m_lock = fd;
                m_lockPath = lock;
                m_dir = temporaries / token;
            } else {
                close(fd);
            }
        }
        if (m_lock < 0) {
            throw HostError("cannot make a lock file in " + temporaries.string() + ": " +
                            std::strerror(errno));
        }
        removeStrays();
        fs::create_directory(m_dir, ec);
        if (ec) throw HostError("cannot make " + m_dir.string() + ": " + ec.message());
    }
    ~Scratch() { remove(); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const fs::path &dir() const { return m_dir; }

    // Removes this batch's temporaries, its lock, and the directory when no other batch uses it.
    void remove() {
        if (m_lock < 0) return;
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        unlink(m_lockPath.c_str());
        close(m_lock);
        m_lock = -1;
        fs::remove(m_temporaries, ec); // only when empty
    }

private:
    // True when fd holds an exclusive lock on the very file that path names.
    static bool heldBy(int fd, const fs::path &path) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        struct stat a {
        }, b{};
        return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    // What batches no longer running left: a TOKEN whose lock is free, or a directory without
    // a lock at all (a batch makes its lock before its directory and removes it after).
    void removeStrays() {
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(m_temporaries, ec), end; !ec && it != end;
             it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        for (const std::string &name : names) {
            const fs::path path = m_temporaries / name;
            if (path == m_lockPath || path == m_dir) continue;
            if (name.size() == 21 && name.compare(16, 5, ".lock") == 0 &&
                isHex16(name.substr(0, 16))) {
                const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                if (heldBy(fd, path)) {
                    fs::remove_all(m_temporaries / name.substr(0, 16), ec);
                    unlink(path.c_str());
                }
                close(fd);
            } else if (isHex16(name) &&
                       !fs::exists(fs::symlink_status(path.string() + ".lock", ec))) {
                fs::remove_all(path, ec);
            }
        }
    }

    fs::path m_temporaries, m_dir, m_lockPath;
    int m_lock = -1;
};

// ---- The inputs -----------------------------------------------------------------------------

class InputSet {
public:
    InputSet(const std::string &root, const std::string &outDir) {
        std::error_code ec;
        if (!root.empty()) {
            m_root = fs::canonical(root, ec);
            if (ec || !fs::is_directory(m_root)) {
                throw UsageError("--root " + root + " is not a directory");
            }
            m_rootAsNamed = fs::absolute(root).lexically_normal();
        }
        // Outputs are not inputs, even when the output directory lies inside the corpus.
        m_outDir = fs::weakly_canonical(outDir, ec);
    }

    void addArgument(const std::string &arg) {
        std::error_code ec;
        const fs::file_status st = fs::status(arg, ec);
        if (!fs::exists(st)) {
            if (arg.find_first_of("*?[") == std::string::npos) {
                throw UsageError("input " + arg + " does not exist");
            }
            // A pattern the shell did not expand, e.g. quoted for a job script.
            glob_t g{};
            const int r = glob(arg.c_str(), 0, nullptr, &g);
            std::vector<std::string> matches;
            if (r == 0) matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
            globfree(&g);
            if (matches.empty()) throw UsageError("no files match " + arg);
            for (const std::string &m : matches) {
                // As in a directory, what is neither a file nor a directory is passed over.
                const fs::file_status ms = fs::status(m, ec);
                if (fs::is_regular_file(ms) || fs::is_directory(ms)) addArgument(m);
            }
            return;
        }
        if (fs::is_directory(st)) {
            addDirectory(arg);
        } else if (!fs::is_regular_file(st)) {
            // A pipe or a device would hold the batch up on opening, or on reading forever.
            throw UsageError("input " + arg + " is not a file or a directory");
        } else {
            // A file named on its own is processed whatever it is: if libsndfile cannot read
            // it, that is reported as its failure rather than passed over in silence.
            add(arg, fs::path(arg).filename().string(), true);
        }
    }

    std::vector<Input> take() {
        std::sort(m_inputs.begin(), m_inputs.end(),
                  [](const Input &a, const Input &b) { return a.relative < b.relative; });
        return std::move(m_inputs);
    }

private:
    void addDirectory(const std::string &dir) {
        std::error_code ec;
        const fs::path canonicalDir = fs::canonical(dir, ec);
        std::vector<fs::path> files;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
            end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2) && !m_outDir.empty() &&
                fs::weakly_canonical(it->path(), e2) == m_outDir) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(e2)) files.push_back(it->path());
        }
        if (ec) throw HostError("cannot read directory " + dir + ": " + ec.message());
        std::sort(files.begin(), files.end());
        for (const fs::path &f : files) {
            add(f.string(), f.lexically_relative(dir).string(), false);
        }
    }

    void add(const std::string &path, const std::string &relativeToArgument, bool named) {
        std::error_code ec;
        const fs::path absolute = fs::canonical(path, ec);
        if (ec) throw HostError("cannot read " + path + ": " + ec.message());
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file && !named) return; // not audio: directories hold other files too
        Input in;
        if (file) {
            if (info.samplerate > 0)
                in.seconds = static_cast<double>(info.frames) / info.samplerate;
            sf_close(file);
        }
        in.path = path;
        in.absolute = absolute.string();
        in.relative = relativeToArgument;
        if (!m_root.empty()) {
            // Below ROOT by the path the file was found at, so that a link in the corpus to
            // a file elsewhere is where it appears; else by where its directory really is,
            // or the file itself, for a ROOT and an input reached through different links.
            auto below = [](const fs::path &r) { return !r.empty() && *r.begin() != ".."; };
            fs::path r = fs::absolute(path).lexically_normal().lexically_relative(m_rootAsNamed);
            if (!below(r)) {
                const fs::path p(path);
                const fs::path dir = fs::canonical(p.has_parent_path() ? p.parent_path() : ".", ec);
                if (!ec) r = (dir / p.filename()).lexically_relative(m_root);
            }
            if (!below(r)) r = absolute.lexically_relative(m_root);
            if (!below(r)) {
                throw UsageError("input " + path + " is not under --root " + m_root.string());
            }
            in.relative = r.string();
        }
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            in.size = static_cast<int64_t>(st.st_size);
            in.mtimeNs = mtimeNsOf(st);
        }
        if (!m_seen.insert(in.absolute).second) return; // the same file named twice
        auto clash = m_byRelative.find(in.relative);
        if (clash != m_byRelative.end()) {
            throw UsageError(clash->second + " and " + in.absolute + " would both write " +
                             in.relative +
                             ".*; give --root DIR, a directory above both, so "
                             "that outputs mirror their whole paths");
        }
        m_byRelative[in.relative] = in.absolute;
        m_inputs.push_back(std::move(in));
    }

    fs::path m_root, m_rootAsNamed, m_outDir;
    std::vector<Input> m_inputs;
    std::set<std::string> m_seen;
    std::map<std::string, std::string> m_byRelative;
};

std::vector<std::string> readList(const std::string &file) {
    std::ifstream named;
    std::istream *in = &std::cin;
    if (file != "-") {
        named.open(file);
        if (!named) throw UsageError("cannot read --files-from " + file);
        in = &named;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// ---- The plugins ----------------------------------------------------------------------------

std::vector<PluginInfo> resolvePlugins(const BatchOptions &o) {
    PluginCatalog catalog;
    std::vector<PluginInfo> plugins;
    std::set<std::string> identifiers;
    for (const std::string &name : o.plugins) {
        const PluginCatalog::Found found = catalog.find(name);
        PluginInfo p;
        p.name = name;
        p.identifier = found.descriptor->identifier;
        p.libraryPath = fs::absolute(found.library->path()).lexically_normal().string();
        p.workerName = p.libraryPath + ":" + p.identifier;
        p.version = found.descriptor->pluginVersion;
        struct stat st {};
        if (stat(p.libraryPath.c_str(), &st) == 0) {
            p.librarySize = static_cast<int64_t>(st.st_size);
            p.libraryMtimeNs = mtimeNsOf(st);
        }
        // The identifier comes from the plugin and becomes part of every output's file name:
        // one that could climb out of the output directory or hide a file is refused.
        if (p.identifier.empty() || p.identifier == "." || p.identifier == ".." ||
            p.identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            throw HostError("plugin \"" + name + "\" has the identifier \"" + p.identifier +
                            "\", which cannot be part of a file name");
        }
        if (!identifiers.insert(p.identifier).second) {
            throw UsageError("two --plugin options name plugins with the identifier \"" +
                             p.identifier + "\"; their outputs would have the same names");
        }
        plugins.push_back(std::move(p));
    }
    // "[PLUGIN:]..." options go to the plugin named as given or by its identifier; without a
    // plugin part, to every plugin.
    auto distribute = [&](const std::vector<std::string> &items, const char *option,
                          std::vector<std::string> PluginInfo::*field) {
        for (const std::string &item : items) {
            const auto split = splitPluginPrefix(item);
            bool matched = split.first.empty();
            for (PluginInfo &p : plugins) {
                if (split.first.empty() || split.first == p.name || split.first == p.identifier) {
                    (p.*field).push_back(split.second);
                    matched = true;
                }
            }
            if (!matched) {
                throw UsageError(std::string(option) + " " + item + " names plugin \"" +
                                 split.first + "\", which is not one of the --plugin options");
            }
        }
    };
    distribute(o.params, "--param", &PluginInfo::params);
    distribute(o.outputs, "--output", &PluginInfo::outputs);
    for (const PluginInfo &p : plugins) {
        // Known before any file runs; otherwise every file would fail alike.
        if (o.format == "labels" && p.outputs.size() != 1) {
            throw UsageError("the labels format writes one output; name it for plugin \"" + p.name +
                             "\" with --output [PLUGIN:]ID");
        }
        for (const std::string &pv : p.params) {
            if (pv.find('=') == std::string::npos || pv[0] == '=') {
                throw UsageError("bad parameter \"" + pv + "\" (use --param [PLUGIN:]ID=VALUE)");
            }
        }
    }
    return plugins;
}

// ---- Up to date -----------------------------------------------------------------------------

// What an output was made from. Equal records mean an equal output: everything that can change
// the bytes is here, and nothing that changes from run to run (no clock, no output directory).
json recordOf(const Job &j, const BatchOptions &o) {
    json r;
    r["input"] = {
        {"path", j.input->absolute}, {"size", j.input->size}, {"mtimeNs", j.input->mtimeNs}};
    r["plugin"] = {{"identifier", j.plugin->identifier},
                   {"version", j.plugin->version},
                   {"library",
                    {{"path", j.plugin->libraryPath},
                     {"size", j.plugin->librarySize},
                     {"mtimeNs", j.plugin->libraryMtimeNs}}}};
    r["options"] = {{"step", o.step},
                    {"block", o.block},
                    {"parameters", j.plugin->params},
                    {"outputs", j.plugin->outputs},
                    {"format", o.format}};
    return r;
}

bool upToDate(const Job &j, const BatchOptions &o) {
    // Only a regular file of a record's size is read: a pipe put in a record's place would
    // hold the batch up on opening, a device on reading.
    const int fd = open(j.sidecar.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    struct stat rs {};
    if (fstat(fd, &rs) == 0 && S_ISREG(rs.st_mode) && rs.st_size <= (1 << 20)) {
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    json stored = json::parse(text, nullptr, false);
    if (stored.is_discarded() || !stored.is_object() || !stored.contains("outputSize") ||
        !stored["outputSize"].is_number_integer()) {
        return false;
    }
    struct stat st {};
    if (stat(j.output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<int64_t>(st.st_size) != stored["outputSize"].get<int64_t>()) {
        return false;
    }
    stored.erase("outputSize");
    return stored == recordOf(j, o);
}

// ---- Workers --------------------------------------------------------------------------------

volatile sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int sig) { g_stopSignal = sig; }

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

std::string selfExecutable() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw HostError("cannot find the mirl-host executable to start workers");
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> workerArguments(const Job &j, const BatchOptions &o,
                                         const std::string &self) {
    std::vector<std::string> a = {self,     "run", j.plugin->workerName,   "--format",
                                  o.format, "-o",  j.temporary + "/output"};
    if (o.step != -1) a.insert(a.end(), {"--step", std::to_string(o.step)});
    if (o.block != -1) a.insert(a.end(), {"--block", std::to_string(o.block)});
    for (const std::string &p : j.plugin->params) a.insert(a.end(), {"--param", p});
    for (const std::string &out : j.plugin->outputs) a.insert(a.end(), {"--output", out});
    if (!o.split.empty()) {
        const std::string name = j.input->relative + "." + j.plugin->identifier;
        a.insert(a.end(), {"--split", (fs::path(o.split) / name).string()});
    }
    // After "--", so that a file named "-x.wav" is a file, not an option.
    a.insert(a.end(), {"--", j.input->path});
    return a;
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    const std::string prefix = "mirl-host: ";
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    return line;
}

class Progress {
public:
    Progress(size_t total, double totalSeconds)
        : m_total(total), m_totalSeconds(totalSeconds), m_start(Clock::now()),
          m_enabled(isatty(STDERR_FILENO)) {}

    void done(double seconds) {
        ++m_done;
        m_seconds += seconds;
        draw(false);
    }

    void draw(bool timer) {
        if (!m_enabled) return;
        const auto now = Clock::now();
        if (timer && now - m_last < std::chrono::milliseconds(250)) return;
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        const double rate = elapsed > 0 ? m_seconds / elapsed : 0; // audio s per s = h per h
        std::string eta = "?";
        if (rate > 0) {
            const long long left = std::llround((m_totalSeconds - m_seconds) / rate);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", left / 3600, left / 60 % 60,
                          left % 60);
            eta = buf;
        }
        std::fprintf(stderr, "\rmirl-host: batch %zu/%zu files, %.1f h of audio per hour, ETA %s  ",
                     m_done, m_total, rate, eta.c_str());
        std::fflush(stderr);
        m_drawn = true;
    }

    void clear() {
        if (m_drawn) std::fprintf(stderr, "\r%78s\r", "");
        m_drawn = false;
    }

private:
    size_t m_total, m_done = 0;
    double m_totalSeconds, m_seconds = 0;
    Clock::time_point m_start, m_last;
    bool m_enabled, m_drawn = false;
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
        const std::string refused = checkOutputs(
            {{j.input->path, "the input file"}, {j.plugin->libraryPath, "the plugin library"}},
            {j.output});
        if (!refused.empty()) return refused;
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

} // namespace

std::pair<std::string, std::string> splitPluginPrefix(const std::string &text) {
    const auto eq = text.find('=');
    const std::string head = eq == std::string::npos ? text : text.substr(0, eq);
    const auto colon = head.rfind(':');
    if (colon == std::string::npos) return {"", text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::pair<unsigned, unsigned> parseShard(const std::string &text) {
    unsigned i = 0, n = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u/%u%c", &i, &n, &tail) != 2 || n == 0 || i >= n ||
        text.find('-') != std::string::npos) {
        throw UsageError("--shard " + text + " is not I/N with 0 <= I < N (e.g. 0/4)");
    }
    return {i, n};
}

unsigned shardOf(const std::string &relativePath, unsigned shardCount) {
    return static_cast<unsigned>(fnv1a(relativePath) % shardCount);
}

unsigned availableCores() {
    unsigned cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    // A cgroup (v2) quota of Q microseconds per period P allows ceil(Q / P) cores.
    std::ifstream max("/sys/fs/cgroup/cpu.max");
    std::string quota;
    long long period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
        const long long q = std::atoll(quota.c_str());
        if (q > 0)
            cores =
                std::min(cores, static_cast<unsigned>(std::max(1LL, (q + period - 1) / period)));
    }
    return std::max(1u, cores);
}

int runBatch(const BatchOptions &o) {
    if (o.plugins.empty()) throw UsageError("no plugin: give --plugin ID (repeatable)");
    if (o.outDir.empty()) throw UsageError("no output directory: give --out-dir DIR");
    if (o.inputs.empty() && o.filesFrom.empty()) {
        throw UsageError("no input: give files, directories or --files-from LIST");
    }
    for (long long size : {o.step, o.block}) {
        if (size != -1 && (size <= 0 || size > 2147483647)) {
            throw UsageError("step and block sizes must be 1 to 2147483647");
        }
    }
    if (!(o.timeout >= 0) || o.timeout > 1e7)
        throw UsageError("--timeout must be 0 to 1e7 seconds");

    InputSet set(o.root, o.outDir);
    for (const std::string &arg : o.inputs) set.addArgument(arg);
    if (!o.filesFrom.empty()) {
        for (const std::string &arg : readList(o.filesFrom)) set.addArgument(arg);
    }
    const std::vector<Input> inputs = set.take();
    const std::vector<PluginInfo> plugins = resolvePlugins(o);

    const std::string ext = extensionOf(o.format);
    const fs::path outDir(o.outDir);
    const fs::path temporaries = outDir / ".mirl-tmp";
    std::vector<Job> jobs;
    for (const Input &in : inputs) {
        if (shardOf(in.relative, o.shardCount) != o.shardIndex) continue;
        for (const PluginInfo &p : plugins) {
            const std::string name = in.relative + "." + p.identifier + "." + ext;
            // The temporary's name; its directory is known once the batch runs.
            Job j{&in, &p, (outDir / name).string(), (outDir / name).string() + ".batch.json",
                  hex(fnv1a(name))};
            jobs.push_back(std::move(j));
        }
    }

    std::vector<const Job *> todo;
    size_t skipped = 0;
    double todoSeconds = 0;
    for (const Job &j : jobs) {
        const bool current = !o.force && upToDate(j, o);
        if (o.dryRun) {
            std::cout << (current ? "skip (up to date)  " : "run  ") << j.input->path << "  "
                      << j.plugin->name << "  -> " << j.output << '\n';
        }
        if (current) {
            ++skipped;
        } else {
            todo.push_back(&j);
            todoSeconds += j.input->seconds;
        }
    }
    if (o.dryRun) {
        std::cout << todo.size() << " to run, " << skipped << " up to date" << std::endl;
        return 0;
    }

    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) throw HostError("cannot make --out-dir " + o.outDir + ": " + ec.message());
    // Removes what batches killed earlier left, but nothing of those still running.
    Scratch scratch(temporaries);
    for (Job &j : jobs) j.temporary = (scratch.dir() / j.temporary).string();

    const auto started = Clock::now();
    std::vector<Failure> failures;
    size_t completed = 0;
    if (!todo.empty()) {
        StopSignals signals;
        const unsigned workers =
            std::max(1u, std::min<unsigned>(o.jobs ? o.jobs : availableCores(),
                                            static_cast<unsigned>(todo.size())));
        Progress progress(todo.size(), todoSeconds);
        WorkerPool pool(o, workers, scratch);
        failures = pool.run(todo, progress, completed);
        progress.clear();
    }
    scratch.remove();

    std::sort(failures.begin(), failures.end(), [](const Failure &a, const Failure &b) {
        return std::tie(a.file, a.plugin) < std::tie(b.file, b.plugin);
    });
    if (o.report) {
        std::vector<BatchReportFile> files;
        for (const Input &in : inputs) {
            if (shardOf(in.relative, o.shardCount) != o.shardIndex) continue;
            files.push_back({in.path, in.relative, {}});
            for (const Failure &f : failures) {
                if (f.file == in.path) files.back().failures.push_back(f.plugin + ": " + f.reason);
            }
        }
        std::vector<std::string> names;
        for (const PluginInfo &p : plugins) names.push_back(p.workerName);
        for (const auto &f :
             writeBatchReports(files, names, o.params, o.outDir, o.jobs ? o.jobs : availableCores(),
                               selfExecutable())) {
            failures.push_back({f.first, "report", f.second});
        }
    }
    json list = json::array();
    for (const Failure &f : failures) {
        list.push_back({{"file", f.file}, {"plugin", f.plugin}, {"reason", f.reason}});
        std::cerr << "mirl-host: failed: " << f.file << " with " << f.plugin << ": " << f.reason
                  << '\n';
    }
    // Shards of one batch share the directory, so each keeps a list of its own.
    const std::string failuresName = o.shardCount > 1
                                         ? "failures-" + std::to_string(o.shardIndex) + "-of-" +
                                               std::to_string(o.shardCount) + ".json"
                                         : "failures.json";
    writeAtomically((outDir / failuresName).string(), list.dump(2) + "\n");

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "mirl-host: batch: %zu done, %zu up to date, %zu failed, in %.1f s", completed,
                  skipped, failures.size(), elapsed);
    std::cerr << summary;
    if (!failures.empty()) std::cerr << " (listed in " << (outDir / failuresName).string() << ")";
    std::cerr << std::endl;
    return failures.empty() ? 0 : 1;
}

} // namespace MirlHost
