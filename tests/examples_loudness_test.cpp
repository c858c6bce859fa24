// The loudness example on generated signals with known answers, and against an independent
// meter (libebur128) on a real recording.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/Loudness.h"

#ifdef MIRL_HAVE_EBUR128
#include <ebur128.h>
#include <sndfile.h>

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
    std::vector<double> momentaryTimes;
    double integrated = NAN, range = NAN, integratedDuration = NAN;
    std::vector<double> truePeak;
};

// Planar signal from segments, the phase running on across them.
std::vector<std::vector<float>> sines(const std::vector<Segment> &segments, unsigned int channels,
                                      double rate, double hz = 1000.0) {
    std::vector<std::vector<float>> out(channels);
    long long n = 0;
    for (const Segment &s : segments) {
        const long long frames = std::llround(s.seconds * rate);
        std::vector<double> gains;
        for (unsigned int c = 0; c < channels; ++c) {
            gains.push_back(
                std::pow(10.0, (s.levels.size() == 1 ? s.levels[0] : s.levels[c]) / 20.0));
        }
        for (long long i = 0; i < frames; ++i, ++n) {
            const double v = std::sin(2.0 * pi * hz * n / rate);
            for (unsigned int c = 0; c < channels; ++c) {
                out[c].push_back(static_cast<float>(gains[c] * v));
            }
        }
    }
    return out;
}

// Runs the class as a host would: blocks of `block` frames every `step`, zero-padded at the end.
Result run(const std::vector<std::vector<float>> &signal, float rate, unsigned int step = 4096,
           unsigned int block = 4096, float layout = Loudness::Standard) {
    Loudness plugin(rate);
    plugin.setParameter("channel-layout", layout);
    const unsigned int channels = static_cast<unsigned int>(signal.size());
    EXPECT_TRUE(plugin.initialise(channels, step, block));
    const size_t frames = signal[0].size();
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
    std::vector<const float *> pointers(channels);
    Result r;
    auto collect = [&](Loudness::FeatureSet fs) {
        for (const auto &f : fs[0]) {
            r.momentary.push_back(f.values.at(0));
            r.momentaryTimes.push_back(f.timestamp.sec + f.timestamp.nsec * 1e-9);
        }
        for (const auto &f : fs[1]) r.shortTerm.push_back(f.values.at(0));
        for (const auto &f : fs[2]) {
            r.integrated = f.values.at(0);
            r.integratedDuration = f.duration.sec + f.duration.nsec * 1e-9;
        }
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
        float layout = Loudness::Standard;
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
        // 7.1: four surrounds at 1.41, the LFE left out.
        {"eight channels", 8, {{{-28, -28, -24, 0, -33, -33, -33, -33}, 8}}, -23.0},
        {"five channels, film", 5, {{{-28, -24, -28, -30, -30}, 8}}, -23.0, Loudness::Film},
        {"six channels, film", 6, {{{-28, -24, -28, -30, -30, 0}, 8}}, -23.0, Loudness::Film},
        {"eight channels, film",
         8,
         {{{-28, -24, -28, -33, -33, -33, -33, 0}, 8}},
         -23.0,
         Loudness::Film},
        // Every channel 1.0: six at -23 - 10 log10(6 / 2) dBFS.
        {"six channels, equal", 6, {{{-27.771}, 8}}, -23.0, Loudness::Equal},
        {"eight channels, equal", 8, {{{-29.021}, 8}}, -23.0, Loudness::Equal},
    };
    // A sanitizer build runs the table at one rate: the other rate takes the same code with
    // other coefficients, and the normal build runs both.
#ifdef EXAMPLES_SANITIZED
    const float rates[] = {48000.0f};
#else
    const float rates[] = {48000.0f, 44100.0f};
#endif
    for (float rate : rates) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(int(rate)) + " Hz");
            const Result r = run(sines(c.segments, c.channels, rate), rate, 4096, 4096, c.layout);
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

// Tones near the Nyquist frequency peak between the samples: the interpolator must pass them.
// (A tone at a simple fraction of the rate, such as 16 kHz = fs / 3, meets the 4x grid at only
// 12 phases and reads up to 0.3 dB low whatever the filter: that is the 4x meter itself.)
TEST(ExamplesLoudness, TruePeakOfHighTones) {
    const double rate = 48000;
    for (double hz : {17000.0, 18000.0, 18500.0, 19000.0, 19500.0, 20000.0}) {
        for (double phase : {0.0, 0.4, 1.1}) {
            SCOPED_TRACE(std::to_string(hz) + " Hz, phase " + std::to_string(phase));
            const double peakDb = -1.0, amplitude = std::pow(10.0, peakDb / 20.0);
            std::vector<std::vector<float>> signal(1, std::vector<float>(24000));
            const int fade = 480;
            for (int n = 0; n < 24000; ++n) {
                const int edge = std::min(n, 23999 - n);
                const double g = edge < fade ? 0.5 - 0.5 * std::cos(pi * edge / fade) : 1.0;
                signal[0][n] =
                    static_cast<float>(g * amplitude * std::sin(2 * pi * hz * n / rate + phase));
            }
            const Result r = run(signal, static_cast<float>(rate));
            ASSERT_EQ(r.truePeak.size(), 1u);
            EXPECT_NEAR(r.truePeak[0], peakDb, 0.05);
        }
    }
}

TEST(ExamplesLoudness, ChannelNamesFollowTheLayout) {
    const struct {
        unsigned int channels;
        float layout;
        std::vector<std::string> names;
        std::vector<double> weights;
    } cases[] = {
        {2, Loudness::Standard, {"L", "R"}, {1, 1}},
        {6, Loudness::Standard, {"L", "R", "C", "LFE", "Ls", "Rs"}, {1, 1, 1, 0, 1.41, 1.41}},
        {8,
         Loudness::Standard,
         {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"},
         {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41}},
        {6, Loudness::Film, {"L", "C", "R", "Ls", "Rs", "LFE"}, {1, 1, 1, 1.41, 1.41, 0}},
        {8,
         Loudness::Film,
         {"L", "C", "R", "Lss", "Rss", "Lrs", "Rrs", "LFE"},
         {1, 1, 1, 1.41, 1.41, 1.41, 1.41, 0}},
        {6, Loudness::Equal, {"1", "2", "3", "4", "5", "6"}, {1, 1, 1, 1, 1, 1}},
        {3, Loudness::Standard, {"1", "2", "3"}, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, layout " + std::to_string(c.layout));
        Loudness plugin(48000);
        plugin.setParameter("channel-layout", c.layout);
        ASSERT_TRUE(plugin.initialise(c.channels, 4096, 4096));
        EXPECT_EQ(plugin.getOutputDescriptors().at(4).binNames, c.names);
        std::vector<std::string> names;
        std::vector<double> weights;
        Loudness::channelLayout(int(c.layout), c.channels, names, weights);
        EXPECT_EQ(weights, c.weights);
    }
}

// The zeros that pad the final block are no programme: the gated figures, the last momentary
// value and the duration of "integrated" are those of the input, whatever the sizes.
TEST(ExamplesLoudness, PaddingOfTheFinalBlockIsNoProgramme) {
    const float rate = 44100;
    // Quiet, then loud to the end, so that every late gating block counts: 2.885 s.
    const auto signal = sines({{{-40}, 2.4}, {{-12}, 0.485}}, 2, rate);
    ASSERT_EQ(signal[0].size(), size_t(127229));
    const Result reference = run(signal, rate, 1, 1);
    EXPECT_NEAR(reference.integratedDuration, 127229 / 44100.0, 1e-6);
    ASSERT_EQ(reference.momentary.size(), 28u); // 2.8 s: no window reaches past the end
    EXPECT_NEAR(reference.momentaryTimes.back(), 2.8, 1e-9);
    const struct {
        unsigned int step, block;
    } sizes[] = {{4096, 4096}, {80, 80},     {1024, 2048},
                 {4410, 4410}, {5000, 8192}, {100000, 100000}};
    for (const auto &z : sizes) {
        SCOPED_TRACE("step " + std::to_string(z.step) + ", block " + std::to_string(z.block));
        const Result r = run(signal, rate, z.step, z.block);
        EXPECT_NEAR(r.integrated, reference.integrated, 1e-4);
        EXPECT_NEAR(r.integratedDuration, reference.integratedDuration, 1e-6);
        EXPECT_EQ(r.momentary.size(), reference.momentary.size());
        EXPECT_EQ(r.momentaryTimes, reference.momentaryTimes);
    }
}

// Silence inside the input is input: its values come, if one block late, and in order.
TEST(ExamplesLoudness, SilenceWithinTheInputIsMeasured) {
    const float rate = 48000;
    auto signal = sines({{{-23}, 3}, {{-200}, 2}, {{-23}, 3}}, 2, rate);
    for (auto &channel : signal) {
        std::fill(channel.begin() + 3 * 48000, channel.begin() + 5 * 48000, 0.0f);
    }
    const Result r = run(signal, rate);
    ASSERT_EQ(r.momentary.size(), 80u);
    for (size_t i = 0; i < r.momentary.size(); ++i) {
        EXPECT_NEAR(r.momentaryTimes[i], 0.1 * (i + 1), 1e-9) << i;
    }
    EXPECT_EQ(r.momentary[45], Loudness::floorDb);
    EXPECT_NEAR(r.integrated, run(signal, rate, 480, 480).integrated, 1e-4);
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

// libebur128 integrated over planar channels, each given its role.
double referenceIntegrated(const std::vector<std::vector<float>> &planar, unsigned long rate,
                           const std::vector<int> &roles) {
    const size_t channels = planar.size(), frames = planar[0].size();
    ebur128_state *reference = ebur128_init(unsigned(channels), rate, EBUR128_MODE_I);
    for (size_t c = 0; c < channels; ++c) ebur128_set_channel(reference, unsigned(c), roles[c]);
    std::vector<float> interleaved(channels * frames);
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = planar[c][i];
    }
    ebur128_add_frames_float(reference, interleaved.data(), frames);
    double integrated = NAN;
    ebur128_loudness_global(reference, &integrated);
    ebur128_destroy(&reference);
    return integrated;
}

// 7.1 from a real recording: the fronts, a centre, a loud LFE, and four surrounds (side and
// rear both at 1.41, as libebur128 weighs its surround channels).
TEST(ExamplesLoudness, SevenPointOneAgreesWithLibebur128) {
    DemoRecording recording;
    std::string error;
    if (!makeDemoRecording(recording, error)) GTEST_SKIP() << error;
    const size_t frames = 20 * DemoRecording::sampleRate;
    std::vector<std::vector<float>> planar(8, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
        const float l = recording.samples[2 * i], r = recording.samples[2 * i + 1];
        const float lfe = static_cast<float>(0.9 * std::sin(2 * pi * 50.0 * i / 44100.0));
        const float values[8] = {l, r, 0.5f * (l + r), lfe, 0.5f * l, 0.5f * r, 0.3f * l, 0.3f * r};
        for (int c = 0; c < 8; ++c) planar[c][i] = values[c];
    }
    const double standard = referenceIntegrated(
        planar, DemoRecording::sampleRate,
        {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
         EBUR128_RIGHT_SURROUND, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND});
    EXPECT_NEAR(run(planar, DemoRecording::sampleRate).integrated, standard, 0.01);

    // The same channels in film order.
    const std::vector<std::vector<float>> film = {planar[0], planar[2], planar[1], planar[4],
                                                  planar[5], planar[6], planar[7], planar[3]};
    EXPECT_NEAR(run(film, DemoRecording::sampleRate, 4096, 4096, Loudness::Film).integrated,
                standard, 0.01);
}

// A 2.885 s excerpt at several sizes reads what libebur128 reads of exactly those samples.
TEST(ExamplesLoudness, ShortInputAgreesWithLibebur128AtAnySize) {
    DemoRecording recording;
    std::string error;
    if (!makeDemoRecording(recording, error)) GTEST_SKIP() << error;
    const size_t frames = 127229, first = 40 * DemoRecording::sampleRate;
    std::vector<std::vector<float>> planar(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
        planar[0][i] = recording.samples[2 * (first + i)];
        planar[1][i] = recording.samples[2 * (first + i) + 1];
    }
    const double reference =
        referenceIntegrated(planar, DemoRecording::sampleRate, {EBUR128_LEFT, EBUR128_RIGHT});
    for (unsigned int step : {4096u, 80u, 1024u, 44100u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Result r = run(planar, DemoRecording::sampleRate, step, step);
        EXPECT_NEAR(r.integrated, reference, 0.001);
        EXPECT_NEAR(r.integratedDuration, frames / 44100.0, 1e-6);
    }
}

// A real file of 2.885 s, read whole: the figure and its duration are the file's at the
// default sizes (which pad 11% of the last block) as at a small step.
TEST(ExamplesLoudness, AShortFileAgreesWithLibebur128AtAnySize) {
    const char *path = "/usr/share/sounds/freedesktop/stereo/phone-outgoing-busy.oga";
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file) GTEST_SKIP() << path << " cannot be read (apt-get install sound-theme-freedesktop)";
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    ASSERT_EQ(got, info.frames);
    std::vector<std::vector<float>> planar(size_t(info.channels), std::vector<float>(size_t(got)));
    for (sf_count_t i = 0; i < got; ++i) {
        for (int c = 0; c < info.channels; ++c) planar[c][i] = interleaved[i * info.channels + c];
    }
    // Both meters weigh one channel, or each of two, at 1.0.
    ASSERT_LE(info.channels, 2);
    const std::vector<int> roles = info.channels == 1
                                       ? std::vector<int>{EBUR128_CENTER}
                                       : std::vector<int>{EBUR128_LEFT, EBUR128_RIGHT};
    const double reference = referenceIntegrated(planar, unsigned(info.samplerate), roles);
    for (unsigned int step : {4096u, 80u, 2048u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Result r = run(planar, float(info.samplerate), step, 4096);
        EXPECT_NEAR(r.integrated, reference, 0.001);
        EXPECT_NEAR(r.integratedDuration, double(got) / info.samplerate, 1e-6);
    }
}
#endif

} // namespace
