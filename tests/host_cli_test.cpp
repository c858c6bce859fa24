// mirl-host end to end: placement of the test plugin's schedule, audio files, formats and
// the one-line errors. MIRL_TEST_PLUGIN_DIR and HOST_FAKE_DIR come from tests/host.cmake.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/host_run.h"

using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

const std::string pluginDir = MIRL_TEST_PLUGIN_DIR;

// One feature as either output format reports it. parseCsv and parseJson both fill it, so the two
// formats can be compared field by field. Without a duration, durationNs stays 0 rather than
// unset, so it may be compared without looking at hasDuration first.
struct Row {
    std::string output;
    int64_t timeNs = 0;
    bool hasDuration = false;
    int64_t durationNs = 0;
    std::string label;
    std::vector<float> values;
};

// Walks the line once with a single state, inside or outside quotes. A comma splits only outside
// quotes, and a doubled quote inside them stands for one quote: a,"x, ""y""", gives three fields:
// a, then x, "y", then an empty one. The caller has already cut the text at newlines, so a quoted
// field cannot span lines here.
std::vector<std::string> splitCsvLine(const std::string &line) {
    // Starting with one empty field keeps fields.back() valid from the first character on, and
    // makes an empty line one empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one, or the first of the pair
            // would end the quoted part. The extra increment steps over the second quote.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                fields.back() += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                fields.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // A comma opens the next field at once, so a trailing comma leaves an empty last
            // field.
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// "12.000000250" to 12000000250, read as text so that no rounding hides an error.
int64_t parseSecondsNs(const std::string &text) {
    // The sign is taken off first because the fraction is added to the magnitude. In "-0.5" the
    // whole part alone would parse as 0 and lose the sign; this way it becomes -(0 + 500000000).
    const bool negative = !text.empty() && text[0] == '-';
    const std::string t = negative ? text.substr(1) : text;
    const auto dot = t.find('.');
    // Without a dot, find returns npos and substr takes the whole text. A part with no digits
    // makes stoll throw, which GoogleTest reports as a failure of the running test.
    int64_t ns = std::stoll(t.substr(0, dot)) * 1000000000;
    if (dot != std::string::npos) {
        std::string frac = t.substr(dot + 1);
        // Padding to nine digits turns the fraction into nanoseconds: "5" becomes "500000000",
        // while "000000250" parses as 250 since leading zeros do not count. Digits after the ninth
        // are cut off.
        frac.resize(9, '0');
        ns += std::stoll(frac);
    }
    return negative ? -ns : ns;
}

// Reads the columns output, time, duration, label and then any number of values. Each line is
// taken as a feature: a heading line would make the time parse throw.
std::vector<Row> parseCsv(const std::string &text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto f = splitCsvLine(line);
        // EXPECT, not ASSERT, because a fatal assertion returns without a value and cannot stand
        // in a function that returns one. The next line then drops the short row, so that the
        // fixed indexes below stay in range.
        EXPECT_GE(f.size(), 4u) << line;
        if (f.size() < 4) continue;
        Row r;
        r.output = f[0];
        r.timeNs = parseSecondsNs(f[1]);
        // An empty duration column means the feature has none, which is different from a duration
        // of 0.
        r.hasDuration = !f[2].empty();
        if (r.hasDuration) r.durationNs = parseSecondsNs(f[2]);
        r.label = f[3];
        for (size_t i = 4; i < f.size(); ++i) r.values.push_back(std::stof(f[i]));
        rows.push_back(r);
    }
    return rows;
}

// Rows come out grouped by output, in the order of the document, and the comparison with the CSV
// goes by index, so the CSV must list its rows in the same order. A missing key makes at() throw
// and the test fail.
std::vector<Row> parseJson(const std::string &text) {
    std::vector<Row> rows;
    const auto doc = nlohmann::json::parse(text);
    for (const auto &o : doc.at("outputs")) {
        for (const auto &f : o.at("features")) {
            Row r;
            r.output = o.at("identifier").get<std::string>();
            r.timeNs = f.at("timeNs").get<int64_t>();
            // The document gives each time twice, in seconds and in nanoseconds. The two must
            // agree to about a nanosecond, which leaves room for the rounding of a double.
            EXPECT_NEAR(f.at("time").get<double>(), r.timeNs / 1e9, 1e-9);
            r.hasDuration = f.contains("duration");
            // Presence is decided by "duration" but the value is read from "durationNs", so a
            // feature that carries only the first makes at() throw.
            if (r.hasDuration) r.durationNs = f.at("durationNs").get<int64_t>();
            if (f.contains("label")) r.label = f.at("label").get<std::string>();
            for (const auto &v : f.at("values")) r.values.push_back(v.get<float>());
            rows.push_back(r);
        }
    }
    return rows;
}

// The parts of a synthetic label: "A of B[: V] at T[ snap to S| dur. D]".
struct Label {
    bool ok = false;
    int ordinal = 0, count = 0;
    std::string at, snap, dur;
};

// Reads the label word by word and sets ok only once the whole shape has matched. "3 of 10: 0.2 at
// 2 dur. 1.75" gives ordinal 3, count 10, at "2" and dur "1.75"; the value 0.2 is read over. On an
// early return the other fields may be partly filled, so callers must look at ok first.
Label parseLabel(const std::string &text) {
    Label l;
    std::istringstream in(text);
    std::string of, word;
    if (!(in >> l.ordinal >> of >> word) || of != "of") return l;
    // For labels with a value the word is "10:", and atoi stops at the colon, which gives 10.
    l.count = std::atoi(word.c_str());
    // The colon tells whether a value comes next. Either way, word holds the expected "at" after
    // this branch.
    if (word.back() == ':') {
        if (!(in >> word)) return l; // the value
        if (!(in >> word)) return l;
    } else if (!(in >> word)) {
        return l;
    }
    if (word != "at" || !(in >> l.at)) return l;
    // A label may end right after its time. If anything follows, it must be exactly one of the two
    // known endings.
    if (in >> word) {
        std::string second;
        if (word == "snap" && in >> second && second == "to" && in >> l.snap)
            l.ok = true;
        else if (word == "dur." && in >> l.dur)
            l.ok = true;
        // Another word after a complete ending makes the label malformed again.
        if (in >> word) l.ok = false;
        return l;
    }
    l.ok = true;
    return l;
}

// Every line of a failure is one line: text ending in exactly one newline.
bool isOneLine(const std::string &s) {
    // The first newline must also be the last character, so two lines fail and so does text
    // without a final newline. The test for empty text comes first because back() needs at least
    // one character.
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Placement: every synthetic feature lands where its label says, exactly once.

struct PlacementCase {
    const char *plugin;
    uint32_t step;
    uint32_t rate;
};

// Holds no state of its own; it only ties the test body to its parameters, so each combination of
// plugin, step and rate is run and reported separately.
class HostPlacement : public ::testing::TestWithParam<PlacementCase> {};

// Checks two things that need each other. Each row must sit at the time its own label names, and
// the collected labels must equal a schedule that does not come from the plugin. The first check
// alone would pass if features were missing or repeated, the second if they were written at wrong
// times.
TEST_P(HostPlacement, EverySyntheticFeatureSitsWhereItsLabelSaysExactlyOnce) {
    const PlacementCase c = GetParam();
    // Sixteen seconds leave room for the latest entry of the schedule, at 13.5 s. No block size is
    // given, only the step.
    const Result r =
        runHost({"run", c.plugin, "--signal", "noise", "--duration", "16", "--rate",
                 std::to_string(c.rate), "--step", std::to_string(c.step), "--format", "csv"},
                pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    // A run without trouble must also be silent, so even a warning fails the test.
    EXPECT_EQ(r.err, "");
    const std::vector<Row> rows = parseCsv(r.out);

    // The schedule, written out by hand: one entry per label that must appear once.
    const char *times10[] = {"0", "1.5", "3", "4.5", "6", "7.5", "9", "10.5", "12", "13.5"};
    const char *halves[] = {"0", "0.75", "1.5", "2.25", "3", "3.75", "4.5", "5.25", "6", "6.75"};
    // These ten times lie 0.4 s apart, which is a grid of 2.5 Hz. The snapped times below lie on
    // the same grid.
    const char *fsr[] = {"0", "0.4", "0.8", "1.2", "1.6", "2", "2.4", "2.8", "3.2", "3.6"};
    const char *timed[] = {"0", "0", "0.166", "0.333", "2", "2", "2.166", "2.333", "4", "4"};
    // Each entry is the time above it moved to the nearest multiple of 0.4 s: 0.166 / 0.4 is about
    // 0.4 and goes to 0, while 0.333 / 0.4 is about 0.8 and goes to 0.4. Likewise 2.166 goes to 2
    // and 2.333 to 2.4.
    const char *snapped[] = {"0", "0", "0", "0.4", "2", "2", "2", "2.4", "4", "4"};
    const char *tenths[] = {"0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"};
    // Multisets keep repeated labels, so a feature written twice differs from the schedule just as
    // a missing one does.
    std::map<std::string, std::multiset<std::string>> expected;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i + 1) + " of 10";
        expected["instants"].insert(n + " at " + times10[i]);
        expected["curve-vsr"].insert(n + ": " + tenths[i] + " at " + halves[i]);
        // Regions start on whole seconds and their durations alternate. For i = 1 the label is "2
        // of 10: 0.1 at 1 dur. 0.5"; for even i the duration is 1.75.
        expected["notes-regions"].insert(n + ": " + tenths[i] + " at " + std::to_string(i) +
                                         " dur. " + (i % 2 ? "0.5" : "1.75"));
        expected["curve-fsr"].insert(n + ": " + tenths[i] + " at " + fsr[i]);
        expected["curve-fsr-timed"].insert(n + ": " + tenths[i] + " at " + timed[i] + " snap to " +
                                           snapped[i]);
        expected["grid-fsr"].insert(n + " at " + fsr[i]);
    }

    std::map<std::string, std::multiset<std::string>> seen;
    // The labels of curve-oss and grid-oss are not part of the written schedule. Their ordinals
    // are gathered here and must be 1 to 20, once each, while their times are still held against
    // their own labels in the loop.
    std::map<std::string, std::multiset<int>> blockOrdinals;
    for (const Row &row : rows) {
        // These two outputs report on the input and carry no schedule label, so parseLabel would
        // reject them. The audio file tests check their contents.
        if (row.output == "input-summary" || row.output == "input-timestamp") continue;
        SCOPED_TRACE(row.output + " \"" + row.label + "\"");
        const Label label = parseLabel(row.label);
        // Fatal, because the conversions below would throw on the empty strings of a label that
        // did not parse.
        ASSERT_TRUE(label.ok);
        // Labels carry times truncated to the millisecond.
        const double labelTime = std::stod(label.snap.empty() ? label.at : label.snap);
        EXPECT_NEAR(row.timeNs / 1e9, labelTime, 0.001);
        // Together with the line above this makes the tolerance one-sided: a label "0.011" accepts
        // a feature at 0.0116 s but not one at 0.0109 s. The 1e-9 only absorbs the rounding of
        // doubles.
        EXPECT_GE(row.timeNs / 1e9, labelTime - 1e-9);
        if (!label.dur.empty()) {
            ASSERT_TRUE(row.hasDuration);
            EXPECT_NEAR(row.durationNs / 1e9, std::stod(label.dur), 1e-6);
        } else {
            // A label that names no duration must belong to a row without one, so a duration that
            // appears from nowhere is caught too.
            EXPECT_FALSE(row.hasDuration);
        }
        if (row.output == "curve-oss" || row.output == "grid-oss") {
            EXPECT_EQ(label.count, 20);
            blockOrdinals[row.output].insert(label.ordinal);
        } else {
            seen[row.output].insert(row.label);
        }
    }
    for (const auto &e : expected) {
        SCOPED_TRACE(e.first);
        // Indexing seen creates an empty multiset for an output that wrote no rows, so such an
        // output shows up as a plain difference instead of an exception.
        EXPECT_EQ(seen[e.first], e.second);
    }
    std::multiset<int> twenty;
    for (int i = 1; i <= 20; ++i) twenty.insert(i);
    EXPECT_EQ(blockOrdinals["curve-oss"], twenty);
    EXPECT_EQ(blockOrdinals["grid-oss"], twenty);
}

// Twelve runs: two plugins, three steps and two rates. The step of 1000 also goes to the plugin
// with frequency-domain input, whose block must be a power of two; this works because step and
// block are separate settings and only the step is given.
INSTANTIATE_TEST_SUITE_P(BothVariants, HostPlacement,
                         ::testing::Values(PlacementCase{"mirl-test-plugin", 512, 44100},
                                           PlacementCase{"mirl-test-plugin", 1000, 44100},
                                           PlacementCase{"mirl-test-plugin", 4096, 44100},
                                           PlacementCase{"mirl-test-plugin", 512, 22050},
                                           PlacementCase{"mirl-test-plugin", 1000, 22050},
                                           PlacementCase{"mirl-test-plugin", 4096, 22050},
                                           PlacementCase{"mirl-test-plugin-freq", 512, 44100},
                                           PlacementCase{"mirl-test-plugin-freq", 1000, 44100},
                                           PlacementCase{"mirl-test-plugin-freq", 4096, 44100},
                                           PlacementCase{"mirl-test-plugin-freq", 512, 22050},
                                           PlacementCase{"mirl-test-plugin-freq", 1000, 22050},
                                           PlacementCase{"mirl-test-plugin-freq", 4096, 22050}),
                         [](const ::testing::TestParamInfo<PlacementCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the dashes are replaced, as in
                             // mirl_test_plugin_freq_step512_22050. Step and rate keep the names
                             // distinct, which GoogleTest also requires.
                             std::string name = info.param.plugin;
                             for (char &ch : name)
                                 if (ch == '-') ch = '_';
                             return name + "_step" + std::to_string(info.param.step) + "_" +
                                    std::to_string(info.param.rate);
                         });

// ---------------------------------------------------------------------------------------------
// Audio files: the input-derived outputs report what the samples imply.

namespace {

// Ten frames per channel, values exact in 16-bit PCM so that FLAC keeps them.
const float channel0[10] = {0.5f, 0, 0.25f, -0.5f, 0, 0, 0, 0, -0.25f, 0.125f};
// Differs from the first channel in each block of four, so swapped or mixed channels would change
// the expected summaries.
const float channel1[10] = {0.75f, 0.75f, 0, 0, 0, 0, 0, -0.75f, 0, 0};

// Writes the ten frames at 8000 Hz, one or two channels wide. It returns void because the fatal
// assertion inside needs that, and such a failure leaves only this helper, not the test that
// called it.
void writeAudio(const std::string &path, int format, int channels) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Whole 16-bit codes, so that no float-to-integer scaling of the writer moves a value.
    std::vector<short> frames;
    // Samples are interleaved frame by frame, channel 0 first, as libsndfile expects them.
    for (int i = 0; i < 10; ++i) {
        // A factor of 32768 maps 0.5 to 16384 and -0.25 to -8192 exactly. The largest magnitude in
        // the tables is 0.75, or 24576; a sample of 1.0 would give 32768, which does not fit a
        // short.
        frames.push_back(static_cast<short>(channel0[i] * 32768));
        if (channels == 2) frames.push_back(static_cast<short>(channel1[i] * 32768));
    }
    // The count is in frames, so it is 10 for stereo as well, although 20 samples are written.
    EXPECT_EQ(sf_writef_short(f, frames.data(), 10), 10);
    // Closing writes out what is still buffered and completes the header. It has to happen before
    // the host opens the file.
    sf_close(f);
}

} // namespace

TEST(HostAudioFiles, InputSummaryAndTimestampFollowTheSamples) {
    TempDir dir;
    const struct {
        const char *name;
        int format;
        int channels;
    } files[] = {
        {"mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
        {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1},
        {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
    };
    // Blocks of 4 frames: [0..3], [4..7], [8, 9, pad, pad]. Each value is the block's first
    // sample plus the number of its samples that are not zero.
    const std::vector<std::vector<float>> summaryMono = {{3.5f}, {0.0f}, {1.75f}};
    // For channel 0 the first block is 0.5, 0, 0.25, -0.5, so 0.5 + 3 = 3.5, and the last is
    // -0.25, 0.125 and padding, so -0.25 + 2 = 1.75. For channel 1 the blocks give 0.75 + 2, 0 + 1
    // and 0. The padding must be zeros, or the last block would count more samples.
    const std::vector<std::vector<float>> summaryStereo = {
        {3.5f, 2.75f}, {0.0f, 1.0f}, {1.75f, 0.0f}};
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = dir.path(file.name);
        writeAudio(path, file.format, file.channels);
        // The file after repeatable options, as a user may well write it.
        const Result r =
            runHost({"run", "mirl-test-plugin", "--output", "input-summary", "--output",
                     "input-timestamp", path, "--step", "4", "--block", "4", "--format", "csv"},
                    pluginDir);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<float>> summary;
        std::vector<float> stamps;
        std::vector<int64_t> times;
        // Only two outputs were asked for, so a row that is not a summary is a timestamp. Times
        // are taken from the summary rows alone, one per block.
        for (const Row &row : parseCsv(r.out)) {
            if (row.output == "input-summary")
                summary.push_back(row.values), times.push_back(row.timeNs);
            else
                stamps.push_back(row.values.at(0));
        }
        // Exact comparison of floats works here because each expected value is a sum of small
        // binary fractions, which neither the file formats nor the text output need to round.
        EXPECT_EQ(summary, file.channels == 1 ? summaryMono : summaryStereo);
        // The stamp is the number of the block's first frame, so it goes up by the step of 4.
        EXPECT_EQ(stamps, (std::vector<float>{0, 4, 8}));
        EXPECT_EQ(times, (std::vector<int64_t>{0, 500000, 1000000})); // 4 frames at 8 kHz
    }
}

TEST(HostAudioFiles, AFileThatStopsDecodingFailsWithOneLine) {
    TempDir dir;
    const std::string path = dir.path("broken.flac");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Noise hardly compresses, so the encoded file stays large and its middle consists of audio
    // frames. The generator starts from a constant seed, so each run writes the same samples.
    std::vector<short> noise(16000);
    unsigned seed = 1;
    // The comma makes the seed advance before its upper 16 bits are taken as the sample. The
    // multiplication is meant to wrap, which is well defined for unsigned values.
    for (short &x : noise) seed = seed * 1103515245u + 12345u, x = static_cast<short>(seed >> 16);
    sf_writef_short(f, noise.data(), 16000);
    sf_close(f);
    // The header stays intact, so the file opens; a fifth of its frames become garbage.
    std::string bytes = HostTest::readFile(path);
    // Overwrites the bytes from 40 to 60 percent of the file: of 30000 bytes, those from 12000 to
    // 17999. The start must stay whole, since an unreadable header would lead to the error for a
    // file that cannot be opened instead.
    for (size_t i = bytes.size() * 4 / 10; i < bytes.size() * 6 / 10; ++i) bytes[i] = '\xff';
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the host reads the file. The other tests that write files in one statement rely on the same
    // thing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    const Result r = runHost({"run", "mirl-test-plugin", path, "--format", "csv"}, pluginDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    // Calling rfind with position 0 can match only at the start, so this asks whether the text
    // begins with the message.
    EXPECT_EQ(r.err.rfind("mirl-host: cannot decode " + path + ": ", 0), 0u) << r.err;
    // The frames before the damage decode well, yet none of their features may reach standard
    // output: a failed run leaves no partial result.
    EXPECT_EQ(r.out, "");
}

TEST(HostAudioFiles, FrequencyDomainInputIsTheWindowedBlock) {
    // An impulse at frame 0 is zeroed by the Hann window; one at the block's middle is kept
    // at full height, so the plugin sees one non-zero sample in the first block only.
    TempDir dir;
    const std::string path = dir.path("pulse.wav");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(16, 0.0f);
    // In a Hann window of 8, frame 4 is weighted 0.5 * (1 - cos(2 pi * 4 / 8)) = 1. The impulse
    // therefore survives, and the summary counts it as one non-zero sample.
    frames[4] = 1.0f;
    sf_writef_float(f, frames.data(), 16);
    sf_close(f);
    const Result r = runHost({"run", "mirl-test-plugin-freq", path, "--step", "8", "--block", "8",
                              "--output", "input-summary", "--format", "csv"},
                             pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<float> values;
    for (const Row &row : parseCsv(r.out)) values.push_back(row.values.at(0));
    // Sixteen frames in steps of 8 make two blocks. Checking this first keeps the two indexes
    // below in range.
    ASSERT_EQ(values.size(), 2u);
    // The tolerance allows for rounding in the floating-point work on the spectrum, unlike the
    // exact comparison in the test of plain samples.
    EXPECT_NEAR(values[0], 1.0f, 1e-5); // first sample 0 (windowed) plus one non-zero sample
    EXPECT_NEAR(values[1], 0.0f, 1e-5);
}

// ---------------------------------------------------------------------------------------------
// Formats.

TEST(HostFormats, CsvAndJsonCarryTheSameFeatures) {
    // At the default rate of 44100 Hz a step of 700 frames lasts 15873015.87... ns, so block times
    // are not whole nanoseconds and both formats have to round them alike.
    const std::vector<std::string> base = {
        "run", "mirl-test-plugin", "--signal", "sine:1000", "--duration",
        "3",   "--channels",       "2",        "--step",    "700"};
    // Copies the shared arguments for each call, so the two runs differ in nothing but the format.
    auto with = [&](const char *format) {
        auto args = base;
        args.push_back("--format");
        args.push_back(format);
        return runHost(args, pluginDir);
    };
    const Result csv = with("csv"), json = with("json");
    ASSERT_EQ(csv.status, 0) << csv.err;
    ASSERT_EQ(json.status, 0) << json.err;
    const auto a = parseCsv(csv.out), b = parseJson(json.out);
    // Fatal, because the loop below uses the indexes of one list for both.
    ASSERT_EQ(a.size(), b.size());
    // Two empty results would also be equal; this makes sure that there is something to compare.
    ASSERT_GT(a.size(), 100u);
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].output, b[i].output);
        EXPECT_EQ(a[i].timeNs, b[i].timeNs);
        EXPECT_EQ(a[i].hasDuration, b[i].hasDuration);
        EXPECT_EQ(a[i].durationNs, b[i].durationNs);
        EXPECT_EQ(a[i].label, b[i].label);
        // Compared without tolerance, so the decimal text in both formats must carry enough digits
        // to read back as the same float.
        EXPECT_EQ(a[i].values, b[i].values);
    }
    const auto doc = nlohmann::json::parse(json.out);
    // Outputs are addressed by position below, so these checks depend on the order in which the
    // document lists them.
    EXPECT_EQ(doc.at("outputs").size(), 10u);
    EXPECT_EQ(doc.at("channels"), 2);
    EXPECT_EQ(doc.at("outputs").at(8).at("binCount"), 2); // input-summary: one per channel
    EXPECT_EQ(doc.at("outputs").at(2).at("sampleType"), "FixedSampleRate");
}

TEST(HostFormats, LabelsForNotesRegionsAreStartEndAndText) {
    TempDir dir;
    const std::string out = dir.path("notes.txt");
    // The input is silence here and noise in the placement test, yet the same ten regions are
    // expected: the schedule does not depend on the samples.
    const Result r = runHost({"run", "mirl-test-plugin", "--signal", "silence", "--duration", "16",
                              "--format", "labels", "--output", "notes-regions", "-o", out},
                             pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    // Each end is the start plus the duration in the label: region 1 ends at 1 + 0.5 = 1.5, region
    // 2 at 2 + 1.75 = 3.75. Times are written with six decimals, and the fields are separated by
    // tabs.
    const char *ends[] = {"1.750000", "1.500000", "3.750000", "3.500000", "5.750000",
                          "5.500000", "7.750000", "7.500000", "9.750000", "9.500000"};
    const char *tenths[] = {"0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"};
    for (int i = 0; i < 10; ++i) {
        expected += std::to_string(i) + ".000000\t" + ends[i] + "\t" + std::to_string(i + 1) +
                    " of 10: " + tenths[i] + " at " + std::to_string(i) + " dur. " +
                    (i % 2 ? "0.5" : "1.75") + "\n";
    }
    EXPECT_EQ(HostTest::readFile(out), expected);
}

TEST(HostFormats, PlotIsAValidPngOrSvg) {
    TempDir dir;
    for (const char *name : {"plot.png", "plot.svg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path(name);
        const Result r = runHost({"run", "mirl-test-plugin", "--signal", "impulse", "--duration",
                                  "5", "--format", "none", "--plot", path},
                                 pluginDir);
        ASSERT_EQ(r.status, 0) << r.err;
        // With the format none the plot is the only result, so nothing may appear on standard
        // output.
        EXPECT_EQ(r.out, "");
        const std::string data = HostTest::readFile(path);
        if (std::string(name).find(".png") != std::string::npos) {
            // The size fields end at byte 23, so the file must be longer than that before the
            // bytes below are read.
            ASSERT_GT(data.size(), 24u);
            EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            EXPECT_EQ(data.substr(12, 4), "IHDR");
            // Going through unsigned char keeps a byte above 127 from turning into a negative
            // number, which would set all the upper bits of the combined value.
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
            // PNG stores both sizes with the highest byte first: the bytes 0, 0, 3, 32 mean 3 *
            // 256 + 32 = 800.
            const unsigned width = byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
            const unsigned height = byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23);
            EXPECT_GE(width, 800u);
            // The plugin has ten outputs, and each gets a lane of at least 60 pixels.
            EXPECT_GE(height, 10u * 60u); // ten lanes
        } else {
            // The SVG is checked only at its outline: an XML declaration right at the start, then
            // an opening and a closing svg element.
            EXPECT_EQ(data.rfind("<?xml", 0), 0u);
            EXPECT_NE(data.find("<svg"), std::string::npos);
            EXPECT_NE(data.find("</svg>"), std::string::npos);
        }
    }
}

TEST(HostList, JsonNamesBothPluginsWithParametersAndOutputs) {
    const Result r = runHost({"list", "--json"}, pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.at("libraries").size(), 1u);
    // The size check above has already shown that this key and element exist. That matters because
    // operator[] on a constant JSON value must not be used with a missing key, while at() throws.
    const auto &plugins = doc["libraries"][0].at("plugins");
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins[0].at("identifier"), "mirl-test-plugin");
    EXPECT_EQ(plugins[1].at("identifier"), "mirl-test-plugin-freq");
    EXPECT_EQ(plugins[1].at("inputDomain"), "frequency");
    EXPECT_EQ(plugins[0].at("maker"), "Prunwick");
    EXPECT_EQ(plugins[0].at("parameters").at(0).at("identifier"), "produce_output");
    EXPECT_EQ(plugins[0].at("parameters").at(0).at("quantizeStep"), 1.0);
    const auto &outputs = plugins[0].at("outputs");
    // Fatal because outputs are then picked by index; the order of plugins and outputs in the
    // listing is part of what is expected.
    ASSERT_EQ(outputs.size(), 10u);
    EXPECT_EQ(outputs[8].at("identifier"), "input-summary");
    EXPECT_EQ(outputs[8].at("binCount"), 1); // instantiated with the minimum of 1 channel
    EXPECT_EQ(outputs[9].at("unit"), "samples");
    EXPECT_EQ(outputs[7].at("hasDuration"), true);
}

TEST(HostList, BrokenLibrariesAreReportedOneLineEachAndSkipped) {
    const Result r = runHost({"list"}, std::string(HOST_FAKE_DIR) + ":" + pluginDir);
    // A broken library costs a line on standard error but not the exit status, so the good ones
    // stay usable.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fake-good"), std::string::npos);
    EXPECT_NE(r.out.find("mirl-test-plugin-freq"), std::string::npos);
    EXPECT_EQ(r.out.find("fake-oldapi"), std::string::npos);
    EXPECT_NE(r.err.find("host_fake_noentry.so has no mirlGetPluginDescriptor"), std::string::npos);
    EXPECT_NE(r.err.find("plugin 4: API version 1, expected 2"), std::string::npos);
    EXPECT_NE(r.err.find("host_fake_empty.so offers no plugins"), std::string::npos);
    // The empty library is named on standard error only; the listing itself must not mention it.
    EXPECT_EQ(r.out.find("host_fake_empty"), std::string::npos);
    // fake-noinstance cannot show its outputs, and says so in place of them.
    EXPECT_NE(r.out.find("outputs unavailable"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Running against plugins that misbehave, and a parameter that reaches the plugin.

TEST(HostRun, UntimedVariableRateFeaturesAreWarnedAboutOnceAndPlacedAtTheirBlock) {
    const Result r =
        runHost({"run", "fake-good", "--signal", "silence", "--duration", "1", "--rate", "1000",
                 "--step", "250", "--block", "250", "--format", "csv"},
                HOST_FAKE_DIR);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t warnings = 0;
    // Counts the occurrences, starting each search one character after the last match so that the
    // loop moves on and ends at npos.
    for (size_t at = r.err.find("warning:"); at != std::string::npos;
         at = r.err.find("warning:", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << r.err;
    std::vector<int64_t> times;
    for (const Row &row : parseCsv(r.out)) times.push_back(row.timeNs);
    // One second at 1000 Hz in steps of 250 frames makes four blocks, 250 ms apart. A feature that
    // brings no time of its own gets the start of its block.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 250000000, 500000000, 750000000}));
}

TEST(HostRun, ParameterReachesThePlugin) {
    const Result r = runHost({"run", "mirl-test-plugin", "--signal", "noise", "--duration", "2",
                              "--param", "produce_output=0", "--format", "csv"},
                             pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    // With this parameter at 0 the plugin produces no features, and since the CSV has no heading
    // line the output is completely empty. Any text here would mean that the setting had no
    // effect.
    EXPECT_EQ(r.out, "");
}

TEST(HostRun, SameIdentifierInTwoLibrariesNeedsTheLibraryName) {
    TempDir dir;
    const std::string copy = dir.path("other-copy.so");
    // The same bytes under another file name give two libraries that offer identical identifiers,
    // which is the conflict this test needs.
    std::ofstream(copy, std::ios::binary) << HostTest::readFile(pluginDir + "/mirl-test-plugin.so");
    const std::string path = pluginDir + ":" + dir.path();
    // The host must refuse instead of quietly taking the first library on the path.
    const Result ambiguous = runHost({"run", "mirl-test-plugin", "--signal", "silence"}, path);
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_TRUE(isOneLine(ambiguous.err)) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("name one as LIBRARY:mirl-test-plugin"), std::string::npos);
    // An unknown name lists the shared identifiers with their libraries.
    const Result unknown = runHost({"run", "nope", "--signal", "silence"}, path);
    // In the list of choices each identifier is prefixed with the library's file name without its
    // suffix. These prefixed names are the form that the run command accepts, as the loop below
    // shows.
    EXPECT_NE(unknown.err.find("available: mirl-test-plugin:mirl-test-plugin, "
                               "mirl-test-plugin:mirl-test-plugin-freq, "
                               "other-copy:mirl-test-plugin, other-copy:mirl-test-plugin-freq"),
              std::string::npos)
        << unknown.err;
    for (const std::string &name :
         {std::string("other-copy:mirl-test-plugin"), copy + ":mirl-test-plugin"}) {
        SCOPED_TRACE(name);
        const Result r = runHost(
            {"run", name, "--signal", "silence", "--duration", "1", "--format", "json"}, path);
        ASSERT_EQ(r.status, 0) << r.err;
        // Both libraries behave alike, so the features could not tell them apart. The path in the
        // JSON proves that the named one was run.
        EXPECT_EQ(nlohmann::json::parse(r.out).at("library"), copy);
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input: one line on standard error and a non-zero status.

TEST(HostErrors, EachBadInputGetsOneClearLine) {
    TempDir dir;
    const std::string text = dir.path("not-audio.wav");
    // The name ends in .wav but the content is plain text, so the file must be rejected for what
    // it holds.
    std::ofstream(text) << "this is not audio\n";
    const std::string fakes = std::string(HOST_FAKE_DIR) + "/host_fake_plugins.so";
    const std::vector<std::string> sig = {"--signal", "silence", "--duration", "1"};
    // Adds a valid input to the arguments, so that the mistake under test is the only one and no
    // message about missing input gets in first. The vector is taken by value and can be extended
    // freely.
    auto join = [&](std::vector<std::string> a, bool withSignal = true) {
        if (withSignal) a.insert(a.end(), sig.begin(), sig.end());
        return a;
    };
    // In these cases status 2 goes with options or values that cannot be used, and status 1 with
    // names, files and plugins that are missing or fail. The text in says need only occur
    // somewhere in the line, so it may stop before a part that is not pinned down, such as the
    // longest duration.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"missing file",
         {"run", "mirl-test-plugin", "/no/such/file.wav"},
         1,
         "cannot open audio file /no/such/file.wav"},
        {"not audio", {"run", "mirl-test-plugin", text}, 1, "cannot open audio file " + text},
        {"unknown plugin", join({"run", "nope"}), 1,
         "no plugin \"nope\"; available: mirl-test-plugin, mirl-test-plugin-freq"},
        {"unknown output", join({"run", "mirl-test-plugin", "--output", "nope"}), 1,
         "no output \"nope\" in plugin \"mirl-test-plugin\"; available: instants, curve-oss"},
        {"unknown parameter", join({"run", "mirl-test-plugin", "--param", "gain=1"}), 1,
         "no parameter \"gain\" in plugin \"mirl-test-plugin\"; available: produce_output"},
        {"out of range", join({"run", "mirl-test-plugin", "--param", "produce_output=2"}), 2,
         "parameter \"produce_output\" value 2 is out of range (0 to 1)"},
        {"off the step", join({"run", "mirl-test-plugin", "--param", "produce_output=0.5"}), 2,
         "is not a step of 1 from 0"},
        {"not a number", join({"run", "mirl-test-plugin", "--param", "produce_output=yes"}), 2,
         "\"yes\" is not a number"},
        {"no equals", join({"run", "mirl-test-plugin", "--param", "produce_output"}), 2,
         "use --param ID=VALUE"},
        {"step 0", join({"run", "mirl-test-plugin", "--step", "0"}), 2,
         "step size 0 is not allowed (use --step N with N > 0)"},
        {"block 0", join({"run", "mirl-test-plugin", "--block", "0"}), 2,
         "block size 0 is not allowed (use --block N with N > 0)"},
        {"negative step", join({"run", "mirl-test-plugin", "--step", "-5"}), 2,
         "step size -5 is not allowed"},
        // -1 is no "unset" to the user.
        {"step -1", join({"run", "mirl-test-plugin", "--step", "-1"}), 2,
         "step size -1 is not allowed (use --step N with N > 0)"},
        {"block -1", join({"run", "mirl-test-plugin", "--block", "-1"}), 2,
         "block size -1 is not allowed (use --block N with N > 0)"},
        {"block beyond the limit", join({"run", "mirl-test-plugin", "--block", "16777217"}), 2,
         "block size 16777217 is above the limit of 16777216 frames (use --block N with N <= "
         "16777216)"},
        {"spectrum block", join({"run", "mirl-test-plugin-freq", "--block", "1000"}), 2,
         "block size 1000 is not a power of two"},
        {"refuses", join({"run", fakes + ":fake-refuse"}), 1,
         "plugin \"fake-refuse\" refused 2 channels, step 1024, block 1024 (it takes 2 to 4 "
         "channels)"},
        {"no instance", join({"run", fakes + ":fake-noinstance"}), 1,
         "plugin \"fake-noinstance\" returned no instance at 44100 Hz"},
        {"no input", {"run", "mirl-test-plugin"}, 2, "no input: give AUDIO_FILE or --signal"},
        {"two inputs", join({"run", "mirl-test-plugin", text}), 2, "not both"},
        {"scan timeout 0", join({"run", "mirl-test-plugin", "--scan-timeout", "0"}), 2,
         "scan timeout 0 is not allowed (use --scan-timeout SECONDS with SECONDS > 0)"},
        {"signal options with a file",
         {"run", "mirl-test-plugin", text, "--rate", "8000"},
         2,
         "--duration, --rate and --channels go with --signal, not with a file"},
        {"a directory",
         {"run", "mirl-test-plugin", dir.path()},
         1,
         "cannot open audio file " + dir.path() + ": it is a directory"},
        {"endless signal",
         {"run", "mirl-test-plugin", "--signal", "noise", "--duration", "1e300"},
         2,
         "duration 1e+300 seconds is too long (at most "},
        {"channels beyond reason",
         {"run", "mirl-test-plugin", "--signal", "noise", "--channels", "2147483647"},
         2,
         "channel count 2147483647 is above the limit of 1024"},
        {"unknown signal",
         {"run", "mirl-test-plugin", "--signal", "square"},
         2,
         "unknown signal \"square\""},
        {"bad sine",
         {"run", "mirl-test-plugin", "--signal", "sine:loud"},
         2,
         "bad sine frequency \"loud\""},
        {"negative duration",
         {"run", "mirl-test-plugin", "--signal", "noise", "--duration", "-1"},
         2,
         "is not allowed (use --duration SECONDS"},
        {"rate 0",
         {"run", "mirl-test-plugin", "--signal", "noise", "--rate", "0"},
         2,
         "sample rate 0 is not allowed"},
        {"labels of many", join({"run", "mirl-test-plugin", "--format", "labels"}), 2,
         "the labels format writes one output; name it with --output ID"},
        {"plot suffix", join({"run", "mirl-test-plugin", "--plot", dir.path("p.jpg")}), 2,
         "must end in .png or .svg"},
        {"unwritable output", join({"run", "mirl-test-plugin", "-o", "/no/such/dir/out.csv"}), 1,
         "cannot write /no/such/dir/out.csv"},
        {"unknown format", join({"run", "mirl-test-plugin", "--format", "xml"}), 2, "--format"},
        {"unknown option", join({"run", "mirl-test-plugin", "--frobnicate"}), 2, "--frobnicate"},
        {"no command", {}, 2, "mirl-host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Not const, because the error text is replaced below by what remains after filtering.
        Result r = runHost(c.args, std::string(pluginDir));
        EXPECT_EQ(r.status, c.status);
        // The fake library's malformed descriptors are reported first, one line each.
        std::string rest;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            // Only lines about descriptors skipped in this one library are dropped. Any other
            // additional line stays in and makes the one-line check fail.
            if (line.rfind("mirl-host: skipping in " + fakes + ": plugin ", 0) != 0)
                rest += line + "\n";
        }
        r.err = rest;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_EQ(r.err.rfind("mirl-host: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Keeps messages short even where they include a path or a list of available names.
        EXPECT_LT(r.err.size(), 240u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostErrors, AMirlPathOfOnlySeparatorsSaysWhatIsSearched) {
    // An empty home directory makes the first default directory hold no libraries. The other two
    // default directories are searched as well, so the test expects none to be installed there.
    TempDir home;
    for (const char *path : {":", "::"}) {
        SCOPED_TRACE(path);
        const Result r = runHost({"list"}, path, {{"HOME", home.path()}});
        // Finding nothing to list is not an error: the status is 0 and the line on standard error
        // explains the empty result.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find("no plugin libraries found in " + home.path() +
                             "/.local/lib/mirl:/usr/local/lib/mirl:/usr/lib/mirl (MIRL_PATH "
                             "names no directory, so the default path is searched)"),
                  std::string::npos)
            << r.err;
    }
}

TEST(HostErrors, HelpShowsExamples) {
    const Result r = runHost({"run", "--help"}, pluginDir);
    // Help that was asked for is a success and goes to standard output, unlike the usage errors
    // above.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos);
    EXPECT_NE(r.out.find("--signal sine:440"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Plugins that report counts no real plugin has are broken, named with the field and value,
// before anything of that size is allocated.

TEST(HostAbsurdPlugins, ListNamesTheFieldAndValueAndGoesOn) {
    const std::string lib = std::string(HOST_ABSURD_DIR) + "/host_fake_absurd.so";
    const Result r = runHost({"list"}, HOST_ABSURD_DIR);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole of standard error. The parameter count is a matter of the descriptor, so
    // that plugin is skipped altogether, and nothing else may be reported there.
    EXPECT_EQ(r.err, "mirl-host: skipping in " + lib +
                         ": plugin 3: parameterCount 4294967295 is above the limit of 4096\n");
    // Counts that turn up only when the outputs are examined do not remove the plugin from the
    // listing. The reason is printed in place of its outputs, on standard output.
    EXPECT_NE(r.out.find("outputs unavailable: plugin \"absurd-outputs\" is broken: output count "
                         "(getOutputCount) 4294967295 is above the limit of 4096"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("outputs unavailable: plugin \"absurd-bins\" is broken: output 0 "
                         "binCount 4294967295 is above the limit of 16777216"),
              std::string::npos)
        << r.out;
    // The bad count of this plugin sits in a feature, which appears only in a run, so the listing
    // still names it.
    EXPECT_NE(r.out.find("absurd-values"), std::string::npos);
}

// An identifier may hold a ':': the library's name or path ends before the first one after
// its suffix.
TEST(HostRun, AnIdentifierWithAColonRuns) {
    TempDir dir;
    // A directory with a ':' in its name, as a path the split must not cut.
    const std::string odd = dir.path("take:2");
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    const std::string lib = odd + "/host_fake_absurd.so";
    std::ofstream(lib, std::ios::binary)
        << HostTest::readFile(std::string(HOST_ABSURD_DIR) + "/host_fake_absurd.so");
    // MIRL_PATH separates directories by ':', so the names are looked up in the fixture's own.
    const std::pair<std::string, std::string> cases[] = {
        {lib + ":absurd:colon", HOST_ABSURD_DIR},
        {"host_fake_absurd:absurd:colon", HOST_ABSURD_DIR},
        {"absurd:colon", HOST_ABSURD_DIR},
    };
    // The first name must be cut after ".so", not at the colon in "take:2", leaving "absurd:colon"
    // as the identifier. The second is a library name followed by the same identifier. The third
    // has no library, although it could be misread as plugin "colon" in a library "absurd".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const Result r =
            runHost({"run", c.first, "--signal", "silence", "--duration", "1", "--format", "csv"},
                    c.second);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("untimed"), std::string::npos) << r.out;
    }
}

TEST(HostAbsurdPlugins, RunFailsWithOneLineNamingTheFieldAndValue) {
    // Each text is the start of the expected message. The plugin absurd-parameters is reported as
    // not existing, because its descriptor is skipped before any lookup by name.
    const struct {
        const char *plugin;
        std::string says;
    } cases[] = {
        {"absurd-outputs", "plugin \"absurd-outputs\" is broken: output count (getOutputCount) "
                           "4294967295 is above the limit of 4096"},
        {"absurd-bins", "plugin \"absurd-bins\" is broken: output 0 binCount 4294967295 is above "
                        "the limit of 16777216"},
        {"absurd-values", "plugin \"absurd-values\" is broken: output \"untimed\", feature 0 of 1: "
                          "valueCount 4294967295 is above the limit of 16777216"},
        {"absurd-parameters", "no plugin \"absurd-parameters\""},
        {"absurd-features", "plugin \"absurd-features\" is broken: output \"untimed\", "
                            "featureCount 2147483647 is above the limit of 1048576"},
        {"absurd-block", "plugin \"absurd-block\" prefers a block of 2147483647 frames, above "
                         "the limit of 16777216 (give a block size, e.g. --block 4096)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        Result r =
            runHost({"run", c.plugin, "--signal", "silence", "--duration", "1", "--format", "csv"},
                    HOST_ABSURD_DIR);
        EXPECT_EQ(r.status, 1);
        // The skipped descriptor is reported first.
        const auto first = r.err.find('\n');
        // Must hold before the erase: npos + 1 wraps to 0, which would remove nothing and leave
        // the wrong line to be checked.
        ASSERT_NE(first, std::string::npos);
        r.err.erase(0, first + 1);
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        // The message must follow the program name directly, which is stricter than finding it
        // somewhere in the line.
        EXPECT_EQ(r.err.rfind("mirl-host: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostAbsurdPlugins, AFixedRateWithoutAGridIsWarnedAboutAndPlacedByItsOwnTime) {
    const Result r =
        runHost({"run", "absurd-rate", "--signal", "silence", "--duration", "1", "--rate", "1000",
                 "--step", "500", "--block", "500", "--format", "csv"},
                HOST_ABSURD_DIR);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("mirl-host: warning: output \"huge-rate\" has a fixed sample rate of "
                         "1e+30 Hz, which gives no grid"),
              std::string::npos)
        << r.err;
    std::vector<int64_t> times;
    for (const Row &row : parseCsv(r.out)) times.push_back(row.timeNs);
    // One second in steps of 500 frames at 1000 Hz gives blocks at 0 and 500 ms. The features lie
    // 250 ms after each block start, which shows that their own times were used and neither the
    // block's time nor a grid.
    EXPECT_EQ(times, (std::vector<int64_t>{250000000, 750000000}));
}

// ---------------------------------------------------------------------------------------------
// Discovery: libraries are scanned in a probe process, remembered in the scan cache, and only
// the library that is run is opened by mirl-host itself.

namespace {

// Lines are returned without their newlines. Empty text gives no lines at all, while a blank line
// in the middle counts as an empty string.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines of the logging fixture's call log naming `program`.
size_t callsBy(const std::string &log, const std::string &program) {
    size_t n = 0;
    // Each comparison adds 0 or 1. The whole line has to match, so a longer name that merely
    // contains the program's is not counted.
    for (const std::string &line : linesOf(HostTest::readFile(log))) n += line == program;
    return n;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(HostDiscovery, BadLibrariesOnThePathAreSkippedWithOneLineEach) {
    TempDir dir, cache;
    // Cut short: the headers promise segments that the file no longer holds (dlopen maps them
    // anyway, and touching them raises SIGBUS).
    std::string bytes = HostTest::readFile(pluginDir + "/mirl-test-plugin.so");
    // Keeps only the first 4096 bytes: enough for the file to pass as a library at first sight,
    // but not for its contents.
    bytes.resize(4096);
    std::ofstream(dir.path("truncated.so"), std::ios::binary) << bytes;
    const std::string bad = HOST_BAD_DIR;
    // The order matters, since the checks below go by index: directories in the order of the path,
    // and the files within a directory by name.
    const std::vector<std::string> skipped = {dir.path("truncated.so"), bad + "/host_bad_crash.so",
                                              bad + "/host_bad_exit.so", bad + "/host_bad_hang.so",
                                              bad + "/host_bad_interrupt.so"};
    const std::string path = dir.path() + ":" + bad + ":" + pluginDir;
    // A sanitizer's report on SIGSEGV or SIGBUS can take longer than a scan's deadline: the
    // fixtures that must crash do so at once.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // A cache directory of its own makes the first run scan everything, and sharing it lets the
    // second reuse the results. The sanitizer options are appended to those already set, so the
    // existing ones stay in force.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CACHE_HOME", cache.path()},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":handle_segv=0:handle_sigbus=0"}};

    // First a run that scans everything, then a listing from the cache. The deadline is for
    // the hanging library alone; the others end at once, well within it.
    const Result run = runHost({"run", "mirl-test-plugin", "--signal", "noise", "--duration", "1",
                                "--output", "instants", "--format", "csv", "--scan-timeout", "4"},
                               path, env);
    // Uses the same path, environment and timeout, so it finds the cache that the run has just
    // written.
    const Result list = runHost({"list", "--scan-timeout", "4"}, path, env);
    for (const Result *r : {&run, &list}) {
        SCOPED_TRACE(r == &run ? "run, scanned" : "list, cached");
        ASSERT_EQ(r->status, 0) << r->err;
        EXPECT_NE(r->out, "");
        const std::vector<std::string> lines = linesOf(r->err);
        // Fatal because the lines are indexed below. It also shows that each bad library is
        // reported once and that the good one causes no message.
        ASSERT_EQ(lines.size(), skipped.size()) << r->err;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind("mirl-host: skipping library: " + skipped[i] + " ", 0), 0u)
                << lines[i];
        }
        EXPECT_TRUE(contains(lines[1], "crashed") || contains(lines[1], "exited")) << lines[1];
        EXPECT_TRUE(contains(lines[2], "exited")) << lines[2];
        // Expected in the cached listing as well, so the stored result has to keep the deadline
        // that was missed.
        EXPECT_TRUE(contains(lines[3], "did not finish its scan within 4 s")) << lines[3];
        EXPECT_TRUE(contains(lines[4], "(Interrupt, signal 2)")) << lines[4];
        // What the library did is remembered; an interrupt says nothing about it.
        if (r == &list) {
            EXPECT_TRUE(contains(lines[3], "--rescan scans it again")) << lines[3];
        }
        // Holds for both passes: a scan ended by an interrupt is not stored as a property of the
        // library, so the listing has to try that library again.
        EXPECT_FALSE(contains(lines[4], "remembered")) << lines[4];
    }
    EXPECT_TRUE(contains(list.out, "mirl-test-plugin-freq"));
    EXPECT_FALSE(contains(list.out, "host_bad"));
}

TEST(HostDiscovery, AProcessLeftBehindByALibraryIsNoHang) {
    // The library's child keeps the probe's answer pipe open for 3 s after the probe is done.
    const Result r = runHost({"list", "--scan-timeout", "2"}, HOST_LINGER_DIR);
    // The timeout of 2 s is shorter than the 3 s for which the pipe stays open. A host that waited
    // for the pipe to close would report a scan that did not finish, instead of the result
    // expected below.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(linesOf(r.err).at(0), "mirl-host: skipping library: " + std::string(HOST_LINGER_DIR) +
                                        "/host_bad_linger.so offers no plugins");
}

TEST(HostDiscovery, ADaemonStartedByALibraryEndsWithItsScan) {
    TempDir dir;
    const std::string pids = dir.path("pids");
    // The fixture's daemon writes its PID to the file named by this variable, so that the test can
    // look for the process afterwards.
    const Result r = runHost({"list"}, HOST_DAEMON_DIR, {{"HOST_BAD_DAEMON_PIDS", pids}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(pids);
    long pid = 0;
    // Without this check the test would pass trivially if the daemon had never been started.
    ASSERT_TRUE(in >> pid) << "the daemon never ran";
    // Killed before mirl-host exited (a zombie on its way to init's reaping is dead too).
    std::string stat = HostTest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // In /proc/PID/stat the state follows the program name in parentheses. The last ")" is used
    // because the name may itself contain one; ") Z" then marks a zombie.
    const bool zombie =
        stat.rfind(')') != std::string::npos && stat.substr(stat.rfind(')'), 3) == ") Z";
    // Signal 0 only asks whether the process exists. There is no waiting here: the daemon must
    // already be dead when mirl-host has returned.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 && !zombie;
    // Cleans up after a failure, so that a surviving daemon does not go on running after the test.
    if (alive) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_FALSE(alive) << "process " << pid << " outlived the scan";
}

// SIGTERM to mirl-host while it waits for a probe that hangs ends the probe too.
TEST(HostDiscovery, ATerminatedHostLeavesNoProbeBehind) {
    TempDir dir, cache;
    std::ofstream(dir.path("hang.so"), std::ios::binary)
        << HostTest::readFile(std::string(HOST_BAD_DIR) + "/host_bad_hang.so");
    // The host is started by hand because the test needs its PID while it is still running, to
    // send it the signal. Its scan timeout of 600 s is far longer than the test waits, so the
    // deadline cannot be what ends the probe.
    const pid_t host = ::fork();
    if (host == 0) {
        ::setenv("MIRL_PATH", dir.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(MIRL_HOST_BINARY, MIRL_HOST_BINARY, "list", "--scan-timeout", "600",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The probe is the host's child; wait (up to 20 s, a margin no machine misses) for it.
    pid_t probe = 0;
    for (int i = 0; i < 2000 && !probe; ++i) {
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            // Only entries whose names are all digits are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process may end between the listing and this read. The text is then empty, no ")"
            // is found and the entry is passed over.
            const std::string stat = HostTest::readFile(e.path().string() + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            // Skips the ") " after the name, so the first two fields read are the state and the
            // parent's PID.
            std::istringstream fields(stat.substr(close + 2));
            char state;
            long parent = 0;
            fields >> state >> parent;
            // Linux cuts the name to 15 characters, so mirl-plugin-probe appears as
            // mirl-plugin-pro. Asking for the name as well as the parent keeps a child that has
            // not yet become the probe from being taken for it.
            if (parent == host && stat.find("(mirl-plugin-pro") != std::string::npos)
                probe = static_cast<pid_t>(std::stol(name));
        }
        if (!probe) ::usleep(10000);
    }
    // Fatal, because a PID of 0 in the later kill would signal the whole process group of the
    // test.
    ASSERT_NE(probe, 0) << "no probe started";
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    // The host must end by the signal itself, so that whoever started it sees a termination and
    // not an ordinary exit status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    bool gone = false;
    // The probe is no child of this process, so waitpid cannot be used and its stat file is polled
    // for up to 10 s. An empty text means that the process no longer exists, and ") Z" that it is
    // dead but not yet reaped.
    for (int i = 0; i < 1000 && !gone; ++i) {
        const std::string stat = HostTest::readFile("/proc/" + std::to_string(probe) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) ::usleep(10000);
    }
    if (!gone) ::kill(probe, SIGKILL);
    EXPECT_TRUE(gone) << "probe " << probe << " outlived mirl-host";
}

TEST(HostDiscovery, APluginNamedByPathOpensThatLibraryOnly) {
    TempDir dir;
    const std::string log = dir.path("calls");
    const std::vector<std::pair<std::string, std::string>> env = {{"MIRL_FAKE_CALL_LOG", log}};
    // Both directories on the path would leave traces if they were scanned: the bad libraries as
    // error lines, the logging one in its call log.
    const std::string path = std::string(HOST_BAD_DIR) + ":" + HOST_LOGGED_DIR;
    const std::vector<std::string> sig = {"--signal", "silence",  "--duration",
                                          "1",        "--format", "csv"};

    // This library lies outside the search path and is named by its full path, so nothing on the
    // path is needed to find it.
    std::vector<std::string> args = {"run", std::string(HOST_FAKE_DIR) +
                                                "/host_fake_plugins.so:fake-good"};
    args.insert(args.end(), sig.begin(), sig.end());
    const Result other = runHost(args, path, env);
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_FALSE(contains(other.err, HOST_BAD_DIR)) << other.err;
    EXPECT_EQ(HostTest::readFile(log), ""); // the library on the path was never loaded

    // Now the library that logs its callers is the one that is run. The remaining arguments stay
    // as they were.
    args[1] = std::string(HOST_LOGGED_DIR) + "/host_fake_logged.so:fake-good";
    const Result logged = runHost(args, path, env);
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_FALSE(contains(logged.err, HOST_BAD_DIR)) << logged.err;
    EXPECT_EQ(HostTest::readFile(log), "mirl-host\n"); // opened in the host, not probed
}

// A cache left by root (a run under sudo that kept the user's HOME) is used by the user, who
// cannot write it: one line says so, and nothing is scanned again that it holds.
TEST(HostDiscovery, ACacheThatCannotBeWrittenIsStillRead) {
    // Only root can start mirl-host under another user ID, so without it the test is skipped and
    // does not fail.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run mirl-host as another user";
    const uid_t nobody = 65534;
    TempDir dir, cache;
    const std::string lib = dir.path("logged.so"), other = dir.path("other.so");
    const std::string log = dir.path("calls");
    std::ofstream(lib, std::ios::binary)
        << HostTest::readFile(std::string(HOST_LOGGED_DIR) + "/host_fake_logged.so");
    // Creates the empty log in advance, so that its mode can be opened to the other user below.
    // The braces matter: with parentheses the statement would declare a variable named log.
    std::ofstream{log};
    // The second run belongs to another user, who must be able to enter both directories and read
    // the library and the cache. Writing stays reserved to root, which is the situation under
    // test.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(cache.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CACHE_HOME", cache.path()},
                                                                  {"MIRL_FAKE_CALL_LOG", log}};
    const Result asRoot = runHost({"list"}, dir.path(), env);
    ASSERT_EQ(asRoot.status, 0) << asRoot.err;
    // The starting point for the counts below: one library on the path, scanned by one probe.
    ASSERT_EQ(callsBy(log, "mirl-plugin-probe"), 1u);

    // The fixture's malformed descriptors are reported on every run; the rest is ours.
    auto ownLines = [](const std::string &err) {
        // Keeps the lines about libraries and the cache. Messages about single descriptors contain
        // "skipping in " and are left out.
        std::vector<std::string> own;
        for (const std::string &l : linesOf(err))
            if (!contains(l, "skipping in ")) own.push_back(l);
        return own;
    };
    const Result asUser = runHost({"list"}, dir.path(), env, nobody);
    EXPECT_EQ(asUser.status, 0) << asUser.err;
    EXPECT_TRUE(contains(asUser.out, "fake-good")) << asUser.out;
    // The cache already holds all that is needed, so there is nothing to store and no reason to
    // mention that it cannot be written.
    EXPECT_TRUE(ownLines(asUser.err).empty()) << asUser.err;
    EXPECT_EQ(callsBy(log, "mirl-plugin-probe"), 1u) << "scanned again";

    // A library the cache does not hold is scanned, and the cache's state said once.
    std::ofstream(other, std::ios::binary) << HostTest::readFile(lib);
    const Result added = runHost({"list"}, dir.path(), env, nobody);
    EXPECT_EQ(added.status, 0) << added.err;
    // The count goes from 1 to 2: only the new library was probed, and the entry written by root
    // was used for the first.
    EXPECT_EQ(callsBy(log, "mirl-plugin-probe"), 2u);
    const std::vector<std::string> lines = ownLines(added.err);
    ASSERT_EQ(lines.size(), 1u) << added.err;
    EXPECT_TRUE(contains(lines[0], "cannot keep the plugin scan cache")) << lines[0];
    EXPECT_TRUE(contains(lines[0], "belongs to root")) << lines[0];
}

TEST(HostDiscovery, TheScanCacheSparesProbesUntilTheLibraryFileChanges) {
    TempDir dir, cache;
    const std::string lib = dir.path("logged.so"), log = dir.path("calls");
    std::ofstream(lib, std::ios::binary)
        << HostTest::readFile(std::string(HOST_LOGGED_DIR) + "/host_fake_logged.so");
    const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CACHE_HOME", cache.path()},
                                                                  {"MIRL_FAKE_CALL_LOG", log}};
    // Runs a listing and returns the total number of probes logged so far, not those of this call.
    // The numbers expected below therefore add up over the whole test.
    auto list = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = runHost(args, dir.path(), env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "fake-good")) << r.out;
        return callsBy(log, "mirl-plugin-probe");
    };
    // Sets the modification time by hand, so that the test decides whether it differs between two
    // listings and does not depend on the clock.
    auto setMtime = [&](time_t sec) {
        const struct timespec times[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, lib.c_str(), times, 0), 0);
    };
    setMtime(1000000000);

    EXPECT_EQ(list(), 1u);
    // Still 1: the second listing is answered from the cache without a probe.
    EXPECT_EQ(list(), 1u);
    EXPECT_TRUE(HostTest::readFile(cache.path("mirl/plugin-scan.json")).size() > 0);

    // A run by identifier takes the library from the cache and opens it in the host.
    const Result r =
        runHost({"run", "fake-good", "--signal", "silence", "--duration", "1", "--format", "csv"},
                dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The probe count stays at 1 and the host is logged once, so the library was found through the
    // cache and opened only in order to run it.
    EXPECT_EQ(callsBy(log, "mirl-plugin-probe"), 1u);
    EXPECT_EQ(callsBy(log, "mirl-host"), 1u);

    setMtime(1000000001);
    // The content is the same and only the modification time is a second later, which is enough to
    // scan the library again.
    EXPECT_EQ(list(), 2u);
    // A longer file with the same modification time.
    std::ofstream(lib, std::ios::binary | std::ios::app) << "padding";
    // Appending changed the modification time as well. Setting it back leaves the size as the
    // difference, so the next count shows that the size is looked at too.
    setMtime(1000000001);
    EXPECT_EQ(list(), 3u);
    EXPECT_EQ(list({"--rescan"}), 4u);
    // The forced scan has stored its result, so an ordinary listing afterwards needs no probe.
    EXPECT_EQ(list(), 4u);

    // A damaged cache is read as none.
    for (const char *damage : {"{not json", "{\"mirlScanCache\": 1, \"entries\": 7}", ""}) {
        SCOPED_TRACE(damage);
        // Each round compares with the count just before it, because the earlier rounds have added
        // probes of their own.
        const size_t before = callsBy(log, "mirl-plugin-probe");
        std::ofstream(cache.path("mirl/plugin-scan.json"), std::ios::trunc) << damage;
        // Exactly one more probe, and the listing itself still succeeds. The three texts are
        // invalid JSON, valid JSON with entries of the wrong type, and an empty file.
        EXPECT_EQ(list(), before + 1);
    }
}

TEST(HostDiscovery, TheCacheLivesInTheXdgCacheDirectoryElseInHome) {
    // The null pointer in the first case is not used: setXdg selects the temporary directory
    // instead, whose path is known only inside the loop.
    const struct {
        const char *name;
        bool setXdg;
        const char *xdg;
    } cases[] = {
        {"XDG_CACHE_HOME set", true, nullptr},
        {"XDG_CACHE_HOME unset", false, ""},
        {"XDG_CACHE_HOME relative, so ignored", false, "relative/cache"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh directories for each case, so a cache file found in one of them can only come from
        // this run.
        TempDir home, xdg;
        const Result r =
            runHost({"list"}, pluginDir,
                    {{"HOME", home.path()}, {"XDG_CACHE_HOME", c.setXdg ? xdg.path() : c.xdg}});
        ASSERT_EQ(r.status, 0) << r.err;
        // The path has the same tail in both places, but under the home directory it goes below
        // .cache.
        const std::string where = c.setXdg ? xdg.path("mirl/plugin-scan.json")
                                           : home.path(".cache/mirl/plugin-scan.json");
        EXPECT_NE(HostTest::readFile(where), "") << where;
    }
}
