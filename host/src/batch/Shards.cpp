/*
 * Decides which shard of a batch an input belongs to and how many cores this process may use. A
 * shard given as I/N is parsed and checked, and each input goes to the shard that its path's hash
 * modulo N names. For the cores, availableCores gathers the CPU affinity, the process's cgroup
 * lines and the Slurm variable, and coresAllowed cuts the count down to the tightest of them.
 * Between the helpers, 0 stands for no limit.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "host/lib/Error.h"
#include "host/src/Batch.h"
#include "host/src/batch/Jobs.h"

namespace MirlHost {

namespace {

// A decimal number of at most 32 bits, digits only; false otherwise.
bool parseCount(const std::string &text, unsigned &value) {
    // Ten digits are enough for 4294967295 and far too few to overflow strtoull. The digit test
    // also keeps out the signs and leading blanks that strtoull would accept.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Ten-digit numbers from 4294967296 up pass the length test and are refused here.
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    value = static_cast<unsigned>(v);
    return true;
}

// Empty when the file cannot be opened, which the quota readers below take as no limit.
std::string firstLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The cores a quota of `quota` per `period` (both microseconds) allows: ceil(quota / period),
// or 0 for none.
unsigned quotaCores(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    // Rounds up: 150000 per 100000 gives 249999 / 100000 = 2 cores, and 50000 per 100000 gives 1.
    return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The tightest quota on the way from the cgroup `path` up to the hierarchy's root, read by
// `read` from each directory.
template <typename Read>
unsigned quotaOnPath(const std::string &root, std::string path, Read read) {
    unsigned cores = 0;
    // A quota on a parent group binds its children too, so for /a/b the directories /a/b, /a and /
    // are each read.
    for (;;) {
        cores = tighter(cores, read(root + path));
        if (path.empty() || path == "/") break;
        const auto slash = path.rfind('/');
        // A path without a slash, or with only a leading one, goes to "/" next, so the loop ends.
        path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
    return cores;
}

} // namespace

std::pair<unsigned, unsigned> parseShard(const std::string &text) {
    const auto slash = text.find('/');
    unsigned i = 0, n = 0;
    // 0/4 to 3/4 pass; 4/4 fails on the range, and 1/2/3 because "2/3" is not all digits.
    if (slash == std::string::npos || !parseCount(text.substr(0, slash), i) ||
        !parseCount(text.substr(slash + 1), n) || n == 0 || i >= n) {
        throw UsageError("--shard " + displayName(text) +
                         " is not I/N with 0 <= I < N < 2^32 (e.g. 0/4)");
    }
    return {i, n};
}

unsigned shardOf(const std::string &relativePath, unsigned shardCount) {
    // Depends on nothing but the path and the count, so shards agree without talking to each
    // other. The count must not be 0.
    return static_cast<unsigned>(batch::fnv1a(relativePath) % shardCount);
}

unsigned coresAllowed(unsigned cpus, const std::string &procSelfCgroup,
                      const std::string &cgroupRoot, const char *slurmCpusPerTask) {
    unsigned cores = cpus;
    std::istringstream lines(procSelfCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first two colons separate fields; the path may hold more.
        const auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        unsigned q = 0;
        if (id == "0" && controllers.empty()) {
            // v2: "max 100000" or "QUOTA PERIOD" in cpu.max; mounted at the root, or beside
            // the v1 controllers in a hybrid layout.
            for (const char *mount : {"", "/unified"}) {
                q = tighter(q, quotaOnPath(cgroupRoot + mount, path, [](const std::string &dir) {
                                std::istringstream in(firstLine(dir + "/cpu.max"));
                                std::string quota;
                                long long period = 0;
                                // A missing file fails the extraction and so counts as no quota.
                                if (!(in >> quota >> period) || quota == "max") return 0u;
                                return quotaCores(std::atoll(quota.c_str()), period);
                            }));
            }
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            // v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us, where the cpu
            // controller is mounted alone or with cpuacct.
            for (const char *mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
                q = tighter(q, quotaOnPath(cgroupRoot + mount, path, [](const std::string &dir) {
                                return quotaCores(
                                    std::atoll(firstLine(dir + "/cpu.cfs_quota_us").c_str()),
                                    std::atoll(firstLine(dir + "/cpu.cfs_period_us").c_str()));
                            }));
            }
        }
        cores = tighter(cores, q);
    }
    unsigned slurm = 0;
    // A value that is not a plain number is ignored.
    if (slurmCpusPerTask && parseCount(slurmCpusPerTask, slurm)) cores = tighter(cores, slurm);
    return std::max(1u, cores);
}

unsigned availableCores() {
    unsigned cpus = 0;
    cpu_set_t set;
    // The affinity mask comes first, as it may hold fewer cores than are online.
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) cpus = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    return coresAllowed(cpus, text.str(), "/sys/fs/cgroup", std::getenv("SLURM_CPUS_PER_TASK"));
}

} // namespace MirlHost
