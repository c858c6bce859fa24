#include "host/src/batch/Pool.h"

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

volatile sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int sig) { g_stopSignal = sig; }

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

} // namespace batch
} // namespace MirlHost
