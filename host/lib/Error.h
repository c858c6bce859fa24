#ifndef MIRL_HOST_ERROR_H
#define MIRL_HOST_ERROR_H

// The one error type of the host side. Whoever finds a fault knows what kind it is and says so
// where it throws; every tool and binding then acts on the kind alone (an exit status, a Python
// exception class, a batch record), never on the message, which is for people.

#include <stdexcept>
#include <string>

namespace MirlHost {

enum class ErrorKind {
    // Something named that does not exist: a plugin, an output, a parameter.
    NotFound,
    // A value the caller has to change: an option out of range, options that contradict each
    // other, a parameter value the plugin's descriptor does not allow.
    BadArgument,
    // An input that cannot be used as given: a file that is missing, not audio, or damaged.
    BadInput,
    // A plugin that declined what was asked of it (no instance, initialise refused).
    PluginRefused,
    // A plugin that broke its contract (a malformed descriptor, an absurd count).
    PluginBroken,
    // Reading or writing a file failed (a full disk, a directory that cannot be written).
    Io,
    // The user stopped the work (a signal, Ctrl-C).
    Interrupted,
    // Anything else: reported with exit status 1.
    Failed,
};

// What each kind becomes at each boundary; one row per kind, in the order of ErrorKind.
struct ErrorKindTraits {
    ErrorKind kind;
    const char *name;            // as written into machine-readable records, e.g. "not-found"
    int exitStatus;              // of a command-line tool that stops with this error
    const char *pythonException; // the name of a built-in exception class
};
const ErrorKindTraits &traitsOf(ErrorKind kind);

struct HostError : std::runtime_error {
    HostError(ErrorKind kind, const std::string &message)
        : std::runtime_error(message), m_kind(kind) {}
    // Kind Failed; for faults that fit no other kind.
    explicit HostError(const std::string &message) : HostError(ErrorKind::Failed, message) {}
    ErrorKind kind() const { return m_kind; }
    int exitStatus() const { return traitsOf(m_kind).exitStatus; }

private:
    ErrorKind m_kind;
};

// The name older code throws for a command line that makes no sense: a HostError of kind
// BadArgument and nothing more.
struct UsageError : HostError {
    explicit UsageError(const std::string &message) : HostError(ErrorKind::BadArgument, message) {}
};

inline const ErrorKindTraits &traitsOf(ErrorKind kind) {
    static const ErrorKindTraits table[] = {
        {ErrorKind::NotFound, "not-found", 1, "LookupError"},
        {ErrorKind::BadArgument, "bad-argument", 2, "ValueError"},
        {ErrorKind::BadInput, "bad-input", 1, "ValueError"},
        {ErrorKind::PluginRefused, "plugin-refused", 1, "RuntimeError"},
        {ErrorKind::PluginBroken, "plugin-broken", 1, "RuntimeError"},
        {ErrorKind::Io, "io", 1, "OSError"},
        // 128 + SIGINT, as a shell reports a program that Ctrl-C ended.
        {ErrorKind::Interrupted, "interrupted", 130, "KeyboardInterrupt"},
        {ErrorKind::Failed, "failed", 1, "RuntimeError"},
    };
    return table[static_cast<int>(kind)];
}

} // namespace MirlHost

#endif
