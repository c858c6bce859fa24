#ifndef MIRL_HOST_CHILDPROCESS_H
#define MIRL_HOST_CHILDPROCESS_H

// One supervised child process: every process a host starts to keep a plugin's faults away
// from itself (the library probe, batch workers, the validator's test children) runs under
// this, so that none of them, nor anything they start, outlives its deadline or its parent.
//
// - The child gets exactly the descriptors it is given (0, 1 and 2 default to /dev/null);
//   every other descriptor of the parent is closed before exec.
// - It leads a process group of its own, so that what it forks is killed with it.
// - The parent becomes a child subreaper (PR_SET_CHILD_SUBREAPER): a grandchild that calls
//   setsid and loses its parent is reparented to us instead of to init. Every child carries
//   MIRL_CHILD_TAG in its environment, which its descendants inherit; when the child ends or
//   is killed, such orphans bearing its tag are killed and reaped too.
// - PR_SET_PDEATHSIG (SIGKILL) is set in the child before exec, and checked against the race
//   of a parent that died before it was set: a child never outlives the thread that started it.
// - While any child runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT (when their disposition is the
//   default one) are passed on to every child's group, which is then killed, together with the
//   tagged orphans, before the signal ends the process as it would have. A program that
//   handles these signals itself keeps its handlers and stops its children itself.
//
// The child is started with fork and exec; between the two only async-signal-safe calls are
// made, and everything they need is prepared before the fork, so a parent with threads (an
// interpreter) is safe. A ChildProcess is used from one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace MirlHost {

struct ChildSpec {
    // argv[0] is the executable's path; no search of PATH.
    std::vector<std::string> argv;
    // (descriptor in the child, descriptor of the parent); a parent descriptor of -1 opens
    // /dev/null. 0, 1 and 2 are /dev/null unless given here.
    std::vector<std::pair<int, int>> descriptors;
    // Seconds from the start after which expired() is true and wait() gives up; 0: no
    // deadline.
    double timeoutSeconds = 0;
};

// How a child ended.
struct ChildStatus {
    bool exited = false;    // exitCode is valid
    bool signalled = false; // signal is valid
    int exitCode = 0;
    int signal = 0;
    // Killed because its deadline passed (signalled is then true as well).
    bool timedOut = false;
    double timeoutSeconds = 0;

    // "exited with status 3", "killed by signal 9 (SIGKILL)", "timed out after 30 s".
    std::string text() const;
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the child; throws HostError (kind Io) when it cannot be started, the executable
    // not found included.
    explicit ChildProcess(const ChildSpec &spec);
    // A child still running is killed, with its group and its tagged orphans.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete; // the signal handler's table holds its group
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }
    Clock::time_point deadline() const { return m_deadline; }
    bool expired() const { return m_hasDeadline && Clock::now() >= m_deadline; }

    // True once the child has ended (without blocking). An ended child's group and tagged
    // orphans are killed and it is reaped before this returns true.
    bool finished();
    // Waits until the child ends or the deadline passes; true when it ended. At the deadline
    // the child is killed (status().timedOut) and true is returned.
    bool wait();
    // Kills the child, its group and its tagged orphans now, and reaps them.
    void kill();

    // Valid once finished().
    const ChildStatus &status() const { return m_status; }

    // Every child of this process that is still running, killed with its group and tagged
    // orphans (for a program that handles the termination signals itself). Safe in a signal
    // handler.
    static void killAllFromSignalHandler(int signal);

private:
    void settle(int rawStatus);

    pid_t m_pid = -1;
    int m_slot = -1;
    bool m_done = false, m_hasDeadline = false;
    Clock::time_point m_deadline;
    ChildStatus m_status;
    std::string m_tag;
};

} // namespace MirlHost

#endif
