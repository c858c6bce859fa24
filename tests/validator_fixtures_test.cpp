// mirl-validate against plugins with known faults: each fixture must fail exactly the test that
// names its fault, with the expected status, and leave every other result and the summary
// intact; the test plugin must pass.

#include <fcntl.h>
#include <signal.h>

#include <map>
#include <set>

#include "validator_run.h"

namespace {

// One line of the --list-tests output. The strictness is the lowest one at which a run must
// include the test; perPlugin tells whether the report holds one result for each plugin or a
// single one without a plugin.
struct Listed {
    std::string name;
    int strictness;
    bool perPlugin;
};

// The tests as the program lists them, the names the reports must hold.
std::vector<Listed> listedTests() {
    // No JSON is asked for, because the printed list itself is parsed.
    const ValidatorRun run = runValidator({"--list-tests"}, false);
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<Listed> tests;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Listed t;
        // The name and the strictness come first, separated by white space. The rest of the line
        // is not read as fields.
        fields >> t.name >> t.strictness;
        // The marker is searched for in the whole line, so its column does not matter.
        t.perPlugin = line.find("(per plugin)") != std::string::npos;
        tests.push_back(t);
    }
    return tests;
}

// Statuses that keep the exit status at 0. They are also what a test unrelated to a fixture's
// fault may report.
const std::set<std::string> harmless = {"PASSED", "SKIPPED", "WARNING"};

// Every listed test up to `strictness` appears once (per plugin where it runs per plugin),
// and the summary in the report and on the last line of the output counts what is listed.
void expectCompleteReport(const ValidatorRun &run, int strictness,
                          const std::vector<std::string> &plugins) {
    // Stop here without a report: at() throws on a JSON value that is not an object.
    ASSERT_TRUE(run.report.is_object()) << "no JSON report; stderr:\n" << run.err;
    // A result of test t for plugin p counts under "t|p", and one whose plugin is null under "t|".
    std::map<std::string, int> seen;
    std::map<std::string, int> statuses;
    for (const auto &r : run.report.at("results")) {
        // JSON null does not convert to a string, so it has to be caught before get is called.
        const std::string plugin =
            r.at("plugin").is_null() ? "" : r.at("plugin").get<std::string>();
        ++seen[r.at("name").get<std::string>() + "|" + plugin];
        ++statuses[r.at("status").get<std::string>()];
    }
    // The names come from a separate run of the program. A test that is missing from the report is
    // looked up with operator[], which yields 0, and so fails the comparison with 1.
    for (const Listed &t : listedTests()) {
        // At strictness 5, a test listed with 5 is expected and one listed with 10 is passed over.
        if (t.strictness > strictness) continue;
        if (!t.perPlugin) {
            EXPECT_EQ(seen[t.name + "|"], 1) << t.name;
            continue;
        }
        for (const std::string &p : plugins)
            EXPECT_EQ(seen[t.name + "|" + p], 1) << t.name << " " << p;
    }
    // A status that did not occur reads as 0 from the map, so the comparisons also hold for empty
    // groups.
    const auto &summary = run.report.at("summary");
    EXPECT_EQ(summary.at("passed"), statuses["PASSED"]);
    // Four statuses add up to the failed count: one CRASHED and one TIMEOUT result must give 2.
    EXPECT_EQ(summary.at("failed"), statuses["FAILED"] + statuses["CRASHED"] + statuses["TIMEOUT"] +
                                        statuses["OUT OF MEMORY"]);
    EXPECT_EQ(summary.at("skipped"), statuses["SKIPPED"]);
    EXPECT_EQ(summary.at("warnings"), statuses["WARNING"]);
    // Rebuilds the closing line with its line break, for example "30 passed, 1 failed, 0 skipped,
    // 2 warnings".
    const std::string last = std::to_string(statuses["PASSED"]) + " passed, " +
                             std::to_string(summary.at("failed").get<int>()) + " failed, " +
                             std::to_string(statuses["SKIPPED"]) + " skipped, " +
                             std::to_string(statuses["WARNING"]) + " warnings\n";
    // For output shorter than the expected line the unsigned subtraction below would wrap, and
    // substr would throw.
    ASSERT_GE(run.out.size(), last.size());
    EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last);
}

// One fixture and what it must provoke. The fault completes both the library's file name and its
// plugin name, the test is the one allowed to report the given status, and the timeout in seconds
// goes to --timeout.
struct FaultCase {
    const char *fault;
    const char *test;
    const char *status;
    double timeout;
};

// Names the case in test names and failure messages.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

// Holds no state: each case starts the program afresh, so the cases do not depend on their order.
class ValidatorFixture : public testing::TestWithParam<FaultCase> {};

// Runs at strictness 10 so that the tests of all levels meet the fault, with a fixed seed to keep
// the run repeatable. A fault that upsets a second test fails the check against the harmless
// statuses; one that goes unnoticed fails the comparison of the status.
TEST_P(ValidatorFixture, FailsExactlyTheTestNamingItsFault) {
    const FaultCase &c = GetParam();
    char timeout[32];
    // %g writes 60 as "60" and 3 as "3", without trailing zeros.
    std::snprintf(timeout, sizeof timeout, "%g", c.timeout);
    const ValidatorRun run = runValidator(
        {fixturePath(c.fault), "--strictness", "10", "--seed", "7", "--timeout", timeout});
    // A warning alone leaves the exit status 0.
    EXPECT_EQ(run.exitStatus, harmless.count(c.status) ? 0 : 1) << run.out << run.err;
    // The fixture "nan-output", for instance, must report its plugin as "fixture-nan-output".
    expectCompleteReport(run, 10, {std::string("fixture-") + c.fault});
    // Counts the results of the named test, so that a report without it cannot slip through the
    // loop below.
    int expected = 0;
    for (const auto &r : run.report.at("results")) {
        const std::string name = r.at("name"), status = r.at("status");
        // The status is compared exactly here. For "floods-output", where WARNING is expected, a
        // PASSED is a failure too.
        if (name == c.test) {
            ++expected;
            EXPECT_EQ(status, c.status) << r.dump();
            // A reason is required whatever the expected status, a warning included.
            EXPECT_FALSE(r.at("reason").get<std::string>().empty());
        } else {
            EXPECT_TRUE(harmless.count(status))
                << name << " is " << status << ": " << r.at("reason");
        }
    }
    // The fixture holds one plugin, so the test that names the fault must give one result.
    EXPECT_EQ(expected, 1);
    // The line for the fault carries its status and reason.
    char line[128];
    // The status is padded to eight columns: "FAILED" is followed by two spaces and "CRASHED" by
    // one. The leading line break ties the match to the start of a line.
    std::snprintf(line, sizeof line, "\n%-8s%s", c.status, c.test);
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
}

// A hang costs its own timeout; everything else in these runs takes well under a second.
INSTANTIATE_TEST_SUITE_P(
    Faults, ValidatorFixture,
    testing::Values(FaultCase{"null-name", "descriptor-strings", "FAILED", 60},
                    FaultCase{"api-version-1", "descriptor-api-version", "FAILED", 60},
                    FaultCase{"crash-in-process", "processing-block-sizes", "CRASHED", 60},
                    FaultCase{"hang-in-process", "processing-non-finite-input", "TIMEOUT", 3},
                    FaultCase{"nan-output", "outputs-finite-values", "FAILED", 60},
                    FaultCase{"wrong-value-count", "outputs-bin-counts", "FAILED", 60},
                    FaultCase{"missing-timestamp", "outputs-timestamps", "FAILED", 60},
                    FaultCase{"leak-in-process", "resources-memory-growth", "FAILED", 60},
                    FaultCase{"extra-export", "library-exports", "FAILED", 60},
                    FaultCase{"default-out-of-range", "parameters-ranges", "FAILED", 60},
                    FaultCase{"denormal-slow", "processing-denormal-speed", "FAILED", 60},
                    FaultCase{"unknown-sample-type", "outputs-fixed-rate", "FAILED", 60},
                    FaultCase{"loud-missing-timestamp", "outputs-timestamps", "FAILED", 60},
                    FaultCase{"huge-value-count", "outputs-bin-counts", "FAILED", 60},
                    FaultCase{"floods-output", "processing-non-finite-input", "WARNING", 60},
                    FaultCase{"leak-in-entry", "resources-memory-growth", "FAILED", 60},
                    FaultCase{"shared-scratch", "lifecycle-threads", "FAILED", 60}),
    [](const testing::TestParamInfo<FaultCase> &info) {
        // GoogleTest takes letters, digits and underscores in these names, so "nan-output" becomes
        // "nan_output". The name is built from the fault because that is unique among the cases,
        // while "outputs-bin-counts" and other tests occur more than once.
        std::string name = info.param.fault;
        for (char &ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

// The reason must tell how far the test had got, not just how it ended. The step texts depend on
// the order of the blocks and inputs the test uses, so a change there has to be followed here.
TEST(ValidatorFixtures, CrashAndHangNameTheStepTheyHappenedIn) {
    const struct {
        const char *fault, *test, *timeout, *step;
    } cases[] = {
        // The first size that is not a power of two.
        {"crash-in-process", "processing-block-sizes", "60", "(during block 3, step 3)"},
        {"hang-in-process", "processing-non-finite-input", "2", "(during infinities input)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The pattern is anchored at both ends, so a longer name that contains this one is not
        // selected as well.
        const ValidatorRun run =
            runValidator({fixturePath(c.fault), "--include", std::string("^") + c.test + "$",
                          "--seed", "1", "--timeout", c.timeout});
        ASSERT_TRUE(run.report.is_object());
        const auto &results = run.report.at("results");
        // One plugin and one selected test give one result, which makes index 0 below the right
        // one.
        ASSERT_EQ(results.size(), 1u);
        const std::string reason = results[0].at("reason");
        EXPECT_NE(reason.find(c.step), std::string::npos) << reason;
        if (std::string(c.fault) == "crash-in-process") {
            // A sanitizer catches the fault itself and exits; without one the signal kills
            // the child.
            EXPECT_TRUE(reason.find("SIGSEGV") != std::string::npos ||
                        reason.find("without a result") != std::string::npos)
                << reason;
        }
    }
}

// Dead: gone, or a zombie that whoever inherited it has not reaped yet.
bool processIsGone(long pid) {
    // readText returns an empty string for a file it cannot open, which is how a process that no
    // longer exists shows up.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses before the state and may itself contain a closing
    // one, so the last is taken. In "42 (a) b) Z 1" the state is the Z.
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// The file named in the environment variable collects the process IDs of the helpers. After the
// run each of them must be dead, and each test must have passed although its helper was still
// running.
TEST(ValidatorFixtures, HelpersThePluginForksDieWithTheirTest) {
    const std::string pids =
        testing::TempDir() + "mirl-validate-helpers-" + std::to_string(getpid()) + ".txt";
    // A leftover file of the same name would bring in process IDs that do not belong to this run.
    std::remove(pids.c_str());
    // The program inherits this process's environment, so the variable has to be set before the
    // run. It is unset right after, so that later runs do not see it.
    setenv("MIRL_FIXTURE_PID_FILE", pids.c_str(), 1);
    // Each helper holds the test's pipes open: a test waiting for them to close times out.
    const ValidatorRun run = runValidator(
        {fixturePath("forks-helper"), "--strictness", "10", "--seed", "7", "--timeout", "20"});
    unsetenv("MIRL_FIXTURE_PID_FILE");
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    expectCompleteReport(run, 10, {"fixture-forks-helper"});
    for (const auto &r : run.report.at("results")) EXPECT_EQ(r.at("status"), "PASSED") << r.dump();
    std::istringstream lines(readText(pids));
    std::remove(pids.c_str());
    std::vector<long> started;
    // The extraction fails at the end of the text, which ends the loop.
    for (long pid; lines >> pid;) started.push_back(pid);
    // One helper per test that makes an instance.
    EXPECT_GE(started.size(), 15u);
    for (long pid : started) {
        EXPECT_TRUE(processIsGone(pid)) << "helper " << pid << " outlived its test";
        // A survivor is killed so that a failing run leaves no helper behind. The second look
        // keeps the signal from a process that has ended meanwhile.
        if (!processIsGone(pid)) kill(pid_t(pid), SIGKILL);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC predefines these macros when it builds with the address or thread sanitizer.
#define VALIDATOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang is asked through __has_feature. The condition is nested because a preprocessor without
// that feature could not parse the call, even behind an &&.
#define VALIDATOR_SANITIZED 1
#endif
#endif

// One test is selected and the limit is kept small, so the fixture reaches it soon. The second
// half checks that the same test passes without the option, and that malformed sizes are refused.
TEST(ValidatorFixtures, APluginThatAllocatesWithoutEndIsOutOfMemoryAtTheLimit) {
#ifdef VALIDATOR_SANITIZED
    // GTEST_SKIP returns from the test; the code after it is still compiled in such a build.
    GTEST_SKIP() << "a sanitizer's allocator ends the process itself when memory runs out";
#endif
    // The fixture's malloc returns null at the limit and it writes through the pointer.
    const ValidatorRun run =
        runValidator({fixturePath("allocates-forever"), "--include", "^processing-block-sizes$",
                      "--memory-limit", "96M", "--seed", "7"});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    ASSERT_EQ(run.report.at("results").size(), 1u) << run.report.dump();
    const auto &r = run.report.at("results").at(0);
    EXPECT_EQ(r.at("status"), "OUT OF MEMORY") << r.dump();
    // The 96M of the command line must come back as 96 MiB, which shows that the limit in force
    // was the one given.
    EXPECT_NE(r.at("reason").get<std::string>().find("memory limit of 96 MiB"), std::string::npos)
        << r.dump();
    // This status has a counter of its own, besides being part of the failed sum that
    // expectCompleteReport checks.
    EXPECT_EQ(run.report.at("summary").at("outOfMemory"), 1);
    // At 13 characters the status overruns the eight-column field, so a single space separates it
    // from the test name.
    EXPECT_NE(run.out.find("\nOUT OF MEMORY processing-block-sizes [fixture-allocates-forever]: "),
              std::string::npos)
        << run.out;
    // Without a limit of its own the good fixture needs nothing near the default.
    const ValidatorRun good =
        runValidator({fixturePath("good"), "--include", "^processing-block-sizes$"});
    EXPECT_EQ(good.exitStatus, 0) << good.out << good.err;
    // Each of these must end with status 2 and a message on standard error that speaks of the
    // memory limit.
    for (const char *bad : {"12", "1X", "-1G", "0.5K"}) {
        SCOPED_TRACE(bad);
        const ValidatorRun refused =
            runValidator({fixturePath("good"), "--memory-limit", bad}, false);
        EXPECT_EQ(refused.exitStatus, 2);
        EXPECT_NE(refused.err.find("memory limit"), std::string::npos) << refused.err;
    }
}

// The same test runs on three libraries. It may pass what the SDK's return path costs, but must
// warn about what comes on top of that.
TEST(ValidatorFixtures, OnlyAllocationsBeyondTheSdkReturnPathAreWarnedAbout) {
    // The test plugin returns a FeatureSet by value from every process call, as the SDK has
    // it; the leaking C fixture returns static lists and allocates besides.
    const struct {
        std::string library;
        const char *status;
    } cases[] = {
        {MIRL_TEST_PLUGIN_PATH, "PASSED"},
        {fixturePath("good"), "PASSED"},
        {fixturePath("leak-in-process"), "WARNING"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        const ValidatorRun run = runValidator({c.library, "--strictness", "10", "--include",
                                               "^resources-process-allocations$", "--seed", "5"});
        // With no results the loop below would check nothing and the case would pass.
        ASSERT_FALSE(run.report.at("results").empty()) << run.out << run.err;
        for (const auto &r : run.report.at("results"))
            EXPECT_EQ(r.at("status"), c.status) << r.dump();
    }
}

// Stricter than the fault cases: here a SKIPPED or a WARNING is a failure as well. It is this
// clean result that lets a failure in the other fixtures be put down to their fault.
TEST(ValidatorFixtures, GoodFixturePassesEverythingAtEveryStrictness) {
    for (int strictness : {1, 5, 10}) {
        SCOPED_TRACE(strictness);
        const ValidatorRun run = runValidator(
            {fixturePath("good"), "--strictness", std::to_string(strictness), "--seed", "3"});
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        expectCompleteReport(run, strictness, {"fixture-good"});
        for (const auto &r : run.report.at("results"))
            EXPECT_EQ(r.at("status"), "PASSED") << r.dump();
    }
}

TEST(ValidatorFixtures, InProcessModeGivesTheSameResults) {
    const ValidatorRun run = runValidator({fixturePath("good"), "--in-process", "--seed", "3"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // No --strictness was given, so the report must match the default, which is 5.
    expectCompleteReport(run, 5, {"fixture-good"});
}

TEST(ValidatorTestPlugin, PassesAtLowestAndHighestStrictness) {
    for (int strictness : {1, 10}) {
        SCOPED_TRACE(strictness);
        const ValidatorRun run =
            runValidator({MIRL_TEST_PLUGIN_PATH, "--strictness", std::to_string(strictness)});
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The library holds two plugins, so each per-plugin test must appear twice, once under
        // each name.
        expectCompleteReport(run, strictness, {"mirl-test-plugin", "mirl-test-plugin-freq"});
        for (const auto &r : run.report.at("results")) {
            EXPECT_TRUE(harmless.count(r.at("status"))) << r.dump();
            // The one warning expected: the test plugin allocates while processing.
            if (r.at("status") == "WARNING") {
                // Any other test that warns fails here, although a warning leaves the exit status
                // at 0.
                EXPECT_EQ(r.at("name"), "resources-process-allocations");
            }
        }
    }
}

TEST(ValidatorCommandLine, PrintsTheSeedForReplay) {
    // Selecting the library tests is enough, since the seed belongs to the run and not to a test.
    const ValidatorRun run =
        runValidator({fixturePath("good"), "--include", "^library-", "--seed", "123456789"});
    EXPECT_NE(run.out.find("--seed 123456789"), std::string::npos) << run.out;
    EXPECT_EQ(run.report.at("seed"), 123456789u);
}

// The include pattern picks names that start with outputs- or lifecycle-, and the exclude pattern
// then removes those ending in -reset. So lifecycle-interleaved stays, while lifecycle-reset goes
// although it was included.
TEST(ValidatorCommandLine, IncludeAndExcludeSelectByName) {
    const ValidatorRun run = runValidator({fixturePath("good"), "--strictness", "10", "--include",
                                           "^(outputs|lifecycle)-", "--exclude", "-reset$"});
    // A set will do, as the question is which names occur and not how often.
    std::set<std::string> names;
    for (const auto &r : run.report.at("results")) names.insert(r.at("name"));
    EXPECT_TRUE(names.count("outputs-bin-counts"));
    EXPECT_TRUE(names.count("lifecycle-interleaved"));
    EXPECT_FALSE(names.count("lifecycle-reset"));
    EXPECT_FALSE(names.count("descriptor-strings"));
    // library-load runs to find the plugins but is reported only when selected.
    EXPECT_FALSE(names.count("library-load"));
}

TEST(ValidatorCommandLine, PluginOptionSelectsOnePlugin) {
    const ValidatorRun run = runValidator(
        {MIRL_TEST_PLUGIN_PATH, "--plugin", "mirl-test-plugin-freq", "--include", "^descriptor-"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object());
    // This is the number of descriptor tests at the default strictness for one plugin. Adding such
    // a test, or moving it to another level, changes the count.
    ASSERT_EQ(run.report.at("results").size(), 4u);
    for (const auto &r : run.report.at("results"))
        EXPECT_EQ(r.at("plugin"), "mirl-test-plugin-freq");
}

TEST(ValidatorCommandLine, BareFileNameMeansTheFileInTheCurrentDirectory) {
    // dlopen alone would search the library path for "fixture-good.so" and not find it.
    const ValidatorRun run =
        runValidator({"fixture-good.so", "--include", "^library-"}, true, MIRL_FIXTURE_DIR);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object());
    // The report must give the directory joined to the name, not the bare name from the command
    // line.
    EXPECT_EQ(run.report.at("library"), fixturePath("good"));
}

// Status 2 stands for a command line that cannot be used, as opposed to 1 for a library that
// fails. The cases include 11, one above the highest strictness used here, and an empty argument
// list.
TEST(ValidatorCommandLine, RefusesBadArgumentsWithStatus2) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{fixturePath("good"), "--strictness", "11"}, "strictness"},
        {{fixturePath("good"), "--plugin", "nope"}, "no plugin \"nope\""},
        {{fixturePath("good"), "--include", "("}, "regular expression"},
        {{fixturePath("good"), "--timeout", "0"}, "timeout"},
        {{}, "no library"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // No --json is added, so that the empty case really passes no arguments.
        const ValidatorRun run = runValidator(c.args, false);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A library that cannot be opened is a failed test and not a bad argument, hence status 1 and a
// full report. The tests that need the library must show as SKIPPED rather than vanish.
TEST(ValidatorCommandLine, MissingLibraryFailsLoadAndSkipsTheRest) {
    const ValidatorRun run = runValidator({"/nonexistent/plugin.so"});
    EXPECT_EQ(run.exitStatus, 1);
    ASSERT_TRUE(run.report.is_object());
    for (const auto &r : run.report.at("results"))
        EXPECT_EQ(r.at("status"), r.at("name") == "library-load" ? "FAILED" : "SKIPPED")
            << r.dump();
}

TEST(ValidatorCommandLine, JunitReportHasOneCasePerResult) {
    const std::string junit =
        testing::TempDir() + "mirl-validate-junit-" + std::to_string(getpid()) + ".xml";
    const ValidatorRun run =
        runValidator({fixturePath("nan-output"), "--junit", junit, "--seed", "2"});
    const std::string xml = readText(junit);
    std::remove(junit.c_str());
    size_t cases = 0;
    // Each search starts one character after the last match, so no element is counted twice. The
    // space in the pattern keeps longer tag names from matching.
    for (size_t at = xml.find("<testcase "); at != std::string::npos;
         at = xml.find("<testcase ", at + 1))
        ++cases;
    EXPECT_EQ(cases, run.report.at("results").size());
    EXPECT_NE(xml.find("name=\"outputs-finite-values\""), std::string::npos);
    EXPECT_NE(xml.find("<failure message="), std::string::npos);
    // The fixture has one fault, and so one failure in the whole report.
    EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
}

} // namespace
