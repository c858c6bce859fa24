#include "host/src/batch/Scratch.h"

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

bool isHex16(const std::string &name) {
    return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}


} // namespace batch
} // namespace MirlHost
