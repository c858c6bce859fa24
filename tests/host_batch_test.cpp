// mirl-host batch: option splitting and sharding as units; layout, resuming, isolation and
// killing as a user meets them, through the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "host/lib/Error.h"
#include "host/src/Batch.h"
#include "tests/host_run.h"

namespace fs = std::filesystem;
using HostTest::readFile;
using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;
using MirlHost::parseShard;
using MirlHost::shardOf;
using MirlHost::splitPluginPrefix;

namespace {

const std::string pluginPath = std::string(MIRL_TEST_PLUGIN_DIR) + ":" + BATCH_FIXTURE_DIR;

// A mono file of `frames` samples, the first `first` and the rest a small ramp.
void writeAudio(const std::string &path, float first, int frames = 4000,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    fs::create_directories(fs::path(path).parent_path());
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> samples(frames);
    for (int i = 0; i < frames; ++i) samples[i] = i == 0 ? first : 0.001f * (i % 100);
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

// Every regular file under dir but the temporaries, relative, with its bytes; records optional.
std::map<std::string, std::string> tree(const std::string &dir, bool records = true) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = e.path().lexically_relative(dir).string();
        if (rel.rfind(".mirl-tmp/", 0) == 0) continue; // work in progress, not an output
        if (!records && rel.size() > 11 && rel.compare(rel.size() - 11, 11, ".batch.json") == 0)
            continue;
        files[rel] = readFile(e.path().string());
    }
    return files;
}

std::vector<std::string> batch(const std::vector<std::string> &args) {
    std::vector<std::string> a = {"batch"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

TEST(BatchOptions, PluginPrefixEndsAtTheLastColonBeforeTheEquals) {
    const struct {
        const char *text, *plugin, *rest;
    } cases[] = {
        {"gain=0.5", "", "gain=0.5"},
        {"loudness:gate=-70", "loudness", "gate=-70"},
        {"mirl-examples:loudness:gate=-70", "mirl-examples:loudness", "gate=-70"},
        {"/opt/x:y.so:pitch:threshold=0.1", "/opt/x:y.so:pitch", "threshold=0.1"},
        {"pitch:label=a:b", "pitch", "label=a:b"},
        {"lib:pitch:f0", "lib:pitch", "f0"},
        {"f0", "", "f0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto split = splitPluginPrefix(c.text);
        EXPECT_EQ(split.first, c.plugin);
        EXPECT_EQ(split.second, c.rest);
    }
}

TEST(BatchOptions, ShardsAreIOfNAndPartitionTheInputs) {
    EXPECT_EQ(parseShard("0/1"), std::make_pair(0u, 1u));
    EXPECT_EQ(parseShard("3/4"), std::make_pair(3u, 4u));
    for (const char *bad : {"4/4", "1/0", "-1/4", "1", "1/4x", "a/b", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseShard(bad), MirlHost::UsageError);
    }
    // Every name in exactly one of N shards, none of them empty; a name's shard depends on
    // the name alone, so files added later never move the others.
    std::map<unsigned, int> sizes;
    for (int i = 0; i < 1000; ++i) {
        const unsigned s = shardOf("set/" + std::to_string(i) + ".wav", 4);
        ASSERT_LT(s, 4u);
        ++sizes[s];
    }
    EXPECT_EQ(sizes.size(), 4u);
    for (const auto &s : sizes) EXPECT_GT(s.second, 150);
}

TEST(BatchLayout, OutputsMirrorInputPathsAndSkipWhatIsNotAudio) {
    TempDir dir;
    writeAudio(dir.path("corpus/a.wav"), 0.1f);
    writeAudio(dir.path("corpus/deep/er/b.flac"), 0.2f, 4000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeAudio(dir.path("corpus/deep/b.wav"), 0.3f);
    std::ofstream(dir.path("corpus/readme.wav")) << "not audio, whatever the name\n";
    writeAudio(dir.path("single.wav"), 0.4f);
    const Result r = runHost(
        batch({dir.path("corpus"), dir.path("single.wav"), "--plugin", "batch-fixture", "--plugin",
               "mirl-test-plugin", "--out-dir", dir.path("out"), "--jobs", "2"}),
        pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const auto &f : tree(dir.path("out"), false)) names.insert(f.first);
    const std::set<std::string> expected = {"a.wav.batch-fixture.csv",
                                            "a.wav.mirl-test-plugin.csv",
                                            "deep/b.wav.batch-fixture.csv",
                                            "deep/b.wav.mirl-test-plugin.csv",
                                            "deep/er/b.flac.batch-fixture.csv",
                                            "deep/er/b.flac.mirl-test-plugin.csv",
                                            "single.wav.batch-fixture.csv",
                                            "single.wav.mirl-test-plugin.csv",
                                            "failures.json"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(readFile(dir.path("out/failures.json")), "[]\n");
    EXPECT_NE(r.err.find("8 done, 0 up to date, 0 failed"), std::string::npos) << r.err;
    // The output is what run writes for the same file.
    const Result single = runHost(
        {"run", "batch-fixture", dir.path("corpus/deep/b.wav"), "--format", "csv"}, pluginPath);
    EXPECT_EQ(readFile(dir.path("out/deep/b.wav.batch-fixture.csv")), single.out);
}

TEST(BatchLayout, RootAndCollisions) {
    TempDir dir;
    writeAudio(dir.path("x/take.wav"), 0.1f);
    writeAudio(dir.path("y/take.wav"), 0.2f);
    // Two files of one name from two arguments would write the same output.
    Result r = runHost(batch({dir.path("x/take.wav"), dir.path("y"), "--plugin", "batch-fixture",
                              "--out-dir", dir.path("out")}),
                       pluginPath);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("would both write take.wav.*; give --root DIR"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path("out")));
    r = runHost(batch({dir.path("x/take.wav"), dir.path("y"), "--root", dir.path(""), "--plugin",
                       "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path("out/x/take.wav.batch-fixture.csv")));
    EXPECT_TRUE(fs::exists(dir.path("out/y/take.wav.batch-fixture.csv")));
    r = runHost(batch({dir.path("x"), "--root", dir.path("y"), "--plugin", "batch-fixture",
                       "--out-dir", dir.path("out2")}),
                pluginPath);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not under --root"), std::string::npos) << r.err;
}

// A link in the corpus to a file elsewhere is below --root where the link is.
TEST(BatchLayout, RootTakesLinksWhereTheyAre) {
    TempDir dir;
    writeAudio(dir.path("elsewhere/x.wav"), 0.1f);
    writeAudio(dir.path("corpus/sub/y.wav"), 0.2f);
    fs::create_symlink(dir.path("elsewhere/x.wav"), dir.path("corpus/link.wav"));
    fs::create_directory_symlink(dir.path("corpus"), dir.path("corpus-link"));
    for (const char *input : {"corpus", "corpus-link"}) {
        SCOPED_TRACE(input);
        const std::string out = dir.path(std::string("out-") + input);
        const Result r = runHost(batch({dir.path(input), "--root", dir.path("corpus"), "--plugin",
                                        "batch-fixture", "--out-dir", out}),
                                 pluginPath);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(out + "/link.wav.batch-fixture.csv"));
        EXPECT_TRUE(fs::exists(out + "/sub/y.wav.batch-fixture.csv"));
    }
}

TEST(BatchLayout, FilesFromAListAndUnexpandedGlobs) {
    TempDir dir;
    for (const char *n : {"a.wav", "b.wav", "c.wav"})
        writeAudio(dir.path(std::string("in/") + n), 0.1f);
    std::ofstream(dir.path("list.txt")) << dir.path("in/a.wav") << "\n\n"
                                        << dir.path("in/c.wav") << "\n";
    Result r = runHost(batch({"--files-from", dir.path("list.txt"), "--plugin", "batch-fixture",
                              "--out-dir", dir.path("out")}),
                       pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(dir.path("out"), false).size(), 3u); // a, c and failures.json
    r = runHost(batch({dir.path("in/[ab].wav"), "--plugin", "batch-fixture", "--out-dir",
                       dir.path("out2"), "--dry-run"}),
                pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("run  " + dir.path("in/a.wav")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 to run, 0 up to date"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.path("out2"))); // a dry run changes nothing
    r = runHost(
        batch({dir.path("in/*.mp9"), "--plugin", "batch-fixture", "--out-dir", dir.path("out3")}),
        pluginPath);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no files match"), std::string::npos) << r.err;
}

TEST(BatchLayout, AFileIsAFileWhateverItsName) {
    TempDir dir;
    const std::vector<std::string> names = {"-dash.wav", "sp ace.wav", "q'uo\"te.wav", "co:lon.wav",
                                            "new\nline.wav"};
    for (const std::string &n : names) writeAudio(dir.path("in/" + n), 0.1f);
    // A relative list entry is found from the working directory, and may start with '-'.
    std::ofstream(dir.path("list.txt")) << "-dash.wav\n";
    const std::string before = fs::current_path().string();
    fs::current_path(dir.path("in"));
    const Result listed = runHost(batch({"--files-from", dir.path("list.txt"), "--plugin",
                                         "batch-fixture", "--out-dir", dir.path("listed")}),
                                  pluginPath);
    fs::current_path(before);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(fs::exists(dir.path("listed/-dash.wav.batch-fixture.csv")));

    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &n : names) {
        EXPECT_TRUE(fs::exists(dir.path("out/" + n + ".batch-fixture.csv"))) << n;
    }
}

// A pipe among the inputs is no input: opening it would wait for a writer forever.
TEST(BatchLayout, PipesAreNotInputs) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    const std::string pipe = dir.path("in/pipe.wav");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Should the batch open the pipe after all, a writer comes after a while to end the wait,
    // so that the test fails rather than hangs.
    std::atomic<bool> finished{false};
    std::thread unblock([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!finished) {
            if (std::chrono::steady_clock::now() > deadline) {
                const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const Result globbed = runHost(
        batch({dir.path("in/*"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
        pluginPath);
    const Result named = runHost(
        batch({pipe, "--plugin", "batch-fixture", "--out-dir", dir.path("out2")}), pluginPath);
    finished = true;
    unblock.join();
    EXPECT_EQ(globbed.status, 0) << globbed.err;
    EXPECT_NE(globbed.err.find("1 done, 0 up to date, 0 failed"), std::string::npos) << globbed.err;
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_NE(named.err.find("input " + pipe + " is not a file or a directory"), std::string::npos)
        << named.err;
}

TEST(BatchResume, UpToDateOutputsAreSkippedAndChangesRedone) {
    TempDir dir;
    for (const char *n : {"a.wav", "b.wav", "c.wav"})
        writeAudio(dir.path(std::string("in/") + n), 0.1f);
    const std::vector<std::string> base = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                           dir.path("out")};
    ASSERT_EQ(runHost(batch(base), pluginPath).status, 0);
    Result r = runHost(batch(base), pluginPath);
    EXPECT_NE(r.err.find("0 done, 3 up to date"), std::string::npos) << r.err;

    // A changed input is redone, the others are not.
    writeAudio(dir.path("in/b.wav"), 0.5f);
    r = runHost(batch(base), pluginPath);
    EXPECT_NE(r.err.find("1 done, 2 up to date"), std::string::npos) << r.err;
    EXPECT_NE(readFile(dir.path("out/b.wav.batch-fixture.csv")).find("0.5"), std::string::npos);

    // Other options make other outputs; an output changed behind our back is redone.
    std::vector<std::string> stepped = base;
    stepped.insert(stepped.end(), {"--step", "512"});
    r = runHost(batch(stepped), pluginPath);
    EXPECT_NE(r.err.find("3 done, 0 up to date"), std::string::npos) << r.err;
    std::ofstream(dir.path("out/a.wav.batch-fixture.csv"), std::ios::app) << "extra\n";
    r = runHost(batch(stepped), pluginPath);
    EXPECT_NE(r.err.find("1 done, 2 up to date"), std::string::npos) << r.err;

    std::vector<std::string> forced = stepped;
    forced.push_back("--force");
    r = runHost(batch(forced), pluginPath);
    EXPECT_NE(r.err.find("3 done, 0 up to date"), std::string::npos) << r.err;
}

TEST(BatchIsolation, ACrashOrHangCostsThatFileOnly) {
    TempDir dir;
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    writeAudio(dir.path("in/hang.wav"), -0.95f);
    writeAudio(dir.path("in/good.wav"), 0.1f);
    std::ofstream(dir.path("in/broken.wav")) << "RIFF but nothing else";
    const Result r =
        runHost(batch({dir.path("in/crash.wav"), dir.path("in/hang.wav"), dir.path("in/good.wav"),
                       dir.path("in/broken.wav"), "--plugin", "batch-fixture", "--out-dir",
                       dir.path("out"), "--timeout", "1", "--jobs", "4"}),
                pluginPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir.path("out/good.wav.batch-fixture.csv")));
    const std::string failures = readFile(dir.path("out/failures.json"));
    EXPECT_NE(failures.find("\"file\": \"" + dir.path("in/crash.wav") + "\""), std::string::npos);
    EXPECT_NE(failures.find("crashed (SIGABRT)"), std::string::npos) << failures;
    EXPECT_NE(failures.find("timed out after 1 s"), std::string::npos) << failures;
    EXPECT_NE(failures.find("cannot open audio file " + dir.path("in/broken.wav")),
              std::string::npos)
        << failures;
    EXPECT_NE(r.err.find("1 done, 0 up to date, 3 failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path("out/.mirl-tmp")));
}

// Whatever stands in a record's place, the output is redone and the record made anew.
TEST(BatchResume, AForeignRecordMeansRedo) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    const std::vector<std::string> args = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                           dir.path("out")};
    ASSERT_EQ(runHost(batch(args), pluginPath).status, 0);
    const std::string record = dir.path("out/a.wav.batch-fixture.csv.batch.json");
    const std::string good = readFile(record);
    const struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }},
        {"a device", [&] { fs::create_symlink("/dev/zero", record); }},
        {"not json", [&] { std::ofstream(record) << "{\"outputSize\": [[[[\n"; }},
        {"json of other types", [&] { std::ofstream(record) << "{\"outputSize\": \"12\"}\n"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record);
        c.make();
        // Should the record be opened and wait after all, a writer ends the wait in time.
        std::atomic<bool> finished{false}, unblocked{false};
        std::thread unblock([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!finished) {
                if (std::chrono::steady_clock::now() > deadline) {
                    const int fd = open(record.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) unblocked = true;
                    if (fd >= 0) close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const Result r = runHost(batch(args), pluginPath);
        finished = true;
        unblock.join();
        EXPECT_FALSE(unblocked) << "the batch waited on the record";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("1 done, 0 up to date"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(record), good);
    }
}

// More workers than file descriptors for them: the batch runs fewer at a time, and all of it.
TEST(BatchIsolation, FewDescriptorsMeanFewerWorkers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks open descriptors, which this limit leaves none of";
#endif
    TempDir dir;
    for (int i = 0; i < 12; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
    const std::string err = dir.path("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit few = {16, 16};
        setrlimit(RLIMIT_NOFILE, &few);
        setenv("MIRL_PATH", pluginPath.c_str(), 1);
        if (!freopen(err.c_str(), "w", stderr)) _exit(126);
        execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
              "batch-fixture", "--out-dir", dir.path("out").c_str(), "--jobs", "12",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = readFile(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("12 done, 0 up to date, 0 failed"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir.path("out/.mirl-tmp")));
}

// A batch killed with SIGKILL after k outputs, then run again, gives exactly the outputs of a
// run that was never interrupted.
TEST(BatchResume, KilledAndRunAgainEqualsUninterrupted) {
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.01f * i);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    const int k = 2;
    std::ofstream(gate + "/allow") << k << "\n";

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("MIRL_PATH", pluginPath.c_str(), 1);
        setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
        // Its plugin scan cache in the test's directory, not in the user's home.
        setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
        freopen("/dev/null", "w", stderr);
        execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
              "batch-fixture", "--out-dir", dir.path("out").c_str(), "--jobs", "1",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Wait until run k + 1 has started and is held: k outputs are then complete.
    auto started = [&] {
        std::vector<pid_t> pids;
        for (const auto &e : fs::directory_iterator(gate)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("started-", 0) == 0) pids.push_back(std::stoi(n.substr(8)));
        }
        return pids;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started().size() < k + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started().size(), static_cast<size_t>(k + 1));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    // A SIGKILL reaches the batch alone; its held worker is ended the way a cluster would.
    for (pid_t w : started()) kill(w, SIGKILL);
    const auto done = tree(dir.path("out"), false);
    EXPECT_EQ(done.size(), static_cast<size_t>(k)) << "complete outputs after the kill";
    EXPECT_TRUE(fs::exists(dir.path("out/.mirl-tmp"))); // the held run's temporary

    std::ofstream(gate + "/allow") << 1000 << "\n";
    setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
    const Result again = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("out"), "--jobs", "1"}),
                                 pluginPath);
    const Result fresh = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("fresh"), "--jobs", "3"}),
                                 pluginPath);
    unsetenv("MIRL_BATCH_GATE");
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_NE(again.err.find("3 done, 2 up to date"), std::string::npos) << again.err;
    EXPECT_EQ(tree(dir.path("out")), tree(dir.path("fresh")));
    EXPECT_FALSE(fs::exists(dir.path("out/.mirl-tmp")));
}

// SIGINT or SIGTERM while workers run: they are ended, no temporary stays, the status says
// which signal, and a run again completes the batch.
TEST(BatchResume, StopSignalsLeaveNoTemporaries) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        for (int i = 0; i < 3; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
        const std::string gate = dir.path("gate");
        fs::create_directories(gate);
        std::ofstream(gate + "/allow") << 0 << "\n";
        const std::string err = dir.path("err");
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MIRL_PATH", pluginPath.c_str(), 1);
            setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
            if (!freopen(err.c_str(), "w", stderr)) _exit(126);
            execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
                  "batch-fixture", "--out-dir", dir.path("out").c_str(), "--jobs", "2",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Both workers are held in the plugin: the signal comes in the middle of the batch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto held = [&] {
            size_t n = 0;
            for (const auto &e : fs::directory_iterator(gate)) n += e.path().filename() != "allow";
            return n;
        };
        while (held() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(held(), 2u);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << readFile(err);
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_NE(readFile(err).find("batch stopped by SIG"), std::string::npos) << readFile(err);
        EXPECT_EQ(tree(dir.path("out")).size(), 0u);
        EXPECT_FALSE(fs::exists(dir.path("out/.mirl-tmp")));

        const Result again = runHost(
            batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
            pluginPath);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find("3 done, 0 up to date"), std::string::npos) << again.err;
    }
}

// Two batches on one output directory, the second killed while both are held in the plugin on
// the same file: the first still writes the whole output, and a run again finds it complete.
TEST(BatchResume, TwoBatchesOnOneDirectoryKeepApart) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    std::ofstream(gate + "/allow") << 0 << "\n";
    auto start = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MIRL_PATH", pluginPath.c_str(), 1);
            setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
            freopen("/dev/null", "w", stderr);
            execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
                  "batch-fixture", "--out-dir", dir.path("out").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    auto held = [&] {
        std::set<pid_t> pids;
        for (const auto &e : fs::directory_iterator(gate)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("started-", 0) == 0) pids.insert(std::stoi(n.substr(8)));
        }
        return pids;
    };
    auto waitFor = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (held().size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held();
    };
    const pid_t first = start();
    const std::set<pid_t> firstWorker = waitFor(1);
    ASSERT_EQ(firstWorker.size(), 1u);
    const pid_t second = start();
    const std::set<pid_t> both = waitFor(2);
    ASSERT_EQ(both.size(), 2u);
    kill(second, SIGKILL);
    int status = 0;
    waitpid(second, &status, 0);
    for (pid_t w : both) {
        if (!firstWorker.count(w)) kill(w, SIGKILL);
    }
    std::ofstream(gate + "/allow") << 1000 << "\n";
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const Result fresh = runHost(
        batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("fresh")}),
        pluginPath);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(tree(dir.path("out"), false), tree(dir.path("fresh"), false));
    const Result again =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_NE(again.err.find("0 done, 1 up to date"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(dir.path("out/.mirl-tmp"))); // the killed batch's, removed
}

// Strays are removed from DIR/.mirl-tmp, so it is never followed elsewhere.
TEST(BatchResume, TemporariesAreNeverALink) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    fs::create_directories(dir.path("other/0123456789abcdef"));
    fs::create_directories(dir.path("out"));
    fs::create_directory_symlink(dir.path("other"), dir.path("out/.mirl-tmp"));
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".mirl-tmp for temporaries: it is not a directory"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir.path("other/0123456789abcdef")));
}

TEST(BatchErrors, BadCommandLinesGetOneLine) {
    TempDir dir;
    writeAudio(dir.path("a.wav"), 0.1f);
    const std::string a = dir.path("a.wav"), out = dir.path("out");
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{a, "--out-dir", out}, 2, "--plugin is required"},
        {{"--plugin", "batch-fixture", "--out-dir", out}, 2, "no input"},
        {{a, "--plugin", "batch-fixture", "--out-dir", out, "--shard", "4/4"}, 2, "--shard 4/4"},
        {{a, "--plugin", "batch-fixture", "--out-dir", out, "--step", "0"}, 2, "step and block"},
        {{a, "--plugin", "batch-fixture", "--out-dir", out, "--step", "-1"}, 2, "step and block"},
        {{a, "--plugin", "batch-fixture", "--out-dir", out, "--block", "-1"}, 2, "step and block"},
        {{a, "--plugin", "batch-fixture", "--out-dir", out, "--param", "other:x=1"},
         2,
         "names plugin \"other\""},
        {{a, "--plugin", "batch-fixture", "--plugin", "batch-fixture", "--out-dir", out},
         2,
         "identifier \"batch-fixture\""},
        {{dir.path("missing.wav"), "--plugin", "batch-fixture", "--out-dir", out},
         2,
         "does not exist"},
        {{a, "--plugin", "no-such", "--out-dir", out}, 1, "no plugin \"no-such\""},
        {{a, "--plugin", "../../escape", "--out-dir", out},
         1,
         "has the identifier \"../../escape\", which cannot be part of a file name"},
        {{a, "--plugin", "batch-fixture", "--plugin", "mirl-test-plugin", "--out-dir", out,
          "--format", "labels", "--output", "batch-fixture:first"},
         2,
         "name it for plugin \"mirl-test-plugin\" with --output"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = runHost(batch(c.args), pluginPath);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
