#ifndef MIRL_HOST_LIBRARYPROBE_H
#define MIRL_HOST_LIBRARYPROBE_H

// Scanning a plugin library in a child process, so that a library that crashes, hangs or
// exits while it is loaded or asked for its plugins costs a warning instead of the host.
//
// The child is the small executable mirl-plugin-probe, run under a ChildProcess
// (host/lib/ChildProcess.h): whatever the library starts, setsid children included, ends
// with the probe, at its deadline, or with the host. It scans the one library named on its command
// line with scanLibrary() and writes what it learnt as one JSON document on its standard output:
// {"mirlScan": 1, "library": {...}}. Anything the library itself prints goes to the probe's
// standard error, which the host discards; run the probe by hand to see it.

#include <string>
#include <vector>

#include "host/lib/PluginSummary.h"

namespace MirlHost {

// The file name of the probe executable.
extern const char *const probeExecutableName;

// Where the probe is looked for, in order: beside the running program (the build tree, where
// mirl-host and mirl-plugin-probe are built into one directory), in ../libexec/mirl/ from the
// running program's directory (a relocated install), and in the libexec directory the build
// was configured to install into. When this code is part of a shared object (a Python
// module), the same two places beside that object come first. No environment variable is
// consulted: which executable runs is fixed by where the tools are.
std::vector<std::string> probeCandidates();

// The first candidate that is an executable regular file, or empty when there is none.
std::string findProbeExecutable();

struct ProbeResult {
    // True when the probe answered and exited normally; info then holds its answer (which
    // may itself carry a load error, such as a file without an entry point).
    bool answered = false;
    LibraryInfo info;
    // When not answered: what went wrong, completing "PATH ..." (for example "crashed while
    // being scanned (Segmentation fault, signal 11)" or "did not finish its scan within 30 s").
    std::string failure;
    // False when the probe was stopped by a signal that says nothing about the library (an
    // interrupt from the terminal reaches the probe as well as the host): such a failure is
    // not to be remembered.
    bool lasting = true;
};

// Runs `probe` on the library at `path` and waits at most timeoutSeconds for its answer; a
// probe still running then is killed with everything it started. Never throws for anything
// the library does.
ProbeResult probeLibrary(const std::string &probe, const std::string &path, double timeoutSeconds);

// The probe's main: scans argv[1] and writes the answer to standard output. Returns the exit
// status (0 answered, 2 a bad command line).
int probeMain(int argc, char **argv);

} // namespace MirlHost

#endif
