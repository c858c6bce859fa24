// mirl-host conform: it passes mirl-host's own output and reports each classic host mistake,
// made deliberately on that output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host_run.h"

using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

using Row = std::vector<std::string>;

// The configuration every case runs: an odd rate-to-step ratio, so that frame times have
// fractional nanoseconds, and 4 s of input, so that most instants come after the last block.
const std::vector<std::string> config = {"--rate",  "44100", "--step",     "777",
                                         "--block", "1024",  "--duration", "4"};

// Takes a by value, so callers can extend the shared config without changing it. The options in b
// come after those in a.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns csv text into rows that a test can edit and hand to join(). The columns used below are 0
// output, 1 time, 2 duration, 3 label and 4 the first value.
std::vector<Row> parse(const std::string &csv) {
    // mirl-host's labels hold no comma, so a plain split is enough here.
    std::vector<Row> rows;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        Row r;
        std::string field;
        std::istringstream fields(line);
        while (std::getline(fields, field, ',')) r.push_back(field);
        // getline yields no field after a final comma, so "a,b," would give two fields instead of
        // three. Adding the empty one keeps the column indexes valid and lets join() restore the
        // comma.
        if (!line.empty() && line.back() == ',') r.push_back("");
        rows.push_back(r);
    }
    return rows;
}

// The inverse of parse() for unquoted fields: a comma goes before each field but the first, and
// every row ends in a newline.
std::string join(const std::vector<Row> &rows) {
    std::string out;
    for (const Row &r : rows) {
        for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + r[i];
        out += '\n';
    }
    return out;
}

// Nine-decimal seconds to nanoseconds and back, as mirl-host writes them.
long long ns(const std::string &s) {
    const size_t dot = s.find('.');
    // The digits after the point are added as a whole number of nanoseconds, so there must be
    // exactly nine of them: "0.017619047" gives 17619047, but "0.5" would give 5. The time must
    // not be negative, as a minus sign would reach only the seconds.
    return std::stoll(s.substr(0, dot)) * 1000000000LL + std::stoll(s.substr(dot + 1));
}

// For times of zero or more. The remainder is padded to nine digits, so 17619047 becomes
// "0.017619047" and ns() can read it back.
std::string text(long long t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", t / 1000000000LL, t % 1000000000LL);
    return buf;
}

// The start of block m as a host that rounds to the nearest nanosecond would give it.
long long roundedBlockTime(long long m) { return (m * 777 * 1000000000LL + 22050) / 44100; }

// Runs mirl-host once for the whole suite and keeps its csv rows and json text. A test copies
// them, spoils or reformats the copy, and passes it to check().
class Conform : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const std::string input = s_dir->path("ref.wav");
        // This must come first: conform with --write-input creates the reference input for config,
        // and both runs below analyse that file.
        ASSERT_EQ(runHost(with({"conform", "--write-input", input, "--plugin", "mirl-test-plugin"},
                               config),
                          MIRL_TEST_PLUGIN_DIR)
                      .status,
                  0);
        // Step and block repeat the values in config and must change together with them. Rate and
        // duration are not given here, since the run works from the WAV file itself.
        const Result r = runHost({"run", "mirl-test-plugin", input, "--step", "777", "--block",
                                  "1024", "--format", "csv"},
                                 MIRL_TEST_PLUGIN_DIR);
        ASSERT_EQ(r.status, 0) << r.err;
        s_rows = new std::vector<Row>(parse(r.out));
        const Result j = runHost({"run", "mirl-test-plugin", input, "--step", "777", "--block",
                                  "1024", "--format", "json"},
                                 MIRL_TEST_PLUGIN_DIR);
        ASSERT_EQ(j.status, 0) << j.err;
        s_json = new std::string(j.out);
    }
    static void TearDownTestSuite() {
        delete s_rows;
        delete s_json;
        delete s_dir;
    }

    // Writes content to a file and has conform check it against config, with extra options last.
    // Each call overwrites the same file, so a Result has to stand on its own.
    Result check(const std::string &content, const std::vector<std::string> &extra = {}) {
        const std::string path = s_dir->path("check.out");
        // Binary mode keeps the bytes as given, which matters for the tests that use CR LF line
        // ends or a byte order mark. The file name has no csv or json extension, although both
        // formats go through here.
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return runHost(with(with({"conform", path, "--plugin", "mirl-test-plugin"}, config), extra),
                       MIRL_TEST_PLUGIN_DIR);
    }

    // Shared by all tests of the suite, so tests must treat them as read-only and change copies.
    // They are null until SetUpTestSuite has run.
    static TempDir *s_dir;
    static std::vector<Row> *s_rows;
    static std::string *s_json;
};

TempDir *Conform::s_dir = nullptr;
std::vector<Row> *Conform::s_rows = nullptr;
std::string *Conform::s_json = nullptr;

TEST_F(Conform, PassesMirlHostsOwnCsvAndJson) {
    for (const std::string &content : {join(*s_rows), *s_json}) {
        // With --reference the values derived from the input are compared too, not just the times.
        const Result r = check(content, {"--reference"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // 10 x 6 synthetic outputs from the schedule, 20 per block-driven one, and one
        // input-derived feature per block: ceil(4 x 44100 / 777) = 228.
        EXPECT_NE(r.out.find("556 passed, 0 failed"), std::string::npos) << r.out;
    }
}

TEST_F(Conform, AcceptsAHeaderLineAndOneExtraBlockAtTheEnd) {
    std::vector<Row> rows = *s_rows;
    rows.insert(rows.begin(), Row{"output", "time", "duration", "label", "values"});
    // A host that also processes a block starting at the end of the input, zero-padded.
    const long long extra = 228LL * 777 * 1000000000LL / 44100;
    // The input has 176400 frames, so its last block is number 227, starting at frame 176379.
    // Block 228 starts at frame 177156, or 4.017142857 s, past the end, and conform must let it
    // pass.
    rows.push_back({"input-summary", text(extra), "", "", "0"});
    // The value of this output is the block's first frame, here 177156.
    rows.push_back({"input-timestamp", text(extra), "", "", std::to_string(228 * 777)});
    const Result r = check(join(rows), {"--reference"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Conform, AcceptsCrLfQuotedLabelsAndAByteOrderMark) {
    std::string quoted;
    for (Row r : *s_rows) {
        // The label is the only column put in quotes; an empty label becomes a bare pair of
        // quotes, which must still read as empty.
        r[3] = "\"" + r[3] + "\"";
        for (size_t i = 0; i < r.size(); ++i) quoted += (i ? "," : "") + r[i];
        quoted += "\r\n";
    }
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string &content : {quoted, bom + join(*s_rows), bom + *s_json}) {
        const Result r = check(content, {"--reference"});
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 500) << r.err;
        EXPECT_NE(r.out.find("556 passed, 0 failed"), std::string::npos) << r.out.substr(0, 500);
    }
}

TEST_F(Conform, FewerDecimalsNeedATolerance) {
    std::vector<Row> rows = *s_rows;
    // Dropping six of the nine decimals truncates 0.017619047 to 0.017. The error stays below one
    // millisecond, so a tolerance of 0.001 accepts every time, while the default check fails.
    for (Row &row : rows) row[1] = row[1].substr(0, row[1].size() - 6); // milliseconds
    EXPECT_EQ(check(join(rows)).status, 1);
    EXPECT_EQ(check(join(rows), {"--tolerance", "0.001"}).status, 0);
}

// Each case is one mistake hosts make, applied to a correct output; conform must report it
// on a line naming the output and the kind of problem.
TEST_F(Conform, ReportsEveryClassicHostMistake) {
    // make edits a copy of the correct rows in place, and expected is a piece of the report that
    // conform must then print.
    const struct {
        const char *mistake;
        std::function<void(std::vector<Row> &)> make;
        const char *expected;
    } cases[] = {
        {"fixed-rate features placed at their block's time instead of snapped",
         [](std::vector<Row> &rows) {
             // Counts only the rows of this output, so the first five get the starts of blocks 0
             // to 4. The fourth lands at about 0.053 s, while 0.333 s snapped to a grid of 0.4 s
             // belongs at 0.4.
             int j = 0;
             for (Row &r : rows) {
                 if (r[0] == "curve-fsr-timed" && j < 5)
                     r[1] = text(j++ * 777LL * 1000000000 / 44100);
             }
         },
         "curve-fsr-timed, \"4 of 10: 0.3 at 0.333 snap to 0.4\", expected 0.400000000"},
        {"variable-rate features placed at zero",
         [](std::vector<Row> &rows) {
             for (Row &r : rows) {
                 // A feature that belongs at zero would still be right after this, so the expected
                 // line is about the second one, due at 0.75.
                 if (r[0] == "curve-vsr") r[1] = text(0);
             }
         },
         "curve-vsr, \"2 of 10: 0.1 at 0.75\", expected 0.750000000, found 0.000000000: wrong "
         "time"},
        {"the final features dropped",
         [](std::vector<Row> &rows) {
             // remove_if only moves the rows to keep to the front; erase then cuts off the rest.
             rows.erase(std::remove_if(rows.begin(), rows.end(),
                                       [](const Row &r) { return r[0] == "grid-fsr"; }),
                        rows.end());
         },
         "grid-fsr, \"1 of 10 at 0\", expected 0.000000000, found nothing: missing"},
        {"the final features placed at the last block instead of after it",
         [](std::vector<Row> &rows) {
             for (Row &r : rows) {
                 // 4000000000 ns is the end of the input. Later instants move to the start of
                 // block 227, the last one: 176379 / 44100 s, truncated to 3.999523809.
                 if (r[0] == "instants" && ns(r[1]) >= 4000000000LL)
                     r[1] = text(227LL * 777 * 1000000000 / 44100);
             }
         },
         "instants, \"5 of 10 at 6\", expected 6.000000000, found 3.999523809: wrong time"},
        {"durations taken from the version-1 half of the list",
         [](std::vector<Row> &rows) {
             for (Row &r : rows) {
                 // Only the duration is cleared. The time stays right, which is why the expected
                 // line shows the same time twice and then names the duration.
                 if (r[0] == "notes-regions") r[2] = "";
             }
         },
         "notes-regions, \"1 of 10: 0 at 0 dur. 1.75\", expected 0.000000000, found 0.000000000: "
         "no duration, expected 1.750000000"},
        {"one-sample-per-step features one block late",
         [](std::vector<Row> &rows) {
             for (Row &r : rows) {
                 // One step is 777 / 44100 s, or 17619047 ns after truncation, so the feature due
                 // at 0 is found at 0.017619047.
                 if (r[0] == "curve-oss") r[1] = text(ns(r[1]) + 777LL * 1000000000 / 44100);
             }
         },
         "curve-oss, \"1 of 20: 0 at 0\", expected 0.000000000, found 0.017619047: wrong time"},
        {"block times rounded to the nearest nanosecond instead of truncated",
         [](std::vector<Row> &rows) {
             for (Row &r : rows) {
                 if (r[0] != "input-timestamp") continue;
                 // The value holds the block's first frame, so dividing by the step gives the
                 // block number: 777 / 777 is block 1. Its exact start is 17619047.619 ns, which
                 // truncates to ...047 and rounds to ...048. A single nanosecond must be enough to
                 // fail.
                 const long long m = std::stoll(r[4]) / 777;
                 r[1] = text(roundedBlockTime(m));
             }
         },
         "input-timestamp, block 1, expected 0.017619047, found 0.017619048: wrong time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mistake);
        // A fresh copy for each case, so that mistakes do not add up.
        std::vector<Row> rows = *s_rows;
        c.make(rows);
        const Result r = check(join(rows));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out.substr(0, 2000);
        // The leading space matters: "10 failed" contains "0 failed" but not " 0 failed".
        EXPECT_EQ(r.out.find(" 0 failed"), std::string::npos);
    }
}

TEST_F(Conform, ReportsAConfigurationOtherThanTheOneClaimed) {
    const std::string csv = join(*s_rows);
    // The first element spells out its type because the compiler deduces the list's element type
    // from it; the bare inner braces have no type of their own.
    for (const std::vector<std::string> &claim :
         {std::vector<std::string>{"--rate", "48000"}, {"--step", "776"}, {"--channels", "2"}}) {
        SCOPED_TRACE(claim[0]);
        // check() always claims config unchanged, so this test writes its own file and builds its
        // own command line.
        const std::string path = s_dir->path("claim.csv");
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(csv.data(), 1, csv.size(), f);
        std::fclose(f);
        std::vector<std::string> args = {"conform", path, "--plugin", "mirl-test-plugin"};
        std::vector<std::string> cfg = config;
        // An option already in config gets its value, the next element, replaced. --channels is
        // not in config, so the pair is appended.
        const auto it = std::find(cfg.begin(), cfg.end(), claim[0]);
        if (it != cfg.end())
            *(it + 1) = claim[1];
        else
            cfg.insert(cfg.end(), claim.begin(), claim.end());
        const Result r = runHost(with(args, cfg), MIRL_TEST_PLUGIN_DIR);
        EXPECT_EQ(r.status, 1) << r.out.substr(0, 500);
    }
}

TEST_F(Conform, ReportsInputValuesOnlyWhenTheReferenceInputWasAnalysed) {
    std::vector<Row> rows = *s_rows;
    for (Row &r : rows) {
        // Only the value changes and the times stay correct, so without --reference conform has
        // nothing to report.
        if (r[0] == "input-summary") r[4] = "0.5";
    }
    EXPECT_EQ(check(join(rows)).status, 0);
    const Result r = check(join(rows), {"--reference"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("input-summary, block 0, expected 0.000000000, found 0.000000000: value 0 "
                         "is 0.5, expected 1024.25"),
              std::string::npos)
        << r.out.substr(0, 500);
}

TEST_F(Conform, ExtraAndRepeatedFeaturesAreReported) {
    std::vector<Row> rows = *s_rows;
    Row again;
    for (const Row &r : rows) {
        // Each match overwrites the one before, so again ends up as the last instants row, and
        // pushing it back makes an exact duplicate.
        if (r[0] == "instants") again = r;
    }
    rows.push_back(again);
    // The output exists but has no feature with this label, unlike the next row, whose output name
    // itself is unknown.
    rows.push_back({"instants", "1.000000000", "", "11 of 10 at 1"});
    rows.push_back({"no-such-output", "0.000000000", "", "x", "1"});
    const Result r = check(join(rows));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("given 2 times"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("instants, \"11 of 10 at 1\", expected nothing, found 1.000000000: "
                         "unexpected feature"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("not an output of the test plugin"), std::string::npos) << r.out;
}

// Times near the ends of the nanosecond range are as wrong as any other, in csv and json.
TEST_F(Conform, TimesFarOutOfRangeAreWrongTimes) {
    // In nanoseconds the first and last are the lowest and highest signed 64-bit values.
    // Subtracting an expected time of 1.5 s from the lowest does not fit in 64 bits, so a plain
    // difference would overflow.
    for (const char *time : {"-9223372036.854775808", "-9223372036.8", "9223372036.854775807"}) {
        SCOPED_TRACE(time);
        std::vector<Row> rows = *s_rows;
        for (Row &r : rows) {
            if (r[0] == "instants") r[1] = time;
        }
        const Result r = check(join(rows));
        EXPECT_EQ(r.status, 1);
        // All ten instants fail and nothing else does: 556 - 10 = 546.
        EXPECT_NE(r.out.find("546 passed, 10 failed"), std::string::npos) << r.out.substr(0, 500);
    }
    std::string json = *s_json;
    const std::string first = "\"timeNs\": 0,";
    const size_t at = json.find(first);
    // Stops the test if the text is absent, because replace() at npos would throw.
    ASSERT_NE(at, std::string::npos);
    json.replace(at, first.size(), "\"timeNs\": -9223372036854775808,");
    const Result r = check(json);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("found -9223372036.854775808: wrong time"), std::string::npos)
        << r.out.substr(0, 500);
}

// Needs none of the shared output, so it uses no fixture and has its own directory. In these cases
// status 2 means a bad command line and 1 a file that cannot be read or parsed; either way stderr
// holds exactly one line.
TEST(ConformErrors, BadCommandLinesAndFilesGetOneLine) {
    TempDir dir;
    const std::string garbage = dir.path("garbage.csv");
    FILE *f = std::fopen(garbage.c_str(), "wb");
    std::fputs("\n\ninstants,0.000000000,,1 of 10 at 0\nnot,a,row\n", f);
    std::fclose(f);
    // Times past the range of nanoseconds are unreadable, never wrapped round.
    const std::string huge = dir.path("huge.csv"), hugeJson = dir.path("huge.json");
    f = std::fopen(huge.c_str(), "wb");
    // 9223372037 s is just over the highest signed 64-bit nanosecond count, about 9223372036.85 s.
    std::fputs("instants,0.000000000,,1 of 10 at 0\ninstants,9223372037,,2 of 10 at 1.5\n", f);
    std::fclose(f);
    f = std::fopen(hugeJson.c_str(), "wb");
    // This is the highest unsigned 64-bit number; wrapped to signed it would become -1 and look
    // like an ordinary time.
    std::fputs("{\"outputs\": [{\"identifier\": \"instants\", \"features\": "
               "[{\"timeNs\": 18446744073709551615}]}]}",
               f);
    std::fclose(f);
    // A valid set of options, so each case fails for its own reason. The status 2 cases that name
    // the garbage file also show that the options are judged before its contents.
    const std::vector<std::string> base = {"--rate", "44100", "--step", "512", "--block", "1024"};
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {with({"conform", garbage, "--plugin", "other"}, base), 2,
         "conform checks the test plugin"},
        {with({"conform", garbage, "--plugin", "mirl-test-plugin-freq", "--rate", "44100", "--step",
               "512"},
              {"--block", "1000"}),
         2, "block size 1000 is not a power of two"},
        {with({"conform", garbage, "--plugin", "mirl-test-plugin", "--channels", "11"}, base), 2,
         "channel count 11"},
        {with({"conform", garbage, "--plugin", "mirl-test-plugin", "--duration", "1e300"}, base), 2,
         "--duration must be"},
        {with({"conform", "--plugin", "mirl-test-plugin"}, base), 2, "no FILE to check"},
        {with({"conform", dir.path("missing.csv"), "--plugin", "mirl-test-plugin"}, base), 1,
         "cannot read"},
        {with({"conform", garbage, "--plugin", "mirl-test-plugin"}, base), 1, "line 4: expected"},
        {with({"conform", huge, "--plugin", "mirl-test-plugin"}, base), 1, "line 2: expected"},
        {with({"conform", hugeJson, "--plugin", "mirl-test-plugin"}, base), 1,
         "feature 1 of \"instants\" has no time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = runHost(c.args, MIRL_TEST_PLUGIN_DIR);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

} // namespace

// A host checked at sizes other than its own: one line names the step and block it seems to
// have used, besides the per-feature lines.
TEST_F(Conform, NamesTheHostsOwnStepAndBlockWhenEveryBlockIsOff) {
    const std::string input = s_dir->path("ref.wav");
    const struct {
        // step and block are what the host really uses; check() goes on claiming 777 and 1024.
        const char *step, *block, *expected;
    } cases[] = {
        {"1554", "1024", "your host's step looks like 1554 (its blocks start 1554 frames apart)"},
        {"777", "512", "your host's block looks like 512 frames, not the 1024 given here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.step) + "/" + c.block);
        const Result run = runHost({"run", "mirl-test-plugin", input, "--step", c.step, "--block",
                                    c.block, "--format", "csv"},
                                   MIRL_TEST_PLUGIN_DIR);
        ASSERT_EQ(run.status, 0) << run.err;
        // A smaller block leaves the block starts where they were, 777 frames apart, so times
        // alone do not tell the two sizes apart. --reference adds the comparison of input-derived
        // values.
        const Result r = check(run.out, {"--reference"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out.substr(0, 3000);
    }
    // At the right sizes no such line appears.
    const Result good = check(join(*s_rows), {"--reference"});
    // The hint must not show up for a correct host, where it would only mislead.
    EXPECT_EQ(good.out.find("looks like"), std::string::npos);
}

TEST_F(Conform, NamesThePlacementRuleBehindAWrongTime) {
    std::vector<Row> rows = *s_rows;
    for (Row &r : rows) {
        // Moves each feature one millisecond off its 0.4 s grid, for example from 0.4 to 0.401. No
        // tolerance is given, so that is a wrong time, and the report must explain the rule that
        // places it.
        if (r[0] == "curve-fsr-timed") r[1] = text(ns(r[1]) + 1000000);
    }
    const Result r = check(join(rows));
    EXPECT_NE(r.out.find("wrong time (FixedSampleRate 2.5 Hz with a timestamp: snapped to the "
                         "nearest multiple of 0.4 s, halves up)"),
              std::string::npos)
        << r.out.substr(0, 2000);
}
