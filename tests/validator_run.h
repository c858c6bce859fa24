/*
 * Starts the program as a child process, waits for it and gathers what it left in temporary files.
 * runValidator builds the arguments, sends both output streams to files and fills a ValidatorRun
 * once the child has ended. readText turns such files into strings, and fixturePath maps a fault
 * to its library. MIRL_FIXTURE_DIR and MIRL_VALIDATE_PATH must be defined by the build.
 */
#ifndef MIRL_TESTS_VALIDATOR_RUN_H
#define MIRL_TESTS_VALIDATOR_RUN_H

// Runs the mirl-validate program as a CI job would and hands back its exit status, its
// standard output and, when asked for, its JSON report.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char **environ;

// exitStatus stays -1 when the program could not be started. The report is null when none was
// asked for and a discarded value when it did not parse; is_object() is false for both.
struct ValidatorRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
    nlohmann::json report;
};

inline std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixturePath(const std::string &fault) {
    return std::string(MIRL_FIXTURE_DIR) + "/fixture-" + fault + ".so";
}

// No shell: arguments go to the program as they are.
// `cwd`, when given, is the directory the program starts in.
inline ValidatorRun runValidator(std::vector<std::string> args, bool withJson = true,
                                 const char *cwd = nullptr) {
    // Gives each run in this process its own file names; the process ID separates test processes
    // running side by side.
    static int serial = 0;
    const std::string base = testing::TempDir() + "mirl-validate-" + std::to_string(getpid()) +
                             "-" + std::to_string(serial++);
    const std::string outPath = base + ".out", errPath = base + ".err", jsonPath = base + ".json";
    if (withJson) {
        args.push_back("--json");
        args.push_back(jsonPath);
    }
    std::vector<std::string> all = {MIRL_VALIDATE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of `all`, which must not change until the spawn is
    // done.
    for (std::string &a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    ValidatorRun run;
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention for signals: death by SIGSEGV, number 11, gives 139.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(outPath);
    run.err = readText(errPath);
    if (withJson) {
        const std::string json = readText(jsonPath);
        // The false turns parse exceptions off, so a missing or broken file gives a discarded
        // value.
        run.report = nlohmann::json::parse(json, nullptr, false);
        std::remove(jsonPath.c_str());
    }
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return run;
}

#endif
