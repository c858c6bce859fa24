#ifndef MIRL_VALIDATOR_ISOLATION_H
#define MIRL_VALIDATOR_ISOLATION_H

// Running one test in a child process, so that a plugin that crashes or hangs costs one
// result and not the whole run.

#include <cstdint>
#include <vector>

#include "validator/Checks.h"

namespace MirlValidate {

// Bytes of a test's standard output and error passed on to the validator's standard error;
// beyond them the output is counted, dropped, and reported as a warning.
const uint64_t capturedOutputLimit = uint64_t(1) << 20;

// Runs the test in a child process, a fresh image of this program started under the host's
// ChildProcess supervisor, and reads its outcome back through a pipe. A child killed by a
// signal, or gone without a result (a sanitizer's report ends that way), is CRASHED; one
// still running after timeoutSeconds is killed and reported TIMEOUT. The child leads a
// process group of its own, and what the plugin starts, in the group or out of it (setsid),
// is killed when the test ends, so nothing outlives it or holds its result back; the child
// dies with the validator. The child's standard output and error go through the validator,
// to its standard error, up to capturedOutputLimit. `seconds` receives the wall-clock time
// taken. When memoryLimitBytes is not 0, the child's address space may grow by that much
// beyond its start (RLIMIT_AS); a test that then fails, crashes or ends because an
// allocation failed is OUT OF MEMORY.
//
// The child finds its test by name among allTests() and the tests given to
// registerTestCases(); the program must call runChildIfAsked() first thing in main().
Outcome runIsolated(const TestCase &test, const Context &context, double timeoutSeconds,
                    double &seconds, uint64_t memoryLimitBytes = 0);

// In a test's child started by runIsolated, runs the test and ends the process; elsewhere
// returns at once. A program that calls runIsolated calls this first thing in main(), once
// every static initialiser (and registerTestCases) has run.
void runChildIfAsked();

// Makes tests other than allTests() (a test program's own) runnable by runIsolated: call it
// from a namespace-scope initialiser, so that the child knows them when main() starts.
bool registerTestCases(const std::vector<TestCase> &tests);

// The same in this process, for debugging with a debugger attached: a crash ends the run.
Outcome runInProcess(const TestCase &test, const Context &context, double &seconds);

// Outcome as one line of JSON and back, the child's message to its parent. Parsing returns
// false for anything that is not a complete message.
std::string encodeOutcome(const Outcome &outcome);
bool decodeOutcome(const std::string &text, Outcome &outcome);

} // namespace MirlValidate

#endif
