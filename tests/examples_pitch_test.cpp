// The pitch tracker on generated tones of known frequency, clean and in noise, and on
// sequences of notes, framed as mirl-host frames time-domain input; beside Debian's
// aubiopitch (yinfft) on the same material where it is installed.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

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

// ---- frame scores: raw pitch accuracy and voicing false alarms ----

struct ToneSpan {
    double start, end, hz;
};

// A run of tones: each waveform at each frequency, 0.8 s, between 0.1 s of silence; noise
// (when snr is finite) white, at snr dB below each tone's own RMS, over the tone's second.
struct Material {
    Signal signal;
    std::vector<ToneSpan> tones;
};

const struct {
    const char *name;
    double (*gains)(int);
} waveforms[] = {{"sine", sineGain}, {"sawtooth", sawtoothGain}, {"harmonic", harmonicGain}};
const double frequencies[] = {55.0, 82.4, 110.0, 196.0, 440.0, 622.3, 1046.5, 1760.0};

// The clean tones, generated once per rate (a low sawtooth takes hundreds of harmonics).
const std::vector<Signal> &cleanTones(float r) {
    static std::vector<std::pair<float, std::vector<Signal>>> made;
    for (const auto &m : made)
        if (m.first == r) return m.second;
    std::vector<Signal> tones;
    for (const auto &w : waveforms) {
        for (double hz : frequencies) {
            tones.push_back(silence(1.0, r));
            addTone(tones.back(), r, hz, 0.1, 0.8, 0.5, w.gains);
        }
    }
    made.emplace_back(r, std::move(tones));
    return made.back().second;
}

// Tone i of cleanTones with white noise snr dB below the tone's own RMS (none if infinite).
Signal noisyTone(size_t i, double snr, float r) {
    Signal s = cleanTones(r)[i];
    if (std::isfinite(snr))
        addNoise(s,
                 rms(Signal(s.begin() + long(0.1 * r), s.begin() + long(0.9 * r))) *
                     std::pow(10.0, -snr / 20.0),
                 unsigned(i + 1));
    return s;
}

Material toneRun(double snr, float r) {
    Material m;
    for (size_t i = 0; i < cleanTones(r).size(); ++i) {
        const Signal s = noisyTone(i, snr, r);
        const double offset = double(m.signal.size()) / r;
        m.tones.push_back({offset + 0.1, offset + 0.9, frequencies[i % std::size(frequencies)]});
        m.signal.insert(m.signal.end(), s.begin(), s.end());
    }
    return m;
}

// One frame of a tracker's output: the time it describes and its f0 (0 when unvoiced).
struct Frame {
    double time, hz;
};

struct FrameScore {
    double rawPitch = 0.0;    // voiced truth frames within 50 cents, over voiced truth frames
    double falseAlarms = 0.0; // unvoiced truth frames reported voiced, over those frames
};

// Frames within 5 ms of a tone's edge (its raised-cosine ramp) are left out of both counts.
FrameScore scoreFrames(const std::vector<Frame> &frames, const std::vector<ToneSpan> &tones) {
    const double guard = 0.005;
    int voiced = 0, right = 0, unvoiced = 0, alarms = 0;
    for (const Frame &f : frames) {
        const ToneSpan *inside = nullptr;
        bool nearEdge = false;
        for (const ToneSpan &t : tones) {
            if (std::fabs(f.time - t.start) < guard || std::fabs(f.time - t.end) < guard)
                nearEdge = true;
            if (f.time >= t.start && f.time < t.end) inside = &t;
        }
        if (nearEdge) continue;
        if (inside) {
            ++voiced;
            if (f.hz > 0.0 && std::fabs(1200.0 * std::log2(f.hz / inside->hz)) <= 50.0) ++right;
        } else {
            ++unvoiced;
            if (f.hz > 0.0) ++alarms;
        }
    }
    FrameScore s;
    if (voiced) s.rawPitch = double(right) / voiced;
    if (unvoiced) s.falseAlarms = double(alarms) / unvoiced;
    return s;
}

// The time an f0 step describes, as examples/README.md documents it: the block start plus half
// of the samples compared, the block less half the longest period searched, plus the period.
double describedOffset(double hz, float r, unsigned int block = 2048, double lowest = 50.0) {
    const double longest = std::min(std::ceil(r / lowest) + 1.0, double(block / 2));
    return 0.5 * (block - longest + r / hz) / r;
}

std::vector<Frame> ourFrames(const Material &m, float r) {
    Pitch plugin(r);
    const std::vector<Placed> f0 = run(plugin, {m.signal, m.signal}, r)[0];
    std::vector<Frame> frames;
    for (const Placed &p : f0) {
        // Described where the nearest tone's period puts it; in the gaps the period matters
        // little, as both neighbours are far.
        double hz = m.tones[0].hz, distance = 1e9;
        for (const ToneSpan &t : m.tones) {
            const double d = std::min(std::fabs(p.time - t.start), std::fabs(p.time - t.end));
            if (p.time >= t.start - 0.1 && p.time < t.end + 0.1 && d < distance) {
                distance = d;
                hz = t.hz;
            }
        }
        frames.push_back({p.time + describedOffset(hz, r), p.values[0]});
    }
    return frames;
}

// A scratch directory removed with its files.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/pitch_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~ScratchDir() {
        for (const std::string &f : m_files) std::remove(f.c_str());
        if (!m_path.empty()) rmdir(m_path.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string file(const std::string &name) {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

bool writeWav(const std::string &path, const Signal &s, float r) {
    SF_INFO info{};
    info.samplerate = int(r);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const bool ok = sf_writef_float(file, s.data(), sf_count_t(s.size())) == sf_count_t(s.size());
    sf_close(file);
    return ok;
}

// aubiopitch's frames ("time f0" lines, 0 Hz when unvoiced) at our sizes, or none when it
// cannot run.
std::vector<Frame> aubioFrames(const Material &m, float r, ScratchDir &dir,
                               const std::string &name) {
    std::vector<Frame> frames;
#ifdef MIRL_AUBIOPITCH
    const std::string wav = dir.file(name + ".wav");
    if (!writeWav(wav, m.signal, r)) return frames;
    const std::string command =
        std::string(MIRL_AUBIOPITCH) + " -p yinfft -B 2048 -H 512 -i '" + wav + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return frames;
    double time = 0.0, hz = 0.0;
    while (std::fscanf(pipe, "%lf %lf", &time, &hz) == 2) frames.push_back({time, hz});
    pclose(pipe);
#else
    (void)m, (void)r, (void)dir, (void)name;
#endif
    return frames;
}

// The number of notes aubionotes finds in s, or -1 when it cannot run.
int aubioNoteCount(const Signal &s, float r, ScratchDir &dir, const std::string &name) {
    int count = -1;
#ifdef MIRL_AUBIONOTES
    const std::string wav = dir.file(name + ".wav");
    if (!writeWav(wav, s, r)) return count;
    FILE *pipe =
        popen((std::string(MIRL_AUBIONOTES) + " -i '" + wav + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return count;
    count = 0;
    // Notes are "pitch<TAB>start<TAB>end" lines; the lines between carry one time each.
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        if (std::count(line, line + std::strlen(line), '\t') == 2) ++count;
    if (pclose(pipe) != 0) count = -1;
#else
    (void)s, (void)r, (void)dir, (void)name;
#endif
    return count;
}

} // namespace

// The table of examples/README.md: raw pitch accuracy and voicing false alarms on the tones of
// TonesCleanAndInNoise run one after another, ours and aubiopitch's yinfft.
TEST(ExamplesPitch, FrameAccuracyBesideAubio) {
    const double snrs[] = {HUGE_VAL, 20.0, 10.0, 0.0};
    // Ours: raw pitch accuracy at least, voicing false alarms at most.
    const double rawFloor[] = {0.97, 0.97, 0.95, 0.5};
    const double alarmCeiling[] = {0.0, 0.02, 0.05, 0.2};
    ScratchDir dir;
    std::ostringstream table;
    table << "| SNR | ours: raw pitch | ours: voicing false alarms | aubio yinfft: raw pitch | "
             "aubio yinfft: voicing false alarms |\n|---|---|---|---|---|\n";
    bool aubio = true;
    for (size_t i = 0; i < std::size(snrs); ++i) {
        SCOPED_TRACE(snrs[i]);
        const Material m = toneRun(snrs[i], rate);
        const FrameScore ours = scoreFrames(ourFrames(m, rate), m.tones);
        EXPECT_GE(ours.rawPitch, rawFloor[i]);
        EXPECT_LE(ours.falseAlarms, alarmCeiling[i]);
        const std::vector<Frame> theirs = aubioFrames(m, rate, dir, std::to_string(i));
        aubio = aubio && !theirs.empty();
        const FrameScore peer = scoreFrames(theirs, m.tones);
        char line[200];
        std::snprintf(line, sizeof line, "| %s | %.3f | %.3f | %s | %s |\n",
                      std::isfinite(snrs[i]) ? (std::to_string(int(snrs[i])) + " dB").c_str()
                                             : "clean",
                      ours.rawPitch, ours.falseAlarms,
                      aubio ? std::to_string(peer.rawPitch).substr(0, 5).c_str() : "-",
                      aubio ? std::to_string(peer.falseAlarms).substr(0, 5).c_str() : "-");
        table << line;
    }
    std::printf("%s", table.str().c_str());
    if (!aubio)
        GTEST_SKIP() << "aubiopitch not found or failed (apt-get install aubio-tools): "
                        "only our column was measured";
}

// Median error and gross errors per tone, clean and at 20 and 10 dB SNR, at 44.1 and 48 kHz.
TEST(ExamplesPitch, TonesCleanAndInNoise) {
    for (float r : {44100.0f, 48000.0f}) {
        for (double snr : {HUGE_VAL, 20.0, 10.0}) {
            double worst = 0.0;
            for (size_t i = 0; i < cleanTones(r).size(); ++i) {
                const double hz = frequencies[i % std::size(frequencies)];
                SCOPED_TRACE(std::string(waveforms[i / std::size(frequencies)].name) + " " +
                             std::to_string(hz) + " Hz, " + std::to_string(snr) + " dB SNR, " +
                             std::to_string(r));
                const Signal s = noisyTone(i, snr, r);
                Pitch plugin(r);
                const Accuracy a = score(run(plugin, {s, s}, r)[0], hz, 0.1, 0.9);
                EXPECT_LE(a.medianError, 0.0022);
                EXPECT_EQ(a.grossFraction, 0.0);
                EXPECT_GT(a.voicedFraction, 0.97);
                worst = std::max(worst, a.medianError);
            }
            std::printf("%.0f Hz, SNR %.0f dB: worst median error %.3f%%\n", r, snr, 100.0 * worst);
        }
    }
}

TEST(ExamplesPitch, SilenceAndNoiseUnvoiced) {
    // White noise from -60 to -3 dBFS RMS; 0 is silence.
    for (double level : {0.0, 0.001, 0.01, 0.1, 0.7}) {
        SCOPED_TRACE(level);
        Signal s = silence(3.0, rate);
        addNoise(s, level, 5);
        Pitch plugin(rate);
        const Placements placed = run(plugin, {s}, rate);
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
    double startError = 0.0, durationError = 0.0;
    for (float r : {44100.0f, 48000.0f}) {
        Signal clean = silence(3.4, r);
        for (const auto &t : tones)
            addTone(clean, r, midiToHz(t.note), t.start, t.length, 0.5, sawtoothGain);
        // Clean, and with white noise about 20 dB below the tones.
        for (double noise : {0.0, 0.03}) {
            SCOPED_TRACE(std::to_string(r) + ", noise " + std::to_string(noise));
            Signal s = clean;
            addNoise(s, noise, 3);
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
                startError = std::max(startError, std::fabs(notes[i].time - tones[i].start));
                durationError =
                    std::max(durationError, std::fabs(notes[i].duration - tones[i].length));
            }
        }
    }
    std::printf("starts within %.1f ms, durations within %.1f ms\n", 1000.0 * startError,
                1000.0 * durationError);
}

// The time an f0 value describes: a sine that steps from 220 to 247 Hz at 0.5 s, its phase
// continuous, run at a fine step. While a block's compared samples span the step, its f0
// blends the two; a sine's dip is as sharp as its frequency squared, so an even split of the
// samples reads (a^2 + b^2) / (a + b). The block start where f0 crosses that value lies the
// documented offset before 0.5 s.
TEST(ExamplesPitch, TimeOffsetOfTheEstimate) {
    const struct {
        float rate;
        unsigned int block;
    } cases[] = {{44100.0f, 2048}, {48000.0f, 2048}, {44100.0f, 1024}, {44100.0f, 4096}};
    const double low = 220.0, high = 247.0, change = 0.5,
                 middle = (low * low + high * high) / (low + high);
    const unsigned int step = 32;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        Signal s = silence(1.0, c.rate);
        double phase = 0.0;
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = float(0.5 * std::sin(phase));
            phase += 2.0 * M_PI * (double(i) / c.rate < change ? low : high) / c.rate;
        }
        Pitch plugin(c.rate);
        const std::vector<Placed> f0 = run(plugin, {s}, c.rate, step, c.block)[0];
        size_t k = 1;
        while (k < f0.size() && !(f0[k - 1].values[0] < middle && f0[k].values[0] >= middle)) ++k;
        ASSERT_LT(k, f0.size());
        const double a = f0[k - 1].values[0], b = f0[k].values[0];
        const double crossing =
            f0[k - 1].time + (middle - a) / (b - a) * (f0[k].time - f0[k - 1].time);
        const double measured = change - crossing;
        const double documented = describedOffset(middle, c.rate, c.block);
        std::printf("%.0f Hz, block %u: measured offset %.2f ms, documented %.2f ms\n", c.rate,
                    c.block, 1000.0 * measured, 1000.0 * documented);
        EXPECT_NEAR(measured, documented, 0.001);
    }
}

// One note per attack, also where the pitch stays: struck tones (a 5 ms rise, then a decay of
// 12 dB a second) of one pitch, 0.5 s each, after gaps of 40 and 60 ms, and struck again while
// still sounding.
TEST(ExamplesPitch, ReStruckNotes) {
    const double gaps[] = {0.04, 0.06, 0.0};
    const int count = 10;
    const double length = 0.5, first = 0.2;
    double startError = 0.0, durationError = 0.0;
    ScratchDir dir;
    for (float r : {44100.0f, 48000.0f}) {
        Signal tone = silence(length, r);
        addTone(tone, r, midiToHz(60), 0.0, length, 0.5, sawtoothGain);
        for (size_t j = 0; j < tone.size(); ++j) tone[j] *= float(std::pow(10.0, -0.6 * j / r));
        for (double gap : gaps) {
            SCOPED_TRACE(std::to_string(gap) + " s gaps, " + std::to_string(r));
            Signal s = silence(first + count * (length + gap) + 0.3, r);
            std::vector<double> starts;
            for (int i = 0; i < count; ++i) {
                starts.push_back(first + i * (length + gap));
                for (size_t j = 0; j < tone.size(); ++j)
                    s[size_t(starts.back() * r) + j] += tone[j];
            }
            Pitch plugin(r);
            const std::vector<Placed> notes = run(plugin, {s}, r)[2];
            if (r == 44100.0f)
                std::printf("gaps of %.0f ms: %zu notes; aubionotes %d (-1: not run)\n",
                            1000.0 * gap, notes.size(),
                            aubioNoteCount(s, r, dir, std::to_string(int(1000.0 * gap))));
            ASSERT_EQ(notes.size(), size_t(count));
            for (size_t i = 0; i < notes.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(notes[i].values[0], 60.0f);
                EXPECT_NEAR(notes[i].time, starts[i], 0.03);
                EXPECT_NEAR(notes[i].duration, length, 0.05);
                startError = std::max(startError, std::fabs(notes[i].time - starts[i]));
                durationError = std::max(durationError, std::fabs(notes[i].duration - length));
            }
        }
    }
    std::printf("starts within %.1f ms, durations within %.1f ms\n", 1000.0 * startError,
                1000.0 * durationError);
}

// Organ-like tones whose even partials outweigh the fundamental read as their fundamental,
// one note each, not flipping to the octave above: gains of harmonics 1 to 8 for three
// registrations.
TEST(ExamplesPitch, OrganTonesKeepTheirOctave) {
    static const double registrations[][8] = {
        {0.5, 1.0, 0.3, 0.9, 0.2, 0.6, 0.1, 0.5},
        {0.4, 1.0, 0.2, 1.0, 0.1, 0.5, 0.05, 0.5},
        {0.3, 1.0, 0.15, 0.8, 0.1, 0.6, 0.0, 0.4},
    };
    static size_t registration = 0;
    const auto organ = [](int k) { return k <= 8 ? registrations[registration][k - 1] : 0.0; };
    const int tones[] = {48, 55, 60, 64};
    for (registration = 0; registration < std::size(registrations); ++registration) {
        for (float r : {44100.0f, 48000.0f}) {
            SCOPED_TRACE("registration " + std::to_string(registration) + ", " + std::to_string(r));
            Signal s = silence(4.6, r);
            for (size_t i = 0; i < std::size(tones); ++i)
                addTone(s, r, midiToHz(tones[i]), 0.2 + 1.1 * i, 1.0, 0.5, organ);
            Pitch plugin(r);
            const Placements placed = run(plugin, {s}, r);
            ASSERT_EQ(placed[2].size(), std::size(tones));
            for (size_t i = 0; i < std::size(tones); ++i) {
                EXPECT_EQ(placed[2][i].values[0], float(tones[i])) << i;
                EXPECT_NEAR(placed[2][i].duration, 1.0, 0.05) << i;
            }
            // Frame by frame as well: no octave flips once the 5 ms attack has passed.
            for (size_t i = 0; i < std::size(tones); ++i) {
                const double start = 0.2 + 1.1 * i;
                EXPECT_EQ(
                    score(placed[0], midiToHz(tones[i]), start + 0.01, start + 1.0).grossFraction,
                    0.0)
                    << i;
            }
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
