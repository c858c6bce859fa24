// mirl-host's output files end to end: every format's exact bytes, output paths that must be
// refused, files that survive a failed or interrupted run, and the streaming run's bounds.
// MIRL_HOST_BINARY and MIRL_TEST_PLUGIN_DIR come from tests/host.cmake.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/src/Writers.h"
#include "tests/host_run.h"

using HostTest::readFile;
using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

// Serves two ends: the search path handed to the host for its plugins, and the text that the
// golden test swaps for DIR before it takes a digest.
const std::string pluginDir = MIRL_TEST_PLUGIN_DIR;

// Splits on runs of whitespace and knows no quoting, so an argument that itself holds a space
// cannot be written in a golden case's input. Blank text gives no words.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// 64-bit FNV-1a: a stable digest, so that the expected bytes fit in the table below.
uint64_t digest(const std::string &bytes) {
    // The empty string digests to this starting value.
    uint64_t h = 0xcbf29ce484222325ull;
    // The loop variable must be unsigned char: with a signed char, a byte from 0x80 up would be
    // sign-extended and flip the upper 56 bits of h as well.
    for (unsigned char c : bytes) {
        // The exclusive or comes before the multiplication; swapping the two gives another hash
        // and would invalidate the whole table. The product wraps modulo 2^64, which is well
        // defined for unsigned types.
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// What a sink of the format writes for the run, fed by feed(sink) between begin and finish.
template <class Feed>
std::string sinkText(const char *format, const MirlHost::RunInfo &run, Feed feed) {
    // An unnamed file that vanishes on fclose, so nothing is left on disk. It is open for both
    // writing and reading, which the read-back below needs.
    std::FILE *out = std::tmpfile();
    auto sink = MirlHost::makeFormatSink(format, out);
    sink->begin(run);
    feed(*sink);
    sink->finish(run);
    // A stream opened for update must be repositioned between its last write and its first read;
    // this also flushes what the sink left in the buffer.
    std::rewind(out);
    std::string text;
    char buf[65536];
    // Appends by the count that fread returned, not up to a terminator, so a zero byte in the
    // output would be kept and compared too.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains the sought text is
// not replaced again. The sought text must not be empty: it would match at each position and the
// loop would not end.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the
// bytes are on file before the caller starts a host. An existing file is truncated first.
void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A 16-bit PCM WAV file, written by hand so that the test needs no audio library.
std::string wavBytes(uint16_t channels, uint32_t rate, const std::vector<int16_t> &samples) {
    // Lowest byte first, as RIFF wants whatever the machine's own order: 1636 is 0x664 and becomes
    // the bytes 64 06 00 00.
    auto u32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // Samples are counted over all channels and take two bytes each: 800 mono samples make 1600
    // bytes of data.
    const uint32_t data = uint32_t(samples.size() * 2);
    // The RIFF size leaves out its own first 8 bytes, so it is 36 bytes of remaining header plus
    // the data. The format tag 1 means plain PCM. For three channels at 8000 Hz the byte rate is
    // 8000 * 3 * 2 = 48000 and a frame takes 6 bytes.
    std::string w = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) +
                    u32(rate) + u32(rate * channels * 2) + u16(uint16_t(channels * 2)) + u16(16) +
                    "data" + u32(data);
    // The samples must come interleaved, frame by frame. The cast keeps the two's complement bits:
    // -16384 becomes 0xC000 and is stored as 00 C0.
    for (int16_t v : samples) w += u16(uint16_t(v));
    return w;
}

// The names in a directory, "." and ".." left out.
std::set<std::string> listing(const std::string &dir) {
    // A set, because readdir gives names in no particular order and the tests compare whole
    // directories.
    std::set<std::string> names;
    // A directory that cannot be opened yields an empty set, not an error; a comparison with the
    // expected names then fails.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // Other names that begin with a dot are kept. The interrupted-run test counts on that
            // to see the host's temporaries.
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Starts mirl-host with default signal dispositions and, when dataLimit is not 0, at most
// that many bytes of data memory (heap and private mappings).
pid_t startHost(const std::vector<std::string> &args, const std::string &mirlPath,
                const std::string &outPath, const std::string &errPath, rlim_t dataLimit = 0) {
    // The plugin scan cache in a directory of this test's own (removed when the test ends),
    // neither in the user's home nor beside the outputs that the tests list.
    static const HostTest::TempDir scanCache;
    const std::string cache = scanCache.path();
    // Everything up to execv happens in the child, so the changed signals, limit, streams and
    // environment do not reach the test process. The parent goes straight to the return and must
    // collect the child with waitFor.
    const pid_t pid = fork();
    if (pid == 0) {
        // execv wants pointers to writable characters. The argv entries point into this copy and
        // into program, so neither may be changed once the pointers are taken.
        std::vector<std::string> copy = args;
        std::string program = MIRL_HOST_BINARY;
        std::vector<char *> argv{&program[0]};
        for (auto &a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // A signal that is ignored stays ignored across execv. If the tests were started with
        // SIGINT ignored, as shells do for some background jobs, the interrupt test would
        // otherwise wait for a host that does not react.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        if (dataLimit) {
            // Soft and hard limit are equal, so the host cannot raise its own bound again. The
            // limit survives execv.
            const rlimit limit{dataLimit, dataLimit};
            // _exit skips the exit handlers and the stdio buffers copied from the test process,
            // which would otherwise run or be written twice. The codes 125, 126 and 127 tell the
            // failing step: limit, redirection or execv.
            if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(125);
        }
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) {
            _exit(126);
        }
        setenv("MIRL_PATH", mirlPath.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since on success it does not return.
        _exit(127);
    }
    return pid;
}

// Exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid) {
    // Without WUNTRACED, waitpid returns only for a child that has ended, so a status that is not
    // an exit must be a signal. SIGINT (2) gives 130 and SIGTERM (15) gives 143. A host that
    // itself calls exit(130) looks the same as one that SIGINT ended.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when the first newline is also the last character. An empty text, a text without a final
// newline and "a\nb\n" all fail, so an error message must be complete and must not spread over
// lines.
bool isOneLine(const std::string &s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The bytes of every format, as mirl-host wrote them when it still held every feature in
// memory until the end. The library's directory is written as DIR, so the digests do not
// depend on where the tree was built.

struct GoldenCase {
    const char *plugin;
    // The host's arguments for the signal as one string, which words() splits; it also serves as
    // part of the failure message.
    const char *input;
    const char *format;
    // Taken over the output after the plugin directory has been replaced, so a digest of the raw
    // file will not match where that path occurs in it.
    uint64_t digest;
};

// googletest finds this by argument-dependent lookup and uses it to print a failing parameter. It
// must stay in the namespace of GoldenCase, or the raw bytes of the struct are shown instead.
void PrintTo(const GoldenCase &c, std::ostream *out) {
    *out << c.plugin << " " << c.input << " --format " << c.format;
}

// Holds no state; it only ties the parameter type to the suite. The output directory is made
// afresh inside the test body.
class HostGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(HostGolden, FormatBytesAreUnchanged) {
    const GoldenCase &c = GetParam();
    TempDir dir;
    const std::string out = dir.path("features");
    std::vector<std::string> args = {"run", c.plugin};
    for (const auto &w : words(c.input)) args.push_back(w);
    args.insert(args.end(), {"--format", c.format, "-o", out});
    // The labels format cannot take every output of this plugin at once, which a case in the
    // failed-run test below relies on, so one output is chosen here.
    if (std::string(c.format) == "labels") args.insert(args.end(), {"--output", "notes-regions"});
    const Result r = runHost(args, pluginDir);
    // Fatal, because after a failed run there are no features to digest and a second message about
    // the bytes would only distract from the host's own error.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = replaceAll(readFile(out), pluginDir, "DIR");
    EXPECT_EQ(digest(bytes), c.digest) << c.plugin << " " << c.input << " " << c.format;
}

// Two plugins, three inputs and four formats make 24 cases. The six labels rows share one digest,
// as the chosen output gives the same bytes for both plugins and all three inputs. A digest may
// change only together with a deliberate change of a format's bytes.
const GoldenCase goldenCases[] = {
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "table",
     0x123fa13bf29a4ebeull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "csv", 0x77726817d5b7abc0ull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "json", 0xd4185072824ee4ccull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "labels",
     0xe943a6bdf443ff59ull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "table", 0xda6d8c0a95a3a2bfull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "csv",
     0xbe13fff94c688fbbull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "json", 0x09e43a7cf28bbb48ull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "table",
     0xacfef407416551c7ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "csv",
     0x5d6bb715af27d057ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "json",
     0x0a117ae2f91e6e4aull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "labels",
     0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "table",
     0xc750a9387b4c3f66ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "csv",
     0x0f668379764e774cull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "json",
     0x1947e2332dba9b45ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "labels",
     0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "table", 0xda6d8c0a95a3a2bfull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "csv", 0xbe13fff94c688fbbull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "json", 0x4910587e78ec316cull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256",
     "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "table",
     0xeb6a919b419529d9ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "csv",
     0x198c4e4d6a88d721ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "json",
     0x79ff3903e505b530ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "labels",
     0xe943a6bdf443ff59ull},
};

INSTANTIATE_TEST_SUITE_P(Formats, HostGolden, ::testing::ValuesIn(goldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) {
                             // Test names must be unique within the suite and hold only letters,
                             // digits and underscores. The index makes them unique, as in
                             // "0_table", because each format occurs six times. Inserting a case
                             // in the middle renames the ones after it.
                             return std::to_string(info.index) + "_" + info.param.format;
                         });

// ---------------------------------------------------------------------------------------------
// Output paths that would destroy a file are refused before anything is written.

struct ConflictCase {
    const char *name;
    std::vector<std::string> outputs; // arguments naming the outputs
    // A part of the expected message, not the whole of it, so the paths in the message need not be
    // known here.
    const char *says;
};

TEST(HostOutputSafety, AnOutputThatIsTheInputOrAnotherOutputIsRefused) {
    const ConflictCase cases[] = {
        {"-o names the input", {"-o", "in.png"}, "is the input file"},
        {"-o is a symlink to the input", {"-o", "link.wav"}, "is the input file"},
        {"-o is a hard link to the input", {"-o", "hard.wav"}, "is the input file"},
        {"--plot names the input", {"--plot", "in.png"}, "is the input file"},
        {"-o and --plot are one new file", {"-o", "x.svg", "--plot", "./x.svg"}, "same file"},
        {"one new file through a directory link",
         {"-o", "x.svg", "--plot", "here/x.svg"},
         "same file"},
        {"one existing file through a symlink",
         {"-o", "old.svg", "--plot", "old-link.svg"},
         "same file"},
    };
    // Each case gets its own directory with the same files, so damage done by one case cannot hide
    // in, or spill over into, the next.
    for (const ConflictCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Audio under an image's name: libsndfile reads by content, and --plot wants the suffix.
        const std::string audio = wavBytes(1, 8000, std::vector<int16_t>(800, 1000));
        writeFile(dir.path("in.png"), audio);
        writeFile(dir.path("old.svg"), "old");
        // The target is relative and is resolved from the link's own directory, so the link works
        // wherever the temporary directory lies.
        ASSERT_EQ(symlink("in.png", dir.path("link.wav").c_str()), 0);
        // A hard link has no target to follow: both names are equal in rank and lead to one inode.
        // Resolving paths cannot reveal it, only comparing the identity of the files can.
        ASSERT_EQ(link(dir.path("in.png").c_str(), dir.path("hard.wav").c_str()), 0);
        // A link to its own directory makes here/x.svg and x.svg one place although no file exists
        // there yet, so there is no inode to compare and the parent directories must be resolved.
        ASSERT_EQ(symlink(".", dir.path("here").c_str()), 0);
        ASSERT_EQ(symlink("old.svg", dir.path("old-link.svg").c_str()), 0);
        // Taken after the links are made and before the run, so any later difference is the host's
        // doing.
        const auto before = listing(dir.path());

        std::vector<std::string> args = {"run", "mirl-test-plugin", dir.path("in.png"), "--format",
                                         "csv"};
        // Options pass through unchanged and the other words become paths in the temporary
        // directory. An output name in the table therefore must not begin with a dash.
        for (const auto &o : c.outputs) args.push_back(o[0] == '-' ? o : dir.path(o));
        const Result r = runHost(args, pluginDir);
        // Refused arguments give 2, whereas an output that cannot be opened gives 1 in a later
        // test.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(readFile(dir.path("in.png")), audio);
        EXPECT_EQ(readFile(dir.path("old.svg")), "old");
        // In the cases with a new file this also proves that x.svg was not created, not even
        // empty.
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// A run that fails, or is interrupted, leaves every output file as it was and no temporary
// beside it.

TEST(HostOutputSafety, AFailedRunLeavesTheOldFilesAndNoTemporary) {
    // Each case has sound output paths and fails for another reason, so the failure comes from the
    // run and not from the check of the paths.
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"unknown output", {"run", "mirl-test-plugin", "--signal", "noise", "--output", "nope"}},
        {"parameter out of range",
         {"run", "mirl-test-plugin", "--signal", "noise", "--param", "produce_output=7"}},
        {"block the plugin cannot take",
         {"run", "mirl-test-plugin-freq", "--signal", "noise", "--block", "1000"}},
        {"labels of every output",
         {"run", "mirl-test-plugin", "--signal", "noise", "--format", "labels"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string features = dir.path("features.csv"), plot = dir.path("plot.png");
        writeFile(features, "old features\n");
        writeFile(plot, "old plot");
        // A mode that the usual umask of 022 would not give to a new file, so a target that was
        // quietly deleted and made again would show as 0644.
        ASSERT_EQ(chmod(features.c_str(), 0640), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", features, "--plot", plot});
        const Result r = runHost(args, pluginDir);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_EQ(readFile(features), "old features\n");
        EXPECT_EQ(readFile(plot), "old plot");
        struct stat st;
        ASSERT_EQ(stat(features.c_str(), &st), 0);
        // The mask drops the file type, which st_mode holds in its upper bits, and keeps the
        // permissions with the set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"features.csv", "plot.png"}));
    }
}

TEST(HostOutputSafety, AnInterruptedRunLeavesTheOldFileAndNoTemporary) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const std::string features = dir.path("features.csv");
        writeFile(features, "old\n");
        // Long enough never to finish: a million seconds of noise.
        const pid_t pid = startHost({"run", "mirl-test-plugin", "--signal", "noise", "--duration",
                                     "1000000", "-o", features, "--plot", dir.path("p.svg")},
                                    pluginDir, dir.path("out"), dir.path("err"));
        // Wait for both temporaries, so that the signal comes while the run is writing.
        bool writing = false;
        // Polls for up to 1000 * 10 ms, about ten seconds, and stops as soon as both temporaries
        // are seen. A fixed sleep would be either too short on a loaded machine or wasteful on
        // others.
        for (int i = 0; i < 1000 && !writing; ++i) {
            int temporaries = 0;
            // Temporaries are told by their leading dot. The other names here, out, err and
            // features.csv, have none, and -o and --plot account for one each. A change to the
            // host's naming of temporaries must be followed here.
            for (const auto &n : listing(dir.path())) temporaries += n[0] == '.';
            writing = temporaries == 2;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Not fatal on purpose of the next lines: the child must still be signalled and collected,
        // or a run of a million seconds would be left behind.
        EXPECT_TRUE(writing);
        kill(pid, sig);
        EXPECT_EQ(waitFor(pid), 128 + sig);
        EXPECT_EQ(readFile(features), "old\n");
        // The plot had no earlier file, so p.svg must be absent, not merely empty. The names out
        // and err are the redirected streams that startHost made.
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"err", "features.csv", "out"}));
    }
}

TEST(HostOutputSafety, ASuccessfulRunReplacesTheTargetKeepingItsModeAndLinks) {
    TempDir dir;
    const std::vector<std::string> run = {"run",      "mirl-test-plugin", "--signal",
                                          "impulse",  "--duration",       "1",
                                          "--output", "instants"};
    // Neither a format nor an output file is given, so the features come back on standard output.
    // The comparison with the csv files below holds only while csv is the host's default format.
    const Result expected = runHost(run, pluginDir);
    ASSERT_EQ(expected.status, 0) << expected.err;

    writeFile(dir.path("kept.csv"), "old\n");
    // An unusual mode, which a newly created file would hardly get by chance; finding it again
    // shows that the mode was carried over.
    ASSERT_EQ(chmod(dir.path("kept.csv").c_str(), 0604), 0);
    ASSERT_EQ(symlink("kept.csv", dir.path("link.csv").c_str()), 0);
    // The first name leads through a symlink to the existing kept.csv; the second does not exist
    // yet. One run thus replaces a file and the other creates one.
    for (const char *name : {"link.csv", "new.csv"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = run;
        args.insert(args.end(), {"--format", "csv", "-o", dir.path(name)});
        const Result r = runHost(args, pluginDir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path(name)), expected.out);
    }
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. A host that renamed its
    // temporary onto the link's name would leave a regular file here and kept.csv with its old
    // text.
    ASSERT_EQ(lstat(dir.path("link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.path("kept.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process, and a file created by another thread in between would get the wrong mode.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(dir.path("new.csv").c_str(), &st), 0);
    // A new output must have the mode that a plain open for writing gives, 0644 under a mask of
    // 022, and not the narrower mode that temporaries often have.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"kept.csv", "link.csv", "new.csv"}));
}

TEST(HostOutputSafety, DevicesPipesAndStandardOutputAreWrittenDirectly) {
    TempDir dir;
    const std::vector<std::string> run = {
        "run", "mirl-test-plugin", "--signal", "impulse",  "--duration",
        "1",   "--output",         "instants", "--format", "csv"};
    const Result expected = runHost(run, pluginDir);
    ASSERT_EQ(expected.status, 0) << expected.err;
    // If nothing were written at all, the comparisons below would agree on empty text and prove
    // nothing.
    ASSERT_FALSE(expected.out.empty());
    for (const char *path : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(path);
        std::vector<std::string> args = run;
        args.insert(args.end(), {"-o", path});
        const Result r = runHost(args, pluginDir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected.out);
    }
    {
        std::vector<std::string> args = run;
        args.insert(args.end(), {"-o", "/dev/null"});
        EXPECT_EQ(runHost(args, pluginDir).status, 0);
        struct stat st;
        // Writing a temporary and renaming it over the path would turn the device into a regular
        // file, given the rights to do so. It must still be a character device.
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    {
        // The features are far less than a pipe holds, so the reader can wait until the end.
        const std::string fifo = dir.path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The reading end must be open before the host starts: opening a pipe for writing waits
        // until there is a reader. O_NONBLOCK lets this open return although there is no writer
        // yet.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        std::vector<std::string> args = run;
        args.insert(args.end(), {"-o", fifo});
        const Result r = runHost(args, pluginDir);
        EXPECT_EQ(r.status, 0) << r.err;
        // The pipe is read only after the host has ended. With no writer left, read returns the
        // stored bytes and then 0, so the loop ends without waiting.
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(reader);
        EXPECT_EQ(got, expected.out);
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(HostOutputSafety, AnOutputThatCannotBeWrittenIsReportedBeforeProcessing) {
    TempDir dir;
    // The unknown output would fail the run once it started; the path fails first.
    for (const std::vector<std::string> &out :
         {std::vector<std::string>{"--plot", dir.path("missing/p.png")},
          std::vector<std::string>{"-o", dir.path("missing/f.csv")},
          std::vector<std::string>{"-o", dir.path()}}) {
        // The second word is the path in each case, and the expected message below is built from
        // it as well.
        SCOPED_TRACE(out[1]);
        std::vector<std::string> args = {"run",   "mirl-test-plugin", "--signal",
                                         "noise", "--output",         "nope"};
        args.insert(args.end(), out.begin(), out.end());
        const Result r = runHost(args, pluginDir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the given text. The system's reason after the colon is left
        // unchecked, as its wording varies.
        EXPECT_EQ(r.err.rfind("mirl-host: cannot write " + out[1] + ": ", 0), 0u) << r.err;
    }
}

// ---------------------------------------------------------------------------------------------
// Memory stays bounded however long the run: each run below needs hundreds of megabytes when
// features or skipped audio are held, and gets 64 MB of data memory.

#if defined(__SANITIZE_ADDRESS__)
#define HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the address sanitizer by a macro, while clang answers through __has_feature. The
// two conditions are nested because a compiler without __has_feature could not parse the call,
// even behind a defined() in the same line.
#define HOST_SANITIZED 1
#endif
#endif

TEST(HostRunBounds, LongRunsAndHugeStepsStayInBoundedMemory) {
#ifdef HOST_SANITIZED
    // Returns from the test at this point; the code below is still compiled, so it cannot go stale
    // unnoticed in a sanitized build.
    GTEST_SKIP() << "the sanitizers' own memory does not fit a data limit";
#endif
    // 900 s at 8000 Hz are 7.2 million samples, and a step of 16 makes 450,000 blocks of them, so
    // even a small amount held for each block would break the limit.
    const std::vector<std::string> longRun = {
        "run",  "mirl-test-plugin", "--signal", "noise",   "--duration", "900", "--rate",
        "8000", "--step",           "16",       "--block", "16"};
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"csv", {"--format", "csv"}},
        {"json", {"--format", "json"}},
        {"table", {"--format", "table"}},
        {"labels", {"--format", "labels", "--output", "input-summary"}},
        {"plot", {"--format", "none", "--plot", "PLOT"}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = longRun;
        // The word PLOT stands for a path that is known only once the temporary directory exists.
        for (const auto &a : c.args) args.push_back(a == "PLOT" ? dir.path("p.png") : a);
        args.insert(args.end(), {"-o", dir.path("features")});
        // 64 << 20 is 67,108,864 bytes. startHost is used because it can set this limit in the
        // child before the host begins.
        const pid_t pid = startHost(args, pluginDir, dir.path("out"), dir.path("err"), 64 << 20);
        EXPECT_EQ(waitFor(pid), 0) << readFile(dir.path("err"));
    }
    {
        SCOPED_TRACE("a step of 2^31 - 1 over an hour of stereo at 48 kHz");
        // An hour at 48 kHz is 172,800,000 frames, fewer than the step of 2,147,483,647, so only
        // the block at time 0 is processed and the rest is skipped. Held as stereo floats, that
        // audio would take about 1.4 GB.
        const pid_t pid = startHost({"run", "mirl-test-plugin", "--signal", "noise", "--duration",
                                     "3600", "--rate", "48000", "--channels", "2", "--step",
                                     "2147483647", "--format", "csv", "-o", dir.path("features")},
                                    pluginDir, dir.path("out"), dir.path("err"), 64 << 20);
        EXPECT_EQ(waitFor(pid), 0) << readFile(dir.path("err"));
        // A successful exit alone would not show that the one block was processed; its row at time
        // 0 does.
        EXPECT_NE(readFile(dir.path("features")).find("input-summary,0.000000000"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// The table's order within an output comes from a bounded window.

namespace {

// Builds a table from pairs of output index and time, added in the order given. The index must be
// 0 or 1, as only outputs a and b exist.
std::string tableOf(const std::vector<std::pair<size_t, MirlHost::Nanoseconds>> &features) {
    MirlHost::RunInfo run;
    run.outputs.resize(2);
    run.outputs[0].info.identifier = "a";
    run.outputs[1].info.identifier = "b";
    return sinkText("table", run, [&](auto &sink) {
        for (const auto &f : features) {
            MirlHost::PlacedFeature p;
            p.time = f.second;
            // The label repeats the time in whole milliseconds, so 3,000,000 ns gives "3" and each
            // row can be recognised by its label alone.
            p.label = std::to_string(f.second / 1000000);
            sink.add(f.first, p);
        }
    });
}

// The label column of a table, row by row.
std::vector<std::string> labelsOf(const std::string &table) {
    std::vector<std::string> labels;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) labels.push_back(line.substr(line.rfind(' ') + 1));
    return labels;
}

} // namespace

TEST(HostTable, FeaturesAreMergedInTimeOrderAndALateOneIsWrittenLateNotDropped) {
    const MirlHost::Nanoseconds ms = 1000000;
    // The rows arrive at 3, 2, 1 and 2 ms and leave sorted by time. At 2 ms output a comes before
    // b although b was added first: the output's index decides between equal times.
    EXPECT_EQ(tableOf({{0, 3 * ms}, {1, 2 * ms}, {0, 1 * ms}, {0, 2 * ms}}),
              "    time  duration  output  values  label\n"
              "0.001000            a               1\n"
              "0.002000            a               2\n"
              "0.002000            b               2\n"
              "0.003000            a               3\n");

    std::vector<std::pair<size_t, MirlHost::Nanoseconds>> features;
    // Read from the host's own constant, so the test still overfills the window if its size is
    // changed.
    const size_t window = MirlHost::tableReorderWindow;
    for (size_t i = 0; i < window + 10; ++i)
        features.push_back({0, MirlHost::Nanoseconds(i + 1) * ms});
    // Time 0 would belong at the top, but it arrives after ten rows more than the window holds,
    // when the earliest rows must already have been released.
    features.push_back({0, 0});
    const auto labels = labelsOf(tableOf(features));
    ASSERT_EQ(labels.size(), window + 11);
    // The first row is still the one of 1 ms: what has left the window is not taken back. The
    // count below shows that the late row was neither lost nor doubled.
    EXPECT_EQ(labels[0], "1");
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "0"), 1);
}

// ---------------------------------------------------------------------------------------------
// More channels than the plugin takes: a warning says what is used.

TEST(HostChannels, MoreChannelsThanThePluginTakesAreWarnedAboutOnce) {
    {
        const Result r = runHost({"run", "mirl-test-plugin", "--signal", "noise", "--channels",
                                  "12", "--duration", "1", "--format", "none"},
                                 pluginDir);
        EXPECT_EQ(r.status, 0) << r.err;
        // The whole of standard error is compared, so a second copy of the warning, or one for
        // each block, would fail as well.
        EXPECT_EQ(r.err, "mirl-host: warning: the input has 12 channels and plugin "
                         "\"mirl-test-plugin\" takes at most 10; using channels 1 to 10 and "
                         "leaving out 11 to 12\n");
    }
    {
        // Three channels of 0.5, 0.25 and -0.5 (in 16-bit codes) mix down to their mean.
        TempDir dir;
        std::vector<int16_t> samples;
        // Each round adds one frame of three interleaved samples. In 16-bit codes 16384 / 32768 is
        // 0.5, 8192 gives 0.25 and -16384 gives -0.5.
        for (int i = 0; i < 64; ++i) samples.insert(samples.end(), {16384, 8192, -16384});
        writeFile(dir.path("three.wav"), wavBytes(3, 8000, samples));
        const Result r =
            runHost({"run", "fake-mono", dir.path("three.wav"), "--format", "csv"}, HOST_MONO_DIR);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("mirl-host: warning: the input has 3 channels and plugin "
                             "\"fake-mono\" takes one; mixing them down to mono"),
                  std::string::npos)
            << r.err;
        // (0.5 + 0.25 - 0.5) / 3 is 0.08333..., and the nearest float prints as 0.0833333358 with
        // nine digits. Taking only the first channel would give 0.5, and a plain sum 0.25. The
        // comma and the newline pin the number to a whole last column.
        EXPECT_NE(r.out.find(",0.0833333358\n"), std::string::npos) << r.out;
    }
}

// ---------------------------------------------------------------------------------------------
// The formats' numbers are the bytes printf gives, and json rows those of nlohmann's dump.

namespace {

std::string printed(const char *format, double v) {
    // Large enough even for the greatest double under "%.6f", which has 309 digits before the
    // point.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The nanosecond form as the format string "%s%llu.%09llu" writes it.
std::string printedSeconds(MirlHost::Nanoseconds t) {
    char buf[64];
    // Negating the smallest 64-bit value as a signed number would overflow. Subtracting in
    // unsigned arithmetic gives its magnitude, 2^63, correctly.
    const uint64_t a = t < 0 ? uint64_t(0) - uint64_t(t) : uint64_t(t);
    // The sign is written apart from the number, because -250,000,000 ns has 0 whole seconds and a
    // zero quotient could not carry it; the result is "-0.250000000".
    std::snprintf(buf, sizeof buf, "%s%llu.%09llu", t < 0 ? "-" : "",
                  static_cast<unsigned long long>(a / 1000000000),
                  static_cast<unsigned long long>(a % 1000000000));
    return buf;
}

// All features go to output a. Output b stays empty, so the document's form for an output without
// features is covered too.
std::string jsonOf(const std::vector<MirlHost::PlacedFeature> &features) {
    MirlHost::RunInfo run;
    run.outputs.resize(2);
    run.outputs[0].info.identifier = "a";
    run.outputs[1].info.identifier = "b";
    return sinkText("json", run, [&](auto &sink) {
        for (const auto &f : features) sink.add(0, f);
    });
}

} // namespace

TEST(HostNumbers, SameBytesAsPrintf) {
    std::vector<float> values = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-45f, 1.17e-38f, 3.4e38f, 123456.7f, 1e6f, 999999.5f,
        0.0001f, 0.00001f, 1e-5f, -1e-45f, INFINITY, -INFINITY, NAN, -NAN,
        // Integers on either side of where "%g" and "%.9g" take an exponent.
        999999.0f, -999999.0f, 128.0f, 999999936.0f, 1e9f, -1e9f, 16777216.0f, 16777218.0f,
        // Exactly half way at 6 or 9 digits (2^-10 = 0.0009765625, 2^-13 = 0.0001220703125).
        0x1p-10f, -0x1p-10f, 0x1p-13f, 0x1.8p-13f, 0x1.4p-20f, 1.0009765625f, 127.675461f};
    // Every exponent, with pseudo-random mantissas and signs.
    uint32_t bits = 12345;
    // The seed is fixed and the arithmetic wraps modulo 2^32, so each run tests the same values
    // and a failure can be repeated.
    for (int i = 0; i < 200000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float v;
        // Copies the bit pattern instead of converting the number, so subnormals, infinities and
        // NaNs can come up as well as ordinary values. A pointer cast would break the aliasing
        // rules.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    for (float v : values) {
        // Hexadecimal form is exact, so a failure names the very float and not a rounded
        // neighbour.
        SCOPED_TRACE(printed("%a", double(v)));
        // Fatal, so that a faulty formatter stops at the first value instead of reporting some
        // 200,000 of them.
        ASSERT_EQ(MirlHost::formatValue(v), printed("%.9g", double(v)));
        ASSERT_EQ(MirlHost::formatValueShort(v), printed("%g", double(v)));
    }

    std::vector<MirlHost::Nanoseconds> times = {
        0, 1, -1, 999999999, -999999999, 1000000000, 1500000000, -1500000000, INT64_MAX, INT64_MIN,
        INT64_MIN + 1,
        // Half way between microseconds, and around 10^15 ns.
        2500, -2500, 500, -500, 1000000500, 1000000499, 1000000501, 999999999999999,
        1000000000000000, 1000000000000500, -999999999999499};
    uint64_t t = 99;
    for (int i = 0; i < 100000; ++i) {
        t = t * 6364136223846793005ull + 1442695040888963407ull;
        // Small times (a run's) as well as the whole range.
        times.push_back(MirlHost::Nanoseconds(i % 2 ? t : t >> 20));
    }
    for (MirlHost::Nanoseconds time : times) {
        SCOPED_TRACE(time);
        ASSERT_EQ(MirlHost::formatSeconds(time), printedSeconds(time));
        // The expected text goes through a double, so the short form has to match printf's
        // rounding of that double, not the exact decimal rounding of the nanoseconds. The halfway
        // times in the list above are where the two can differ.
        ASSERT_EQ(MirlHost::formatSecondsShort(time), printed("%.6f", double(time) / 1e9));
    }
}

// The rows are written without a document; read back and dumped by nlohmann, the whole file
// must come out as the same bytes, labels that need escaping or are not UTF-8 included.
TEST(HostJson, RowsAreTheBytesOfTheDocumentsDump) {
    std::vector<MirlHost::PlacedFeature> features(6);
    features[0].time = 1500000000;
    features[0].values = {0.1f, -2.0f, 1e-7f, 3e20f};
    features[1].time = -250000000;
    features[1].hasDuration = true;
    features[1].duration = 750000001;
    features[1].label = "plain label";
    features[2].time = 7;
    // JSON has no NaN or infinity, so the first two become null, while the last two check that
    // zero keeps its sign.
    features[2].values = {NAN, INFINITY, 0.0f, -0.0f};
    features[2].label = "quote \" backslash \\ tab \t newline \n bell \x07 del \x7f";
    features[3].time = 123456789012345;
    // The bytes ff fe occur in no UTF-8 text. nlohmann's parser throws on them, so the sink must
    // have put something valid in their place before the text is read back.
    features[3].label = "utf-8 \xc3\xa9 and not \xff\xfe end";
    features[4].hasDuration = true;
    features[4].duration = 0;
    features[4].values = {1.0f};
    features[5].label = "\xe2\x82"; // cut short
    // Times and durations of every magnitude, which are written from the nanoseconds where
    // that gives the dump's bytes.
    uint64_t bits = 77;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        MirlHost::PlacedFeature f;
        // The shift runs from 4 to 59, so magnitudes reach from below 2^60 down to below 32 ns.
        // Every third time is negative.
        f.time = MirlHost::Nanoseconds(bits >> (4 + i % 56)) * (i % 3 ? 1 : -1);
        // The duration is set for even rounds too, where the flag is off; such a duration must not
        // appear in the row.
        f.hasDuration = i % 2;
        f.duration = MirlHost::Nanoseconds(bits % 1000000000000);
        // The remainder keeps the sign of the time, so the values lie between about -14286 and
        // 14286 and have long fractions.
        f.values = {float(f.time % 100000) / 7.0f};
        features.push_back(f);
    }
    const std::string text = jsonOf(features);
    const nlohmann::json doc = nlohmann::json::parse(text);
    ASSERT_EQ(doc["outputs"][0]["features"].size(), features.size());
    // dump writes object keys in sorted order and numbers in its own form. The sink must use the
    // same key order, indent, number form and escapes, or the text changes on the way through the
    // document.
    EXPECT_EQ(doc.dump(2) + "\n", text);
    EXPECT_TRUE(doc["outputs"][0]["features"][2]["values"][0].is_null());
    // The nanoseconds are kept as an exact integer, with no rounding through seconds.
    EXPECT_EQ(doc["outputs"][0]["features"][1]["durationNs"], 750000001);
}

// Rows are made a spooled piece at a time on several threads: with many outputs each spilling
// many pieces, every row still comes out once, in its output's order, outputs in turn.
TEST(HostFormats, ManyPiecesOfManyOutputsComeOutInOrder) {
    const size_t outputs = 3, rows = 30000;
    MirlHost::RunInfo run;
    run.outputs.resize(outputs);
    for (size_t o = 0; o < outputs; ++o)
        run.outputs[o].info.identifier = std::string(1, char('a' + o));
    std::vector<std::vector<MirlHost::PlacedFeature>> given(outputs);
    for (size_t i = 0; i < rows; ++i) {
        MirlHost::PlacedFeature f;
        f.time = MirlHost::Nanoseconds(i) * 2902494;
        // With three outputs, i % 3 also picks the output, so each row of the first output has a
        // duration and the rows of the other two have none.
        f.hasDuration = i % 3 == 0;
        f.duration = MirlHost::Nanoseconds(i % 1000);
        // Rows hold 0 to 3 values in turn, so csv lines of differing length, also without any
        // value, are covered.
        f.values.assign(i % 4, float(i) / 3.0f);
        if (i % 5 == 0) f.label = "row " + std::to_string(i);
        given[i % outputs].push_back(f);
    }
    for (const char *format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        const std::string text = sinkText(format, run, [&](auto &sink) {
            // Rows are fed with the outputs interleaved, but both formats write one output after
            // the other. Row i sits in given[i % 3][i / 3]: row 7 is the third of output b.
            for (size_t i = 0; i < rows; ++i)
                sink.add(i % outputs, given[i % outputs][i / outputs]);
        });
        if (std::string(format) == "csv") {
            std::string expected;
            for (size_t o = 0; o < outputs; ++o) {
                for (const auto &f : given[o]) {
                    // A missing duration leaves its field empty, so the columns do not shift, and
                    // the values come last because their number varies. The expected labels need
                    // no csv quoting, so none is applied here.
                    expected += run.outputs[o].info.identifier + "," + printedSeconds(f.time) +
                                "," + (f.hasDuration ? printedSeconds(f.duration) : "") + "," +
                                f.label;
                    for (float v : f.values) expected += "," + printed("%.9g", double(v));
                    expected += "\n";
                }
            }
            // Sizes are compared first and the texts only as a truth value, since EXPECT_EQ on
            // strings of this length would print both in full.
            ASSERT_EQ(text.size(), expected.size());
            EXPECT_TRUE(text == expected);
        } else {
            const nlohmann::json doc = nlohmann::json::parse(text);
            EXPECT_EQ(doc.dump(2) + "\n", text);
            for (size_t o = 0; o < outputs; ++o) {
                const auto &features = doc["outputs"][o]["features"];
                ASSERT_EQ(features.size(), given[o].size());
                // Only every 997th time is looked up, eleven for each output. The comparison of
                // the dump shows that the form is right but not that the rows are in order, which
                // these samples check.
                for (size_t i = 0; i < given[o].size(); i += 997)
                    EXPECT_EQ(features[i]["timeNs"], given[o][i].time);
            }
        }
    }
}

// Rows larger than the window's bound in bytes go to the disk early; in time order they come
// out as they went in, merged across the outputs.
TEST(HostTable, RowsBeyondTheWindowsBytesKeepTheirOrder) {
    const size_t labelBytes = 256u << 10;
    // The labels together take twice the window's byte bound plus 2 MiB, so the bound is passed
    // well before the last row even when its constant is changed.
    const size_t rows = 2 * MirlHost::tableWindowBytes / labelBytes + 8;
    // The sink is driven by hand here, because sinkText would gather the whole table in one
    // string; below, one line is held at a time.
    std::FILE *out = std::tmpfile();
    auto sink = MirlHost::makeFormatSink("table", out);
    MirlHost::RunInfo run;
    run.outputs.resize(2);
    run.outputs[0].info.identifier = "a";
    run.outputs[1].info.identifier = "b";
    sink->begin(run);
    for (size_t i = 0; i < rows; ++i) {
        MirlHost::PlacedFeature p;
        p.time = MirlHost::Nanoseconds(i + 1) * 1000000;
        p.label = std::string(labelBytes, char('a' + i % 26));
        sink->add(i % 2, p);
    }
    sink->finish(run);
    std::rewind(out);
    // Twice the label's size leaves ample room for the other columns. A shorter buffer would make
    // fgets split a row and upset the count.
    std::vector<char> line(2 * labelBytes);
    ASSERT_NE(std::fgets(line.data(), int(line.size()), out), nullptr);
    EXPECT_STREQ(line.data(), "    time  duration  output  values  label\n");
    size_t n = 0;
    while (std::fgets(line.data(), int(line.size()), out)) {
        SCOPED_TRACE(n);
        const std::string text(line.data());
        // Time and duration are 8 wide, output and values 6, with two spaces after each; then come
        // the label and the newline. The headings set three of these widths, and "0.001000" needs
        // 8 for the time.
        ASSERT_EQ(text.size(), 8 + 2 + 8 + 2 + 6 + 2 + 6 + 2 + labelBytes + 1);
        EXPECT_EQ(std::lround(std::atof(text.c_str()) * 1000), long(n + 1));
        // Index 20 is where the output column begins: 8 for the time, 2, 8 for the duration, 2.
        EXPECT_EQ(text[20], n % 2 ? 'b' : 'a');
        // The last character is the newline, so the one before it ends the label. It differs
        // between neighbouring rows and would reveal a label joined to the wrong row.
        EXPECT_EQ(text[text.size() - 2], char('a' + n % 26));
        ++n;
    }
    std::fclose(out);
    EXPECT_EQ(n, rows);
}

// A long table of several outputs is merged in pieces cut at times, with runs of equal times
// in one output across its chunks and equal times across outputs: it must be the one merge
// of all rows (time, then output, then the order they came), laid out in columns as printf
// would, whatever the pieces.
TEST(HostTable, ALongMergeIsTheWholeTablesOrder) {
    // The order in the vector counts as the order of arrival, which decides between rows of equal
    // time and output.
    struct Given {
        size_t output;
        MirlHost::PlacedFeature f;
    };
    const MirlHost::Nanoseconds ms = 1000000;
    std::vector<Given> given;
    // Output 0: runs of 7 equal times; output 1: every other millisecond, at times output 0
    // also has; output 2: a few, far apart, with durations; output 3: none at all.
    for (size_t i = 0; i < 150000; ++i) {
        Given g{0, {}};
        g.f.time = MirlHost::Nanoseconds(i / 7) * ms;
        g.f.values.assign(i % 3, float(i) / 7.0f);
        if (i % 11 == 0) g.f.label = "r" + std::to_string(i);
        given.push_back(g);
        // Every 14th i falls on an even millisecond, at the start of a run of seven in output 0.
        // The extra row arrives behind the first of the seven but belongs behind all of them.
        if (i % 14 == 0) {
            Given h{1, {}};
            h.f.time = MirlHost::Nanoseconds(i / 7) * ms;
            h.f.values = {float(i)};
            given.push_back(h);
        }
        if (i % 20000 == 0) {
            Given h{2, {}};
            // One nanosecond past the millisecond sorts behind that millisecond's rows, though the
            // six decimals shown are the same. An order taken from the printed times would go
            // wrong here.
            h.f.time = MirlHost::Nanoseconds(i / 7) * ms + 1;
            h.f.hasDuration = true;
            h.f.duration = MirlHost::Nanoseconds(i) * 1000;
            h.f.label = "far";
            given.push_back(h);
        }
    }
    // The last output has the longest name but no rows. The output column is as wide as the names
    // that occur, so this name must not widen it.
    const std::vector<std::string> ids = {"dense", "b", "sparse", "never-had-any"};
    MirlHost::RunInfo run;
    run.outputs.resize(ids.size());
    for (size_t o = 0; o < ids.size(); ++o) run.outputs[o].info.identifier = ids[o];

    const auto tableOf = [&](const std::vector<Given> &features) {
        return sinkText("table", run, [&](auto &sink) {
            for (const Given &g : features) sink.add(g.output, g.f);
        });
    };
    {
        SCOPED_TRACE("and features later than their window, here and there");
        std::vector<Given> late;
        size_t lateOnes = 0;
        for (size_t i = 0; i < given.size(); ++i) {
            late.push_back(given[i]);
            // From i = 10967 to 149550 in steps of 997, 140 late rows are mixed in. Their exact
            // place depends on the window, so only the number of rows is checked and not the
            // order.
            if (i > 10000 && i % 997 == 0) {
                late.push_back({0, {}});
                late.back().f.label = "late";
                ++lateOnes;
            }
        }
        const std::string text = tableOf(late);
        EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), late.size() + 1);
        size_t found = 0;
        // The two spaces and the newline tie the match to a whole label in the last column.
        for (size_t at = 0; (at = text.find("  late\n", at)) != std::string::npos; ++at) ++found;
        EXPECT_EQ(found, lateOnes);
    }
    // Must be made before the sort below, which reorders given in place: the sink has to see the
    // rows in their order of arrival.
    const std::string text = tableOf(given);

    // The same table from printf's cells.
    std::stable_sort(given.begin(), given.end(), [](const Given &a, const Given &b) {
        return a.f.time != b.f.time ? a.f.time < b.f.time : a.output < b.output;
    });
    // The heading is an ordinary row here, so its words count towards the column widths like any
    // cell.
    std::vector<std::array<std::string, 5>> rows = {
        {"time", "duration", "output", "values", "label"}};
    for (const Given &g : given) {
        std::string values;
        for (size_t v = 0; v < g.f.values.size(); ++v)
            values += (v ? " " : "") + printed("%g", double(g.f.values[v]));
        rows.push_back({printed("%.6f", double(g.f.time) / 1e9),
                        g.f.hasDuration ? printed("%.6f", double(g.f.duration) / 1e9) : "",
                        ids[g.output], values, g.f.label});
    }
    // The label, the fifth column, needs no width because nothing follows it.
    size_t width[4] = {0, 0, 0, 0};
    for (const auto &r : rows)
        for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], r[c].size());
    std::string expected;
    for (const auto &r : rows) {
        // Time and duration are padded on the left, output and values on the right. A row without
        // a label would end in padding, which is stripped before the newline is added.
        std::string line = std::string(width[0] - r[0].size(), ' ') + r[0] + "  " +
                           std::string(width[1] - r[1].size(), ' ') + r[1] + "  " + r[2] +
                           std::string(width[2] - r[2].size(), ' ') + "  " + r[3] +
                           std::string(width[3] - r[3].size(), ' ') + "  " + r[4];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        expected += line + "\n";
    }
    ASSERT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);
}
