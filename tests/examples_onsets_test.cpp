// The onset detector on generated signals with known onset times, framed as mirl-host frames
// them, scored by F-measure with a +/-50 ms tolerance; and beside each of aubioonset's methods
// on the same material, when Debian's aubio-tools are installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sndfile.h>

#include "examples/Onsets.h"
#include "tests/examples_events.h"
#include "tests/examples_run.h"
#ifdef MIRL_HOST_BINARY
#include "tests/host_run.h"
#endif
#ifdef MIRL_HAVE_DEMO_RECORDING
#include "examples/demo/Recording.h"
#endif

using namespace examples_test;

namespace {

const double tolerance = 0.05;

double fMeasure(const std::vector<double> &reference, const std::vector<Placed> &found) {
    return examples_test::fMeasure(reference, timesOf(found), tolerance);
}

Signal clickTrack(const std::vector<double> &times, double length, float rate) {
    Signal s = silence(length, rate);
    for (double t : times) s[size_t(t * rate)] = 0.8f;
    return s;
}

// Sine bursts of 80 ms at changing frequencies with 2 ms attacks, in silence.
Signal toneBursts(const std::vector<double> &times, double length, float rate) {
    Signal s = silence(length, rate);
    const double frequencies[] = {220.0, 440.0, 880.0, 330.0, 1500.0, 660.0};
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t first = size_t(times[i] * rate), count = size_t(0.08 * rate);
        for (size_t j = 0; j < count; ++j) {
            const double attack = std::min(1.0, j / (0.002 * rate));
            const double release = std::min(1.0, (count - j) / (0.01 * rate));
            s[first + j] += float(0.5 * attack * release *
                                  std::sin(2.0 * M_PI * frequencies[i % 6] * j / rate));
        }
    }
    return s;
}

// Plucked strings (a delay line of one period excited by noise, averaged as it recirculates),
// each ringing on under the next, over noise 40 dB below the plucks' peak.
Signal plucks(const std::vector<double> &times, double length, float rate, unsigned seed) {
    Signal s = silence(length, rate);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const double notes[] = {45, 52, 57, 60, 64, 48, 55, 67};
    for (size_t i = 0; i < times.size(); ++i) {
        std::vector<double> line(size_t(rate / midiToHz(notes[i % 8])));
        for (double &v : line) v = 0.4 * uniform(random);
        size_t pos = 0;
        for (size_t j = size_t(times[i] * rate); j < s.size(); ++j) {
            const size_t next = (pos + 1) % line.size();
            s[j] += float(line[pos]);
            line[pos] = 0.498 * (line[pos] + line[next]);
            pos = next;
        }
    }
    addNoise(s, 0.004, seed + 1);
    return s;
}

std::vector<Placed> detect(const Signal &mono, float rate) {
    Onsets plugin(rate);
    return run(plugin, {mono, mono}, rate)[0];
}

const double setLength = 10.0; // seconds of each generated set
const double snrs[] = {INFINITY, 30.0, 20.0};

std::string snrName(double snr) {
    return std::isfinite(snr) ? std::to_string(int(snr)) + " dB" : "clean";
}

// One set at one rate and SNR: its true onset times and its mono signal.
struct Material {
    std::vector<double> times;
    Signal signal;
};

Material material(size_t set, float rate, double snr) {
    const unsigned seed = unsigned(100 + set);
    Material m;
    m.times = onsetTimes(setLength, seed);
    m.signal = fadedOut(onsetSets()[set].make(m.times, setLength, rate, seed), rate);
    addNoiseAtSnr(m.signal, m.times.front(), rate, snr, seed + 7);
    return m;
}

// Our F-measure on every set and rate at each of the given SNRs: [rate][snr][set].
std::map<float, std::map<double, std::vector<double>>>
ourScores(const std::vector<double> &levels = {std::begin(snrs), std::end(snrs)}) {
    std::map<float, std::map<double, std::vector<double>>> scores;
    for (float rate : {44100.0f, 48000.0f})
        for (double snr : levels)
            for (size_t set = 0; set < onsetSets().size(); ++set) {
                const Material m = material(set, rate, snr);
                scores[rate][snr].push_back(fMeasure(m.times, detect(m.signal, rate)));
            }
    return scores;
}

const char *const aubioMethods[] = {"energy",   "hfc", "complex", "phase",
                                    "specdiff", "kl",  "mkl",     "specflux"};

// A sanitizer build compares only the rows that carry the goal: the others only fill the
// printed table, aubioonset is not instrumented, and the normal build prints it whole.
#ifdef EXAMPLES_SANITIZED
const std::vector<double> snrsBesideAubio = {20.0};
#else
const std::vector<double> snrsBesideAubio = {std::begin(snrs), std::end(snrs)};
#endif

} // namespace

// The goals on each generated set: F >= 0.95 clean and >= 0.90 at 30 dB SNR, at both rates.
TEST(ExamplesOnsets, GeneratedSets) {
    const auto scores = ourScores();
    for (const auto &byRate : scores) {
        for (const auto &bySnr : byRate.second) {
            for (size_t set = 0; set < onsetSets().size(); ++set) {
                const double f = bySnr.second[set];
                std::printf("ours %5.0f Hz %-6s %-28s F = %.3f\n", byRate.first,
                            snrName(bySnr.first).c_str(), onsetSets()[set].name, f);
                SCOPED_TRACE(std::string(onsetSets()[set].name) + ", " + snrName(bySnr.first) +
                             ", " + std::to_string(int(byRate.first)) + " Hz");
                if (!std::isfinite(bySnr.first)) {
                    EXPECT_GE(f, 0.95);
                } else if (bySnr.first == 30.0) {
                    EXPECT_GE(f, 0.90);
                }
            }
        }
    }
}

// Every aubioonset method at its defaults on the same files; ours at least as high as the best
// of them on each set at 20 dB SNR. Prints the table of sets x SNR that examples/README.md
// quotes.
TEST(ExamplesOnsets, AgainstAubio) {
    if (!haveProgram("aubioonset"))
        GTEST_SKIP() << "aubioonset not found (apt-get install aubio-tools)";
    const auto ours = ourScores(snrsBesideAubio);
    ScratchDir dir;
    std::printf("| set | SNR | ours 44.1 | ours 48 |");
    for (const char *m : aubioMethods) std::printf(" %s |", m);
    std::printf("\n|---|---|---|---|");
    for (size_t i = 0; i < sizeof aubioMethods / sizeof *aubioMethods; ++i) std::printf("---|");
    std::printf("\n");
    for (size_t set = 0; set < onsetSets().size(); ++set) {
        for (double snr : snrsBesideAubio) {
            std::vector<double> best(2, 0.0);
            std::vector<std::string> cells;
            for (size_t r = 0; r < 2; ++r) {
                // The table reads 44.1 kHz; the goal at 20 dB holds at 48 kHz too.
                const float rate = r ? 48000.0f : 44100.0f;
                if (r == 1 && snr != 20.0) continue;
                const Material m = material(set, rate, snr);
                const std::string wav = dir.path("set.wav");
                ASSERT_TRUE(writeWav(wav, m.signal, rate));
                std::vector<std::vector<std::string>> commands;
                for (const char *method : aubioMethods)
                    commands.push_back({"aubioonset", "-i", wav, "-O", method});
                std::vector<int> status;
                const auto outputs = runPrograms(commands, dir, status);
                for (size_t i = 0; i < commands.size(); ++i) {
                    ASSERT_EQ(status[i], 0) << "aubioonset -O " << aubioMethods[i];
                    const double f =
                        examples_test::fMeasure(m.times, parseTimes(outputs[i]), tolerance);
                    best[r] = std::max(best[r], f);
                    if (r == 0) {
                        char cell[16];
                        std::snprintf(cell, sizeof cell, "%.2f", f);
                        cells.push_back(cell);
                    }
                }
            }
            std::printf("| %s | %s | %.2f | %.2f |", onsetSets()[set].name, snrName(snr).c_str(),
                        ours.at(44100.0f).at(snr)[set], ours.at(48000.0f).at(snr)[set]);
            for (const auto &c : cells) std::printf(" %s |", c.c_str());
            std::printf("\n");
            if (snr == 20.0) {
                SCOPED_TRACE(onsetSets()[set].name);
                EXPECT_GE(ours.at(44100.0f).at(snr)[set], best[0]) << "at 44.1 kHz";
                EXPECT_GE(ours.at(48000.0f).at(snr)[set], best[1]) << "at 48 kHz";
            }
        }
    }
}

// The demonstration recording beside every aubioonset method (on its mono mix): how many
// onsets each finds and how far ours agree with each, aubio's taken as the reference. Real
// sounds have no true onset list; the default method, hfc, is the one ours must agree with.
TEST(ExamplesOnsets, DemoRecordingBesideAubio) {
#ifndef MIRL_HAVE_DEMO_RECORDING
    GTEST_SKIP() << "built without the demonstration recording";
#else
    if (!haveProgram("aubioonset"))
        GTEST_SKIP() << "aubioonset not found (apt-get install aubio-tools)";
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
    Onsets plugin(rate);
    const std::vector<double> ours = timesOf(run(plugin, {left, right}, rate)[0]);
    ScratchDir dir;
    const std::string wav = dir.path("demo.wav");
    ASSERT_TRUE(writeWav(wav, mix, rate));
    std::vector<std::vector<std::string>> commands;
    for (const char *method : aubioMethods)
        commands.push_back({"aubioonset", "-i", wav, "-O", method});
    std::vector<int> status;
    const auto outputs = runPrograms(commands, dir, status);
    const double length = double(frames) / rate;
    std::printf("ours: %zu onsets in %.1f s (%.2f per second)\n", ours.size(), length,
                ours.size() / length);
    for (size_t i = 0; i < commands.size(); ++i) {
        ASSERT_EQ(status[i], 0) << "aubioonset -O " << aubioMethods[i];
        const std::vector<double> theirs = parseTimes(outputs[i]);
        const double f = examples_test::fMeasure(theirs, ours, tolerance);
        std::printf("%-8s %zu onsets (%.2f per second), F of ours against it %.2f\n",
                    aubioMethods[i], theirs.size(), theirs.size() / length, f);
        if (std::string(aubioMethods[i]) == "hfc") {
            EXPECT_GE(f, 0.7);
        }
    }
#endif
}

TEST(ExamplesOnsets, FindsKnownOnsets) {
    const double length = 12.0;
    for (float rate : {44100.0f, 48000.0f}) {
        const struct {
            const char *name;
            unsigned seed;
            Signal (*make)(const std::vector<double> &, double, float, unsigned);
        } cases[] = {
            {"clicks", 1,
             [](const std::vector<double> &t, double l, float r, unsigned) {
                 return clickTrack(t, l, r);
             }},
            {"tone bursts", 2,
             [](const std::vector<double> &t, double l, float r, unsigned) {
                 return toneBursts(t, l, r);
             }},
            {"plucks in noise", 3, plucks},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(int(rate)) + " Hz");
            const std::vector<double> times = onsetTimes(length, c.seed);
            const std::vector<Placed> found = detect(c.make(times, length, rate, c.seed), rate);
            std::printf("%-16s %5.0f Hz: F = %.3f\n", c.name, rate, fMeasure(times, found));
            EXPECT_GE(fMeasure(times, found), 0.95)
                << times.size() << " onsets, " << found.size() << " found";
        }
    }
}

TEST(ExamplesOnsets, NoneInStationarySound) {
    const float rate = 44100.0f;
    std::vector<std::pair<std::string, Signal>> cases;
    // White noise from near the floor to loud: the gates make its level irrelevant.
    for (double rms : {0.001, 0.1, 0.5}) {
        Signal noise = silence(20.0, rate);
        addNoise(noise, rms, 7);
        cases.emplace_back("noise at RMS " + std::to_string(rms), noise);
    }
    Signal tone = silence(20.0, rate);
    // Faded in and out over 5 ms: an abrupt stop is itself a click.
    addTone(tone, rate, 440.0, 0.0, 20.0, 0.5, sawtoothGain);
    cases.emplace_back("tone", tone);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(detect(c.second, rate).size(), 0u);
    }
}

TEST(ExamplesOnsets, MinimumIntervalDropsCloseOnsets) {
    const float rate = 44100.0f;
    const Signal s = clickTrack({0.5, 0.535, 1.5}, 2.0, rate);
    const struct {
        float interval;
        size_t onsets;
    } cases[] = {{10.0f, 3}, {50.0f, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interval);
        Onsets plugin(rate);
        plugin.setParameter("min-interval", c.interval);
        // A smaller step resolves the two clicks 35 ms apart.
        EXPECT_EQ(run(plugin, {s}, rate, 256, 1024)[0].size(), c.onsets);
    }
}

TEST(ExamplesOnsets, DetectionFunctionOnePerStep) {
    const float rate = 44100.0f;
    Onsets plugin(rate);
    const auto placed = run(plugin, {clickTrack({0.5}, 1.0, rate)}, rate);
    ASSERT_EQ(placed[1].size(), size_t(std::ceil(rate / 512.0)));
    const auto peak =
        std::max_element(placed[1].begin(), placed[1].end(), [](const Placed &a, const Placed &b) {
            return a.values[0] < b.values[0];
        });
    EXPECT_NEAR(peak->time, 0.5, 0.03);
    EXPECT_EQ(placed[1].front().values[0], 0.0f);
}

// The library itself under mirl-host, on a stereo 48 kHz file: the host's own framing, the
// entry point and the output's identifier together.
TEST(ExamplesOnsets, ThroughTheHost) {
#if !defined(MIRL_HOST_BINARY) || !defined(MIRL_EXAMPLES_DIR)
    GTEST_SKIP() << "built without mirl-host";
#else
    const float rate = 48000.0f;
    const std::vector<double> times = onsetTimes(8.0, 11);
    const Signal s = plucks(times, 8.0, rate, 11);
    HostTest::TempDir dir;
    const std::string wav = dir.path("plucks.wav");
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames;
    for (float x : s) frames.insert(frames.end(), {x, x});
    ASSERT_EQ(sf_writef_float(file, frames.data(), sf_count_t(s.size())), sf_count_t(s.size()));
    sf_close(file);

    const HostTest::Result r = HostTest::runHost(
        {"run", "mirl-examples:onsets", wav, "--output", "onsets", "--format", "csv"},
        MIRL_EXAMPLES_DIR);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Placed> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("onsets,", 0) != 0) continue;
        Placed p;
        p.time = std::stod(line.substr(7));
        found.push_back(p);
    }
    EXPECT_GE(fMeasure(times, found), 0.95)
        << times.size() << " onsets, " << found.size() << " found:\n"
        << r.out;
#endif
}
