#ifndef MIRL_HOST_ATOMICOUTPUTFILE_H
#define MIRL_HOST_ATOMICOUTPUTFILE_H

// Output files that appear complete or not at all, shared by every tool that writes results.
//
// The one rule: a regular file (or a path that does not exist yet) is written to a temporary
// file beside it, in the same directory, which is renamed over the target only by commit();
// on every other way out (an exception, a failed commit, a terminating signal, a crash, an
// exit() before the commit) the temporary is removed and the old file is left exactly as it
// was. An existing file keeps its mode (and, where permitted, its owner); a new one gets 0666
// less the umask, as open(2) would give it.
//
// What is refused (OutputRefused, before anything is written), and why:
// - a symlink that the kernel's protected-symlinks rule would not let open() follow: one in a
//   sticky, world-writable directory (/tmp) owned by neither the directory's owner nor the
//   caller, since it may have been planted to make us overwrite a file of the caller's. The
//   rule is applied whatever fs.protected_symlinks says. Other symlinks are followed: their
//   final target is replaced and the link stays.
// - a dangling symlink: its target would be created where the link's owner chose.
// - an existing file without write permission for the caller, or without any write bit at
//   all (which root, who may write anything, would otherwise replace): as cp without -f.
//
// Not renamed but written directly, since renaming over it would replace a device, a pipe or
// a descriptor the caller opened: "-", "/dev/stdout" and "/dev/stderr", "/dev/fd/N",
// "/proc/self/fd/N" (the open descriptor N, written at its offset, appended to when opened
// for appending), character and block devices, FIFOs and sockets. Such a target receives
// whatever was written before a failure.
//
//     MirlHost::AtomicOutputFile out("features.csv");   // throws OutputFileError
//     std::fputs("...", out.stream());
//     out.commit();                                     // throws OutputFileError
//
// Temporaries are named ".NAME.XXXXXX" (NAME shortened when that would pass the file
// system's name limit) and recorded, while they exist, for a handler that removes them on
// every catchable signal whose default is to end the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGXFSZ, ...) and on the faults of a crashing plugin
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, ...), then lets the signal end the process as
// it would have; a terminating signal also stops the children that host/lib's ChildProcess
// supervises. The handler is installed when a temporary is made and left for the life of
// the process: over the default disposition only for the terminating signals (an ignored one
// stays ignored, a program's own handler stays its own, and one the supervisor holds while
// its children run is taken later), and ahead of a program's own fault handler (a
// sanitizer's), which it then calls. An exit() while a
// temporary exists removes it too, and turns an exit status of 0 into 1, since the outputs
// were not written. SIGKILL and _exit() alone can leave a temporary behind; it is never
// mistaken for the target, and the next AtomicOutputFile for the same target says so on
// standard error.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/lib/Error.h"

namespace MirlHost {

// A path that cannot be written, or a write that failed; what() is one line naming the path
// and the system's reason. A HostError of kind Io.
struct OutputFileError : HostError {
    explicit OutputFileError(const std::string &message) : HostError(ErrorKind::Io, message) {}

protected:
    OutputFileError(ErrorKind kind, const std::string &message) : HostError(kind, message) {}
};

// A path that the rules above refuse to write: the user has to change the command, not retry
// it. Kind BadArgument (exit status 2).
struct OutputRefused : OutputFileError {
    explicit OutputRefused(const std::string &message)
        : OutputFileError(ErrorKind::BadArgument, message) {}
};

class AtomicOutputFile {
public:
    // Creates the temporary (or opens the direct target) at once, so that a path that cannot
    // be written is reported before any work is done.
    explicit AtomicOutputFile(const std::string &path);
    // Without commit(), discards: the temporary is removed.
    ~AtomicOutputFile();
    AtomicOutputFile(const AtomicOutputFile &) = delete; // the signal handler holds its name
    AtomicOutputFile &operator=(const AtomicOutputFile &) = delete;

    // Where to write until prepare() or commit(); owned by this object.
    std::FILE *stream() const { return m_stream; }
    // The path as given.
    const std::string &path() const { return m_path; }
    // True when the target is written directly rather than through a temporary.
    bool direct() const { return m_direct; }

    // Flushes everything to the disk and closes the stream, leaving the target untouched.
    // Throws OutputFileError when any write failed; the temporary is then gone.
    void prepare();
    // prepare() unless done, then renames the temporary over the target. Throws
    // OutputFileError when either fails; the target is then untouched and the temporary gone.
    // Calling it twice is an error.
    void commit();
    // Removes the temporary now; the target stays as it was.
    void discard();

private:
    std::string m_path;
    std::string m_target;    // the regular file to replace, symlinks resolved
    std::string m_temporary; // empty when direct
    std::FILE *m_stream = nullptr;
    bool m_direct = false;
    bool m_prepared = false;
    int m_slot = -1; // registration with the signal handler
};

// Commits every file, or none of them: all are prepared first (a full disk shows there), and
// renamed only when all were. Throws the first OutputFileError; the files are then discarded.
void commitAll(const std::vector<AtomicOutputFile *> &files);

// Why `path` must not be written as an output by the rules above, as one line, or an empty
// string when it may. For a check before any work; AtomicOutputFile applies the same rules.
std::string refusedOutput(const std::string &path);

// A file that no output may be: the input, the plugin library being run, the library under
// test. `what` names it in the message ("the input file").
struct GuardedFile {
    std::string path;
    std::string what;
};

// Checks, before anything is opened for writing, that no output path names a guarded file or
// the same regular file as another output, comparing devices and inodes (so that symlinks,
// hard links and different spellings of one path are caught). "-", /dev/stdout and /dev/fd/N
// stand for the descriptors they name. Paths that do not exist yet are compared by their
// directory and name. The same device or FIFO named twice (two outputs to /dev/null) is
// allowed. Guarded paths that are empty are left out. Returns a one-line message naming both
// paths, or an empty string.
std::string findOutputConflict(const std::vector<GuardedFile> &guarded,
                               const std::vector<std::string> &outputs);
// The same with the input file alone (may be empty: no input file).
std::string findOutputConflict(const std::string &input, const std::vector<std::string> &outputs);

// Both checks in one: refusedOutput() for every output, then findOutputConflict(); the first
// problem found, or an empty string.
std::string checkOutputs(const std::vector<GuardedFile> &guarded,
                         const std::vector<std::string> &outputs);

} // namespace MirlHost

#endif
