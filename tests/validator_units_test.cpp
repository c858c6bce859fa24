// The validator's pieces on their own: isolation of a crashing, hanging or chatty test, the
// child's message, the export reader and the XML escaping of reasons.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "validator/ElfSymbols.h"
#include "validator/Isolation.h"
#include "validator/Report.h"
#include "validator/Resources.h"

using namespace MirlValidate;

namespace {

// Dies from SIGABRT before an outcome can be sent.
void aborts(const Context &, Outcome &) { std::abort(); }
// pause returns after a handled signal, hence the loop around it.
void hangs(const Context &, Outcome &) {
    for (;;) pause();
}
void chatters(const Context &, Outcome &out) {
    // A plugin writing to standard output must not end up in the result.
    std::printf("{\"status\":\"FAILED\"}\n");
    // Flushed at once, so that the text leaves the child however it ends.
    std::fflush(stdout);
    // The status is left alone: the warning by itself must turn the result into Status::Warning.
    out.warnings.push_back("noted");
}
void fails(const Context &, Outcome &) { throw TestFailure("the reason"); }
// Ends with status 0 but sends no outcome, which must not pass for success.
void exitsEarly(const Context &, Outcome &) { _exit(0); }

// Declared early because the table below takes their addresses; the definitions stand beside the
// tests that use them.
void floodsForever(const Context &, Outcome &);
void forksAHelper(const Context &, Outcome &);
void startsSessions(const Context &, Outcome &);

// The child of runIsolated is a fresh image of this program: it finds these by name.
const bool registered = registerTestCases({
    {"aborts", "", 1, Scope::Library, aborts},
    {"hangs", "", 1, Scope::Library, hangs},
    {"chatters", "", 1, Scope::Library, chatters},
    {"fails", "", 1, Scope::Library, fails},
    {"exits-early", "", 1, Scope::Library, exitsEarly},
    {"floods", "", 1, Scope::Library, floodsForever},
    {"forks", "", 1, Scope::Library, forksAHelper},
    {"starts-sessions", "", 1, Scope::Library, startsSessions},
});

// Each case ends the child in a different way and names the status and a part of the reason that
// runIsolated must make of it.
TEST(ValidatorIsolation, ChildOutcomesBecomeStatuses) {
    // The table is registered during static initialisation, before main, so it is filled by the
    // time a child looks up its test.
    ASSERT_TRUE(registered);
    const struct {
        const char *name;
        void (*run)(const Context &, Outcome &);
        double timeout;
        Status status;
        const char *reasonPart;
    } cases[] = {
        {"aborts", aborts, 30, Status::Crashed, "SIGABRT"},
        {"hangs", hangs, 0.3, Status::Timeout, "no result after 0.3 s"},
        {"chatters", chatters, 30, Status::Warning, "noted"},
        {"fails", fails, 30, Status::Failed, "the reason"},
        {"exits-early", exitsEarly, 30, Status::Crashed, "exited with status 0 without a result"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TestCase test = {c.name, "", 1, Scope::Library, c.run};
        // A negative start value shows whether runIsolated has set the time at all.
        double seconds = -1;
        const Outcome o = runIsolated(test, Context(), c.timeout, seconds);
        // Compared as text, so that a failure prints the names of the statuses.
        EXPECT_EQ(statusName(o.status), std::string(statusName(c.status)));
        EXPECT_NE(o.reason.find(c.reasonPart), std::string::npos) << o.reason;
        EXPECT_GE(seconds, 0.0);
    }
}

void floodsForever(const Context &, Outcome &) {
    // A line break followed by 4095 zero bytes, since the elements without an initialiser are
    // zero.
    static const char line[4096] = {'\n'};
    for (;;)
        if (write(STDOUT_FILENO, line, sizeof line) < 0) std::abort();
}

// The child writes without pause, so its output must be drained while the 0.5 s timeout keeps
// running.
TEST(ValidatorIsolation, EndlessOutputIsCountedAndDoesNotStopTheClock) {
    // What the validator passes on goes to our standard error: away with it for this test.
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    dup2(null, STDERR_FILENO);
    // Standard error now refers to the same open file, so this descriptor is no longer needed.
    close(null);
    const TestCase test = {"floods", "", 1, Scope::Library, floodsForever};
    double seconds = -1;
    const Outcome o = runIsolated(test, Context(), 0.5, seconds);
    // Put back before the checks, because a failing ASSERT returns and would leave later tests
    // without standard error.
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(statusName(o.status), std::string("TIMEOUT")) << o.reason;
    EXPECT_LT(seconds, 10.0);
    // The whole flood gives one warning, not one for each piece that was read.
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_NE(o.warnings[0].find("to standard output and error (1 MiB shown)"), std::string::npos)
        << o.warnings[0];
}

// The test's child writes the process IDs of what it started, one a line, to the file that
// VALIDATOR_HELPER_PIDS names.
void notePid(pid_t pid) {
    // Opened for appending, as several processes add their lines to the same file.
    std::FILE *f = std::fopen(std::getenv("VALIDATOR_HELPER_PIDS"), "a");
    if (!f) std::abort();
    std::fprintf(f, "%ld\n", long(pid));
    std::fclose(f);
}

// Returns while its helper lives on, so the test itself is over and must be reported as PASSED.
void forksAHelper(const Context &, Outcome &) {
    const pid_t helper = fork();
    if (helper == 0) {
        // The helper must not return from here, or it would carry on as a second copy of the test
        // child.
        for (;;) pause();
    }
    notePid(helper);
}

// Helpers that leave the child's process group and session, the way a daemon does: one whose
// parent is still alive when the test ends, and one orphaned at once.
void startsSessions(const Context &, Outcome &) {
    // Each round records two processes, the middle one and its helper, which makes four lines in
    // all.
    for (int i = 0; i < 2; ++i) {
        const pid_t middle = fork();
        if (middle == 0) {
            // A freshly forked process leads no group, so setsid succeeds; the helper forked next
            // is born into the new session.
            setsid();
            const pid_t helper = fork();
            if (helper == 0) {
                for (;;) pause();
            }
            notePid(helper);
            // In round 0 the middle process stays as the helper's parent; in round 1 it exits and
            // orphans the helper.
            if (i == 0) {
                for (;;) pause();
            }
            // _exit keeps this copy from running exit handlers or flushing buffers inherited from
            // the test child.
            _exit(0);
        }
        notePid(middle);
    }
    // Until the helpers are recorded too (four lines), with room for a loaded machine.
    for (int wait = 0; wait < 1000; ++wait) {
        std::ifstream in(std::getenv("VALIDATOR_HELPER_PIDS"));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        if (lines >= 4) break;
        // 1000 rounds of 10 ms wait about 10 s at most, which stays below the 20 s the test
        // allows.
        usleep(10000);
    }
}

// Dead: gone, or a zombie that whoever inherited it has not reaped yet.
bool gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name before the state may contain a parenthesis itself, so the last one counts.
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}

// Covers a helper in the child's own process group and helpers that have moved to other sessions.
// Both must be dead by the time runIsolated returns.
TEST(ValidatorIsolation, KillsWhatTheTestStartedAndDoesNotWaitForIt) {
    const struct {
        const char *name;
        // How many process IDs the case must have recorded; fewer would mean that some process
        // went unchecked.
        size_t pids;
    } cases[] = {{"forks", 1}, {"starts-sessions", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pids =
            testing::TempDir() + "validator-helpers-" + std::to_string(getpid()) + "-" + c.name;
        std::remove(pids.c_str());
        setenv("VALIDATOR_HELPER_PIDS", pids.c_str(), 1);
        // No function is needed on this side, as the child finds the registered one by its name.
        const TestCase test = {c.name, "", 1, Scope::Library, nullptr};
        double seconds = -1;
        // The helpers hold the child's pipes open for as long as they live.
        const Outcome o = runIsolated(test, Context(), 30, seconds);
        unsetenv("VALIDATOR_HELPER_PIDS");
        EXPECT_EQ(statusName(o.status), std::string("PASSED")) << o.reason;
        // Waiting for the helpers to close the pipes would last until the 30 s timeout and fail
        // here.
        EXPECT_LT(seconds, 20.0);
        std::ifstream in(pids);
        std::vector<long> started;
        for (long pid; in >> pid;) started.push_back(pid);
        std::remove(pids.c_str());
        EXPECT_EQ(started.size(), c.pids);
        for (long pid : started) {
            EXPECT_TRUE(gone(pid)) << "process " << pid << " outlived its test";
            if (!gone(pid)) kill(pid_t(pid), SIGKILL);
        }
    }
}

// The reason holds quotes and a line break, so the round trip also covers the escaping.
TEST(ValidatorIsolation, MessageRoundTripsAndRejectsTruncation) {
    Outcome o;
    o.status = Status::Warning;
    o.reason = "why \"quoted\"\n";
    o.warnings = {"a", "b"};
    o.plugins = {"p-1", "#1"};
    const std::string text = encodeOutcome(o);
    Outcome back;
    ASSERT_TRUE(decodeOutcome(text, back));
    EXPECT_EQ(back.status, Status::Warning);
    EXPECT_EQ(back.reason, o.reason);
    EXPECT_EQ(back.warnings, o.warnings);
    EXPECT_EQ(back.plugins, o.plugins);
    // Cuts the message to nothing, to one byte, to half, and to all but its last byte.
    for (size_t cut : {size_t(0), size_t(1), text.size() / 2, text.size() - 1}) {
        Outcome partial;
        EXPECT_FALSE(decodeOutcome(text.substr(0, cut), partial)) << cut;
    }
    // This message is complete and well formed, but its status is not a known name.
    EXPECT_FALSE(decodeOutcome(
        "{\"status\":\"GREAT\",\"reason\":\"\",\"warnings\":[],\"plugins\":[]}", back));
}

std::string fixture(const std::string &fault) {
    return std::string(MIRL_FIXTURE_DIR) + "/fixture-" + fault + ".so";
}

TEST(ValidatorElfSymbols, ListsWhatAFixtureExports) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(readExportedSymbols(fixture("good"), names, error)) << error;
    EXPECT_EQ(names, std::vector<std::string>{"mirlGetPluginDescriptor"});
    // The vectors are used again, so the second call must replace the names of the first for the
    // comparison to hold.
    ASSERT_TRUE(readExportedSymbols(fixture("extra-export"), names, error)) << error;
    // Sorted because the order of the symbols in the file is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fixtureHelperVersion", "mirlGetPluginDescriptor"}));
}

TEST(ValidatorElfSymbols, RefusesWhatIsNotAWholeSharedObject) {
    std::ifstream in(fixture("good"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure that both cuts below really remove something. The first 64 bytes are the header
    // of a 64-bit ELF file, so that case is recognised as ELF but refers to tables beyond its end.
    ASSERT_GT(whole.size(), 4096u);
    const std::string dir = testing::TempDir();
    const struct {
        const char *name;
        std::string content;
        const char *reasonPart;
    } cases[] = {
        {"empty", "", "not an ELF file"},
        {"text", "hello, not a library\n", "not an ELF file"},
        {"header-only", whole.substr(0, 64), "outside the file"},
        {"cut-in-half", whole.substr(0, whole.size() / 2), "outside the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "mirl-elf-" + c.name + "-" + std::to_string(getpid());
        // The temporary stream closes at the end of the statement, so the content is written
        // before the file is read.
        std::ofstream(path, std::ios::binary) << c.content;
        std::vector<std::string> names;
        std::string error;
        EXPECT_FALSE(readExportedSymbols(path, names, error));
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
        std::remove(path.c_str());
    }
    std::vector<std::string> names;
    std::string error;
    EXPECT_FALSE(readExportedSymbols(dir + "mirl-elf-missing", names, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(ValidatorReport, JunitEscapesReasons) {
    Result r;
    r.test = "outputs-bin-counts";
    r.plugin = "p";
    r.outcome.status = Status::Failed;
    r.outcome.reason = "output \"a<b>\" & more";
    const std::string path =
        testing::TempDir() + "mirl-junit-escape-" + std::to_string(getpid()) + ".xml";
    std::string error;
    ASSERT_TRUE(writeJunit(path, RunInfo{"lib.so", 1, 5}, {r}, error)) << error;
    std::ifstream in(path);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_NE(xml.find("message=\"output &quot;a&lt;b&gt;&quot; &amp; more\""), std::string::npos)
        << xml;
    // The raw text must not appear anywhere, inside the attribute or outside it.
    EXPECT_EQ(xml.find("a<b>"), std::string::npos);
}

TEST(ValidatorResources, CountsEveryKindOfHeapAllocationWhileEnabled) {
    if (!allocationCountingAvailable()) GTEST_SKIP() << "this build cannot count allocations";
    // volatile: the compiler may otherwise drop an allocation whose result is never used.
    void *volatile kept = nullptr;
    // The checks use the difference from here, so the counter need not start at 0.
    const uint64_t before = allocationCount();
    kept = std::malloc(16); // not counted yet
    std::free(kept);
    setAllocationCounting(true);
    kept = std::malloc(16);
    std::free(kept);
    kept = strdup("text");
    std::free(kept);
    int *volatile number = new int(3);
    delete number;
    setAllocationCounting(false);
    kept = std::malloc(16); // no longer counted
    std::free(kept);
    // malloc, strdup and new count one each. The frees add nothing, and neither do the two mallocs
    // made while counting was off.
    EXPECT_EQ(allocationCount() - before, 3u);
}

} // namespace
