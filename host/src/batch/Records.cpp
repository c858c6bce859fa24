#include "host/src/batch/Records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/Error.h"

namespace MirlHost {
namespace batch {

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

namespace {

json texts(const std::vector<std::string> &items) {
    json a = json::array();
    for (const std::string &s : items) a.push_back(displayName(s));
    return a;
}

// At most 1 MB of a regular file; empty for anything else, which is then no record: a pipe in
// a record's place would hold the batch up on opening, a device on reading.
std::string readSmallFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    struct stat rs {};
    if (fstat(fd, &rs) == 0 && S_ISREG(rs.st_mode) && rs.st_size <= (1 << 20)) {
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

json recordOf(const Job &j, const BatchOptions &o) {
    json input = json::object();
    putName(input, "path", j.input->relative);
    input["size"] = j.input->size;
    if (o.verify)
        input["contentHash"] = j.input->contentHash;
    else
        input["mtimeNs"] = j.input->mtimeNs;
    json library = json::object();
    putName(library, "path", j.plugin->libraryPath);
    library["size"] = j.plugin->librarySize;
    library["mtimeNs"] = j.plugin->libraryMtimeNs;
    json r;
    r["input"] = input;
    r["plugin"] = {
        {"identifier", j.plugin->identifier}, {"version", j.plugin->version}, {"library", library}};
    r["options"] = {{"step", o.step},
                    {"block", o.block},
                    {"parameters", texts(j.plugin->params)},
                    {"outputs", texts(j.plugin->outputs)},
                    {"format", o.format}};
    // Only when given, so that records made before the option existed stay up to date.
    if (!j.plugin->skipOutputs.empty()) r["options"]["skipOutputs"] = texts(j.plugin->skipOutputs);
    return r;
}

bool upToDate(const Job &j, const BatchOptions &o) {
    json stored = json::parse(readSmallFile(j.sidecar), nullptr, false);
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
    stored.erase("decoded");
    // A record made with --verify also holds the modification time; one made without has no
    // hash, and is then redone under --verify.
    if (stored.contains("input") && stored["input"].is_object()) {
        stored["input"].erase(o.verify ? "mtimeNs" : "contentHash");
    }
    return stored == recordOf(j, o);
}

std::string commitOutput(const Job &j, const BatchOptions &o, int64_t framesRead,
                         int64_t expectedFrames) {
    struct stat st {};
    if (lstat(j.temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the worker wrote no output";
    // The hosts' output rules first: never over a protected file, the input or the library.
    const std::string refused = checkOutputs(
        {{j.input->path, "the input file"}, {j.plugin->libraryPath, "the plugin library"}},
        {j.output});
    if (!refused.empty()) return refused;
    // The old record goes first: an output without a record is redone, never trusted.
    if (std::remove(j.sidecar.c_str()) != 0 && errno != ENOENT) {
        return "cannot replace " + displayName(j.sidecar) + ": " + std::strerror(errno);
    }
    if (std::rename(j.temporary.c_str(), j.output.c_str()) != 0) {
        return "cannot move the output to " + displayName(j.output) + ": " + std::strerror(errno);
    }
    json record = recordOf(j, o);
    if (o.verify) record["input"]["mtimeNs"] = j.input->mtimeNs;
    record["outputSize"] = static_cast<int64_t>(st.st_size);
    // A file that decoded to fewer frames than its header said (truncated, damaged) says so
    // in its record as well as in the warning.
    if (expectedFrames >= 0 && framesRead >= 0 && framesRead < expectedFrames)
        record["decoded"] = {{"frames", framesRead}, {"expectedFrames", expectedFrames}};
    const std::string text = record.dump(2) + "\n";
    const std::string temporary = j.temporary + ".record";
    std::FILE *f = std::fopen(temporary.c_str(), "wbx");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = f && std::fflush(f) == 0 && ok;
    const int err = errno;
    if (f) std::fclose(f);
    if (ok && std::rename(temporary.c_str(), j.sidecar.c_str()) == 0) return "";
    const std::string why = std::strerror(ok ? errno : err);
    std::remove(temporary.c_str());
    std::remove(j.output.c_str());
    return "cannot write the record " + displayName(j.sidecar) + ": " + why;
}

std::set<std::pair<std::string, std::string>> readFailureList(const std::string &path) {
    std::set<std::pair<std::string, std::string>> known;
    json list = json::parse(readSmallFile(path), nullptr, false);
    // Lists written before skipped files were listed are a plain array of failures.
    if (list.is_object() && list.contains("failures")) list = list["failures"];
    if (!list.is_array()) return known;
    for (const json &f : list) {
        if (!f.is_object() || !f.contains("plugin") || !f["plugin"].is_string()) continue;
        const std::string relative = f.contains("path") ? getName(f, "path") : getName(f, "file");
        known.insert({relative, f["plugin"].get<std::string>()});
    }
    return known;
}

std::string failureListText(std::vector<Failure> failures, std::vector<Skipped> skipped) {
    std::sort(failures.begin(), failures.end(), [](const Failure &a, const Failure &b) {
        return std::tie(a.file, a.plugin) < std::tie(b.file, b.plugin);
    });
    std::sort(skipped.begin(), skipped.end(),
              [](const Skipped &a, const Skipped &b) { return a.file < b.file; });
    json doc = {{"failures", json::array()}, {"skipped", json::array()}};
    for (const Failure &f : failures) {
        json e = json::object();
        putName(e, "file", f.file);
        putName(e, "path", f.relative);
        e["plugin"] = displayName(f.plugin);
        e["reason"] = displayName(f.reason);
        doc["failures"].push_back(e);
    }
    for (const Skipped &s : skipped) {
        json e = json::object();
        putName(e, "file", s.file);
        e["reason"] = displayName(s.reason);
        doc["skipped"].push_back(e);
    }
    return doc.dump(2) + "\n";
}

} // namespace batch
} // namespace MirlHost
