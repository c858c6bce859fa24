// The loudness example on generated signals with known answers, and against an independent
// meter (libebur128) on a real recording.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/Loudness.h"

#ifdef MIRL_HAVE_EBUR128
#include <ebur128.h>

#include "examples/demo/Recording.h"
#endif

namespace {

const double pi = 3.14159265358979323846;

// One stretch of a steady 1 kHz sine: its peak level in dBFS per channel, for a time.
struct Segment {
    std::vector<double> levels; // one per channel; a single value means every channel
    double seconds;
};

struct Result {
    std::vector<double> momentary, shortTerm;
    double integrated = NAN, range = NAN;
    std::vector<double> truePeak;
};

// Planar signal from segments, the phase running on across them.
std::vector<std::vector<float>> sines(const std::vector<Segment> &segments, unsigned int channels,
                                      double rate, double hz = 1000.0) {
    std::vector<std::vector<float>> out(channels);
    long long n = 0;
    for (const Segment &s : segments) {
        const long long frames = std::llround(s.seconds * rate);
        for (long long i = 0; i < frames; ++i, ++n) {
            const double v = std::sin(2.0 * pi * hz * n / rate);
            for (unsigned int c = 0; c < channels; ++c) {
                const double db = s.levels.size() == 1 ? s.levels[0] : s.levels[c];
                out[c].push_back(static_cast<float>(std::pow(10.0, db / 20.0) * v));
            }
        }
    }
    return out;
}

// Runs the class as a host would: blocks of `block` frames every `step`, zero-padded at the end.
Result run(const std::vector<std::vector<float>> &signal, float rate, unsigned int step = 4096,
           unsigned int block = 4096) {
    Loudness plugin(rate);
    const unsigned int channels = static_cast<unsigned int>(signal.size());
    EXPECT_TRUE(plugin.initialise(channels, step, block));
    const size_t frames = signal[0].size();
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
    std::vector<const float *> pointers(channels);
    Result r;
    auto collect = [&](Loudness::FeatureSet fs) {
        for (const auto &f : fs[0]) r.momentary.push_back(f.values.at(0));
        for (const auto &f : fs[1]) r.shortTerm.push_back(f.values.at(0));
        for (const auto &f : fs[2]) r.integrated = f.values.at(0);
        for (const auto &f : fs[3]) r.range = f.values.at(0);
        for (const auto &f : fs[4]) r.truePeak.assign(f.values.begin(), f.values.end());
    };
    for (size_t start = 0; start < frames; start += step) {
        for (unsigned int c = 0; c < channels; ++c) {
            for (unsigned int i = 0; i < block; ++i) {
                buffers[c][i] = start + i < frames ? signal[c][start + i] : 0.0f;
            }
            pointers[c] = buffers[c].data();
        }
        collect(plugin.process(pointers.data(), Loudness::RealTime::zeroTime));
    }
    collect(plugin.getRemainingFeatures());
    return r;
}

TEST(ExamplesLoudness, IntegratedOfSteadyAndGatedSines) {
    const struct {
        const char *name;
        unsigned int channels;
        std::vector<Segment> segments;
        double expected;
    } cases[] = {
        {"-23 dBFS", 2, {{{-23}, 20}}, -23.0},
        {"-33 dBFS", 2, {{{-33}, 20}}, -33.0},
        {"-36/-23/-36", 2, {{{-36}, 10}, {{-23}, 60}, {{-36}, 10}}, -23.0},
        {"-72/-36/-23/-36/-72",
         2,
         {{{-72}, 10}, {{-36}, 10}, {{-23}, 60}, {{-36}, 10}, {{-72}, 10}},
         -23.0},
        {"-26/-20/-26", 2, {{{-26}, 20}, {{-20}, 20.1}, {{-26}, 20}}, -23.0},
        {"five channels", 5, {{{-28, -28, -24, -30, -30}, 20}}, -23.0},
        // The LFE is left out however loud it is.
        {"six channels", 6, {{{-28, -28, -24, 0, -30, -30}, 20}}, -23.0},
        {"mono -23 dBFS", 1, {{{-23}, 20}}, -26.01},
    };
    for (float rate : {48000.0f, 44100.0f}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(int(rate)) + " Hz");
            const Result r = run(sines(c.segments, c.channels, rate), rate);
            EXPECT_NEAR(r.integrated, c.expected, 0.1);
        }
    }
}

TEST(ExamplesLoudness, MomentaryAndShortTermOfASteadySine) {
    const Result r = run(sines({{{-23}, 10}}, 2, 48000), 48000);
    ASSERT_EQ(r.momentary.size(), 100u); // one per 100 ms
    ASSERT_EQ(r.shortTerm.size(), 100u);
    for (size_t i = 3; i < r.momentary.size(); ++i) EXPECT_NEAR(r.momentary[i], -23.0, 0.05) << i;
    for (size_t i = 29; i < r.shortTerm.size(); ++i) EXPECT_NEAR(r.shortTerm[i], -23.0, 0.05) << i;
    // Before their windows are full they count the time before the start as silence.
    EXPECT_NEAR(r.momentary[1], -23.0 + 10 * std::log10(2.0 / 4.0), 0.1);
    EXPECT_NEAR(r.shortTerm[14], -23.0 + 10 * std::log10(15.0 / 30.0), 0.1);
}

TEST(ExamplesLoudness, Range) {
    const struct {
        const char *name;
        std::vector<Segment> segments;
        double expected;
    } cases[] = {
        {"-20 then -30", {{{-20}, 20}, {{-30}, 20}}, 10.0},
        {"-20 then -15", {{{-20}, 20}, {{-15}, 20}}, 5.0},
        {"-40 then -20", {{{-40}, 20}, {{-20}, 20}}, 20.0},
        {"-50/-35/-20/-35/-50",
         {{{-50}, 20}, {{-35}, 20}, {{-20}, 20}, {{-35}, 20}, {{-50}, 20}},
         15.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(run(sines(c.segments, 2, 48000), 48000).range, c.expected, 1.0);
    }
}

TEST(ExamplesLoudness, TruePeak) {
    const double rate = 48000;
    // A quarter of the sample rate at +/-45 degrees: every sample is at 1/sqrt(2) of the peak.
    std::vector<std::vector<float>> quarter(2);
    const double amplitude = std::pow(10.0, -6.02 / 20.0) * std::sqrt(2.0);
    for (int n = 0; n < 48000; ++n) {
        const float v = static_cast<float>(amplitude * std::sin(pi / 2 * n + pi / 4));
        quarter[0].push_back(v);
        quarter[1].push_back(-v);
    }
    const struct {
        const char *name;
        std::vector<std::vector<float>> signal;
        double expected;
    } cases[] = {
        {"fs/4 at 45 degrees, sample peak -6.02 dBFS", quarter, -3.01},
        {"full-scale 997 Hz", sines({{{0}, 2}}, 2, rate, 997.0), 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Faded in and out over 10 ms: a tone that starts or stops abruptly has peaks of its
        // own between the samples at its edges.
        auto signal = c.signal;
        const int fade = 480;
        for (auto &channel : signal) {
            for (int i = 0; i < fade; ++i) {
                const float g = static_cast<float>(0.5 - 0.5 * std::cos(pi * i / fade));
                channel[i] *= g;
                channel[channel.size() - 1 - i] *= g;
            }
        }
        const Result r = run(signal, static_cast<float>(rate));
        ASSERT_EQ(r.truePeak.size(), 2u);
        for (double v : r.truePeak) {
            EXPECT_LE(v, c.expected + 0.2);
            EXPECT_GE(v, c.expected - 0.4);
        }
    }
}

// Every dB output has a finite floor; the range of nothing is 0.
TEST(ExamplesLoudness, SilenceReadsTheFloor) {
    const Result r = run(std::vector<std::vector<float>>(2, std::vector<float>(48000 * 4)), 48000);
    ASSERT_FALSE(r.momentary.empty());
    for (double v : r.momentary) EXPECT_EQ(v, Loudness::floorDb);
    for (double v : r.shortTerm) EXPECT_EQ(v, Loudness::floorDb);
    EXPECT_EQ(r.integrated, Loudness::floorDb);
    EXPECT_EQ(r.range, 0.0);
    for (double v : r.truePeak) EXPECT_EQ(v, Loudness::floorDb);
}

// A NaN or infinite sample reads as silence instead of ending every later measurement.
TEST(ExamplesLoudness, NonFiniteSamplesReadAsSilence) {
    auto signal = sines({{{-23}, 20}}, 2, 48000);
    signal[0][100000] = NAN;
    signal[1][200000] = INFINITY;
    const Result r = run(signal, 48000);
    EXPECT_NEAR(r.integrated, -23.0, 0.1);
    for (double v : r.momentary) EXPECT_TRUE(std::isfinite(v));
    for (double v : r.truePeak) EXPECT_TRUE(std::isfinite(v));
}

// Overlapping blocks: only each block's first step frames are new.
TEST(ExamplesLoudness, OverlappingBlocksSeeEachSampleOnce) {
    const auto signal = sines({{{-36}, 5}, {{-23}, 10}}, 2, 44100);
    const Result tiled = run(signal, 44100, 4096, 4096);
    const Result overlapped = run(signal, 44100, 1000, 2048);
    EXPECT_NEAR(overlapped.integrated, tiled.integrated, 1e-3);
    ASSERT_EQ(overlapped.momentary.size(), tiled.momentary.size());
    for (size_t i = 0; i < tiled.momentary.size(); ++i) {
        EXPECT_NEAR(overlapped.momentary[i], tiled.momentary[i], 1e-3) << i;
    }
}

TEST(ExamplesLoudness, RefusesWhatItCannotMeasure) {
    const struct {
        const char *name;
        float rate;
        unsigned int channels, step, block;
    } cases[] = {
        {"no channels", 48000, 0, 1024, 1024},
        {"too many channels", 48000, Loudness::maxChannels + 1, 1024, 1024},
        {"step longer than block", 48000, 2, 2048, 1024},
        {"step 0", 48000, 2, 0, 1024},
        {"rate too low for the filters", 4000, 2, 1024, 1024},
        {"rate not a number", NAN, 2, 1024, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loudness plugin(c.rate);
        EXPECT_FALSE(plugin.initialise(c.channels, c.step, c.block));
    }
}

// The coefficients BS.1770 publishes for 48 kHz.
TEST(ExamplesLoudness, KWeightingAt48kHzMatchesThePublishedFilter) {
    Loudness::Biquad shelf, highPass;
    Loudness::kWeighting(48000.0, shelf, highPass);
    const double tolerance = 1e-8;
    EXPECT_NEAR(shelf.b0, 1.53512485958697, tolerance);
    EXPECT_NEAR(shelf.b1, -2.69169618940638, tolerance);
    EXPECT_NEAR(shelf.b2, 1.19839281085285, tolerance);
    EXPECT_NEAR(shelf.a1, -1.69065929318241, tolerance);
    EXPECT_NEAR(shelf.a2, 0.73248077421585, tolerance);
    EXPECT_EQ(highPass.b0, 1.0);
    EXPECT_EQ(highPass.b1, -2.0);
    EXPECT_EQ(highPass.b2, 1.0);
    EXPECT_NEAR(highPass.a1, -1.99004745483398, tolerance);
    EXPECT_NEAR(highPass.a2, 0.99007225036621, tolerance);
}

#ifdef MIRL_HAVE_EBUR128
TEST(ExamplesLoudness, AgreesWithLibebur128OnARealRecording) {
    DemoRecording recording;
    std::string error;
    if (!makeDemoRecording(recording, error)) GTEST_SKIP() << error;
    // Whole tenths of a second, so that both meters end on the same 100 ms.
    const size_t tenth = DemoRecording::sampleRate / 10;
    const size_t frames = recording.samples.size() / 2 / tenth * tenth;
    ASSERT_GE(frames, size_t(60 * DemoRecording::sampleRate));

    ebur128_state *reference = ebur128_init(
        2, DemoRecording::sampleRate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(reference, nullptr);
    // Fed 100 ms at a time, to read its momentary and short-term values on our grid.
    std::vector<double> momentary, shortTerm;
    for (size_t start = 0; start + tenth <= frames; start += tenth) {
        ebur128_add_frames_float(reference, &recording.samples[2 * start], tenth);
        double m, s;
        ebur128_loudness_momentary(reference, &m);
        ebur128_loudness_shortterm(reference, &s);
        momentary.push_back(m);
        shortTerm.push_back(s);
    }
    double integrated, range, peaks[2];
    ebur128_loudness_global(reference, &integrated);
    ebur128_loudness_range(reference, &range);
    ebur128_true_peak(reference, 0, &peaks[0]);
    ebur128_true_peak(reference, 1, &peaks[1]);
    ebur128_destroy(&reference);

    std::vector<std::vector<float>> planar(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
        planar[0][i] = recording.samples[2 * i];
        planar[1][i] = recording.samples[2 * i + 1];
    }
    const Result r = run(planar, DemoRecording::sampleRate, tenth, tenth);
    EXPECT_NEAR(r.integrated, integrated, 0.1);
    EXPECT_NEAR(r.range, range, 0.1);
    ASSERT_EQ(r.momentary.size(), momentary.size());
    for (size_t i = 3; i < momentary.size(); ++i) {
        // Below about -70 LUFS only the floors differ.
        if (momentary[i] > -70) {
            EXPECT_NEAR(r.momentary[i], momentary[i], 0.1) << i;
        }
    }
    for (size_t i = 29; i < shortTerm.size(); ++i) {
        if (shortTerm[i] > -70) {
            EXPECT_NEAR(r.shortTerm[i], shortTerm[i], 0.1) << i;
        }
    }
    ASSERT_EQ(r.truePeak.size(), 2u);
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(r.truePeak[c], 20 * std::log10(peaks[c]), 0.2) << c;
}
#endif

} // namespace
