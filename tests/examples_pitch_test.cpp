// The pitch tracker on generated tones of known frequency, clean and in noise, and on a
// sequence of notes, framed as mirl-host frames time-domain input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "examples/Pitch.h"
#include "tests/examples_run.h"

using namespace examples_test;

namespace {

const float rate = 44100.0f;

double rms(const Signal &s) {
    double sum = 0.0;
    for (float x : s) sum += double(x) * x;
    return std::sqrt(sum / s.size());
}

struct Accuracy {
    double medianError = 1.0;   // relative
    double grossFraction = 1.0; // of voiced steps, more than a semitone off
    double voicedFraction = 0.0;
};

// Scores the steps whose block lies wholly inside [start, end].
Accuracy score(const std::vector<Placed> &f0, double truth, double start, double end) {
    const double block = 2048.0 / rate;
    std::vector<double> errors;
    int steps = 0, gross = 0;
    for (const Placed &p : f0) {
        if (p.time < start || p.time + block > end) continue;
        ++steps;
        if (p.values[0] <= 0.0f) continue;
        const double ratio = p.values[0] / truth;
        errors.push_back(std::fabs(ratio - 1.0));
        if (std::fabs(12.0 * std::log2(ratio)) > 1.0) ++gross;
    }
    Accuracy a;
    if (errors.empty()) return a;
    std::nth_element(errors.begin(), errors.begin() + long(errors.size() / 2), errors.end());
    a.medianError = errors[errors.size() / 2];
    a.grossFraction = double(gross) / errors.size();
    a.voicedFraction = double(errors.size()) / steps;
    return a;
}

} // namespace

TEST(ExamplesPitch, TonesCleanAndInNoise) {
    const struct {
        const char *name;
        double (*gains)(int);
    } waveforms[] = {{"sine", sineGain}, {"sawtooth", sawtoothGain}, {"harmonic", harmonicGain}};
    const double frequencies[] = {55.0, 82.4, 110.0, 196.0, 440.0, 622.3, 1046.5, 1760.0};
    for (const auto &w : waveforms) {
        for (double hz : frequencies) {
            for (bool noisy : {false, true}) {
                SCOPED_TRACE(std::string(w.name) + " " + std::to_string(hz) +
                             (noisy ? " Hz, 20 dB SNR" : " Hz, clean"));
                Signal s = silence(1.0, rate);
                addTone(s, rate, hz, 0.1, 0.8, 0.5, w.gains);
                // White noise 20 dB below the tone's own RMS.
                if (noisy)
                    addNoise(s, rms(Signal(s.begin() + 4410, s.begin() + 39690)) * 0.1,
                             unsigned(hz));
                Pitch plugin(rate);
                const Accuracy a = score(run(plugin, {s, s}, rate)[0], hz, 0.1, 0.9);
                EXPECT_LT(a.medianError, 0.005);
                EXPECT_LT(a.grossFraction, 0.02);
                EXPECT_GT(a.voicedFraction, 0.9);
            }
        }
    }
}

TEST(ExamplesPitch, SilenceAndNoiseUnvoiced) {
    Signal quiet = silence(3.0, rate);
    Signal noise = silence(3.0, rate);
    addNoise(noise, 0.1, 5);
    for (const auto &c : {std::make_pair("silence", &quiet), std::make_pair("noise", &noise)}) {
        SCOPED_TRACE(c.first);
        Pitch plugin(rate);
        const Placements placed = run(plugin, {*c.second}, rate);
        for (const Placed &p : placed[0]) EXPECT_EQ(p.values[0], 0.0f) << p.time;
        for (const Placed &p : placed[1]) EXPECT_LT(p.values[0], 0.5f) << p.time;
        EXPECT_TRUE(placed[2].empty());
    }
}

TEST(ExamplesPitch, OneNotePerTone) {
    // start (s), length (s), MIDI note; the last two follow each other without a gap.
    const struct {
        double start, length;
        int note;
        const char *name;
    } tones[] = {
        {0.20, 0.40, 57, "A3"}, {0.75, 0.30, 60, "C4"}, {1.20, 0.50, 64, "E4"},
        {1.85, 0.25, 67, "G4"}, {2.30, 0.40, 72, "C5"}, {2.70, 0.40, 70, "A#4"},
    };
    for (float r : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(r);
        Signal s = silence(3.4, r);
        for (const auto &t : tones)
            addTone(s, r, midiToHz(t.note), t.start, t.length, 0.5, sawtoothGain);
        Pitch plugin(r);
        const std::vector<Placed> notes = run(plugin, {s}, r)[2];
        ASSERT_EQ(notes.size(), std::size(tones));
        for (size_t i = 0; i < notes.size(); ++i) {
            SCOPED_TRACE(tones[i].name);
            ASSERT_EQ(notes[i].values.size(), 1u);
            EXPECT_EQ(notes[i].values[0], float(tones[i].note));
            EXPECT_EQ(notes[i].label, tones[i].name);
            EXPECT_TRUE(notes[i].hasDuration);
            EXPECT_NEAR(notes[i].time, tones[i].start, 0.03);
            EXPECT_NEAR(notes[i].duration, tones[i].length, 0.03);
        }
    }
}

TEST(ExamplesPitch, NoteNames) {
    const struct {
        int note;
        const char *name;
    } cases[] = {
        {69, "A4"}, {60, "C4"}, {61, "C#4"}, {21, "A0"}, {0, "C-1"}, {127, "G9"}, {-1, "B-2"},
    };
    for (const auto &c : cases) EXPECT_EQ(Pitch::noteName(c.note), c.name) << c.note;
}
