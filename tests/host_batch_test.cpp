// mirl-host batch: option splitting and sharding as units; layout, resuming, isolation and
// killing as a user meets them, through the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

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
using nlohmann::json;

namespace {

// Calls the option, shard and core-count functions directly, and otherwise runs mirl-host on
// corpora made in a temporary directory, judging it by exit status, standard error and the files
// it leaves. The first sample that writeAudio puts into a file cues the fixture plugin. tree and
// leftovers divide an output directory into finished files and work in progress, so that whole
// directories can be compared. Tests that interrupt or watch a batch fork it themselves and hold
// it through MIRL_BATCH_GATE: the plugin leaves a started file there and waits until the number in
// the file allow covers it.
const std::string pluginPath = std::string(MIRL_TEST_PLUGIN_DIR) + ":" + BATCH_FIXTURE_DIR;

// A mono file of `frames` samples, the first `first` and the rest a small ramp.
void writeAudio(const std::string &path, float first, int frames = 4000,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    // Parent folders are made here, since libsndfile makes none, so a test can name a nested path
    // at once.
    fs::create_directories(fs::path(path).parent_path());
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // Being fatal, this returns from the helper, while the calling test goes on without the file.
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> samples(frames);
    // Sample 0 is the cue for the fixture. The ramp stays between 0 and 0.099, below each of its
    // thresholds, and starts over after 100 samples.
    for (int i = 0; i < frames; ++i) samples[i] = i == 0 ? first : 0.001f * (i % 100);
    // libsndfile converts the floats to the encoding asked for, so the same call serves float WAV,
    // 16-bit FLAC and MP3. With frames at 0 nothing is written here and closing leaves a header
    // without samples.
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

// Every regular file under dir but the temporaries, relative, with its bytes; records optional.
std::map<std::string, std::string> tree(const std::string &dir, bool records = true) {
    // A map is ordered by name, so two trees compare equal whatever order the directory walk
    // delivers, and a comparison covers names and bytes at once.
    std::map<std::string, std::string> files;
    // The directory iterator throws for a path that does not exist; a batch that never made its
    // output directory counts as having no files.
    if (!fs::exists(dir)) return files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // Directories themselves are not recorded, so an empty sub-folder makes no difference
        // between two trees.
        if (!e.is_regular_file()) continue;
        const std::string rel = e.path().lexically_relative(dir).string();
        // Work in progress, not an output: the batch's own directory, and temporaries beside
        // their outputs.
        if (rel.rfind(".mirl-tmp/", 0) == 0 || e.path().filename().string().rfind(".mirl-", 0) == 0)
            continue;
        // 11 is the length of .batch.json. Asking for more than 11 characters first keeps the
        // subtraction from wrapping round on a short name.
        if (!records && rel.size() > 11 && rel.compare(rel.size() - 11, 11, ".batch.json") == 0)
            continue;
        files[rel] = readFile(e.path().string());
    }
    return files;
}

// Whatever a batch keeps while it works: DIR/.mirl-tmp and the temporaries beside outputs.
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // The test is on the last component of the path, and directories count too. An empty
        // result therefore also says that .mirl-tmp itself has been removed.
        if (e.path().filename().string().rfind(".mirl-", 0) == 0)
            found.push_back(e.path().string());
    }
    return found;
}

// True once pid is no longer running (ended, or a zombie nobody reaped yet), within `wait`.
bool gone(pid_t pid, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The process may be a grandchild of the test, which waitpid cannot wait for, so its state
        // is read from /proc instead.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The line reads pid, command name in parentheses, state letter. The name may hold a
        // parenthesis itself, so the last one is sought: in 12 (a) b) Z 1 the state stands two
        // characters after the second closing one.
        const auto paren = text.rfind(')');
        // No text means that there is no such process any more. The length is checked before the
        // state letter is looked at, since the line may be cut short.
        if (text.empty() ||
            (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')) {
            return true;
        }
        // Checked after the look at the process, so even a wait of zero seconds looks once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> batch(const std::vector<std::string> &args) {
    std::vector<std::string> a = {"batch"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

TEST(BatchOptions, PluginPrefixEndsAtTheLastColonBeforeTheEquals) {
    // A value may hold colons, so what follows the equals sign is not searched: pitch:label=a:b
    // splits after pitch. Text without an equals sign is searched whole, and lib:pitch:f0 splits
    // into lib:pitch and f0. The library path /opt/x:y.so shows why it is the last colon that
    // counts and not the first.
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
    // The index counts from 0 and stays below the number of shards, so 3/4 is the last of four and
    // 4/4 is refused below.
    EXPECT_EQ(parseShard("0/1"), std::make_pair(0u, 1u));
    EXPECT_EQ(parseShard("3/4"), std::make_pair(3u, 4u));
    // The large numbers stand just past 32 bits. Cut down to 32 bits, 4294967297/3 would pass as
    // 1/3, 0/4294967297 as 0/1, and 0/4294967296 would ask for zero shards. The signs and the
    // space are forms that the usual C conversions accept, so these have to be refused separately.
    for (const char *bad : {"4/4", "1/0", "-1/4", "1", "1/4x", "a/b", "", "4294967297/3",
                            "0/4294967297", "+1/4", "1/ 4", "0/4294967296"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseShard(bad), MirlHost::UsageError);
    }
    // Every name in exactly one of N shards, none of them empty; a name's shard depends on
    // the name alone, so files added later never move the others.
    std::map<unsigned, int> sizes;
    for (int i = 0; i < 1000; ++i) {
        // The shard is worked out from a name and the shard count, with no list of the other
        // inputs passed in.
        const unsigned s = shardOf("set/" + std::to_string(i) + ".wav", 4);
        ASSERT_LT(s, 4u);
        ++sizes[s];
    }
    EXPECT_EQ(sizes.size(), 4u);
    // 1000 names over 4 shards make 250 each on average. More than 150 leaves room for chance and
    // still catches a hash that favours some shards.
    for (const auto &s : sizes) EXPECT_GT(s.second, 150);
}

TEST(BatchLayout, OutputsMirrorInputPathsAndSkipWhatIsNotAudio) {
    TempDir dir;
    writeAudio(dir.path("corpus/a.wav"), 0.1f);
    // FLAC stores integer samples, so the float encoding of the default cannot be used here.
    writeAudio(dir.path("corpus/deep/er/b.flac"), 0.2f, 4000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeAudio(dir.path("corpus/deep/b.wav"), 0.3f);
    // The extension gets this file as far as being opened; that its content is no audio shows only
    // then.
    std::ofstream(dir.path("corpus/readme.wav")) << "not audio, whatever the name\n";
    writeAudio(dir.path("single.wav"), 0.4f);
    // A directory argument gives names relative to itself, as in deep/b.wav, while a file given
    // directly gives its bare name, single.wav.
    const Result r = runHost(
        batch({dir.path("corpus"), dir.path("single.wav"), "--plugin", "batch-fixture", "--plugin",
               "mirl-test-plugin", "--out-dir", dir.path("out"), "--jobs", "2"}),
        pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const auto &f : tree(dir.path("out"), false)) names.insert(f.first);
    // Four audio files times two plugins make eight outputs. failures.json is the ninth name and
    // is written even though nothing failed.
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
    // A file whose name says audio and is not is passed over, but not in silence.
    EXPECT_EQ(readFile(dir.path("out/failures.json")),
              "{\n  \"failures\": [],\n  \"skipped\": [\n    {\n      \"file\": \"" +
                  dir.path("corpus/readme.wav") +
                  "\",\n      \"reason\": \"not audio: Format not recognised.\"\n    }\n  ]\n}\n");
    // Done counts pairs of file and plugin, 4 x 2 = 8, whereas readme.wav counts once although two
    // plugins were to run on it.
    EXPECT_NE(r.err.find("8 done, 0 up to date, 0 failed, 1 passed over"), std::string::npos)
        << r.err;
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
    // The clash is found while the outputs are being laid out, before even the output directory is
    // made.
    EXPECT_FALSE(fs::exists(dir.path("out")));
    // Named relative to their common parent, the two files become x/take.wav and y/take.wav and no
    // longer clash.
    r = runHost(batch({dir.path("x/take.wav"), dir.path("y"), "--root", dir.path(""), "--plugin",
                       "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path("out/x/take.wav.batch-fixture.csv")));
    EXPECT_TRUE(fs::exists(dir.path("out/y/take.wav.batch-fixture.csv")));
    r = runHost(batch({dir.path("x"), "--root", dir.path("y"), "--plugin", "batch-fixture",
                       "--out-dir", dir.path("out2")}),
                pluginPath);
    // x lies beside y, not below it, so no output name relative to the root exists and the command
    // is refused.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not under --root"), std::string::npos) << r.err;
}

// A link in the corpus to a file elsewhere is below --root where the link is.
TEST(BatchLayout, RootTakesLinksWhereTheyAre) {
    TempDir dir;
    writeAudio(dir.path("elsewhere/x.wav"), 0.1f);
    writeAudio(dir.path("corpus/sub/y.wav"), 0.2f);
    // If links were resolved first, this input would be elsewhere/x.wav, which is outside the
    // root, and the batch would refuse it.
    fs::create_symlink(dir.path("elsewhere/x.wav"), dir.path("corpus/link.wav"));
    fs::create_directory_symlink(dir.path("corpus"), dir.path("corpus-link"));
    // The second input reaches the same folder through a link while --root names the folder
    // itself. Both ways have to give the same output names.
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
    // The empty line between the two entries has to be passed over and not taken as a name.
    std::ofstream(dir.path("list.txt")) << dir.path("in/a.wav") << "\n\n"
                                        << dir.path("in/c.wav") << "\n";
    Result r = runHost(batch({"--files-from", dir.path("list.txt"), "--plugin", "batch-fixture",
                              "--out-dir", dir.path("out")}),
                       pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    // Records are left out of the count here; with them it would be more than three.
    EXPECT_EQ(tree(dir.path("out"), false).size(), 3u); // a, c and failures.json
    // The pattern is handed over as it stands, so the batch has to expand it. It matches a.wav and
    // b.wav but not c.wav, hence the 2 to run below.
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
    // A pattern that matches nothing is an error and not an empty batch, so a mistyped one cannot
    // pass for success.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no files match"), std::string::npos) << r.err;
}

TEST(BatchLayout, AFileIsAFileWhateverItsName) {
    // A leading dash could be taken for an option, a colon for a plugin prefix, and quotes, blanks
    // or a newline could break a name that passes through a shell or a line-based list.
    TempDir dir;
    const std::vector<std::string> names = {"-dash.wav", "sp ace.wav", "q'uo\"te.wav", "co:lon.wav",
                                            "new\nline.wav"};
    for (const std::string &n : names) writeAudio(dir.path("in/" + n), 0.1f);
    // A relative list entry is found from the working directory, and may start with '-'.
    std::ofstream(dir.path("list.txt")) << "-dash.wav\n";
    // The working directory belongs to the whole test process and the program inherits it. It is
    // put back right after the run, before the checks and the tests that follow.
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
    // mkfifo makes a pipe without a writer; a plain open for reading would block on it.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Should the batch open the pipe after all, a writer comes after a while to end the wait,
    // so that the test fails rather than hangs.
    std::atomic<bool> finished{false};
    std::thread unblock([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The flag is read here and set by the test thread, hence atomic. The loop goes on after
        // the deadline, since the pipe may be opened more than once.
        while (!finished) {
            if (std::chrono::steady_clock::now() > deadline) {
                // With O_NONBLOCK, opening a pipe for writing fails when nobody reads, so a
                // descriptor shows that someone is waiting. Opening and closing it lets the
                // reader's open return and then gives it end of file.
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
    // Set before the join, which would otherwise wait for a loop that never ends.
    finished = true;
    unblock.join();
    EXPECT_EQ(globbed.status, 0) << globbed.err;
    // A pipe that a pattern happens to match is passed over, and a.wav is still done. The same
    // pipe named outright is an error with status 2.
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
    // The first run fills the output directory; what is up to date in the runs after it is
    // measured against this one.
    ASSERT_EQ(runHost(batch(base), pluginPath).status, 0);
    Result r = runHost(batch(base), pluginPath);
    EXPECT_NE(r.err.find("0 done, 3 up to date"), std::string::npos) << r.err;

    // A changed input is redone, the others are not.
    writeAudio(dir.path("in/b.wav"), 0.5f);
    r = runHost(batch(base), pluginPath);
    EXPECT_NE(r.err.find("1 done, 2 up to date"), std::string::npos) << r.err;
    // The changed first sample shows up as a value in the output. 0.5 also makes the fixture start
    // its sleeping child, which does not keep the file from being finished.
    EXPECT_NE(readFile(dir.path("out/b.wav.batch-fixture.csv")).find("0.5"), std::string::npos);

    // Other options make other outputs; an output changed behind our back is redone.
    std::vector<std::string> stepped = base;
    // The output names do not contain the step, so the same three files are at stake and the
    // changed option is what makes them stale.
    stepped.insert(stepped.end(), {"--step", "512"});
    r = runHost(batch(stepped), pluginPath);
    EXPECT_NE(r.err.find("3 done, 0 up to date"), std::string::npos) << r.err;
    std::ofstream(dir.path("out/a.wav.batch-fixture.csv"), std::ios::app) << "extra\n";
    r = runHost(batch(stepped), pluginPath);
    // a.wav alone is redone: its output has grown by one line and no longer fits its record, while
    // b and c are as they were.
    EXPECT_NE(r.err.find("1 done, 2 up to date"), std::string::npos) << r.err;

    std::vector<std::string> forced = stepped;
    forced.push_back("--force");
    // Nothing has changed since the last run, so without --force all three would be up to date.
    r = runHost(batch(forced), pluginPath);
    EXPECT_NE(r.err.find("3 done, 0 up to date"), std::string::npos) << r.err;
}

TEST(BatchIsolation, ACrashOrHangCostsThatFileOnly) {
    TempDir dir;
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    writeAudio(dir.path("in/hang.wav"), -0.95f);
    writeAudio(dir.path("in/good.wav"), 0.1f);
    // RIFF without the WAVE form that should follow is not recognised as audio, so this file is
    // passed over. The next one gets as far as a WAV format and counts as a failure.
    std::ofstream(dir.path("in/broken.wav")) << "RIFF but nothing else";
    // A WAV header cut off before its data: damaged audio, not "not audio".
    std::ofstream(dir.path("in/damaged.wav"), std::ios::binary)
        << std::string("RIFF\x16\0\0\0WAVEfmt \x10\0\0\0\x01\0", 22) << std::string(8, '\0');
    const Result r = runHost(
        batch({dir.path("in/crash.wav"), dir.path("in/hang.wav"), dir.path("in/good.wav"),
               dir.path("in/broken.wav"), dir.path("in/damaged.wav"), "--plugin", "batch-fixture",
               "--out-dir", dir.path("out"), "--timeout", "1", "--jobs", "4"}),
        pluginPath);
    // Status 1 says that some file failed, even though the batch ran to its end.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir.path("out/good.wav.batch-fixture.csv")));
    const std::string failures = readFile(dir.path("out/failures.json"));
    EXPECT_NE(failures.find("\"file\": \"" + dir.path("in/crash.wav") + "\""), std::string::npos);
    EXPECT_NE(failures.find("crashed (SIGABRT)"), std::string::npos) << failures;
    EXPECT_NE(failures.find("timed out after 1 s"), std::string::npos) << failures;
    EXPECT_NE(failures.find("\"reason\": \"cannot open audio file: Error in WAV file. No 'data'"),
              std::string::npos)
        << failures;
    EXPECT_NE(failures.find("\"file\": \"" + dir.path("in/broken.wav") +
                            "\",\n      \"reason\": \"not audio"),
              std::string::npos)
        << failures;
    // crash, hang and damaged are the three failures. broken.wav is the one passed over and
    // good.wav the one done.
    EXPECT_NE(r.err.find("1 done, 0 up to date, 3 failed, 1 passed over"), std::string::npos)
        << r.err;
    // The crashed and the timed-out worker could not remove their own temporaries, so this shows
    // that the batch does it for them.
    EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());
}

// Whatever stands in a record's place, the output is redone and the record made anew.
TEST(BatchResume, AForeignRecordMeansRedo) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    const std::vector<std::string> args = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                           dir.path("out")};
    ASSERT_EQ(runHost(batch(args), pluginPath).status, 0);
    const std::string record = dir.path("out/a.wav.batch-fixture.csv.batch.json");
    // Kept to compare with the record that each case has to end up with.
    const std::string good = readFile(record);
    // Each case holds a function and not a finished object, because all of them stand at the same
    // path and can exist only one at a time. The pipe would block an open, the device would never
    // come to an end when read, and the last two are broken JSON and JSON whose outputSize is a
    // string.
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
        // remove takes away a link and not what it points to. Without it, the case after the
        // device would write through the link into /dev/zero.
        fs::remove(record);
        c.make();
        // Should the record be opened and wait after all, a writer ends the wait in time.
        std::atomic<bool> finished{false}, unblocked{false};
        std::thread unblock([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!finished) {
                if (std::chrono::steady_clock::now() > deadline) {
                    const int fd = open(record.c_str(), O_WRONLY | O_NONBLOCK);
                    // Noted separately, because a batch freed by this writer would otherwise go on
                    // and might pass the checks below after its long wait.
                    if (fd >= 0) unblocked = true;
                    if (fd >= 0) close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The output itself has not been touched since the first run, so a redo can come only from
        // what stands in place of the record.
        const Result r = runHost(batch(args), pluginPath);
        finished = true;
        unblock.join();
        EXPECT_FALSE(unblocked) << "the batch waited on the record";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("1 done, 0 up to date"), std::string::npos) << r.err;
        // Made anew from the same input and options, the record comes out the same to the byte.
        EXPECT_EQ(readFile(record), good);
    }
}

// More workers than file descriptors for them: the batch runs fewer at a time, and all of it.
TEST(BatchIsolation, FewDescriptorsMeanFewerWorkers) {
#if defined(__SANITIZE_ADDRESS__)
    // The macro is GCC's mark for a build with AddressSanitizer.
    GTEST_SKIP() << "the sanitizers' own checks open descriptors, which this limit leaves none of";
#endif
    TempDir dir;
    for (int i = 0; i < 12; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
    const std::string err = dir.path("err");
    const pid_t pid = fork();
    if (pid == 0) {
        // Soft and hard limit are both set, as an unprivileged process may raise the soft one up
        // to the hard one. This happens in the child, so the test process keeps its own limit.
        const struct rlimit few = {32, 32};
        setrlimit(RLIMIT_NOFILE, &few);
        setenv("MIRL_PATH", pluginPath.c_str(), 1);
        // Different codes tell the early ends apart: 126 when standard error cannot be redirected,
        // 127 when the program cannot be started.
        if (!freopen(err.c_str(), "w", stderr)) _exit(126);
        execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
              "batch-fixture", "--out-dir", dir.path("out").c_str(), "--jobs", "12",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = readFile(err);
    // Were the child ended by a signal, WEXITSTATUS would have no meaning, so a normal end is
    // required first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // The limit may cost speed but no file: all twelve have to be done.
    EXPECT_NE(text.find("12 done, 0 up to date, 0 failed"), std::string::npos) << text;
    EXPECT_NE(text.find("the descriptor limit, ulimit -n, is 32"), std::string::npos) << text;
    EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());

    // A plugin of ten outputs under a limit of 12: its rows share one spool file.
    const std::string lib = std::string(MIRL_TEST_PLUGIN_DIR) + "/mirl-test-plugin.so";
    // The output goes to a file named on the command line, since nothing collects the standard
    // output of a forked child here.
    const std::string csv = dir.path("ten.csv");
    const pid_t ten = fork();
    if (ten == 0) {
        const struct rlimit few = {12, 12};
        setrlimit(RLIMIT_NOFILE, &few);
        if (!freopen(err.c_str(), "w", stderr)) _exit(126);
        // Library path and identifier together say where the plugin is; this child sets no
        // MIRL_PATH.
        execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "run", (lib + ":mirl-test-plugin").c_str(),
              dir.path("in/f0.wav").c_str(), "--format", "csv", "-o", csv.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    waitpid(ten, &status, 0);
    const std::string tenText = readFile(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << tenText;
    // The same command without the limit gives the bytes to compare with, so sharing one spool
    // must not change the order or content of the rows.
    const Result unlimited =
        runHost({"run", "mirl-test-plugin", dir.path("in/f0.wav"), "--format", "csv"}, pluginPath);
    EXPECT_EQ(readFile(csv), unlimited.out);
}

// A batch killed with SIGKILL after k outputs, then run again, gives exactly the outputs of a
// run that was never interrupted.
TEST(BatchResume, KilledAndRunAgainEqualsUninterrupted) {
    TempDir dir;
    // The first samples run from 0.00 to 0.04, so the outputs differ and a mix-up between files
    // would show in the comparison.
    for (int i = 0; i < 5; ++i)
        writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.01f * i);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    const int k = 2;
    // Written before the batch starts. The fixture reads a missing file as 0 and would hold the
    // very first run.
    std::ofstream(gate + "/allow") << k << "\n";

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("MIRL_PATH", pluginPath.c_str(), 1);
        setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
        // Its plugin scan cache in the test's directory, not in the user's home.
        setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
        freopen("/dev/null", "w", stderr);
        // One job makes the runs follow one another, so exactly two are through when the third is
        // held.
        execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "batch", dir.path("in").c_str(), "--plugin",
              "batch-fixture", "--out-dir", dir.path("out").c_str(), "--jobs", "1",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Wait until run k + 1 has started and is held: k outputs are then complete.
    auto started = [&] {
        // A list and not a set: one worker takes several files, so its pid can occur more than
        // once, and the size is the number of runs begun.
        std::vector<pid_t> pids;
        for (const auto &e : fs::directory_iterator(gate)) {
            const std::string n = e.path().filename().string();
            // stoi stops at the first character that is no digit: from started-1234-2 it gets
            // 1234-2 and returns 1234.
            if (n.rfind("started-", 0) == 0) pids.push_back(std::stoi(n.substr(8)));
        }
        return pids;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait also ends at the deadline, so the assertion after it is what decides whether the
    // third run was reached.
    while (started().size() < k + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started().size(), static_cast<size_t>(k + 1));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    // A SIGKILL reaches the batch alone; its held worker dies with it.
    for (pid_t w : started()) {
        // The worker is a child of the batch and not of this test, so gone looks it up in /proc. A
        // zombie counts as ended there.
        EXPECT_TRUE(gone(w, std::chrono::seconds(30))) << "worker " << w << " outlived the batch";
        kill(w, SIGKILL); // should it not have, so that the test leaves nothing running
    }
    const auto done = tree(dir.path("out"), false);
    // Records and temporaries are left out, and there is no failures.json yet, so what remains is
    // one output for each of the k finished runs.
    EXPECT_EQ(done.size(), static_cast<size_t>(k)) << "complete outputs after the kill";
    EXPECT_FALSE(leftovers(dir.path("out")).empty()); // the held run's temporary

    std::ofstream(gate + "/allow") << 1000 << "\n";
    // Set in the test process itself, from which both programs below inherit it.
    setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
    const Result again = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("out"), "--jobs", "1"}),
                                 pluginPath);
    // This run uses three workers where the other used one, so the comparison also shows that the
    // number of workers does not affect the outputs.
    const Result fresh = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("fresh"), "--jobs", "3"}),
                                 pluginPath);
    // Cleared before the assertions, since a failing one returns at once and would leave the
    // variable set for the tests that follow.
    unsetenv("MIRL_BATCH_GATE");
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    // The two outputs finished before the kill are kept; the held file and the two never begun are
    // done now.
    EXPECT_NE(again.err.find("3 done, 2 up to date"), std::string::npos) << again.err;
    // The records are compared too, so an output that was resumed cannot be told from one made in
    // a single run.
    EXPECT_EQ(tree(dir.path("out")), tree(dir.path("fresh")));
    EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());
}

// SIGINT, SIGTERM or SIGHUP while workers run: they are ended, no temporary stays, the status says
// which signal, and a run again completes the batch; with a store too, whose writer is stopped.
TEST(BatchResume, StopSignalsLeaveNoTemporaries) {
    const std::pair<int, bool> cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}};
    for (const auto &[sig, withStore] : cases) {
        SCOPED_TRACE(std::to_string(sig) + (withStore ? " with a store" : ""));
        TempDir dir;
        for (int i = 0; i < 3; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
        const std::string gate = dir.path("gate");
        fs::create_directories(gate);
        // With 0 allowed, the first run of each worker is held as soon as it has made its started
        // file.
        std::ofstream(gate + "/allow") << 0 << "\n";
        const std::string err = dir.path("err");
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MIRL_PATH", pluginPath.c_str(), 1);
            setenv("MIRL_BATCH_GATE", gate.c_str(), 1);
            if (!freopen(err.c_str(), "w", stderr)) _exit(126);
            // argv keeps bare pointers into these strings, so they are named variables that live
            // until execv; pointers into temporaries would dangle.
            const std::string in = dir.path("in"), out = dir.path("out"),
                              store = dir.path("s.sqlite");
            std::vector<const char *> argv = {MIRL_HOST_BINARY, "batch",         in.c_str(),
                                              "--plugin",       "batch-fixture", "--out-dir",
                                              out.c_str(),      "--jobs",        "2"};
            if (withStore) argv.insert(argv.end(), {"--store", store.c_str()});
            argv.push_back(nullptr);
            execv(MIRL_HOST_BINARY, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        // Both workers are held in the plugin: the signal comes in the middle of the batch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto held = [&] {
            size_t n = 0;
            // Everything in the gate but allow counts. The inputs have a first sample of 0.1,
            // which starts no orphan, so these are the started files.
            for (const auto &e : fs::directory_iterator(gate)) n += e.path().filename() != "allow";
            return n;
        };
        while (held() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // With two jobs and three files, both workers are held and the third file has not begun.
        ASSERT_EQ(held(), 2u);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // The program has to catch the signal and exit by itself. Left to the default action it
        // would end by the signal and fail here.
        ASSERT_TRUE(WIFEXITED(status)) << readFile(err);
        // The convention of shells: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP (1).
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_NE(readFile(err).find("batch stopped by SIG"), std::string::npos) << readFile(err);
        // tree skips temporaries and leftovers looks for nothing else, so the two checks together
        // say that no file was left.
        EXPECT_EQ(tree(dir.path("out")).size(), 0u);
        EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());

        std::vector<std::string> args = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                         dir.path("out")};
        if (withStore) args.insert(args.end(), {"--store", dir.path("s.sqlite")});
        // The gate variable was set in the child alone, so this run is not held.
        const Result again = runHost(batch(args), pluginPath);
        EXPECT_EQ(again.status, 0) << again.err;
        // All three are to be done: the stopped batch may not have recorded the files in hand as
        // finished, in its store either.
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
    // Called twice with the same output directory. Each call gives a batch of its own, with its
    // own worker.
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
        // A set of process ids, because what matters here is how many different workers are held
        // and which ones they are.
        std::set<pid_t> pids;
        for (const auto &e : fs::directory_iterator(gate)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("started-", 0) == 0) pids.insert(std::stoi(n.substr(8)));
        }
        return pids;
    };
    // Returns what is held when the wait ends, even if that is fewer than n after 30 s, so the
    // callers check the size.
    auto waitFor = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (held().size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held();
    };
    const pid_t first = start();
    // Taken before the second batch starts. That way any pid that appears later belongs to the
    // second one.
    const std::set<pid_t> firstWorker = waitFor(1);
    ASSERT_EQ(firstWorker.size(), 1u);
    const pid_t second = start();
    const std::set<pid_t> both = waitFor(2);
    ASSERT_EQ(both.size(), 2u);
    kill(second, SIGKILL);
    int status = 0;
    waitpid(second, &status, 0);
    // The worker of the killed batch is ended as well, so that it cannot go on and write once the
    // gate opens.
    for (pid_t w : both) {
        if (!firstWorker.count(w)) kill(w, SIGKILL);
    }
    std::ofstream(gate + "/allow") << 1000 << "\n";
    // The first batch was held all along. Its status tells whether the death of its neighbour cost
    // it its temporary or its output.
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const Result fresh = runHost(
        batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("fresh")}),
        pluginPath);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    // Compared with a batch that had its directory to itself, without the records.
    EXPECT_EQ(tree(dir.path("out"), false), tree(dir.path("fresh"), false));
    const Result again =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_NE(again.err.find("0 done, 1 up to date"), std::string::npos) << again.err;
    EXPECT_EQ(leftovers(dir.path("out")),
              std::vector<std::string>()); // the killed batch's, removed
}

// Strays are removed from DIR/.mirl-tmp, so it is never followed elsewhere.
TEST(BatchResume, TemporariesAreNeverALink) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    fs::create_directories(dir.path("other/0123456789abcdef"));
    fs::create_directories(dir.path("out"));
    // The name the batch uses for its own work now leads to a directory that is not its own.
    fs::create_directory_symlink(dir.path("other"), dir.path("out/.mirl-tmp"));
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    // Refusing is the outcome wanted here. Carrying on would put temporaries, and their removal,
    // into the directory behind the link.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".mirl-tmp for temporaries: it is not a directory"), std::string::npos)
        << r.err;
    // The content behind the link has to survive, whatever the batch said.
    EXPECT_TRUE(fs::exists(dir.path("other/0123456789abcdef")));
}

TEST(BatchErrors, BadCommandLinesGetOneLine) {
    TempDir dir;
    writeAudio(dir.path("a.wav"), 0.1f);
    const std::string a = dir.path("a.wav"), out = dir.path("out");
    // Status 2 answers a command line that is wrong in itself. Status 1 answers a plugin that
    // cannot be used, either because none has the name or because its identifier, ../../escape
    // from the fixture library, would lead out of the output directory. Shard 4/4 is out of range
    // because shards count from 0.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{a, "--out-dir", out}, 2, "no plugin: give --plugin"},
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

namespace {

// The last argument turns exceptions off: text that is not JSON gives a discarded value, which the
// tests can check with is_discarded.
json readJson(const std::string &path) { return json::parse(readFile(path), nullptr, false); }

// Failure and skipped entries of a failure list by their file's (display) name.
std::map<std::string, std::string> entries(const json &list, const char *key) {
    std::map<std::string, std::string> found;
    // A list that is missing or broken gives an empty map, so the test fails on its expectations
    // and not with an exception.
    if (!list.is_object() || !list.contains(key)) return found;
    for (const json &e : list[key]) {
        // Keyed by the bare file name, so two files of one name in different folders would end up
        // as one entry. The tests that use this keep their names distinct.
        found[fs::path(e["file"].get<std::string>()).filename().string()] =
            e["reason"].get<std::string>();
    }
    return found;
}

// Runs mirl-host batch with ARGS in a child whose stderr goes to errFile, returning its pid.
pid_t startBatch(const std::vector<std::string> &args, const std::string &errFile,
                 const std::vector<std::pair<std::string, std::string>> &env = {}) {
    // Returns at once with the child still running; the caller has to wait for the pid.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("MIRL_PATH", pluginPath.c_str(), 1);
        // Set after the fork, so the variables reach the batch and not the test process.
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        if (!freopen(errFile.c_str(), "w", stderr)) _exit(126);
        // Owns the strings that argv points into. It is complete before the first pointer is
        // taken, because growing it later could move them.
        std::vector<std::string> all = {MIRL_HOST_BINARY, "batch"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(MIRL_HOST_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

// The files "started-PID-N" of a gate directory, as (pid, n).
std::vector<std::pair<pid_t, int>> startedIn(const std::string &gate) {
    std::vector<std::pair<pid_t, int>> runs;
    for (const auto &e : fs::directory_iterator(gate)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("started-", 0) != 0) continue;
        // The search starts at 8, behind the dash of started- itself. In started-1234-2 it finds
        // the dash at 12, which gives the pair 1234 and 2.
        const auto dash = n.find('-', 8);
        runs.push_back({std::stoi(n.substr(8)), std::stoi(n.substr(dash + 1))});
    }
    return runs;
}

bool waitUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tried before the clock, so one that already holds succeeds at once. False
    // means that 30 s went by, and the callers assert on it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every kind of file a real corpus holds that is not usable audio.
TEST(BatchInputs, BrokenFilesAreFailuresOrListedNeverLost) {
    TempDir dir;
    writeAudio(dir.path("in/good.wav"), 0.1f);
    writeAudio(dir.path("in/empty-data.wav"), 0.1f, 0); // a header and no frames: audio
    // Opening a stream for writing and closing it leaves a file of zero bytes.
    std::ofstream(dir.path("in/zero.wav")).close();
    std::ofstream(dir.path("in/text.wav")) << "not audio, whatever the name\n";
    std::ofstream(dir.path("in/random.ogg"), std::ios::binary) << std::string(3000, '\x5a');
    // The first string needs its length, 22, because it holds zero bytes. Its size field 0x16 is
    // 22, which fits the 30 bytes in all less the first 8. The format chunk announces 16 bytes but
    // 2 + 8 = 10 follow, so the header breaks off inside it and no data chunk comes.
    std::ofstream(dir.path("in/damaged.wav"), std::ios::binary)
        << std::string("RIFF\x16\0\0\0WAVEfmt \x10\0\0\0\x01\0", 22) << std::string(8, '\0');
    std::ofstream(dir.path("in/notes.txt")) << "a text file is no concern of a batch\n";
    // A link whose target does not exist. It is still listed in the folder under an audio name, so
    // it must be accounted for.
    fs::create_symlink(dir.path("nowhere.wav"), dir.path("in/lost.wav"));
    const bool root = geteuid() == 0; // root reads a file of mode 000 all the same
    if (!root) {
        writeAudio(dir.path("in/locked.wav"), 0.1f);
        // The rights are taken away after the file is written, since writing needs them.
        fs::permissions(dir.path("in/locked.wav"), fs::perms::none);
    }
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 1) << r.err;
    const json list = readJson(dir.path("out/failures.json"));
    std::map<std::string, std::string> failed = entries(list, "failures");
    const std::map<std::string, std::string> skipped = entries(list, "skipped");
    EXPECT_EQ(failed.count("damaged.wav"), 1u);
    EXPECT_EQ(failed["damaged.wav"].rfind("cannot open audio file: ", 0), 0u)
        << failed["damaged.wav"];
    EXPECT_EQ(failed["lost.wav"], "cannot read: No such file or directory");
    if (!root) {
        EXPECT_EQ(failed["locked.wav"], "cannot read: Permission denied");
    }
    // damaged.wav and lost.wav fail for anyone; locked.wav is the third when the test does not run
    // as root.
    EXPECT_EQ(failed.size(), root ? 2u : 3u);
    const std::map<std::string, std::string> notAudio = {
        {"random.ogg", "not audio: Format not recognised."},
        {"text.wav", "not audio: Format not recognised."},
        {"zero.wav", "not audio: Format not recognised."}};
    // The whole map is compared, so notes.txt would be noticed if it turned up among the files
    // passed over.
    EXPECT_EQ(skipped, notAudio);
    EXPECT_TRUE(fs::exists(dir.path("out/good.wav.batch-fixture.csv")));
    EXPECT_TRUE(fs::exists(dir.path("out/empty-data.wav.batch-fixture.csv")));
    // Done are good.wav and empty-data.wav, as a file without a single frame is still audio.
    EXPECT_NE(r.err.find("2 done, 0 up to date, " + std::to_string(failed.size()) +
                         " failed, 3 passed over"),
              std::string::npos)
        << r.err;
}

// A name that is not UTF-8 is a name like any other: processed, resumed, and written into
// the JSON files losslessly.
TEST(BatchInputs, NamesThatAreNotUtf8AreProcessedAndEscaped) {
    TempDir dir;
    // The literal is split because a hex escape takes in all hex digits that follow: a comes after
    // \xfe and would be read as part of it. In the first name the n ends the escape by itself.
    const std::string good = "bad\xffname.wav", crash = "cr\xfe"
                                                        "ash.wav";
    writeAudio(dir.path("in/" + good), 0.1f);
    writeAudio(dir.path("in/" + crash), 0.95f);
    writeAudio(dir.path("in/plain.wav"), 0.2f);
    const std::vector<std::string> args = {
        dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"), "--jobs", "2"};
    Result r = runHost(batch(args), pluginPath);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("2 done, 0 up to date, 1 failed"), std::string::npos) << r.err;
    // ef bf bd is U+FFFD in UTF-8, the replacement character, which stands for the byte fe when
    // the name is shown.
    EXPECT_NE(r.err.find("cr\xef\xbf\xbd"
                         "ash.wav with batch-fixture: crashed"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir.path("out/" + good + ".batch-fixture.csv")));
    const json list = readJson(dir.path("out/failures.json"));
    ASSERT_FALSE(list.is_discarded());
    ASSERT_EQ(list["failures"].size(), 1u);
    const json &f = list["failures"][0];
    EXPECT_EQ(f["path"], "cr\xef\xbf\xbd"
                         "ash.wav");
    // The name byte by byte in hex: 63 72 is cr, then fe, then 61 73 68 for ash and 2e 77 61 76
    // for .wav. This keeps what the replacement character in path loses.
    EXPECT_EQ(f["pathHex"], "6372fe6173682e776176");
    // Two hex digits for each byte of the full path.
    EXPECT_EQ(f["fileHex"].get<std::string>().size(), 2 * dir.path("in/" + crash).size());
    const json record = readJson(dir.path("out/" + good + ".batch-fixture.csv.batch.json"));
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["input"]["pathHex"], "626164ff6e616d652e776176");
    // A name that is valid UTF-8 is complete as it stands, so the hex form is left out.
    EXPECT_FALSE(readJson(dir.path("out/plain.wav.batch-fixture.csv.batch.json"))["input"].contains(
        "pathHex"));
    r = runHost(batch(args), pluginPath);
    // The output and record of the odd name are found again on a second run; the crashing file has
    // no output and is tried anew.
    EXPECT_NE(r.err.find("0 done, 2 up to date, 1 failed"), std::string::npos) << r.err;
}

TEST(BatchResume, AMovedCorpusIsUpToDate) {
    TempDir dir;
    for (const char *n : {"a.wav", "sub/b.wav"})
        writeAudio(dir.path(std::string("corpus/") + n), 0.1f);
    auto run = [&](const char *corpus, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {dir.path(corpus), "--plugin", "batch-fixture", "--out-dir",
                                         dir.path("out")};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(batch(args), pluginPath);
    };
    ASSERT_EQ(run("corpus").status, 0);
    const auto before = tree(dir.path("out"));
    // Renaming the folder leaves the times and sizes of the files in it alone, so only the path in
    // front of their relative names changes.
    fs::rename(dir.path("corpus"), dir.path("corpus-moved"));
    Result r = run("corpus-moved");
    EXPECT_NE(r.err.find("0 done, 2 up to date"), std::string::npos) << r.err;
    // Records are included, so they too must be free of anything that depends on where the corpus
    // lies.
    EXPECT_EQ(tree(dir.path("out")), before);

    // Copied without its times: redone by modification time, up to date by content.
    r = run("corpus-moved", {"--verify"});
    // The earlier runs kept no hash, so there is nothing to verify against and both files are
    // redone; the hashes stored now serve the runs below.
    EXPECT_NE(r.err.find("2 done, 0 up to date"), std::string::npos) << r.err; // no hash yet
    const std::string a = dir.path("corpus-moved/a.wav");
    const std::string bytes = readFile(a);
    // Removing the file and writing the same bytes again gives it a new modification time, as a
    // plain copy would.
    fs::remove(a);
    std::ofstream(a, std::ios::binary) << bytes;
    r = run("corpus-moved", {"--verify"});
    EXPECT_NE(r.err.find("0 done, 2 up to date"), std::string::npos) << r.err;
    r = run("corpus-moved");
    // Without --verify the time decides, so the rewritten a.wav is redone while sub/b.wav, which
    // was not touched, is up to date.
    EXPECT_NE(r.err.find("1 done, 1 up to date"), std::string::npos) << r.err;
    // Changed content under --verify is redone, whatever its time.
    const auto mtime = fs::last_write_time(a);
    writeAudio(a, 0.5f);
    // The new file has the same number of samples and so the same size, and now the old time as
    // well. The hash is the one thing left that can tell.
    fs::last_write_time(a, mtime);
    r = run("corpus-moved", {"--verify"});
    EXPECT_NE(r.err.find("1 done, 1 up to date"), std::string::npos) << r.err;
}

// A known-bad file need not fail every resume: --allow-failures lets old failures pass.
TEST(BatchResume, AllowFailuresPassesOldOnesOrAFew) {
    TempDir dir;
    writeAudio(dir.path("in/good.wav"), 0.1f);
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                         dir.path("out")};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(batch(args), pluginPath);
    };
    Result r = run({"--allow-failures"});
    // The option forgives failures known from an earlier run. Here there is none, so this failure
    // counts as new.
    EXPECT_EQ(r.status, 1) << r.err; // new
    r = run({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("1 failed (1 of them failed before too)"), std::string::npos) << r.err;
    r = run({"--allow-failures"});
    // crash.wav is in the list of the run before, and no other file failed.
    EXPECT_EQ(r.status, 0) << r.err;
    writeAudio(dir.path("in/crash2.wav"), 0.96f);
    r = run({"--allow-failures"});
    // crash2.wav has no earlier failure, and one new failure is enough for status 1.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("2 failed (1 of them failed before too)"), std::string::npos) << r.err;
    writeAudio(dir.path("in/crash3.wav"), 0.97f);
    // With a number the count decides and not the past: crash, crash2 and the new crash3 make
    // three, which is allowed. The fourth below goes over.
    EXPECT_EQ(run({"--allow-failures=3"}).status, 0);
    writeAudio(dir.path("in/crash4.wav"), 0.98f);
    EXPECT_EQ(run({"--allow-failures=3"}).status, 1);
    r = run({"--allow-failures=x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--allow-failures=x is not a count"), std::string::npos) << r.err;
}

// Names near the file system's limit of 255 bytes: the output, or its record, is shortened
// with a hash, and every output has its record.
TEST(BatchLayout, LongNamesKeepTheirRecords) {
    TempDir dir;
    // The output adds .wav.batch-fixture.csv, 22 bytes, and the record another 11. 200 gives 222
    // and 233, so both fit. 229 gives 251 for the output but 262 for the record, which is too
    // long. 236 gives 258, too long for the output already. 251 with .wav makes an input of
    // exactly 255.
    const std::vector<size_t> lengths = {200, 229, 236, 251};
    for (size_t n : lengths) writeAudio(dir.path("in/" + std::string(n, 'x') + ".wav"), 0.1f);
    const std::vector<std::string> args = {dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                           dir.path("out")};
    Result r = runHost(batch(args), pluginPath);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t outputs = 0, records = 0;
    for (const auto &e : fs::directory_iterator(dir.path("out"))) {
        const std::string n = e.path().filename().string();
        EXPECT_LE(n.size(), 255u);
        // failures.json ends in neither suffix and is counted in neither number.
        if (n.size() > 11 && n.compare(n.size() - 11, 11, ".batch.json") == 0)
            ++records;
        else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".csv") == 0)
            ++outputs;
    }
    EXPECT_EQ(outputs, lengths.size());
    EXPECT_EQ(records, lengths.size());
    // A name that fits is left as it is; shortening is for the long ones alone.
    EXPECT_TRUE(fs::exists(dir.path("out/" + std::string(200, 'x') + ".wav.batch-fixture.csv")));
    r = runHost(batch(args), pluginPath);
    // On the second run the shortened names have to be found again, so they must come out the same
    // from one run to the next.
    EXPECT_NE(r.err.find("0 done, 4 up to date"), std::string::npos) << r.err;
}

// What every file would fail alike is said once, before any worker: one line, exit 2.
TEST(BatchErrors, OptionErrorsAreFoundBeforeAnyWorker) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
    // Each of these is wrong for any input file, so it can be settled from the command line and
    // the plugin's own description. The messages name what is available where a name was not
    // found.
    const struct {
        std::vector<std::string> extra;
        const char *message;
    } cases[] = {
        {{"--plugin", "mirl-test-plugin", "--param", "nosuch=1"},
         "no parameter \"nosuch\" in plugin \"mirl-test-plugin\"; available: produce_output"},
        {{"--plugin", "batch-fixture", "--output", "nosuch"},
         "no output \"nosuch\" in plugin \"batch-fixture\"; available: first, spectrum"},
        {{"--plugin", "batch-fixture", "--skip-output", "batch-fixture:nosuch"},
         "no output \"nosuch\" in plugin \"batch-fixture\""},
        {{"--plugin", "mirl-test-plugin-freq", "--block", "1000"},
         "block size 1000 is not a power of two; plugin \"mirl-test-plugin-freq\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {dir.path("in"), "--out-dir", dir.path("out")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = runHost(batch(args), pluginPath);
        EXPECT_EQ(r.status, 2);
        // The message has to follow the program's prefix at the very start, and the count of
        // newlines below makes it the sole line, not one for each file.
        EXPECT_EQ(r.err.rfind(std::string("mirl-host: ") + c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir.path("out")));
    }
}

TEST(BatchOptions, CoresFollowTheCgroupQuotaAndSlurm) {
    TempDir dir;
    const std::string root = dir.path("cg");
    // Writes one control file into a made-up cgroup tree, so that the quotas under test do not
    // depend on the machine.
    auto put = [&](const std::string &file, const std::string &text) {
        fs::create_directories(fs::path(root + file).parent_path());
        std::ofstream(root + file) << text << "\n";
    };
    put("/cpu.max", "max 100000");
    // Quota and period in microseconds: 150000 / 100000 is 1.5, rounded up.
    put("/job/cpu.max", "150000 100000"); // 1.5 cores: 2
    put("/job/task/cpu.max", "max 100000");
    put("/cpu,cpuacct/batch/cpu.cfs_quota_us", "100000");
    put("/cpu,cpuacct/batch/cpu.cfs_period_us", "100000");
    // In the older layout -1 stands for no quota, as max does in cpu.max.
    put("/cpu,cpuacct/cpu.cfs_quota_us", "-1");
    put("/cpu,cpuacct/cpu.cfs_period_us", "100000");
    // 250000 / 100000 is 2.5, so the process gets 3 cores.
    put("/unified/hybrid/cpu.max", "250000 100000");
    // The tightest bound wins. For /job/task the cgroup itself has no quota but its parent allows
    // 2, so 16 processors become 2, and a Slurm value of 1 makes it 1. A Slurm value that is no
    // number is ignored. In one case the controllers are listed as cpuacct,cpu although the
    // directory is cpu,cpuacct, so their order must not matter.
    const struct {
        const char *cgroup, *slurm;
        unsigned cpus, expected;
    } cases[] = {
        {"0::/\n", nullptr, 16, 16},
        {"0::/job/task\n", nullptr, 16, 2}, // a quota above the process's own cgroup
        {"0::/job/task\n", nullptr, 1, 1},  // affinity tighter still
        {"0::/job/task\n", "1", 16, 1},
        {"0::/\n", "4", 16, 4},
        {"0::/\n", "many", 16, 16},
        {"4:cpu,cpuacct:/batch\n0::/\n", nullptr, 16, 1}, // v1
        {"4:cpuacct,cpu:/\n", nullptr, 8, 8},
        {"1:cpu:/\n0::/hybrid\n", nullptr, 8, 3}, // v2 beside v1, in /unified
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cgroup) + (c.slurm ? c.slurm : ""));
        EXPECT_EQ(MirlHost::coresAllowed(c.cpus, c.cgroup, root, c.slurm), c.expected);
    }
    // The default --jobs as a batch sees it.
    writeAudio(dir.path("in/a.wav"), 0.1f);
    writeAudio(dir.path("in/b.wav"), 0.1f);
    // The variable says one core, so one worker is planned although two files are waiting. The dry
    // run prints the number without running anything.
    const Result r = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                    dir.path("out"), "--dry-run"}),
                             pluginPath, {{"SLURM_CPUS_PER_TASK", "1"}});
    EXPECT_NE(r.out.find("2 to run, 0 up to date, 1 worker\n"), std::string::npos) << r.out;
}

// A worker takes file after file; a crash costs the file in hand, and the files after it get
// a new worker.
TEST(BatchIsolation, WorkersTakeSeveralFilesAndACrashCostsOne) {
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.01f * i);
    writeAudio(dir.path("in/f3.wav"), 0.95f); // crashes, in the middle
    // With 1000 allowed the gate holds nobody up. It serves here as a log of which process ran
    // which file.
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    std::ofstream(gate + "/allow") << 1000 << "\n";
    const Result r = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                    dir.path("out"), "--jobs", "1"}),
                             pluginPath, {{"MIRL_BATCH_GATE", gate}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("5 done, 0 up to date, 1 failed"), std::string::npos) << r.err;
    std::map<pid_t, int> runsPerWorker;
    // The crashing file leaves no started file, because it aborts in process, before
    // getRemainingFeatures is reached.
    for (const auto &run : startedIn(gate)) ++runsPerWorker[run.first];
    // f0..f2 in one worker, f4..f5 in the next: two workers for six files.
    ASSERT_EQ(runsPerWorker.size(), 2u);
    // Which worker comes first in the map depends on its pid, so the counts are compared without
    // regard to order.
    std::multiset<int> counts;
    for (const auto &w : runsPerWorker) counts.insert(w.second);
    EXPECT_EQ(counts, (std::multiset<int>{2, 3}));
    // The same bytes as one process per file would give.
    const Result fresh = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                        dir.path("fresh"), "--jobs", "3"}),
                                 pluginPath);
    EXPECT_EQ(tree(dir.path("out"), false), tree(dir.path("fresh"), false));
}

// What a plugin starts and leaves behind, even in a session of its own, ends with its worker.
TEST(BatchIsolation, APluginsOrphansEndWithTheirWorker) {
    TempDir dir;
    // 0.55 lies between 0.5 and 0.6, where the fixture forks a child that moves to a session of
    // its own. Ending a process group would not reach it.
    writeAudio(dir.path("in/a.wav"), 0.55f);
    writeAudio(dir.path("in/b.wav"), 0.1f);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    // The gate has to be set for the plugin to leave the child's pid there; the high number keeps
    // it from holding the run.
    std::ofstream(gate + "/allow") << 1000 << "\n";
    const Result r = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir",
                                    dir.path("out"), "--jobs", "1"}),
                             pluginPath, {{"MIRL_BATCH_GATE", gate}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<pid_t> orphans;
    for (const auto &e : fs::directory_iterator(gate)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("orphan-", 0) == 0) orphans.push_back(std::stoi(n.substr(7)));
    }
    // Makes sure that the cue worked. Without an orphan the check that follows would have nothing
    // to look at.
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_TRUE(gone(orphans[0], std::chrono::seconds(30)))
        << "the plugin's child outlived the batch";
    kill(orphans[0], SIGKILL); // should it not have, so that the test leaves nothing running
}

// Every temporary lies in its output's own directory, never in one place for all: a
// sub-folder on another file system is written by rename like any other.
TEST(BatchLayout, TemporariesLieBesideTheirOutputs) {
    TempDir dir;
    writeAudio(dir.path("in/deep/er/a.wav"), 0.1f);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    // Holds the run before it ends, so that its temporary can be seen while it exists.
    std::ofstream(gate + "/allow") << 0 << "\n";
    const std::string err = dir.path("err");
    const pid_t pid =
        startBatch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}, err,
                   {{"MIRL_BATCH_GATE", gate}, {"XDG_CACHE_HOME", dir.path("cache")}});
    ASSERT_TRUE(waitUntil([&] { return startedIn(gate).size() == 1; }));
    // Looks in the sub-folder of the output alone, so a temporary kept in some other place would
    // leave this empty.
    const std::vector<std::string> held = leftovers(dir.path("out/deep/er"));
    // The batch is released and waited for before the first check on what was found, so a failing
    // check leaves no process behind.
    std::ofstream(gate + "/allow") << 1000 << "\n";
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(fs::path(held[0]).parent_path(), fs::path(dir.path("out/deep/er")));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(err);
    EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());
}

// A sub-folder of the output directory on a file system of its own: each output is moved
// into place by a rename in its own directory, so it crosses no device.
TEST(BatchLayout, ASubFolderOnAnotherFileSystemIsWrittenLikeAnyOther) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    writeAudio(dir.path("in/sub/b.wav"), 0.2f);
    // The mount point has to exist before the mount. It has the name of the input's sub-folder, so
    // the output of sub/b.wav lands on the mounted file system.
    fs::create_directories(dir.path("out/sub"));
    // Mounting takes privileges that a test run often lacks, in which case the test is skipped and
    // not failed.
    if (mount("none", dir.path("out/sub").c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "); the test needs a second file system";
    }
    // Unmounts on any way out of the test, a failed assertion included. Being declared after dir
    // it is destroyed before it, so the mount is gone when the temporary directory is removed.
    // MNT_DETACH takes effect even while something still uses the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path("out/sub")};
    struct stat top {
    }, sub{};
    stat(dir.path("out").c_str(), &top);
    stat(dir.path("out/sub").c_str(), &sub);
    // Confirms that the two folders lie on different devices, as a rename from one to the other
    // would fail.
    ASSERT_NE(top.st_dev, sub.st_dev);
    const Result r =
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out")}),
                pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 done, 0 up to date, 0 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir.path("out/sub/b.wav.batch-fixture.csv.batch.json")));
    EXPECT_EQ(leftovers(dir.path("out")), std::vector<std::string>());
}

// A task log shows the batch moving: a line every --progress-every seconds when standard
// error is not a terminal, counting jobs.
TEST(BatchProgress, ALogGetsALineNowAndThen) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    writeAudio(dir.path("in/b.wav"), 0.1f);
    const std::string gate = dir.path("gate");
    fs::create_directories(gate);
    // One job finishes and the second is held, so the state of one in two lasts until the test has
    // seen it, however slow the machine.
    std::ofstream(gate + "/allow") << 1 << "\n";
    const std::string err = dir.path("err");
    const pid_t pid =
        startBatch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                    "--jobs", "1", "--progress-every", "0.05"},
                   err, {{"MIRL_BATCH_GATE", gate}, {"XDG_CACHE_HOME", dir.path("cache")}});
    // The log is read again and again while the batch is writing it; the held job keeps the
    // program alive meanwhile.
    ASSERT_TRUE(waitUntil([&] { return readFile(err).find("1/2 jobs done") != std::string::npos; }))
        << readFile(err);
    std::ofstream(gate + "/allow") << 1000 << "\n";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(err);
    EXPECT_NE(readFile(err).find("mirl-host: batch: 1/2 jobs done, "), std::string::npos);
}

// A decoder's own notes come as our warning naming the file, each once.
TEST(BatchInputs, DecoderNotesNameTheirFile) {
    TempDir dir;
    const std::string mp3 = dir.path("in/cut.mp3");
    // 16000 frames at 8000 Hz are two seconds, enough to leave something to decode when three
    // quarters are cut off.
    writeAudio(mp3, 0.1f, 16000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const std::string whole = readFile(mp3);
    if (whole.empty()) GTEST_SKIP() << "this libsndfile writes no MP3";
    std::ofstream(mp3, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 4);
    const Result r = runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--plugin",
                                    "mirl-test-plugin", "--out-dir", dir.path("out")}),
                             pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.err);
    std::string line;
    std::map<std::string, int> notes;
    while (std::getline(lines, line)) {
        // A note that a decoder library printed by itself would come without this prefix and fail
        // here.
        EXPECT_EQ(line.rfind("mirl-host: ", 0), 0u) << "a line that names no file: " << line;
        // Counted by the whole line, so the same note given twice, for instance once for each of
        // the two plugins, shows up as 2.
        if (line.find("warning: " + mp3 + ": ") != std::string::npos) ++notes[line];
    }
    EXPECT_FALSE(notes.empty()) << r.err;
    for (const auto &n : notes) EXPECT_EQ(n.second, 1) << n.first;
    // Cut short, it decodes to fewer frames than its header says: the record says so too.
    const json record = readJson(dir.path("out/cut.mp3.batch-fixture.csv.batch.json"));
    ASSERT_TRUE(record.contains("decoded")) << record.dump();
    // The header still promises the full length, while the quarter of the data that is left gives
    // fewer frames.
    EXPECT_LT(record["decoded"]["frames"].get<int64_t>(),
              record["decoded"]["expectedFrames"].get<int64_t>());
}

TEST(BatchShards, MergeFailuresJoinsTheShardsLists) {
    TempDir dir;
    for (int i = 0; i < 8; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    std::ofstream(dir.path("in/text.wav")) << "not audio\n";
    for (const char *shard : {"0/2", "1/2"}) {
        // The result is not checked, because the shard that gets crash.wav is bound to report a
        // failure.
        runHost(batch({dir.path("in"), "--plugin", "batch-fixture", "--out-dir", dir.path("out"),
                       "--shard", shard}),
                pluginPath);
    }
    Result r = runHost(batch({"--merge-failures", dir.path("out")}), pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    const json merged = readJson(dir.path("out/failures.json"));
    // The crash and the text file may have fallen to different shards; the merged list has to hold
    // both.
    EXPECT_EQ(entries(merged, "failures").count("crash.wav"), 1u);
    EXPECT_EQ(entries(merged, "skipped").count("text.wav"), 1u);
    EXPECT_NE(r.err.find("merged 2 of 2 shards' failure lists"), std::string::npos) << r.err;
    // Shards count from 0, so this is the list of the second of two. The other list still says
    // that there are two, which is how the gap can be noticed.
    fs::remove(dir.path("out/failures-1-of-2.json"));
    r = runHost(batch({"--merge-failures", dir.path("out")}), pluginPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no list from shard 1"), std::string::npos) << r.err;
}

// Shards sharing a directory each keep their report index; merged, they are the index of the
// same batch run in one process.
TEST(BatchShards, MergeJoinsTheShardsReportIndexes) {
    TempDir dir;
    for (int i = 0; i < 6; ++i) writeAudio(dir.path("in/f" + std::to_string(i) + ".wav"), 0.1f);
    writeAudio(dir.path("in/crash.wav"), 0.95f);
    auto run = [&](const char *out, std::vector<std::string> extra) {
        std::vector<std::string> args = {dir.path("in"), "--plugin",    "batch-fixture",
                                         "--out-dir",    dir.path(out), "--report"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(batch(args), pluginPath);
    };
    run("whole", {});
    for (const char *shard : {"0/2", "1/2"}) run("shards", {"--shard", shard});
    // A shard knows only its own part, so it must not write the index that stands for the whole
    // batch.
    EXPECT_FALSE(fs::exists(dir.path("shards/index.html")));
    for (const char *name : {"index-0-of-2.html", "index-1-of-2.html", "index-1-of-2.json"})
        EXPECT_TRUE(fs::exists(dir.path(std::string("shards/") + name))) << name;
    Result r = runHost(batch({"--merge-failures", dir.path("shards")}), pluginPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("merged 2 of 2 shards' report indexes"), std::string::npos) << r.err;
    const std::string whole = readFile(dir.path("whole/index.html"));
    EXPECT_NE(whole.find("crash.wav"), std::string::npos);
    // Equal to the byte, so neither the order of the files nor anything else may show that the
    // work was divided.
    EXPECT_EQ(readFile(dir.path("shards/index.html")), whole);

    // The HTML page of shard 0 is still there, so the merge has to depend on the JSON beside it.
    fs::remove(dir.path("shards/index-0-of-2.json"));
    r = runHost(batch({"--merge-failures", dir.path("shards")}), pluginPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no index from shard 0"), std::string::npos) << r.err;
}

// Grids of many bins are written only when named; --skip-output leaves out any output.
TEST(BatchOutputs, LargeGridsOnlyWhenNamedAndSkippedOutputsNever) {
    TempDir dir;
    writeAudio(dir.path("in/a.wav"), 0.1f);
    auto run = [&](const char *out, std::vector<std::string> extra) {
        std::vector<std::string> args = {dir.path("in"), "--plugin",         "batch-fixture",
                                         "--plugin",     "mirl-test-plugin", "--out-dir",
                                         dir.path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(batch(args), pluginPath);
    };
    Result r = run("default", {});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string byDefault = readFile(dir.path("default/a.wav.batch-fixture.csv"));
    // The fixture's spectrum has 1025 bins, above the limit of 512, so it is left out and a
    // warning says so. Rows begin with the name of their output, which is what these searches look
    // for.
    EXPECT_EQ(byDefault.find("spectrum,"), std::string::npos);
    EXPECT_NE(byDefault.find("first,"), std::string::npos);
    EXPECT_NE(r.err.find("leaving out \"spectrum\" of plugin \"batch-fixture\" (grids of more "
                         "than 512 bins are written only when named"),
              std::string::npos)
        << r.err;
    r = run("named", {"--output", "batch-fixture:spectrum"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Starting with spectrum also shows that naming one output leaves out the others: first, the
    // plugin's output 0, is not written ahead of it.
    EXPECT_EQ(readFile(dir.path("named/a.wav.batch-fixture.csv")).rfind("spectrum,", 0), 0u);
    r = run("skipped", {"--skip-output", "mirl-test-plugin:curve-oss"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string all = readFile(dir.path("default/a.wav.mirl-test-plugin.csv"));
    const std::string less = readFile(dir.path("skipped/a.wav.mirl-test-plugin.csv"));
    // The search in the full output begins with a newline, so it finds the name at the start of a
    // row and not inside another.
    EXPECT_NE(all.find("\ncurve-oss,"), std::string::npos);
    EXPECT_EQ(less.find("curve-oss,"), std::string::npos);
    // Being shorter goes with having lost the rows of one output.
    EXPECT_LT(less.size(), all.size());

    // run keeps the same rule, and takes --skip-output too.
    const std::string a = dir.path("in/a.wav");
    r = runHost({"run", "batch-fixture", a, "--format", "csv"}, pluginPath);
    EXPECT_EQ(r.out, byDefault);
    EXPECT_NE(
        r.err.find("mirl-host: warning: leaving out \"spectrum\" of plugin \"batch-fixture\""),
        std::string::npos)
        << r.err;
    // A plot alone draws it.
    r = runHost({"run", "batch-fixture", a, "--format", "none", "--plot", dir.path("a.svg")},
                pluginPath);
    EXPECT_EQ(r.err.find("leaving out"), std::string::npos) << r.err;
    r = runHost({"run", "batch-fixture", a, "--format", "none", "--plot", dir.path("first.svg"),
                 "--output", "first"},
                pluginPath);
    // The first picture was drawn without naming an output and the second with first alone. If the
    // grid had been left out of the first, they would be the same.
    EXPECT_NE(readFile(dir.path("a.svg")), readFile(dir.path("first.svg"))); // the grid's lane
    r = runHost({"run", "batch-fixture", a, "--format", "csv", "--output", "spectrum"}, pluginPath);
    EXPECT_EQ(r.out, readFile(dir.path("named/a.wav.batch-fixture.csv")));
    r = runHost({"run", "mirl-test-plugin", a, "--format", "csv", "--skip-output", "curve-oss"},
                pluginPath);
    // The same rows as in the batch that skipped this output, so both commands apply the option
    // alike.
    EXPECT_EQ(r.out, less);
    // A name that no output has is reported for --skip-output too, so a misspelt one does not go
    // by unnoticed.
    r = runHost({"run", "mirl-test-plugin", a, "--skip-output", "nosuch"}, pluginPath);
    EXPECT_NE(r.err.find("no output \"nosuch\" in plugin \"mirl-test-plugin\""), std::string::npos)
        << r.err;
}

} // namespace
