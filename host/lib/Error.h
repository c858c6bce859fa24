#ifndef MIRL_HOST_ERROR_H
#define MIRL_HOST_ERROR_H

#include <stdexcept>
#include <string>

namespace MirlHost {

// A user-facing failure: a tool prints its name and what() as one line (mirl-host: and exit
// status 1). Thrown only in host code, never across a plugin's C frames.
struct HostError : std::runtime_error {
    explicit HostError(const std::string &message) : std::runtime_error(message) {}
};

// A command line that makes no sense as a whole (each option parsed, but they conflict or are
// out of range): reported like HostError, with exit status 2.
struct UsageError : HostError {
    explicit UsageError(const std::string &message) : HostError(message) {}
};

} // namespace MirlHost

#endif
