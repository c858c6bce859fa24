// The supervisor of the host's child processes, with real processes: what a child starts, setsid
// or not, ends with it; deadlines, descriptors, the parent's death and termination signals.
// Every process is looked for afterwards by its PID.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/ChildProcess.h"
#include "host/lib/Error.h"

using MirlHost::ChildProcess;
using MirlHost::ChildSpec;

namespace {

// True once PID is gone (reaped, or a zombie nobody has reaped yet); polls for up to 10 s, a
// margin no loaded machine misses for a process that was sent SIGKILL.
bool gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int status;
        ::waitpid(pid, &status, WNOHANG); // ours when it was reparented to this process
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> pidsIn(const std::string &file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
    return pids;
}

class TempFile {
public:
    TempFile() {
        char pattern[] = "/tmp/host_child_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        m_path = pattern;
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

ChildSpec shell(const std::string &script, const std::string &arg = "", double timeout = 0) {
    ChildSpec s;
    s.argv = {"/bin/sh", "-c", script, "sh", arg};
    s.timeoutSeconds = timeout;
    return s;
}

// Starts three sleepers below the shell, each writing its PID to $1: one after setsid, one
// after setsid whose parent exits at once (an orphan), one in the shell's own group; then waits
// until all three have written, and runs `then`.
std::string grandchildren(const std::string &then) {
    return "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$1\" &\n"
           "(setsid sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$1\" &)\n"
           "sleep 1000 & echo $! >> \"$1\"\n"
           "while [ \"$(wc -l < \"$1\")\" -lt 3 ]; do sleep 0.01; done\n" +
           then;
}

} // namespace

TEST(ChildProcess, StatusSaysHowTheChildEnded) {
    const struct {
        const char *script;
        std::string text;
    } cases[] = {
        {"exit 0", "exited with status 0"},
        {"exit 3", "exited with status 3"},
        {"kill -SEGV $$", "killed by signal 11 (SIGSEGV)"},
        {"kill -KILL $$", "killed by signal 9 (SIGKILL)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child(shell(c.script));
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status().text(), c.text);
        EXPECT_FALSE(child.status().timedOut);
    }
}

TEST(ChildProcess, AProgramThatCannotStartIsOneError) {
    ChildSpec s;
    s.argv = {"/no/such/program"};
    try {
        ChildProcess child(s);
        FAIL() << "started";
    } catch (const MirlHost::HostError &e) {
        EXPECT_EQ(e.kind(), MirlHost::ErrorKind::Io);
        EXPECT_EQ(std::string(e.what()),
                  "cannot start /no/such/program: No such file or directory");
    }
}

TEST(ChildProcess, AHangingChildIsKilledAtItsDeadline) {
    ChildSpec s;
    s.argv = {"/bin/sleep", "1000"};
    s.timeoutSeconds = 0.2;
    ChildProcess child(s);
    const pid_t pid = child.pid();
    ASSERT_TRUE(child.wait());
    EXPECT_TRUE(child.status().timedOut);
    EXPECT_EQ(child.status().text(), "timed out after 0.2 s");
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, NothingTheChildStartedIsLeftBehind) {
    // The child ends by itself, is killed at its deadline, or is dropped while running.
    const struct {
        const char *name;
        std::string then;
        double timeout;
        bool drop;
    } cases[] = {
        {"exits", "exit 0", 0, false},
        {"times out", "exec sleep 1000", 0.3, false},
        {"dropped", "exec sleep 1000", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFile pids;
        {
            ChildProcess child(shell(grandchildren(c.then), pids.path(), c.timeout));
            if (c.drop) {
                while (pidsIn(pids.path()).size() < 3)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                ASSERT_TRUE(child.wait());
                EXPECT_EQ(child.status().timedOut, c.timeout > 0);
            }
        }
        const std::vector<pid_t> left = pidsIn(pids.path());
        ASSERT_EQ(left.size(), 3u);
        for (pid_t p : left) EXPECT_TRUE(gone(p)) << "process " << p << " survived";
    }
}

TEST(ChildProcess, TheChildGetsTheDescriptorsItIsGivenAndNoOthers) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int stray = ::open("/dev/null", O_RDONLY); // inheritable, as a careless library's
    ASSERT_GE(stray, 0);
    ChildSpec s = shell("echo hi >&3; [ -e /proc/$$/fd/" + std::to_string(stray) +
                        " ] && echo leaked >&3; echo out; exit 0");
    s.descriptors = {{3, fds[1]}};
    {
        ChildProcess child(s);
        ::close(fds[1]);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status().text(), "exited with status 0");
    }
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    ::close(fds[0]);
    ::close(stray);
    EXPECT_EQ(got, "hi\n");
}

TEST(ChildProcess, AChildDiesWithItsParent) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        ChildSpec s;
        s.argv = {"/bin/sleep", "1000"};
        ChildProcess *child = new ChildProcess(s); // never destroyed: the parent just dies
        const pid_t pid = child->pid();
        (void)!::write(ready[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(ready[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(ready[0]);
    int status;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(gone(child));
}

TEST(ChildProcess, ATerminationSignalReachesTheChildrenAndWhatTheyStarted) {
    TempFile pids;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        ChildProcess child(shell(grandchildren("sleep 1000"), pids.path()));
        while (pidsIn(pids.path()).size() < 3) ::usleep(10000);
        const char go = 1;
        (void)!::write(ready[1], &go, 1);
        child.wait();
        ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    const std::vector<pid_t> started = pidsIn(pids.path());
    ASSERT_EQ(started.size(), 3u);
    ASSERT_EQ(::kill(parent, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (pid_t p : started) EXPECT_TRUE(gone(p)) << "process " << p << " survived";
}
