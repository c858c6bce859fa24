#include "host/src/batch/Inputs.h"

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

} // namespace batch
} // namespace MirlHost
