#ifndef MIRL_TESTS_HOST_RUN_H
#define MIRL_TESTS_HOST_RUN_H

// Runs the built mirl-host as a user would, with its own MIRL_PATH, and captures both
// streams. MIRL_HOST_BINARY is set by tests/host.cmake.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace HostTest {

struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out, err;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/host_cli_XXXXXX";
        const char *made = mkdtemp(pattern);
        m_path = made ? made : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return m_path + "/" + name; }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// `env` adds or replaces variables (an empty value unsets one). Unless it names
// XDG_CACHE_HOME, the run gets an empty cache directory of its own, so that no test reads or
// leaves a scan cache in the user's home.
// With runAs, the host runs as that user and group (the caller must be root).
inline Result runHost(const std::vector<std::string> &args, const std::string &mirlPath,
                      const std::vector<std::pair<std::string, std::string>> &env = {},
                      uid_t runAs = 0) {
    TempDir dir;
    const std::string outPath = dir.path("out"), errPath = dir.path("err");
    Result r;
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        std::string program = MIRL_HOST_BINARY;
        argv.push_back(&program[0]);
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) {
            _exit(126);
        }
        setenv("MIRL_PATH", mirlPath.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
        for (const auto &e : env) {
            if (e.second.empty())
                unsetenv(e.first.c_str());
            else
                setenv(e.first.c_str(), e.second.c_str(), 1);
        }
        if (runAs != 0 && (setgroups(0, nullptr) != 0 || setgid(runAs) != 0 || setuid(runAs) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

} // namespace HostTest

#endif
