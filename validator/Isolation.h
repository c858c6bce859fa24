#ifndef MIRL_VALIDATOR_ISOLATION_H
#define MIRL_VALIDATOR_ISOLATION_H

// Running one test in a child process, so that a plugin that crashes or hangs costs one
// result and not the whole run.

#include "validator/Checks.h"

namespace MirlValidate {

// Forks, runs the test in the child and reads its outcome back through a pipe. A child killed
// by a signal, or gone without a result (a sanitizer's report ends that way), is CRASHED; one
// still running after timeoutSeconds is killed and reported TIMEOUT. The child's standard
// output is sent to standard error, so a chatty plugin cannot spoil the report. `seconds`
// receives the wall-clock time taken.
Outcome runIsolated(const TestCase &test, const Context &context, double timeoutSeconds,
                    double &seconds);

// The same in this process, for debugging with a debugger attached: a crash ends the run.
Outcome runInProcess(const TestCase &test, const Context &context, double &seconds);

// Outcome as one line of JSON and back, the child's message to its parent. Parsing returns
// false for anything that is not a complete message.
std::string encodeOutcome(const Outcome &outcome);
bool decodeOutcome(const std::string &text, Outcome &outcome);

} // namespace MirlValidate

#endif
