#ifndef MIRL_HOST_BATCH_INPUTS_H
#define MIRL_HOST_BATCH_INPUTS_H

// The inputs of a batch: files, directories, patterns and lists, and where their outputs go.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/lib/AtomicOutputFile.h"
#include "host/src/Batch.h"
#include "host/src/Error.h"

#include <glob.h>
#include <sndfile.h>

#include <algorithm>
#include <map>
#include <set>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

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

std::vector<std::string> readList(const std::string &file);

} // namespace batch
} // namespace MirlHost

#endif
