// The tempo example on generated drum loops with known beats, framed as mirl-host frames them:
// the tempo within 4%, beats scored by F-measure at +/-70 ms after the first 8 beats, local
// tempo across a change; and beside Debian's aubiotrack on the same loops when it is installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "examples/Tempo.h"
#include "tests/examples_events.h"
#include "tests/examples_run.h"
#ifdef MIRL_HAVE_DEMO_RECORDING
#include "examples/demo/Recording.h"
#endif

using namespace examples_test;

namespace {

const double beatTolerance = 0.07;
const double loopSeconds = 30.0;

struct Loop {
    Signal signal;
    std::vector<double> beats; // true beat times, seconds
};

// A rock beat from 0.5 s on: kick on beats 1 and 3, snare on 2 and 4, closed hats on every
// eighth, levels varying a little; the tempo changes to `after` BPM halfway (at a beat).
Loop drumLoop(double bpm, double after, float rate, double snr, unsigned seed) {
    Loop loop;
    loop.signal = silence(loopSeconds, rate);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> vary(0.85, 1.0);
    int beat = 0;
    for (double t = 0.5; t < loopSeconds - 0.5; ++beat) {
        loop.beats.push_back(t);
        const double period = 60.0 / (t < loopSeconds / 2 ? bpm : after);
        const size_t at = size_t(t * rate), half = size_t((t + period / 2) * rate);
        addDrum(loop.signal, at, rate, beat % 2 ? Drum::snare : Drum::kick, 0.7 * vary(random),
                random);
        addDrum(loop.signal, at, rate, Drum::hat, 0.25 * vary(random), random);
        addDrum(loop.signal, half, rate, Drum::hat, 0.2 * vary(random), random);
        t += period;
    }
    addNoiseAtSnr(loop.signal, 0.5, rate, snr, seed + 1);
    return loop;
}

// The F-measure of beats after the first 8 true beats (a tracker needs a few to lock on).
double beatScore(const std::vector<double> &truth, const std::vector<double> &found) {
    if (truth.size() <= 8) return 0.0;
    const double from = truth[8] - beatTolerance;
    std::vector<double> reference(truth.begin() + 8, truth.end()), kept;
    for (double t : found)
        if (t >= from) kept.push_back(t);
    return fMeasure(reference, kept, beatTolerance);
}

struct Result {
    double tempo = 0.0;
    std::vector<double> beats;
    std::vector<Placed> local;
};

Result analyse(const Signal &mono, float rate) {
    Tempo plugin(rate);
    const Placements placed = run(plugin, {mono}, rate);
    Result r;
    if (placed[1].size() == 1) r.tempo = placed[1][0].values.at(0);
    r.beats = timesOf(placed[0]);
    r.local = placed[2];
    return r;
}

// The loops: every 10 BPM from 60 to 190, clean and at 20 dB SNR, at 44.1 and 48 kHz in turn.
struct LoopCase {
    double bpm, snr;
    float rate;
};

std::vector<LoopCase> loopCases() {
    std::vector<LoopCase> cases;
    int i = 0;
    for (double snr : {double(INFINITY), 20.0})
        for (double bpm = 60.0; bpm <= 190.0; bpm += 10.0, ++i)
            cases.push_back({bpm, snr, i % 2 ? 48000.0f : 44100.0f});
    return cases;
}

bool within(double value, double truth, double fraction) {
    return std::fabs(value - truth) <= fraction * truth;
}

} // namespace

// The tempo within 4% in at least 90% of the loops and in every loop from 80 to 160 BPM (no
// octave errors there); beat F >= 0.90 on average.
TEST(ExamplesTempo, DrumLoops) {
    int right = 0, count = 0;
    double beatSum = 0.0;
    for (const LoopCase &c : loopCases()) {
        const Loop loop = drumLoop(c.bpm, c.bpm, c.rate, c.snr, unsigned(c.bpm));
        const Result r = analyse(loop.signal, c.rate);
        const double f = beatScore(loop.beats, r.beats);
        std::printf("ours %3.0f BPM %-6s %5.0f Hz: tempo %6.2f, beat F %.3f\n", c.bpm,
                    std::isfinite(c.snr) ? "20 dB" : "clean", c.rate, r.tempo, f);
        ++count;
        if (within(r.tempo, c.bpm, 0.04)) ++right;
        if (c.bpm >= 80.0 && c.bpm <= 160.0) {
            EXPECT_TRUE(within(r.tempo, c.bpm, 0.04))
                << c.bpm << " BPM, SNR " << c.snr << ": read " << r.tempo;
        }
        beatSum += f;
    }
    std::printf("tempo within 4%%: %d of %d loops; mean beat F %.3f\n", right, count,
                beatSum / count);
    EXPECT_GE(double(right) / count, 0.9);
    EXPECT_GE(beatSum / count, 0.90);
}

// aubiotrack on the same loops: our mean beat F at least its own. Prints both per loop.
TEST(ExamplesTempo, AgainstAubiotrack) {
    if (!haveProgram("aubiotrack"))
        GTEST_SKIP() << "aubiotrack not found (apt-get install aubio-tools)";
    ScratchDir dir;
    const std::vector<LoopCase> cases = loopCases();
    std::vector<Loop> loops;
    std::vector<std::vector<std::string>> commands;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LoopCase &c = cases[i];
        loops.push_back(drumLoop(c.bpm, c.bpm, c.rate, c.snr, unsigned(c.bpm)));
        const std::string wav = dir.path("loop" + std::to_string(i) + ".wav");
        ASSERT_TRUE(writeWav(wav, loops.back().signal, c.rate));
        commands.push_back({"aubiotrack", "-i", wav});
    }
    std::vector<int> status;
    const std::vector<std::string> outputs = runPrograms(commands, dir, status);
    double ours = 0.0, theirs = 0.0;
    int oursRight = 0, theirsRight = 0;
    std::printf("| BPM | SNR | ours tempo | ours beat F | aubiotrack tempo | aubiotrack beat F |\n"
                "|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(status[i], 0) << "aubiotrack on " << cases[i].bpm << " BPM";
        const Result r = analyse(loops[i].signal, cases[i].rate);
        const std::vector<double> peer = parseTimes(outputs[i]);
        // aubiotrack gives beats only: its tempo is the median inter-beat interval.
        std::vector<double> intervals;
        for (size_t j = 1; j < peer.size(); ++j) intervals.push_back(peer[j] - peer[j - 1]);
        double peerTempo = 0.0;
        if (!intervals.empty()) {
            std::nth_element(intervals.begin(), intervals.begin() + long(intervals.size() / 2),
                             intervals.end());
            peerTempo = 60.0 / intervals[intervals.size() / 2];
        }
        const double f = beatScore(loops[i].beats, r.beats);
        const double g = beatScore(loops[i].beats, peer);
        ours += f;
        theirs += g;
        oursRight += within(r.tempo, cases[i].bpm, 0.04);
        theirsRight += within(peerTempo, cases[i].bpm, 0.04);
        std::printf("| %.0f | %s | %.1f | %.3f | %.1f | %.3f |\n", cases[i].bpm,
                    std::isfinite(cases[i].snr) ? "20 dB" : "clean", r.tempo, f, peerTempo, g);
    }
    const double n = double(cases.size());
    std::printf("mean beat F: ours %.3f, aubiotrack %.3f; tempo within 4%%: ours %d, aubiotrack "
                "%d of %zu\n",
                ours / n, theirs / n, oursRight, theirsRight, cases.size());
    EXPECT_GE(ours / n, theirs / n);
}

// A loop whose tempo changes by 10% halfway: the local tempo is within 4% of the new tempo
// from 5 s after the change on, and of the old one before it (once a window has passed).
TEST(ExamplesTempo, LocalTempoFollowsChange) {
    const struct { double before, after; } cases[] = {{100.0, 110.0}, {150.0, 135.0}, {84.0, 92.4}};
    const float rate = 44100.0f;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after) + " BPM");
        const Loop loop = drumLoop(c.before, c.after, rate, INFINITY, unsigned(c.before) + 3);
        const Result r = analyse(loop.signal, rate);
        ASSERT_GE(r.local.size(), size_t(loopSeconds));
        const double change = loopSeconds / 2;
        // Feature k stands for k seconds (the test's framing places fixed-rate features at
        // the call that returned them, so their own timestamps are not read here).
        for (size_t k = 0; k < r.local.size(); ++k) {
            const double bpm = r.local[k].values.at(0), time = double(k);
            if (time >= 5.0 && time <= change) {
                EXPECT_TRUE(within(bpm, c.before, 0.04)) << "at " << time << " s: " << bpm;
            } else if (time >= change + 5.0 && time <= loopSeconds - 1.0) {
                EXPECT_TRUE(within(bpm, c.after, 0.04)) << "at " << time << " s: " << bpm;
            }
        }
    }
}

// Silence and steady noise have no beats and no tempo; every output keeps its shape.
TEST(ExamplesTempo, NoBeatsWithoutOnsets) {
    const float rate = 44100.0f;
    Signal noise = silence(10.0, rate);
    addNoise(noise, 0.1, 3);
    for (const auto &c :
         {std::make_pair("silence", silence(10.0, rate)), std::make_pair("noise", noise)}) {
        SCOPED_TRACE(c.first);
        Tempo plugin(rate);
        const Placements placed = run(plugin, {c.second}, rate);
        EXPECT_EQ(placed[0].size(), 0u);
        ASSERT_EQ(placed[1].size(), 1u);
        EXPECT_EQ(placed[1][0].values.at(0), 0.0f);
        EXPECT_NEAR(placed[1][0].duration, 10.0, 0.02);
        EXPECT_EQ(placed[2].size(), 11u);
        EXPECT_EQ(placed[3].size(), size_t(std::ceil(10.0 * rate / 512.0)));
    }
}

// The demonstration recording beside aubiotrack (on its mono mix): the tempo each reads and the
// share of beats that agree at +/-70 ms. The recording has no steady pulse, so nothing is
// required of the agreement; the tempo must stay in its range and beats must come.
TEST(ExamplesTempo, DemoRecordingBesideAubiotrack) {
#ifndef MIRL_HAVE_DEMO_RECORDING
    GTEST_SKIP() << "built without the demonstration recording";
#else
    if (!haveProgram("aubiotrack"))
        GTEST_SKIP() << "aubiotrack not found (apt-get install aubio-tools)";
    DemoRecording recording;
    std::string error;
    if (!makeDemoRecording(recording, error)) GTEST_SKIP() << error;
    const float rate = float(DemoRecording::sampleRate);
    const size_t frames = recording.samples.size() / 2;
    Signal left(frames), right(frames), mix(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = recording.samples[2 * i];
        right[i] = recording.samples[2 * i + 1];
        mix[i] = 0.5f * (left[i] + right[i]);
    }
    Tempo plugin(rate);
    const Placements placed = run(plugin, {left, right}, rate);
    ASSERT_EQ(placed[1].size(), 1u);
    const double tempo = placed[1][0].values.at(0);
    const std::vector<double> beats = timesOf(placed[0]);
    ScratchDir dir;
    const std::string wav = dir.path("demo.wav");
    ASSERT_TRUE(writeWav(wav, mix, rate));
    std::vector<int> status;
    const auto outputs = runPrograms({{"aubiotrack", "-i", wav}}, dir, status);
    ASSERT_EQ(status[0], 0);
    std::vector<double> peer = parseTimes(outputs[0]), intervals;
    for (size_t j = 1; j < peer.size(); ++j) intervals.push_back(peer[j] - peer[j - 1]);
    ASSERT_FALSE(intervals.empty());
    std::nth_element(intervals.begin(), intervals.begin() + long(intervals.size() / 2),
                     intervals.end());
    std::printf("ours: %.2f BPM, %zu beats; aubiotrack: %.1f BPM (median interval), %zu beats; "
                "beat F of ours against it %.2f\n",
                tempo, beats.size(), 60.0 / intervals[intervals.size() / 2], peer.size(),
                fMeasure(peer, beats, beatTolerance));
    EXPECT_GE(tempo, 50.0);
    EXPECT_LE(tempo, 220.0);
    EXPECT_FALSE(beats.empty());
#endif
}

// Small steps: the envelope is pooled to at most 200 values a second, and the answers stay.
TEST(ExamplesTempo, SmallStepsKeepTheAnswers) {
    const float rate = 44100.0f;
    const Loop loop = drumLoop(120.0, 120.0, rate, INFINITY, 120);
    for (unsigned int step : {512u, 128u, 32u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        Tempo plugin(rate);
        const Placements placed = run(plugin, {loop.signal}, rate, step, 1024);
        ASSERT_EQ(placed[1].size(), 1u);
        EXPECT_TRUE(within(placed[1][0].values.at(0), 120.0, 0.04)) << placed[1][0].values.at(0);
        EXPECT_NEAR(placed[1][0].duration, loopSeconds, 0.02);
        EXPECT_GE(beatScore(loop.beats, timesOf(placed[0])), 0.9);
    }
}
