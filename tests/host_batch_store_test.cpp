// mirl-host batch --store: a corpus in one SQLite file, through the program, with real
// crashes, hangs, kills and shards.

#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/host_run.h"
#include "tests/store_content.h"

namespace fs = std::filesystem;
using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

// Builds small corpora in a temporary directory, runs mirl-host over them and reads the SQLite
// store back as text. The first sample that writeAudio puts into a file decides how the fixture
// plugin behaves, batch puts the subcommand in front of the arguments for runHost, and query or
// content turns a store into a string to compare. The kill test forks the program itself instead,
// because it needs the process id, and holds it at a known point through a gate directory that the
// fixture plugin watches.
const std::string pluginPath = std::string(MIRL_TEST_PLUGIN_DIR) + ":" + BATCH_FIXTURE_DIR;

// A mono file whose first sample cues the fixture plugin (above 0.9 crashes, below -0.9 hangs).
void writeAudio(const std::string &path, float first, int frames = 4000) {
    // libsndfile opens a file but makes no directories, so the parent comes first; that lets a
    // test name in/sub/also.wav straight away.
    fs::create_directories(fs::path(path).parent_path());
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this helper alone, not from the test that called it, and it
    // needs the helper to return void.
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> samples(frames);
    // Sample 0 alone carries the cue. The rest climb from 0.000 to 0.099 and start over after 100
    // samples, so sample 101 is 0.001 and none comes near a threshold of the fixture.
    for (int i = 0; i < frames; ++i) samples[i] = i == 0 ? first : 0.001f * (i % 100);
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

// Gives rows as text: columns joined by a bar, a newline after each row, NULL as an empty field. A
// store that cannot be opened or a statement that does not prepare gives an empty string, so a
// caller can poll a store that the batch has yet to create.
std::string query(const std::string &store, const std::string &sql) {
    sqlite3 *db = nullptr;
    // Read-only, so that a look at a missing store does not create one and a running batch finds
    // its store unaltered.
    sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char *t = sqlite3_column_text(st, c);
                out += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "");
            }
            out += '\n';
        }
    }
    // Both calls accept a null handle, so a failed open or prepare can leave by the same way as a
    // success.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::vector<std::string> batch(std::vector<std::string> args) {
    args.insert(args.begin(), "batch");
    return args;
}

} // namespace

TEST(BatchStore, EveryGoodFileAndEachFailureWithItsReason) {
    TempDir dir;
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    writeAudio(dir.path("in/hang.wav"), -0.95f);
    writeAudio(dir.path("in/good.wav"), 0.1f);
    writeAudio(dir.path("in/sub/also.wav"), 0.2f);
    std::ofstream(dir.path("in/notes.wav")) << "not audio at all";
    const std::string store = dir.path("corpus.sqlite");
    // The fixture loops for as long as the first sample is below -0.9, so the limit of one second
    // is what ends hang.wav. With four jobs the other files need not wait for it.
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                       "--timeout", "1", "--jobs", "4", "--format", "none", "--store", store}),
                pluginPath);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(query(store, "SELECT path, status, coalesce(reason, '') FROM inputs ORDER BY path"),
              "crash.wav|failed|crashed (SIGABRT)\n"
              "good.wav|done|\n"
              "hang.wav|failed|timed out after 1 s\n"
              "notes.wav|skipped|not audio: Format not recognised.\n"
              "sub/also.wav|done|\n");
    // The good files' features, and nothing of the failed ones.
    EXPECT_EQ(query(store, "SELECT i.path, count(*), max(f.value) FROM features f JOIN inputs i "
                           "ON i.id = f.input JOIN outputs o ON o.id = f.output WHERE "
                           "o.identifier = 'first' GROUP BY i.path ORDER BY i.path"),
              "good.wav|4|0.100000001490116\nsub/also.wav|4|0.200000002980232\n");
    EXPECT_EQ(query(store, "SELECT plugin, step, block FROM runs"), "batch-fixture|-1|-1\n");
    // No output files with --format none, and nothing left of the spools.
    EXPECT_FALSE(fs::exists(dir.path("out/good.wav.batch-fixture.csv")));
    // rfind with position 0 can match at the start alone, which makes it a prefix test: 0 for a
    // name that begins with .mirl-, npos for any other.
    for (const auto &e : fs::recursive_directory_iterator(dir.path("out")))
        EXPECT_EQ(e.path().filename().string().rfind(".mirl-", 0), std::string::npos) << e.path();

    // Run again: only the failures are tried again, and they fail the same way.
    const Result again =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                       "--timeout", "1", "--format", "none", "--store", store}),
                pluginPath);
    // good.wav and sub/also.wav are the two up to date, crash.wav and hang.wav the two that fail
    // again; notes.wav, which is no audio, is in none of these counts.
    EXPECT_NE(again.err.find("0 done, 2 up to date, 2 failed"), std::string::npos) << again.err;
    // Other options for the same plugin are refused up front, and the store is left alone.
    const Result other =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                       "--step", "512", "--format", "none", "--store", store}),
                pluginPath);
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("holds a run of batch-fixture with other options"), std::string::npos)
        << other.err;
    const Result none = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                       dir.path("out"), "--format", "none"}),
                                pluginPath);
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--format none writes nothing: give --store FILE"), std::string::npos);
}

// One plugin crashes on a file that another decodes: the file's record keeps what was decoded.
TEST(BatchStore, APluginsCrashKeepsWhatAnotherDecodedOfTheFile) {
    TempDir dir;
    // 6000 frames at 8000 Hz last 0.75 s, the duration expected in the record below.
    writeAudio(dir.path("in/crash.wav"), 0.95f, 6000);
    const std::string store = dir.path("corpus.sqlite");
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "mirl-test-plugin", "--plugin", "batch-fixture",
                       "--out-dir", dir.path("out"), "--format", "none", "--store", store}),
                pluginPath);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(query(store, "SELECT path, duration, rate, channels, frames, status, reason FROM "
                           "inputs"),
              "crash.wav|0.75|8000.0|1|6000|failed|crashed (SIGABRT)\n");
    EXPECT_EQ(query(store, "SELECT u.plugin, r.status FROM results r JOIN runs u ON u.id = r.run "
                           "ORDER BY 1"),
              "batch-fixture|failed\nmirl-test-plugin|done\n");
}

// Killed at several points and run again, the store holds what an uninterrupted run gives.
TEST(BatchStore, KilledAndRunAgainEqualsUninterrupted) {
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.01f * i);
    const Result fresh = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("fresh"), "--store", dir.path("fresh.sqlite")}),
                                 pluginPath);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const std::string expected = content(dir.path("fresh.sqlite"));
    // k runs are let through before the kill: 0 stops the batch before its first result, 2 in the
    // middle, 4 with the last of the five files in hand.
    for (int k : {0, 2, 4}) {
        SCOPED_TRACE(k);
        const std::string gate = dir.path("gate-" + std::to_string(k));
        const std::string out = dir.path("out-" + std::to_string(k));
        const std::string store = dir.path("store-" + std::to_string(k) + ".sqlite");
        fs::create_directories(gate);
        // The fixture holds a run while there are more started files than this number. With k = 2
        // the third run makes 3 > 2 and waits.
        std::ofstream(gate + "/allow") << k << "\n";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MIRL_PATH", pluginPath.c_str(), 1);
            setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
            setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
            freopen("/dev/null", "w", stderr);
            execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
                  "batch-fixture", "--out-dir", out.c_str(), "--jobs", "1", "--store",
                  store.c_str(), static_cast<char *>(nullptr));
            // Reached when exec fails. _exit skips the exit handlers and stream buffers that the
            // child copied from the test process.
            _exit(127);
        }
        // Run k + 1 held means k are complete.
        auto started = [&] {
            size_t n = 0;
            for (const auto &e : fs::directory_iterator(gate))
                n += e.path().filename().string().rfind("started-", 0) == 0;
            return n;
        };
        // One deadline serves both waits below, so together they take at most about 60 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (started() < size_t(k + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // With one job the runs come one after another, so the held run keeps a further one from
        // starting and the count stops at exactly k + 1.
        ASSERT_EQ(started(), size_t(k + 1));
        // The k results are committed by the orchestrator soon after, while run k + 1 is held.
        auto done = [&] {
            return query(store, "SELECT count(*) FROM results WHERE status = 'done'");
        };
        while (done() != std::to_string(k) + "\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // SIGKILL cannot be caught, so the batch gets no chance to tidy up or finish a
        // transaction.
        kill(pid, SIGKILL);
        int status;
        // The batch is reaped before the store is read again, so the count that follows is of what
        // it left behind.
        waitpid(pid, &status, 0);
        EXPECT_EQ(query(store, "SELECT count(*) FROM results WHERE status = 'done'"),
                  std::to_string(k) + "\n");
        std::ofstream(gate + "/allow") << 1000 << "\n";
        // The gate still holds the started files of the killed batch, and these count too. At k =
        // 4 there are five before this run begins, well under the 1000 now allowed.
        const Result again = runHost(batch({dir.path("in"), "--plugin", "batch-fixture",
                                            "--out-dir", out, "--store", store}),
                                     pluginPath, {{"MIRL_BATCH_GATE", gate}});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(content(store), expected);
    }
}

// Shards each write a store; merged, they equal the store of one batch over everything.
TEST(BatchStore, MergedShardStoresEqualOneBatch) {
    TempDir dir;
    // i % 3 spreads the files over three folders: f0, f3 and f6 in d0, f1, f4 and f7 in d1, f2 and
    // f5 in d2.
    for (int i = 0; i < 8; ++i)
        writeAudio(dir.path("in/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".wav"),
                   0.01f * i);
    ASSERT_EQ(
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("whole"),
                       "--format", "none", "--store", dir.path("whole.sqlite")}),
                pluginPath)
            .status,
        0);
    std::vector<std::string> merge = {"store", "merge", dir.path("merged.sqlite")};
    for (int s = 0; s < 4; ++s) {
        // Each shard writes a store of its own, and the paths are collected as the sources of the
        // merge, after its target.
        const std::string shard = dir.path("shard-" + std::to_string(s) + ".sqlite");
        const Result r = runHost(
            batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                   "--format", "none", "--shard", std::to_string(s) + "/4", "--store", shard}),
            pluginPath);
        ASSERT_EQ(r.status, 0) << r.err;
        merge.push_back(shard);
    }
    const Result m = runHost(merge, "");
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(content(dir.path("merged.sqlite")), content(dir.path("whole.sqlite")));
    // Equal content could also mean two stores that lack the same file, so the number of inputs is
    // checked against the eight written.
    EXPECT_EQ(query(dir.path("merged.sqlite"), "SELECT count(*) FROM inputs"), "8\n");
}
