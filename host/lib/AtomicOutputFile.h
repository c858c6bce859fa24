#ifndef MIRL_HOST_ATOMICOUTPUTFILE_H
#define MIRL_HOST_ATOMICOUTPUTFILE_H

// Output files that appear complete or not at all, shared by every tool that writes results.
//
// The one rule: a regular file (or a path that does not exist yet) is written to a temporary
// file beside it, in the same directory, which is renamed over the target only by commit();
// on every other way out (an exception, a failed commit, SIGINT, SIGTERM, SIGHUP) the
// temporary is removed and the old file is left exactly as it was. A symlink is followed:
// its final target is replaced and the link stays. An existing file keeps its mode (and,
// where permitted, its owner); a new one gets 0666 less the umask, as open(2) would give it.
//
// Everything that is not a regular file is written directly, since renaming over it would
// replace a device or a pipe with a plain file: "-", "/dev/stdout" and "/dev/stderr" (the
// process's own descriptors 1 and 2), character and block devices, FIFOs and sockets. Such a
// target receives whatever was written before a failure.
//
//     MirlHost::AtomicOutputFile out("features.csv");   // throws OutputFileError
//     std::fputs("...", out.stream());
//     out.commit();                                     // throws OutputFileError
//
// Temporaries are named ".NAME.XXXXXX" and registered, while they exist, with a handler that
// removes them on SIGINT, SIGTERM and SIGHUP and then lets the signal end the process as it
// would have. The handler is installed by the first AtomicOutputFile and left for the life of
// the process; a signal whose disposition was "ignore" stays ignored. A process killed with
// SIGKILL can leave a temporary behind; it is never mistaken for the target.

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

    // Where to write until commit(); owned by this object.
    std::FILE *stream() const { return m_stream; }
    // The path as given.
    const std::string &path() const { return m_path; }
    // True when the target is written directly rather than through a temporary.
    bool direct() const { return m_direct; }

    // Flushes everything to the disk and renames the temporary over the target. Throws
    // OutputFileError when any write failed; the target is then untouched and the temporary
    // gone. Calling it twice is an error.
    void commit();
    // Removes the temporary now; the target stays as it was.
    void discard();

private:
    std::string m_path;
    std::string m_target;    // the regular file to replace, symlinks resolved
    std::string m_temporary; // empty when direct
    std::FILE *m_stream = nullptr;
    bool m_direct = false;
    bool m_ownsDescriptor = true;
    int m_slot = -1; // registration with the signal handler
};

// Checks, before anything is opened for writing, that no output path names the input file or
// the same regular file as another output, comparing devices and inodes (so that symlinks,
// hard links and different spellings of one path are caught). "-" stands for standard output.
// Paths that do not exist yet are compared by their directory and name. The same device or
// FIFO named twice (two outputs to /dev/null) is allowed. `input` may be empty (no input
// file). Returns a one-line message naming both paths, or an empty string.
std::string findOutputConflict(const std::string &input, const std::vector<std::string> &outputs);

} // namespace MirlHost

#endif
