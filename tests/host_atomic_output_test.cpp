// Output files under attack, end to end through mirl-host, its conform command and
// mirl-validate: what is refused (planted links, write-protected files, outputs onto the input
// or a plugin library), and what survives a failing, crashing or signalled run (the old file,
// and no temporary beside it). MIRL_HOST_BINARY, MIRL_VALIDATE_BINARY, MIRL_TEST_PLUGIN_DIR and
// OUTPUT_FIXTURE_DIR come from tests/host.cmake.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host_run.h"

using HostTest::readFile;
using HostTest::TempDir;

namespace {

const std::string pluginDir = MIRL_TEST_PLUGIN_DIR;
const std::string fixtureDir = OUTPUT_FIXTURE_DIR;
const std::string testLibrary = pluginDir + "/mirl-test-plugin.so";
// Someone else: the owner of planted links, and the user some cases run as.
const uid_t otherUid = 65534;

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in a directory, "." and ".." left out.
std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

int temporariesIn(const std::string &dir) {
    int n = 0;
    for (const std::string &name : listing(dir)) n += name[0] == '.';
    return n;
}

bool isOneLine(const std::string &s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

struct Launch {
    std::string program = MIRL_HOST_BINARY;
    std::vector<std::string> args;
    std::string mirlPath = pluginDir;
    std::vector<std::pair<std::string, std::string>> env;
    uid_t uid = 0;        // 0: as the test runs
    rlim_t fileLimit = 0; // RLIMIT_FSIZE when not 0 (SIGXFSZ ignored then)
    int stdoutFd = -1;    // the child's descriptor 1 instead of a capture file
    int extraFd = -1;     // passed on as descriptor 3
};

// Starts a tool with every signal at its default disposition and none blocked, as a shell
// would; its standard streams go to `dir`/out and `dir`/err.
pid_t start(const Launch &l, const std::string &dir) {
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int out = l.stdoutFd >= 0 ? l.stdoutFd
                                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (l.extraFd >= 0 && dup2(l.extraFd, 3) < 0) _exit(126);
        if (l.fileLimit) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{l.fileLimit, l.fileLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        setenv("MIRL_PATH", l.mirlPath.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        for (const auto &e : l.env) setenv(e.first.c_str(), e.second.c_str(), 1);
        if (l.uid && (setgid(l.uid) != 0 || setuid(l.uid) != 0)) _exit(124);
        std::vector<std::string> copy = l.args;
        std::string program = l.program;
        std::vector<char *> argv{&program[0]};
        for (auto &a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Ran {
    int status;
    std::string out, err;
};

Ran run(const Launch &l) {
    TempDir io;
    chmod(io.path().c_str(), 0777); // writable for a case run as another user
    const int status = waitFor(start(l, io.path()));
    return {status, readFile(io.path("out")), readFile(io.path("err"))};
}

// Made once: the bytes a good run of the fixture writes.
const std::vector<std::string> fixtureRun = {
    "run", "output-fixture", "--signal", "impulse", "--duration", "1", "--format", "csv"};

} // namespace

// ---------------------------------------------------------------------------------------------
// What is refused, before anything is written: one line, exit status 2, the file untouched.

TEST(OutputRefusal, PlantedLinksProtectedFilesAndOutputsOntoInputsOrLibraries) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a link as another user needs root (to chown it)";
    }
    enum Tool { Run, Conform, Validate };
    enum Expect { Refused, Written };
    const struct {
        const char *name;
        Tool tool;
        const char *output; // relative to the case's directory, or an absolute path
        const char *victim; // the file that must keep its bytes (relative), or ""
        Expect expect;
        const char *says;
        uid_t as = 0;
    } cases[] = {
        // The kernel's protected-symlinks rule, applied whatever the sysctl says.
        {"another user's link in a sticky directory", Run, "sticky/planted.csv", "victim", Refused,
         "refusing to follow the symbolic link"},
        {"another user's dangling link in a sticky directory", Run, "sticky/dangling.csv", "",
         Refused, "refusing to follow the symbolic link"},
        {"a sticky directory's owner's link, run by someone else", Run, "sticky/root-link.csv",
         "theirs", Written, "", otherUid},
        {"the caller's own link in a sticky directory", Run, "sticky/own.csv", "victim", Written,
         ""},
        {"a dangling link elsewhere", Run, "dangling.csv", "", Refused, "dangling symbolic link"},
        // As cp without -f.
        {"a file of mode 0444", Run, "readonly.csv", "readonly.csv", Refused, "write-protected"},
        {"a file of mode 0444 through a link", Run, "readonly-link.csv", "readonly.csv", Refused,
         "write-protected"},
        {"a file the caller may not write", Run, "roots.csv", "roots.csv", Refused,
         "write-protected", otherUid},
        // The same file as something the run reads.
        {"the plugin library by path", Run, "LIBRARY", "LIBRARY", Refused, "plugin library"},
        {"a link to the plugin library", Run, "library-link.so", "LIBRARY", Refused,
         "plugin library"},
        {"conform's reference input onto a 0444 file", Conform, "readonly.csv", "readonly.csv",
         Refused, "write-protected"},
        {"conform's reference input through a planted link", Conform, "sticky/planted.csv",
         "victim", Refused, "refusing to follow"},
        {"the validator's report onto the library under test", Validate, "LIBRARY", "LIBRARY",
         Refused, "library under test"},
        {"the validator's report through a planted link", Validate, "sticky/planted.csv", "victim",
         Refused, "refusing to follow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Our copy of the library, so that a case that replaced it harms no other test.
        const std::string library = dir.path("lib/mirl-test-plugin.so");
        ASSERT_EQ(mkdir(dir.path("lib").c_str(), 0755), 0);
        writeFile(library, readFile(testLibrary));
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(mkdir(dir.path("sticky").c_str(), 0), 0);
        ASSERT_EQ(chmod(dir.path("sticky").c_str(), 01777), 0);
        writeFile(dir.path("victim"), "victim\n");
        ASSERT_EQ(symlink(dir.path("victim").c_str(), dir.path("sticky/planted.csv").c_str()), 0);
        ASSERT_EQ(lchown(dir.path("sticky/planted.csv").c_str(), otherUid, otherUid), 0);
        ASSERT_EQ(symlink(dir.path("nowhere").c_str(), dir.path("sticky/dangling.csv").c_str()), 0);
        ASSERT_EQ(lchown(dir.path("sticky/dangling.csv").c_str(), otherUid, otherUid), 0);
        ASSERT_EQ(symlink(dir.path("victim").c_str(), dir.path("sticky/own.csv").c_str()), 0);
        writeFile(dir.path("theirs"), "theirs\n");
        ASSERT_EQ(chown(dir.path("theirs").c_str(), otherUid, otherUid), 0);
        ASSERT_EQ(symlink(dir.path("theirs").c_str(), dir.path("sticky/root-link.csv").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", dir.path("dangling.csv").c_str()), 0);
        writeFile(dir.path("readonly.csv"), "kept\n");
        ASSERT_EQ(chmod(dir.path("readonly.csv").c_str(), 0444), 0);
        ASSERT_EQ(symlink("readonly.csv", dir.path("readonly-link.csv").c_str()), 0);
        writeFile(dir.path("roots.csv"), "root's\n");
        ASSERT_EQ(chmod(dir.path("roots.csv").c_str(), 0644), 0);
        ASSERT_EQ(symlink(library.c_str(), dir.path("library-link.so").c_str()), 0);

        auto resolve = [&](const std::string &p) {
            if (p == "LIBRARY") return library;
            return p[0] == '/' ? p : dir.path(p);
        };
        const std::string output = resolve(c.output);
        const std::string victim = *c.victim ? resolve(c.victim) : "";
        const std::string before = victim.empty() ? "" : readFile(victim);
        const auto names = listing(dir.path());

        Launch l;
        l.uid = c.as;
        if (c.tool == Run) {
            l.args = {"run",        library + ":mirl-test-plugin",
                      "--signal",   "impulse",
                      "--duration", "1",
                      "--format",   "csv",
                      "-o",         output};
        } else if (c.tool == Conform) {
            l.args = {"conform",    "--plugin", "mirl-test-plugin",
                      "--rate",     "8000",     "--step",
                      "512",        "--block",  "512",
                      "--duration", "1",        "--write-input",
                      output};
        } else {
            l.program = MIRL_VALIDATE_BINARY;
            l.args = {library, "--include", "^library-load$", "--json", output};
        }
        const Ran r = run(l);
        if (c.expect == Refused) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(isOneLine(r.err)) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            if (!victim.empty()) {
                EXPECT_TRUE(readFile(victim) == before) << victim << " was changed";
            }
            EXPECT_EQ(listing(dir.path()), names) << "a file was created or removed";
            EXPECT_EQ(listing(dir.path("sticky")).size(), 4u);
            EXPECT_TRUE(readFile(library) == readFile(testLibrary)) << "the library was changed";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(readFile(victim), before);
            EXPECT_EQ(temporariesIn(dir.path("sticky")) + temporariesIn(dir.path()), 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// What survives: a run that fails, crashes or is signalled leaves the old file and no
// temporary; one that succeeds replaces every output or, when one cannot be written, none.

TEST(OutputSurvival, EveryTerminatingSignalAndCrashLeavesTheOldFileAndNoTemporary) {
    const struct {
        const char *name;
        const char *fixture;
        int signal; // sent by the test once the temporaries exist; 0: the plugin ends it
    } cases[] = {
        {"SIGQUIT", "hang", SIGQUIT}, {"SIGUSR1", "hang", SIGUSR1}, {"SIGALRM", "hang", SIGALRM},
        {"SIGPIPE", "hang", SIGPIPE}, {"SIGXFSZ", "hang", SIGXFSZ}, {"SIGHUP", "hang", SIGHUP},
        {"SIGTERM", "hang", SIGTERM}, {"SIGUSR2", "hang", SIGUSR2}, {"a segfault", "segv", 0},
        {"abort()", "abort", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.path("f.csv"), "old\n");
        writeFile(dir.path("p.svg"), "old plot\n");
        Launch l;
        l.mirlPath = fixtureDir;
        l.args = fixtureRun;
        l.args.insert(l.args.end(), {"-o", dir.path("f.csv"), "--plot", dir.path("p.svg")});
        l.env = {{"MIRL_OUTPUT_FIXTURE", c.fixture}};
        TempDir io;
        const pid_t pid = start(l, io.path());
        if (c.signal) {
            bool writing = false;
            for (int i = 0; i < 3000 && !writing; ++i) {
                writing = temporariesIn(dir.path()) == 2;
                if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(writing) << readFile(io.path("err"));
            kill(pid, c.signal);
            EXPECT_EQ(waitFor(pid), 128 + c.signal) << readFile(io.path("err"));
        } else {
            // A sanitizer reports the crash and exits with a status of its own.
            EXPECT_NE(waitFor(pid), 0);
        }
        EXPECT_EQ(readFile(dir.path("f.csv")), "old\n");
        EXPECT_EQ(readFile(dir.path("p.svg")), "old plot\n");
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"f.csv", "p.svg"}));
    }
}

TEST(OutputSurvival, APluginThatExitsIsAFailureUnlessTheOutputsWereComplete) {
    const Ran expected = [] {
        Launch l;
        l.mirlPath = fixtureDir;
        l.args = fixtureRun;
        return run(l);
    }();
    ASSERT_EQ(expected.status, 0) << expected.err;
    const struct {
        const char *fixture;
        int status;
        bool written;
    } cases[] = {
        // The outputs are committed before the plugin's cleanup: nothing is lost.
        {"exit-in-cleanup", 0, true},
        // exit(0) in the middle: the outputs are incomplete, and success would be a lie.
        {"exit-in-process", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir dir;
        writeFile(dir.path("f.csv"), "old\n");
        Launch l;
        l.mirlPath = fixtureDir;
        l.args = fixtureRun;
        l.args.insert(l.args.end(), {"-o", dir.path("f.csv"), "--plot", dir.path("p.svg")});
        l.env = {{"MIRL_OUTPUT_FIXTURE", c.fixture}};
        const Ran r = run(l);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(readFile(dir.path("f.csv")), c.written ? expected.out : "old\n");
        EXPECT_EQ(listing(dir.path()), c.written ? (std::set<std::string>{"f.csv", "p.svg"})
                                                 : (std::set<std::string>{"f.csv"}));
        if (!c.written) {
            EXPECT_TRUE(isOneLine(r.err)) << r.err;
        }
    }
}

TEST(OutputSurvival, APlotThatCannotBeWrittenLeavesTheFeaturesFileAsItWas) {
    // Under a file-size limit of 16 kB the features fit and the plot does not: writing it
    // fails with EFBIG, as on a full disk, after the features were written.
    TempDir dir;
    writeFile(dir.path("f.csv"), "old\n");
    Launch l;
    l.mirlPath = fixtureDir;
    l.args = fixtureRun;
    l.args.insert(l.args.end(), {"-o", dir.path("f.csv"), "--plot", dir.path("p.png")});
    l.fileLimit = 16 << 10;
    const Ran r = run(l);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + dir.path("p.png")), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.path("f.csv")), "old\n");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"f.csv"}));
}

TEST(OutputSurvival, DescriptorNamesAreWrittenAsTheOpenDescriptors) {
    Launch good;
    good.mirlPath = fixtureDir;
    good.args = fixtureRun;
    const Ran expected = run(good);
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const char *name : {"/dev/fd/1", "/proc/self/fd/1", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        // Standard output opened for appending, as by ">>": the features come after.
        TempDir dir;
        writeFile(dir.path("log"), "before\n");
        const int fd = open(dir.path("log").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        Launch l = good;
        l.args.insert(l.args.end(), {"-o", name});
        l.stdoutFd = fd;
        const Ran r = run(l);
        close(fd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path("log")), "before\n" + expected.out);
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"log"}));
    }
    for (const char *name : {"/dev/fd/3", "/proc/self/fd/3"}) {
        SCOPED_TRACE(name);
        // A pipe: the features are far less than it holds, so it is read after the run.
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        Launch l = good;
        l.args.insert(l.args.end(), {"-o", name});
        l.extraFd = pipeFds[1];
        const Ran r = run(l);
        close(pipeFds[1]);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(pipeFds[0]);
        EXPECT_EQ(got, expected.out);
    }
    Launch closed = good;
    closed.args.insert(closed.args.end(), {"-o", "/dev/fd/9"});
    const Ran r = run(closed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirl-host: cannot write /dev/fd/9: descriptor 9 is not open\n");
}

TEST(OutputSurvival, LongNamesAndTheLeftoversOfAKilledRun) {
    Launch good;
    good.mirlPath = fixtureDir;
    good.args = fixtureRun;
    const Ran expected = run(good);
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (size_t length : {size_t(200), size_t(248), size_t(255)}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::string name = std::string(length - 4, 'n') + ".csv";
        Launch l = good;
        l.args.insert(l.args.end(), {"-o", dir.path(name)});
        const Ran r = run(l);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path(name)), expected.out);
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{name}));
    }
    // What a SIGKILL left is named on standard error, and left alone.
    TempDir dir;
    writeFile(dir.path(".f.csv.Ab12Cd"), "half");
    Launch l = good;
    l.args.insert(l.args.end(), {"-o", dir.path("f.csv")});
    const Ran r = run(l);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mirl-host: warning: " + dir.path(".f.csv.Ab12Cd") +
                         " is the unfinished output of an earlier run that was killed (or of "
                         "one still writing); remove it if none is\n");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{".f.csv.Ab12Cd", "f.csv"}));
}

TEST(OutputRefusal, BatchListsAProtectedOutputAsAFailureAndLeavesIt) {
    TempDir dir;
    // Conform's reference input is a WAV file like any other.
    Launch make;
    make.args = {"conform", "--plugin",      "mirl-test-plugin", "--rate", "8000",
                 "--step",  "512",           "--block",          "512",    "--duration",
                 "1",       "--write-input", dir.path("a.wav")};
    ASSERT_EQ(run(make).status, 0);
    ASSERT_EQ(mkdir(dir.path("out").c_str(), 0755), 0);
    const std::string output = dir.path("out/a.wav.mirl-test-plugin.csv");
    writeFile(output, "kept\n");
    ASSERT_EQ(chmod(output.c_str(), 0444), 0);
    Launch batch;
    batch.args = {"batch",     dir.path("a.wav"), "--plugin", "mirl-test-plugin",
                  "--out-dir", dir.path("out")};
    const Ran r = run(batch);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readFile(output), "kept\n");
    EXPECT_NE(readFile(dir.path("out/failures.json")).find("write-protected"), std::string::npos)
        << readFile(dir.path("out/failures.json"));
}

TEST(OutputSurvival, ReportsAndReferenceInputsThatCannotBeWrittenLeaveTheOldFile) {
    // Under a file-size limit of 512 bytes each write fails with EFBIG, as on a full disk.
    const struct {
        const char *name;
        bool validator;
        std::vector<std::string> args; // OUT stands for the file
    } cases[] = {
        {"conform --write-input",
         false,
         {"conform", "--plugin", "mirl-test-plugin", "--rate", "8000", "--step", "512", "--block",
          "512", "--duration", "2", "--write-input", "OUT"}},
        {"mirl-validate --json",
         true,
         {testLibrary, "--strictness", "2", "--include", "^descriptor-", "--json", "OUT"}},
        {"mirl-validate --junit",
         true,
         {testLibrary, "--strictness", "2", "--include", "^descriptor-", "--junit", "OUT"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string old(6000, 'o');
        writeFile(dir.path("file"), old);
        Launch l;
        if (c.validator) l.program = MIRL_VALIDATE_BINARY;
        for (const std::string &a : c.args) l.args.push_back(a == "OUT" ? dir.path("file") : a);
        l.fileLimit = 512;
        const Ran r = run(l);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(dir.path("file")) == old) << "the old file was changed";
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"file"}));
    }
    // A report path that cannot be written is found before any test runs.
    Launch l;
    l.program = MIRL_VALIDATE_BINARY;
    l.args = {testLibrary, "--json", "/no/such/directory/report.json"};
    const Ran r = run(l);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "tests ran before the report path was checked";
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
}
