#ifndef MIRL_VALIDATOR_CHECKS_H
#define MIRL_VALIDATOR_CHECKS_H

// The validator's named tests: what each checks, the lowest strictness that runs it, and the
// code that runs it inside whatever process the runner gives it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace MirlValidate {

// OutOfMemory: the test's process reached its memory limit (an allocation failed there) and
// did not pass.
enum class Status { Passed, Failed, Crashed, Timeout, Skipped, Warning, OutOfMemory };

// "PASSED", "FAILED", ... as the reports write them.
const char *statusName(Status status);
// The inverse of statusName; false for any other text.
bool statusFromName(const std::string &name, Status &status);

// What one test found. Warnings do not fail a test; a test that passes with warnings is
// reported as WARNING.
struct Outcome {
    Status status = Status::Passed;
    std::string reason;
    std::vector<std::string> warnings;
    // Extra lines for the library-load test: one plugin identifier per descriptor index.
    std::vector<std::string> plugins;
};

// Thrown by a test body to end it: a failure or a skip, with its one-line reason.
struct TestFailure : std::runtime_error {
    explicit TestFailure(const std::string &why) : std::runtime_error(why) {}
};
struct TestSkip : std::runtime_error {
    explicit TestSkip(const std::string &why) : std::runtime_error(why) {}
};

// Where a test runs: once per library, or once per plugin the library offers.
enum class Scope { Library, Plugin };

struct Context {
    std::string libraryPath;
    // The descriptor index under test; unused for library tests.
    uint32_t pluginIndex = 0;
    // This test's own seed, derived from the run's seed and the test's name.
    uint64_t seed = 0;
    int strictness = 5;
};

struct TestCase {
    const char *name;
    const char *description;
    int strictness;
    Scope scope;
    void (*run)(const Context &, Outcome &);
};

// Tells the parent what the test is doing now, so that a crash or a hang can be reported with
// the step it happened in ("block 441, step 220"). Does nothing outside a child process.
void noteProgress(const std::string &what);

// Every test, in the order a run takes them. library-load comes first: the runner learns the
// plugin list from it.
const std::vector<TestCase> &allTests();

// Runs one test body in the calling process, turning its exceptions into an outcome. Never
// throws.
Outcome runTest(const TestCase &test, const Context &context);

} // namespace MirlValidate

#endif
