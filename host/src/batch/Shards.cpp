#include "host/src/Batch.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/src/Error.h"
#include "host/src/batch/Jobs.h"

namespace MirlHost {

using batch::fnv1a;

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

} // namespace MirlHost
