#include "host/src/batch/Records.h"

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


extern char **environ;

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

} // namespace batch
} // namespace MirlHost
