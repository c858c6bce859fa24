// Chroma and key on generated chords and scales, framed as mirl-host frames spectra.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "examples/Chroma.h"
#include "tests/examples_run.h"

using namespace examples_test;

namespace {

const float rate = 44100.0f;
const char *const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Five harmonics falling as 1/k, like a soft string or organ stop.
double richGain(int k) { return k <= 5 ? 1.0 / k : 0.0; }

void addChord(Signal &s, std::initializer_list<int> notes, double start, double length,
              double (*gains)(int)) {
    for (int n : notes) addTone(s, rate, midiToHz(n), start, length, 0.2, gains);
}

// Mean chroma over the steps whose block lies inside [start, end].
std::array<double, 12> meanChroma(const std::vector<Placed> &chroma, double start, double end) {
    std::array<double, 12> mean{};
    int count = 0;
    for (const Placed &p : chroma) {
        if (p.time < start || p.time + 8192.0 / rate > end) continue;
        for (int c = 0; c < 12; ++c) mean[size_t(c)] += p.values[size_t(c)];
        ++count;
    }
    for (double &v : mean) v /= std::max(count, 1);
    return mean;
}

std::vector<int> strongest(const std::array<double, 12> &chroma, size_t count) {
    std::vector<int> order(12);
    for (int i = 0; i < 12; ++i) order[size_t(i)] = i;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return chroma[size_t(a)] > chroma[size_t(b)]; });
    order.resize(count);
    std::sort(order.begin(), order.end());
    return order;
}

// I-IV-V-I in G twice, one second per chord.
Signal progressionInG() {
    Signal s = silence(8.5, rate);
    const std::initializer_list<int> chords[] = {
        {55, 59, 62}, {60, 64, 67}, {62, 66, 69}, {55, 59, 62}};
    for (int i = 0; i < 8; ++i) addChord(s, chords[i % 4], 0.1 + i, 1.0, richGain);
    return s;
}

} // namespace

TEST(ExamplesChroma, MajorTriadPeaksAtItsNotes) {
    for (auto gains : {sineGain, richGain}) {
        SCOPED_TRACE(gains == sineGain ? "sines" : "harmonic tones");
        Signal s = silence(2.0, rate);
        addChord(s, {60, 64, 67}, 0.0, 2.0, gains);
        Chroma plugin(rate);
        const std::vector<Placed> placed = run(plugin, {s, s}, rate)[0];
        EXPECT_EQ(strongest(meanChroma(placed, 0.1, 1.9), 3), (std::vector<int>{0, 4, 7}));
        // Each block's strongest pitch class is scaled to 1.
        for (const Placed &p : placed) {
            if (p.time + 8192.0 / rate > 2.0) break;
            EXPECT_FLOAT_EQ(*std::max_element(p.values.begin(), p.values.end()), 1.0f) << p.time;
        }
    }
}

TEST(ExamplesChroma, ChromaticScaleWalksTheBins) {
    // From C3 up two octaves, half a second per note.
    Signal s = silence(12.0, rate);
    for (int i = 0; i < 24; ++i) addTone(s, rate, midiToHz(48 + i), 0.5 * i, 0.5, 0.5, richGain);
    Chroma plugin(rate);
    const auto chroma = run(plugin, {s}, rate)[0];
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(names[i % 12] + std::to_string(3 + i / 12));
        const auto mean = meanChroma(chroma, 0.5 * i, 0.5 * i + 0.5);
        EXPECT_EQ(std::max_element(mean.begin(), mean.end()) - mean.begin(), i % 12);
    }
}

TEST(ExamplesChroma, ProgressionInGIsGMajor) {
    Chroma plugin(rate);
    const std::vector<Placed> keys = run(plugin, {progressionInG()}, rate)[1];
    ASSERT_FALSE(keys.empty());
    // The first chord alone reads B minor; that is not yet evidence of a key.
    EXPECT_EQ(keys.front().label, "G major");
    EXPECT_EQ(keys.back().label, "G major");
    EXPECT_EQ(keys.back().values, std::vector<float>{7.0f});
    // Once the progression has been heard whole, the key stays.
    for (const Placed &k : keys) {
        if (k.time > 4.0) ADD_FAILURE() << "key changed to " << k.label << " at " << k.time;
    }
}

// A scale is heard note by note: its first notes alone suggest other keys (the tonic alone
// reads its major key), so the first key waits for the evidence.
TEST(ExamplesChroma, FirstKeyWaitsForTheEvidence) {
    const struct {
        const char *name;
        std::vector<int> steps; // semitones above the tonic
        int tonic;
        const char *key;
    } cases[] = {
        {"C minor", {0, 2, 3, 5, 7, 8, 10, 12}, 60, "C minor"},
        {"C major", {0, 2, 4, 5, 7, 9, 11, 12}, 60, "C major"},
        {"A minor", {0, 2, 3, 5, 7, 8, 10, 12}, 57, "A minor"},
        {"E major", {0, 2, 4, 5, 7, 9, 11, 12}, 64, "E major"},
    };
    for (const auto &c : cases) {
        for (double noteSeconds : {0.25, 0.5}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(noteSeconds) + " s a note");
            Signal s = silence(noteSeconds * 16 + 1.0, rate);
            // Up and down again.
            for (size_t i = 0; i < 16; ++i) {
                const int step = c.steps[i < 8 ? i : 15 - i];
                addTone(s, rate, midiToHz(c.tonic + step), noteSeconds * i, noteSeconds, 0.3,
                        richGain);
            }
            Chroma plugin(rate);
            const std::vector<Placed> keys = run(plugin, {s}, rate)[1];
            ASSERT_FALSE(keys.empty());
            EXPECT_EQ(keys.front().label, c.key);
        }
    }
}

TEST(ExamplesChroma, ResetForgetsTheKey) {
    Chroma plugin(rate);
    run(plugin, {progressionInG()}, rate);
    plugin.reset();
    // I-IV-V-I in C: without the reset, G major would hold on.
    Signal s = silence(4.5, rate);
    const std::initializer_list<int> chords[] = {
        {60, 64, 67}, {60, 65, 69}, {59, 62, 67}, {60, 64, 67}};
    for (int i = 0; i < 4; ++i) addChord(s, chords[i], 0.1 + i, 1.0, richGain);
    const std::vector<Placed> keys = run(plugin, {s}, rate, 0, 0, true)[1];
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front().label, "C major");
    EXPECT_LT(keys.front().time, 2.0);
}

TEST(ExamplesChroma, SilenceIsZeroWithoutKey) {
    Chroma plugin(rate);
    const Placements placed = run(plugin, {silence(2.0, rate)}, rate);
    ASSERT_FALSE(placed[0].empty());
    for (const Placed &p : placed[0]) EXPECT_EQ(p.values, std::vector<float>(12, 0.0f));
    EXPECT_TRUE(placed[1].empty());
}

TEST(ExamplesChroma, KeyNames) {
    const struct {
        int key;
        const char *name;
    } cases[] = {
        {0, "C major"},  {7, "G major"},   {11, "B major"}, {12, "C minor"},
        {21, "A minor"}, {13, "C# minor"}, {24, ""},        {-1, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Chroma::keyName(c.key), c.name) << c.key;
}
