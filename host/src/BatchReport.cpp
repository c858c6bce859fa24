#include "host/src/BatchReport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/Error.h"

extern char **environ;

namespace MirlHost {

extern const char reportIndexTemplate[];

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lastLine(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    const std::string prefix = "mirl-host: ";
    if (last.compare(0, prefix.size(), prefix) == 0) last = last.substr(prefix.size());
    return last.empty() ? "the report run failed" : last;
}

std::string hrefFrom(const fs::path &dir, const fs::path &target) {
    std::string rel = target.lexically_relative(dir).generic_string(), href;
    for (char c : rel) {
        if (c == '%' || c == '#' || c == '?' || c == ' ' || c == '"') {
            static const char hex[] = "0123456789ABCDEF";
            href += '%';
            href += hex[(c >> 4) & 15];
            href += hex[c & 15];
        } else {
            href += c;
        }
    }
    return href;
}

} // namespace

std::vector<std::pair<std::string, std::string>>
writeBatchReports(const std::vector<BatchReportFile> &files,
                  const std::vector<std::string> &plugins, const std::vector<std::string> &params,
                  const std::string &outDir, unsigned jobs, const std::string &self) {
    std::vector<std::pair<std::string, std::string>> failed;
    std::string names;
    for (const std::string &p : plugins) names += (names.empty() ? "" : ",") + p;
    struct Running {
        size_t file;
        std::string errors;
    };
    std::map<pid_t, Running> running;
    auto reap = [&]() {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid <= 0) return false;
        auto it = running.find(pid);
        if (it == running.end()) return true;
        const BatchReportFile &f = files[it->second.file];
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed.push_back({f.path, lastLine(it->second.errors)});
        }
        std::remove(it->second.errors.c_str());
        running.erase(it);
        return true;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        while (running.size() >= std::max(1u, jobs)) {
            if (!reap()) break;
        }
        const fs::path page = fs::path(outDir) / (files[i].relative + ".report.html");
        std::error_code ec;
        fs::create_directories(page.parent_path(), ec);
        std::vector<std::string> args = {self,
                                         "run",
                                         names,
                                         files[i].path,
                                         "--report",
                                         page.string(),
                                         "--format",
                                         "none",
                                         "--summary-json",
                                         page.string().substr(0, page.string().size() - 5) +
                                             ".json"};
        for (const std::string &p : params) {
            args.push_back("--param");
            args.push_back(p);
        }
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        char errors[] = "/tmp/mirl-report-XXXXXX";
        const int fd = mkstemp(errors);
        if (fd < 0) {
            failed.push_back({files[i].path, std::string("cannot make a temporary file: ") +
                                                 std::strerror(errno)});
            continue;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        if (err != 0) {
            std::remove(errors);
            failed.push_back({files[i].path, std::string("cannot start: ") + std::strerror(err)});
            continue;
        }
        running[pid] = {i, errors};
    }
    while (!running.empty() && reap()) {}
    writeBatchIndex(files, outDir);
    return failed;
}

void writeBatchIndex(const std::vector<BatchReportFile> &files, const std::string &outDir) {
    const fs::path dir(outDir);
    json rows = json::array();
    json columns = json::array();
    std::map<std::string, bool> seen;
    for (const BatchReportFile &f : files) {
        json row;
        row["file"] = f.relative;
        row["failures"] = f.failures;
        const fs::path page = dir / (f.relative + ".report.html");
        const fs::path summary = dir / (f.relative + ".report.json");
        std::ifstream in(summary);
        json s;
        if (in) {
            try {
                in >> s;
            } catch (const std::exception &) {
                s = json();
            }
        }
        std::error_code ec;
        if (fs::exists(page, ec)) row["href"] = hrefFrom(dir, page);
        if (s.is_object()) {
            row["duration"] = s.value("duration", 0.0);
            json figures = json::object();
            for (const auto &kv : s.value("summary", json::array())) {
                if (!kv.is_array() || kv.size() != 2) continue;
                const std::string key = kv[0].get<std::string>();
                figures[key] = kv[1];
                if (!seen[key]) {
                    seen[key] = true;
                    columns.push_back(key);
                }
            }
            row["figures"] = figures;
        } else {
            row["failures"].push_back("no report");
        }
        rows.push_back(row);
    }
    json doc = {{"rows", rows}, {"columns", columns}};
    std::string data = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    // "</" would end the script element that holds the data.
    std::string safe;
    for (size_t i = 0; i < data.size(); ++i) {
        safe += data[i];
        if (data[i] == '<' && i + 1 < data.size() && data[i + 1] == '/') safe += '\\';
    }
    std::string page = reportIndexTemplate;
    const std::string marker = "/*MIRL:DATA*/";
    const size_t at = page.find(marker);
    if (at == std::string::npos) throw HostError("the index template is broken (no data marker)");
    try {
        AtomicOutputFile out((dir / "index.html").string());
        std::fwrite(page.data(), 1, at, out.stream());
        std::fwrite(safe.data(), 1, safe.size(), out.stream());
        std::fputs(page.c_str() + at + marker.size(), out.stream());
        out.commit();
    } catch (const OutputFileError &e) {
        throw;
    }
}

} // namespace MirlHost
