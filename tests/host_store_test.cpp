// The corpus store: real SQLite files, written and read back through the library and through
// `mirl-host store`, and a writer killed in the middle of a file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "host/lib/CorpusStore.h"
#include "host/lib/Error.h"
#include "host/lib/Utf8.h"
#include "tests/host_run.h"
#include "tests/store_content.h"

using namespace MirlHost;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

// The fields are plugin, library path, plugin version, parameters as JSON, step and block.
// Building the same value on each call lets a test ask for the run again and get the one already
// stored.
StoreRun loudnessRun() { return {"loudness", "/x/mirl-examples.so", 2, "{}", 4096, 4096}; }
// This run differs from the loudness run in its step and block, 512 and 1024. The tests on
// disagreeing runs start from it and change one field at a time.
StoreRun onsetsRun() {
    return {"onsets", "/x/mirl-examples.so", 3, "{\"threshold\":1}", 512, 1024};
}

// Derives each field from the frame count, so equal arguments describe the same unchanged file.
// For 96000 frames that is 384000 bytes, a duration of 2.0 seconds at 48000 Hz and a modification
// time 96000 ns past a fixed base. Files with different frame counts therefore differ in size and
// time as well.
StoreInput input(const std::string &path, int64_t frames) {
    return {path, frames * 4, 1700000000000000000LL + frames, frames / 48000.0, 48000, 2, frames};
}

// Times and durations are in nanoseconds. A negative duration, the default, leaves the feature
// without one, which the CSV export shows as an empty column; zero would count as a real duration.
PlacedFeature feature(int64_t time, std::vector<float> values, std::string label = "",
                      int64_t duration = -1) {
    PlacedFeature f;
    f.time = time;
    f.values = std::move(values);
    f.label = std::move(label);
    if (duration >= 0) {
        f.hasDuration = true;
        f.duration = duration;
    }
    return f;
}

// Writes what a batch over three files gives two plugins: one file failed in one plugin.
void fill(CorpusStore &s, const std::vector<std::string> &only = {}) {
    // Both runs are registered before any file is looked at, so a store filled with a subset of
    // the files still knows the same two runs as a full one.
    const int64_t loud = s.run(loudnessRun()), on = s.run(onsetsRun());
    // An empty list selects all three files; otherwise a path must match an entry exactly, byte
    // for byte.
    auto wanted = [&](const std::string &p) {
        if (only.empty()) return true;
        for (const std::string &o : only) {
            if (o == p) return true;
        }
        return false;
    };
    // The third name holds the byte 0xFF, which is not valid UTF-8. Its literal is split because a
    // hex escape takes as many hex digits as follow: the "ba" of "bad" would otherwise become part
    // of the escape.
    const std::vector<std::pair<std::string, int64_t>> files = {{"a/one.wav", 96000},
                                                                {"b/two.flac", 48000},
                                                                {"b/\xff"
                                                                 "bad.wav",
                                                                 24000}};
    for (const auto &file : files) {
        if (!wanted(file.first)) continue;
        const StoreInput in = input(file.first, file.second);
        {
            // The enclosing braces destroy this writer before the same store records the onsets
            // result for the file.
            CorpusStore::FileWriter w = s.begin(in, loud);
            // An output is given by identifier, name, unit, sample type, bin count and bin names.
            // This one leaves its bin unnamed, so the export has to make up a column name, while
            // true-peak supplies L and R.
            const int64_t integrated = w.output(
                {"integrated", "Integrated loudness", "LUFS", "VariableSampleRate", 1, {}});
            const int64_t peak =
                w.output({"true-peak", "True peak", "dBTP", "VariableSampleRate", 2, {"L", "R"}});
            // Value and duration depend on the length, so rows of different files can be told
            // apart: 96000 frames give -23 - 2 = -25 and 2000000000 ns. The product is taken
            // before the division, since 24000 / 48000 in integers would be 0 instead of half a
            // second.
            w.add(integrated, feature(0, {-23.0f - file.second / 48000.0f}, "",
                                      file.second * 1000000000LL / 48000));
            w.add(peak, feature(0, {-1.5f, -2.5f}));
            w.commit();
        }
        if (file.first == "b/two.flac") {
            // The loudness result of this file is already committed, so the file ends with one
            // good run and one failed run. Skipping the rest leaves onsets with features in two
            // files only.
            s.recordFailure(in, on, "the plugin crashed (killed by signal 11, SIGSEGV)");
            continue;
        }
        CorpusStore::FileWriter w = s.begin(in, on);
        // With a bin count of 0 the features carry only a time and a label, the case where an
        // export has no value columns.
        const int64_t onsets = w.output({"onsets", "Onsets", "", "VariableSampleRate", 0, {}});
        // The onsets fall at 0, 0.25 and 0.5 seconds. Three in each of two files make the 6
        // features that the summaries expect.
        for (int k = 0; k < 3; ++k) w.add(onsets, feature(k * 250000000LL, {}, "onset"));
        w.commit();
    }
}

// Returns the export as a string, going through a temporary file because exportCsv writes to a C
// stream. An error from exportCsv passes through to the caller.
std::string exported(CorpusStore &s, const std::string &output) {
    std::FILE *f = std::tmpfile();
    s.exportCsv(output, f);
    // A stream open for both writing and reading needs a flush or a reposition between the two.
    // This also moves back to the start, without which the loop would read nothing.
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

} // namespace

TEST(CorpusStore, KeepsInputsRunsFailuresAndFeatures) {
    TempDir dir;
    CorpusStore s(dir.path("corpus.sqlite"));
    fill(s);
    const StoreSummary sum = s.summary();
    EXPECT_EQ(sum.inputs, 3);
    // Files are counted here, not results: b/two.flac has a good loudness result but counts as
    // failed because its onsets run failed. That leaves 2 done and 1 failed out of 3.
    EXPECT_EQ(sum.done, 2);
    EXPECT_EQ(sum.failed, 1);
    ASSERT_EQ(sum.failures.size(), 1u);
    EXPECT_EQ(sum.failures[0].path, "b/two.flac");
    EXPECT_EQ(sum.failures[0].plugin, "onsets");
    ASSERT_EQ(sum.outputs.size(), 3u);
    // The two loudness outputs come first, so index 2 is the onsets output.
    EXPECT_EQ(sum.outputs[2].plugin, "onsets");
    EXPECT_EQ(sum.outputs[2].features, 6);
    EXPECT_EQ(sum.outputs[2].files, 2);

    // Asking for an identical run again yields an id that matches the stored results; otherwise
    // this could not be true. The skipping of finished work rests on that.
    EXPECT_TRUE(s.upToDate(input("a/one.wav", 96000), s.run(loudnessRun())));
    // A recorded failure does not count as up to date, even though size and time are unchanged, so
    // the file would be tried again.
    EXPECT_FALSE(s.upToDate(input("b/two.flac", 48000), s.run(onsetsRun()))) << "failed";
    StoreInput touched = input("a/one.wav", 96000);
    // A single nanosecond is enough to make the stored result stale; the size is left the same to
    // test the time alone.
    touched.mtimeNs += 1;
    EXPECT_FALSE(s.upToDate(touched, s.run(loudnessRun())));

    // The exact bytes of a name that is not UTF-8, and a readable text beside them.
    EXPECT_NE(content(s.path()).find("b/\xEF\xBF\xBD"
                                     "bad.wav|"),
              std::string::npos);
    EXPECT_EQ(displayName("b/\xff"
                          "bad.wav"),
              "b/\xEF\xBF\xBD"
              "bad.wav");
    // Valid multibyte text must pass through unchanged.
    EXPECT_EQ(displayName("caf\xC3\xA9"), "caf\xC3\xA9");
    // An overlong form and a surrogate: each byte that starts no valid sequence is replaced.
    std::string replaced;
    // Five input bytes give five replacement characters of three bytes each: C0 can start no
    // sequence and AF is a lone continuation byte, while ED may not be followed by A0, which
    // leaves ED, A0 and 80 each on its own.
    for (int i = 0; i < 5; ++i) replaced += "\xEF\xBF\xBD";
    EXPECT_EQ(displayName("\xC0\xAF\xED\xA0\x80"), replaced);
}

TEST(CorpusStore, ExportsOneTidyTablePerOutput) {
    TempDir dir;
    CorpusStore s(dir.path("corpus.sqlite"));
    fill(s);
    // The bin names become the last columns, and the missing duration and label stay empty.
    // b/two.flac is present because only its onsets run failed, and the name that is not UTF-8
    // appears in its readable form.
    EXPECT_EQ(exported(s, "loudness:true-peak"), "path,time,duration,label,L,R\n"
                                                 "a/one.wav,0.000000000,,,-1.5,-2.5\n"
                                                 "b/two.flac,0.000000000,,,-1.5,-2.5\n"
                                                 "b/\xEF\xBF\xBD"
                                                 "bad.wav,0.000000000,,,-1.5,-2.5\n");
    // For 96000 frames the duration is 2 seconds and the value -25. The unnamed bin gets the
    // column name bin1, counted from 1.
    const std::string integrated =
        "path,time,duration,label,bin1\na/one.wav,0.000000000,2.000000000,,-25\n";
    // Here the output is named without its plugin, which is accepted too. Only the header and the
    // first file's row are compared; rows of the other two files follow.
    EXPECT_EQ(exported(s, "integrated").substr(0, integrated.size()), integrated);
    const std::string onsets = exported(s, "onsets");
    EXPECT_EQ(onsets.substr(0, onsets.find('\n')), "path,time,duration,label");
    EXPECT_NE(onsets.find("a/one.wav,0.250000000,,onset\n"), std::string::npos);
    // The second name joins a plugin and an output that both exist but do not belong together, so
    // the lookup has to respect the pair.
    for (const char *bad : {"nothing", "loudness:onsets"}) {
        SCOPED_TRACE(bad);
        try {
            exported(s, bad);
            // Reached only if the export did not throw. The try block is used in place of
            // EXPECT_THROW so that the kind of the error can be checked as well.
            ADD_FAILURE() << "exported";
        } catch (const HostError &e) {
            EXPECT_EQ(e.kind(), ErrorKind::NotFound);
        }
    }
}

TEST(CorpusStore, AFileIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    const std::string path = dir.path("corpus.sqlite");
    {
        // The block closes the store before its content is read through the path.
        CorpusStore s(path);
        fill(s, {"a/one.wav"});
    }
    const std::string before = content(path);
    // Dropped without commit: as if the worker's result never arrived.
    {
        CorpusStore s(path);
        // fill has already registered the onsets run, so asking for it here adds nothing. Any
        // difference in the content afterwards would have to come from the unfinished file.
        CorpusStore::FileWriter w = s.begin(input("c/three.wav", 1000), s.run(onsetsRun()));
        w.add(w.output({"onsets", "Onsets", "", "VariableSampleRate", 0, {}}), feature(0, {}));
    }
    EXPECT_EQ(content(path), before);
    // Killed in the middle of a file, a thousand features in: nothing of it is there after.
    const pid_t child = fork();
    if (child == 0) {
        CorpusStore s(path);
        CorpusStore::FileWriter w = s.begin(input("c/three.wav", 1000), s.run(onsetsRun()));
        const int64_t o = w.output({"onsets", "Onsets", "", "VariableSampleRate", 0, {}});
        for (int k = 0; k < 1000; ++k) w.add(o, feature(k, {}));
        // SIGKILL cannot be caught, so no destructor runs and the writer gets no chance to roll
        // back. That sets this case apart from the dropped writer above.
        raise(SIGKILL);
        // Should raise return, the child leaves here without running the rest of the test program,
        // and the parent's WIFSIGNALED check fails.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The store is opened again before the comparison, as the next user of the file would do after
    // a crash.
    CorpusStore after(path);
    EXPECT_EQ(content(path), before);
    // The store must also still accept work: a/one.wav and b/two.flac make 2 inputs, and
    // c/three.wav is not among them.
    fill(after, {"b/two.flac"});
    EXPECT_EQ(after.summary().inputs, 2);
}

// A plugin that fails on a file knows its size and time, perhaps a duration from its header,
// but no rate or frames: what another plugin's run decoded of the same file stays, in either
// order, unless the file has changed since.
TEST(CorpusStore, AFailureKeepsWhatAnotherRunDecodedOfTheFile) {
    // The last four fields are what the store should hold for the file once both results are in.
    struct Case {
        const char *name;
        bool failureFirst;
        int64_t grownBy; // bytes the file grew by before the failure
        double duration, rate;
        int64_t channels, frames;
    };
    // In the first two cases the decoded 2.0 seconds win over the header's 1.5, whichever result
    // comes first. In the third the file has grown by 4 bytes, so the decoded values describe an
    // older file and those of the failure replace them: 1.5, 0, 0 and -1.
    const Case cases[] = {{"decoded, then failed", false, 0, 2.0, 48000, 2, 96000},
                          {"failed, then decoded", true, 0, 2.0, 48000, 2, 96000},
                          {"decoded, changed, failed", false, 4, 1.5, 0, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CorpusStore s(dir.path("corpus.sqlite"));
        const int64_t loud = s.run(loudnessRun()), on = s.run(onsetsRun());
        const StoreInput decoded = input("a.wav", 96000);
        StoreInput failed = decoded;
        // Path and modification time stay equal to the decoded input, so in the third case the
        // size alone marks the file as changed.
        failed.size += c.grownBy;
        failed.duration = 1.5; // the header's, which a decoded duration outranks
        failed.rate = 0;
        failed.channels = 0;
        failed.frames = -1;
        // Writes a good loudness result for the file as first decoded. It is a lambda so that each
        // case can call it before or after the failure.
        auto succeed = [&] {
            CorpusStore::FileWriter w = s.begin(decoded, loud);
            w.add(w.output(
                      {"integrated", "Integrated loudness", "LUFS", "VariableSampleRate", 1, {}}),
                  feature(0, {-23.0f}));
            w.commit();
        };
        if (!c.failureFirst) succeed();
        s.recordFailure(failed, on, "the plugin crashed (killed by signal 11, SIGSEGV)");
        if (c.failureFirst) succeed();
        // The count proves that the callback ran; without it the expectations inside would pass
        // silently if no file were visited. It must be 1, since both runs share one input.
        int files = 0;
        s.forEachFile({}, [&](const StoreFileResults &f) {
            ++files;
            // In the third case this is 384000 + 4 = 384004. In the second the two sizes are
            // equal, as that file did not grow.
            EXPECT_EQ(f.input.size, c.failureFirst ? decoded.size : failed.size);
            EXPECT_EQ(f.input.duration, c.duration);
            EXPECT_EQ(f.input.rate, c.rate);
            EXPECT_EQ(f.input.channels, c.channels);
            EXPECT_EQ(f.input.frames, c.frames);
            // One failed run makes the whole file failed, even when the good result was written
            // last.
            EXPECT_EQ(f.status, "failed");
            EXPECT_EQ(f.reason, "the plugin crashed (killed by signal 11, SIGSEGV)");
        });
        EXPECT_EQ(files, 1);
    }
}

TEST(CorpusStore, MergedShardsEqualOneStore) {
    TempDir dir;
    {
        // The reference store is filled in one go and closed before its content is compared.
        CorpusStore whole(dir.path("whole.sqlite"));
        fill(whole);
    }
    // Splits the three files of fill one to a shard. The second shard holds the failed onsets
    // result, so the merge has to carry failures across as well as features.
    const std::vector<std::vector<std::string>> shards = {{"a/one.wav"},
                                                          {"b/two.flac"},
                                                          {"b/\xff"
                                                           "bad.wav"},
                                                          {}};
    // The destination comes first after the command, then the shards in order.
    std::vector<std::string> args = {"store", "merge", dir.path("merged.sqlite")};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string p = dir.path("shard-" + std::to_string(i) + ".sqlite");
        // Each shard is closed at the end of its iteration, so all of them are closed before the
        // separate process reads them.
        CorpusStore s(p);
        // The fourth shard had no files, but saw the same runs.
        if (shards[i].empty()) {
            s.run(loudnessRun());
            s.run(onsetsRun());
        } else {
            fill(s, shards[i]);
        }
        args.push_back(p);
    }
    const HostTest::Result r = runHost(args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content(dir.path("merged.sqlite")), content(dir.path("whole.sqlite")));
    // Merging a shard again changes nothing.
    ASSERT_EQ(runHost({"store", "merge", dir.path("merged.sqlite"), dir.path("shard-1.sqlite")}, "")
                  .status,
              0);
    EXPECT_EQ(content(dir.path("merged.sqlite")), content(dir.path("whole.sqlite")));
}

TEST(CorpusStore, RefusesRunsThatDisagreeAndStoresOfAnotherVersion) {
    TempDir dir;
    const std::string path = dir.path("corpus.sqlite");
    {
        CorpusStore s(path);
        fill(s);
        // Starts from the stored run and changes only the parameters. It is reset below before the
        // version is changed, so each refusal is due to a single field.
        StoreRun other = onsetsRun();
        other.parameters = "{\"threshold\":2}";
        EXPECT_THROW(s.run(other), UsageError);
        other = onsetsRun();
        other.pluginVersion = 4;
        EXPECT_THROW(s.run(other), UsageError);
    }
    {
        StoreRun other = onsetsRun();
        // Step 256 against the stored 512, with the block unchanged at 1024; both pairs appear in
        // the message expected below.
        other.step = 256;
        CorpusStore shard(dir.path("shard.sqlite"));
        // The shard holds a run but no files. The disagreement about the run is enough to refuse
        // it, even with no results to merge.
        shard.run(other);
    }
    const std::string before = content(path);
    HostTest::Result r = runHost({"store", "merge", path, dir.path("shard.sqlite")}, "");
    // Options that disagree are a usage error with exit status 2, whereas an unreadable or missing
    // store exits with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot merge " + dir.path("shard.sqlite") + ": the store " + path +
                         " holds a run of onsets with other options "
                         "(step/block 512/1024 against 256/1024)"),
              std::string::npos)
        << r.err;
    // The refusal must leave the destination as it was, with no part of the shard merged.
    EXPECT_EQ(content(path), before);

    // A store written by another schema version is refused, naming both versions and what to
    // do about it.
    const std::pair<const char *, const char *> versions[] = {
        {"1", "run the batch again into a new store"},
        {"3", "read it with the newer mirl-host that wrote it"}};
    for (const auto &[version, hint] : versions) {
        // The version is changed through SQLite directly, not through the library. The second pass
        // overwrites the 1 left by the first, so both use the same file.
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const std::string sql =
            "UPDATE meta SET value = '" + std::string(version) + "' WHERE key = 'schema_version'";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        r = runHost({"store", "summary", path}, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mirl-host: " + path + " is a store of schema version " + version +
                             "; this mirl-host reads version 2 (" + hint + ")\n");
    }
    // Not a store at all.
    std::FILE *f = std::fopen(dir.path("text.sqlite").c_str(), "w");
    std::fputs("just some text, not a database, long enough to have a header page\n", f);
    std::fclose(f);
    r = runHost({"store", "summary", dir.path("text.sqlite")}, "");
    EXPECT_EQ(r.err, "mirl-host: " + dir.path("text.sqlite") +
                         " is not an SQLite file, so not a corpus store\n");
    r = runHost({"store", "summary", dir.path("missing.sqlite")}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirl-host: no store " + dir.path("missing.sqlite") + "\n");
}

TEST(CorpusStore, SummaryAndExportFromTheCommandLine) {
    TempDir dir;
    const std::string path = dir.path("corpus.sqlite");
    {
        CorpusStore s(path);
        fill(s);
    }
    HostTest::Result r = runHost({"store", "summary", path}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so the order counts as well: totals, then failures with their
    // reason, then one line per output. The loudness outputs have one feature in each of 3 files,
    // onsets three in each of 2.
    EXPECT_EQ(r.out, path + ": 3 inputs, 2 done, 1 failed, 0 skipped\n"
                            "  failed: b/two.flac (onsets): the plugin crashed (killed by signal "
                            "11, SIGSEGV)\n"
                            "  loudness:integrated: 3 features in 3 files\n"
                            "  loudness:true-peak: 3 features in 3 files\n"
                            "  onsets:onsets: 6 features in 2 files\n");
    r = runHost(
        {"store", "export", path, "--output", "loudness:true-peak", "--csv", dir.path("peak.csv")},
        "");
    ASSERT_EQ(r.status, 0) << r.err;
    // The header is 29 characters long including its newline. The rows themselves are checked in
    // the export test.
    EXPECT_EQ(HostTest::readFile(dir.path("peak.csv")).substr(0, 29),
              "path,time,duration,label,L,R\n");
}

// A worker's features reach the store through a spool: whole, or refused when cut short.
TEST(CorpusStore, CommitsAWorkersSpoolWholeAndRefusesACutOne) {
    TempDir dir;
    // Describes one run as a worker would report it: a single output with two named bins. No id of
    // the store is involved until the spool is committed.
    RunInfo run;
    run.pluginIdentifier = "chroma";
    RunOutput o;
    o.info.identifier = "chroma";
    o.info.name = "Chroma";
    o.info.sampleType = mirlOneSamplePerStep;
    o.info.hasFixedBinCount = true;
    o.info.binCount = 2;
    o.info.binNames = {"C", "C#"};
    run.outputs = {o};
    run.inputFrames = 4800;
    const std::string spool = dir.path("job.spool");
    {
        // The block destroys the sink, after finish, before the spool is read back.
        StoreSpoolSink sink(spool);
        sink.begin(run);
        // The first argument is the position in run.outputs. For k = 1 this gives time 0.1 s and
        // the values 0.5 and 1. The comma in the label forces the export to quote it.
        for (int k = 0; k < 4; ++k) sink.add(0, feature(k * 100000000LL, {0.5f * k, 1.0f}, "x,y"));
        sink.finish(run);
    }
    CorpusStore s(dir.path("corpus.sqlite"));
    const int64_t id = s.run({"chroma", "/x/mirl-examples.so", 1, "{}", 4096, 8192});
    s.commitSpool(input("song.wav", 4800), id, spool);
    std::FILE *f = std::tmpfile();
    s.exportCsv("chroma", f);
    std::rewind(f);
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_STREQ(line, "path,time,duration,label,C,C#\n");
    // The first data row, for k = 0, is read and dropped; the next call overwrites it with the row
    // for k = 1, which is the one compared.
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_STREQ(line, "song.wav,0.100000000,,\"x,y\",0.5,1\n");
    std::fclose(f);

    const std::string before = content(s.path());
    const std::string whole = HostTest::readFile(spool);
    // Cuts near the start, near the end and one byte short of whole. Losing even the last byte has
    // to be noticed, and each pass writes its piece from the intact copy in memory.
    for (size_t cut : {size_t(3), size_t(20), whole.size() - 9, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        std::FILE *g = std::fopen(spool.c_str(), "wb");
        std::fwrite(whole.data(), 1, cut, g);
        std::fclose(g);
        // The path is one the store has not seen, so a partial commit would show up as a new input
        // in the content compared next.
        EXPECT_THROW(s.commitSpool(input("other.wav", 4800), id, spool), HostError);
        EXPECT_EQ(content(s.path()), before);
    }
}

// Results settled together are committed in one transaction, each still whole: a spool cut
// short fails alone. Features out of time order come back by time, those at the same time in
// the order the plugin gave them.
TEST(CorpusStore, CommitsSpoolsTogetherEachWholeInTimeOrder) {
    TempDir dir;
    RunInfo run;
    run.pluginIdentifier = "onsets";
    RunOutput o;
    o.info.identifier = "onsets";
    o.info.name = "Onsets";
    o.info.sampleType = mirlVariableSampleRate;
    o.info.hasFixedBinCount = true;
    o.info.binCount = 0;
    // The second output is a copy of the first with its own identifier and one bin, so each spool
    // mixes features with and without values.
    RunOutput d = o;
    d.info.identifier = "strength";
    d.info.binCount = 1;
    run.outputs = {o, d};
    // Writes the same features under any name, and for a cut spool then drops the last 5 bytes of
    // the finished file. Calling it again with a used name writes that spool anew.
    auto spool = [&](const std::string &name, bool cut) {
        const std::string path = dir.path(name);
        {
            StoreSpoolSink sink(path);
            sink.begin(run);
            // Seconds and label, deliberately out of order. Sorted by time they become b, c, d, e,
            // a: the three at second 1 must keep the order in which they were added.
            const std::pair<int64_t, const char *> events[] = {
                {2, "a"}, {0, "b"}, {1, "c"}, {1, "d"}, {1, "e"}};
            for (const auto &e : events) {
                sink.add(0, feature(e.first * 1000000000LL, {}, e.second));
                sink.add(1, feature(e.first * 1000000000LL, {float(e.first)}));
            }
            sink.finish(run);
        }
        if (cut) {
            const std::string whole = HostTest::readFile(path);
            std::FILE *g = std::fopen(path.c_str(), "wb");
            std::fwrite(whole.data(), 1, whole.size() - 5, g);
            std::fclose(g);
        }
        return path;
    };
    CorpusStore s(dir.path("corpus.sqlite"));
    const int64_t id = s.run(onsetsRun());
    // The result has one entry per job, in job order. The damaged spool reports its error in its
    // own place and does not throw, so the job after it is still committed.
    const std::vector<std::string> errors =
        s.commitSpools({{input("one.wav", 4800), id, spool("1.spool", false)},
                        {input("two.wav", 4800), id, spool("2.spool", true)},
                        {input("three.wav", 4800), id, spool("3.spool", false)}});
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "the features of " + dir.path("2.spool") + " are incomplete or damaged");
    EXPECT_EQ(errors[2], "");

    // A second store receives only the two good spools, one commit each. Equal content shows that
    // committing together changes nothing and that the failed job left nothing behind.
    CorpusStore alone(dir.path("alone.sqlite"));
    const int64_t aloneId = alone.run(onsetsRun());
    alone.commitSpool(input("one.wav", 4800), aloneId, spool("1.spool", false));
    alone.commitSpool(input("three.wav", 4800), aloneId, spool("3.spool", false));
    EXPECT_EQ(content(s.path()), content(alone.path()));
    // The failed file is not taken as done, so a later batch would process it again.
    EXPECT_FALSE(s.upToDate(input("two.wav", 4800), id));
    EXPECT_EQ(exported(s, "onsets"), "path,time,duration,label\n"
                                     "one.wav,0.000000000,,b\n"
                                     "one.wav,1.000000000,,c\n"
                                     "one.wav,1.000000000,,d\n"
                                     "one.wav,1.000000000,,e\n"
                                     "one.wav,2.000000000,,a\n"
                                     "three.wav,0.000000000,,b\n"
                                     "three.wav,1.000000000,,c\n"
                                     "three.wav,1.000000000,,d\n"
                                     "three.wav,1.000000000,,e\n"
                                     "three.wav,2.000000000,,a\n");
}

// Plain SQL reaches the values: the first as a number, every one through the view feature_bins,
// which decodes the float32 bytes itself; each must give the float exactly.
TEST(CorpusStore, ValuesAreReachableFromPlainSql) {
    TempDir dir;
    CorpusStore s(dir.path("corpus.sqlite"));
    fill(s);
    const float inf = std::numeric_limits<float>::infinity();
    // Covers both zeros, ordinary values, subnormals, the limits of the normal range, the
    // infinities and NaN, since a decoder working from the raw bits has to treat several of these
    // separately.
    const std::vector<float> values = {0.0f,
                                       -0.0f,
                                       1.0f,
                                       -2.5f,
                                       123456.789f,
                                       1e-40f, // subnormal
                                       -std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::min(),
                                       std::numeric_limits<float>::max(),
                                       -std::numeric_limits<float>::max(),
                                       inf,
                                       -inf,
                                       std::numeric_limits<float>::quiet_NaN()};
    {
        // Adds an output to the loudness run that fill has already stored, with one bin per value.
        CorpusStore::FileWriter w = s.begin(input("c/edge.wav", 4800), s.run(loudnessRun()));
        const int64_t edge = w.output(
            {"edge", "Edge", "", "OneSamplePerStep", static_cast<int64_t>(values.size()), {}});
        w.add(edge, feature(0, values));
        w.commit();
    }
    sqlite3 *db = nullptr;
    // A second, read-only connection opened while the store is still open. It sees the edge values
    // because their writer has committed.
    sqlite3_open_v2(s.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Runs a query and returns each row as doubles, with NULL turned into NaN. A float widens to a
    // double without loss, so the values can be compared for equality.
    auto rows = [&](const char *sql) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::vector<std::vector<double>> out;
        // A failed prepare is reported above without ending the test and leaves the statement
        // null, so the loop is skipped and the result is empty.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            out.emplace_back();
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                out.back().push_back(sqlite3_column_type(st, c) == SQLITE_NULL
                                         ? std::numeric_limits<double>::quiet_NaN()
                                         : sqlite3_column_double(st, c));
        }
        sqlite3_finalize(st);
        return out;
    };
    // Input, output, time and sequence number together pick the bins of one feature. For
    // a/one.wav, first by path, the plain value column gives the first bin, -1.5, and the average
    // over the view is (-1.5 - 2.5) / 2 = -2.
    auto peak = rows("SELECT f.value, (SELECT avg(b.value) FROM feature_bins b WHERE b.input = "
                     "f.input AND b.output = f.output AND b.time_ns = f.time_ns AND b.seq = "
                     "f.seq) FROM features f JOIN inputs i ON i.id = f.input JOIN outputs o ON "
                     "o.id = f.output WHERE o.identifier = 'true-peak' ORDER BY i.path LIMIT 1");
    ASSERT_EQ(peak.size(), 1u);
    EXPECT_DOUBLE_EQ(peak[0][0], -1.5);
    EXPECT_DOUBLE_EQ(peak[0][1], -2.0);

    auto bins = rows("SELECT b.bin, b.value FROM feature_bins b JOIN outputs o ON o.id = "
                     "b.output WHERE o.identifier = 'edge' ORDER BY b.bin");
    ASSERT_EQ(bins.size(), values.size());
    for (size_t k = 0; k < values.size(); ++k) {
        SCOPED_TRACE(values[k]);
        // Bins are counted from 0 in the view, whereas the made-up column names of the CSV export
        // start at 1.
        EXPECT_EQ(bins[k][0], double(k));
        if (std::isnan(values[k])) {
            EXPECT_TRUE(std::isnan(bins[k][1])) << "NaN is NULL in SQL";
        } else {
            EXPECT_EQ(bins[k][1], double(values[k])); // -0 reads as 0: SQL keeps no sign of 0
        }
    }
    // A feature without values has no bins.
    EXPECT_EQ(rows("SELECT count(*) FROM feature_bins b JOIN outputs o ON o.id = b.output "
                   "WHERE o.identifier = 'onsets'")[0][0],
              0.0);
    sqlite3_close(db);
}
