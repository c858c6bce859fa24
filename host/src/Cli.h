#ifndef MIRL_HOST_CLI_H
#define MIRL_HOST_CLI_H

namespace MirlHost {

// The whole of mirl-host: parses the command line, runs it, and returns the exit status
// (0 success, 1 a failure named on standard error, 2 a command line that does not parse).
// Nothing escapes as an exception.
int hostMain(int argc, char **argv);

} // namespace MirlHost

#endif
