#ifndef MIRL_TESTS_EXAMPLES_EVENTS_H
#define MIRL_TESTS_EXAMPLES_EVENTS_H

// Generated material with known event times for the onset and tempo examples, the F-measure
// they are scored by, and the test-only peers (Debian's aubio-tools) run on the same material
// through a WAV file. Every signal comes from a fixed seed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "tests/examples_run.h"

namespace examples_test {

// Greedy one-to-one matching of each detection, in order, to the nearest unmatched reference
// within the tolerance; F = 2PR / (P + R). Both empty reads 1.
inline double fMeasure(const std::vector<double> &reference, const std::vector<double> &found,
                       double tolerance) {
    if (reference.empty() && found.empty()) return 1.0;
    std::vector<bool> used(reference.size(), false);
    int hits = 0;
    for (double t : found) {
        int best = -1;
        for (size_t i = 0; i < reference.size(); ++i) {
            if (used[i] || std::fabs(reference[i] - t) > tolerance) continue;
            if (best < 0 || std::fabs(reference[i] - t) < std::fabs(reference[size_t(best)] - t))
                best = int(i);
        }
        if (best >= 0) {
            used[size_t(best)] = true;
            ++hits;
        }
    }
    if (hits == 0) return 0.0;
    const double precision = double(hits) / found.size(), recall = double(hits) / reference.size();
    return 2.0 * precision * recall / (precision + recall);
}

inline std::vector<double> timesOf(const std::vector<Placed> &placed) {
    std::vector<double> t;
    for (const Placed &p : placed) t.push_back(p.time);
    return t;
}

// Event times from 0.3 s on at irregular intervals of 0.15 .. 0.6 s, up to 0.5 s before the end.
inline std::vector<double> onsetTimes(double length, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> gap(0.15, 0.6);
    std::vector<double> times;
    for (double t = 0.3; t < length - 0.5; t += gap(random)) times.push_back(t);
    return times;
}

// White noise at snrDb below the signal's RMS from its first event on (none when infinite).
inline void addNoiseAtSnr(Signal &s, double fromSeconds, float rate, double snrDb, unsigned seed) {
    if (!std::isfinite(snrDb)) return;
    double sum = 0.0;
    const size_t first = std::min(s.size(), size_t(fromSeconds * rate));
    for (size_t i = first; i < s.size(); ++i) sum += double(s[i]) * s[i];
    const double rms = std::sqrt(sum / double(std::max<size_t>(1, s.size() - first)));
    addNoise(s, rms * std::pow(10.0, -snrDb / 20.0), seed);
}

// ---- instruments: each adds one event at sample `first` ----

// 1 over the first 3/4 of an event's `length` samples, then a raised-cosine fade to 0: a sound
// cut short would be a click of its own.
inline double tail(size_t i, size_t length) {
    const double x = (double(i) / double(length) - 0.75) / 0.25;
    return x <= 0.0 ? 1.0 : x >= 1.0 ? 0.0 : 0.5 + 0.5 * std::cos(M_PI * x);
}

// A plucked string: a delay line of one period excited by noise, averaged as it recirculates.
inline void addPluck(Signal &s, size_t first, float rate, double hz, double peak,
                     std::mt19937 &random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> line(std::max<size_t>(2, size_t(rate / hz)));
    for (double &v : line) v = peak * uniform(random);
    size_t pos = 0;
    const size_t length = size_t(3.0 * rate), end = std::min(s.size(), first + length);
    for (size_t j = first; j < end; ++j) {
        const size_t next = (pos + 1) % line.size();
        s[j] += float(line[pos] * tail(j - first, length));
        line[pos] = 0.497 * (line[pos] + line[next]);
        pos = next;
    }
}

// A struck tone: slightly stretched partials, the upper ones decaying faster, a 2 ms attack;
// it stops with a 20 ms fade ending at sample `stop` (a damper), or rings on.
inline void addStruck(Signal &s, size_t first, float rate, double hz, double peak, double decay,
                      size_t stop = size_t(-1)) {
    const size_t length = size_t(4.0 * decay * rate);
    const size_t end = std::min({s.size(), first + length, stop});
    const double fade = 0.02 * rate;
    for (size_t j = first; j < end; ++j) {
        const double t = double(j - first) / rate;
        double v = 0.0;
        for (int k = 1; k <= 8 && k * hz < 0.45 * rate; ++k) {
            const double f = k * hz * std::sqrt(1.0 + 0.0004 * k * k);
            v += std::exp(-t * k / decay) / k * std::sin(2.0 * M_PI * f * t + 0.9 * k);
        }
        double env = std::min(1.0, t / 0.002) * tail(j - first, length);
        if (stop != size_t(-1) && double(stop - j) < fade) env *= double(stop - j) / fade;
        s[j] += float(peak * 0.6 * env * v);
    }
}

// A tone of six harmonics rising over `rise` seconds (raised cosine), held until `hold` after
// its start, then released over 60 ms.
inline void addSoftTone(Signal &s, size_t first, float rate, double hz, double peak, double rise,
                        double hold) {
    const size_t end = std::min(s.size(), first + size_t((hold + 0.06) * rate));
    for (size_t j = first; j < end; ++j) {
        const double t = double(j - first) / rate;
        double v = 0.0;
        for (int k = 1; k <= 6 && k * hz < 0.45 * rate; ++k)
            v += std::sin(2.0 * M_PI * k * hz * t + 0.7 * k * k) / k;
        double env = t < rise ? 0.5 - 0.5 * std::cos(M_PI * t / rise) : 1.0;
        if (t > hold) env *= std::max(0.0, 1.0 - (t - hold) / 0.06);
        s[j] += float(peak * 0.5 * env * v);
    }
}

// Drums: a kick (a sine swept from 150 to 50 Hz, 0.3 s), a snare (noise and a 190 Hz tone,
// 0.15 s), a closed hat (noise differenced twice, 40 ms).
enum class Drum { kick, snare, hat };

inline void addDrum(Signal &s, size_t first, float rate, Drum drum, double peak,
                    std::mt19937 &random) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    const size_t length = size_t((drum == Drum::kick    ? 0.4
                                  : drum == Drum::snare ? 0.25
                                                        : 0.08) *
                                 rate);
    const size_t end = std::min(s.size(), first + length);
    double phase = 0.0, a = 0.0, b = 0.0;
    for (size_t j = first; j < end; ++j) {
        const double t = double(j - first) / rate;
        const double attack = std::min(1.0, t / 0.001) * tail(j - first, length);
        double v = 0.0;
        if (drum == Drum::kick) {
            phase += 2.0 * M_PI * (50.0 + 100.0 * std::exp(-t / 0.04)) / rate;
            v = std::sin(phase) * std::exp(-t / 0.12);
        } else if (drum == Drum::snare) {
            v = (0.5 * gauss(random) * std::exp(-t / 0.05) +
                 0.6 * std::sin(2.0 * M_PI * 190.0 * t) * std::exp(-t / 0.04));
        } else {
            const double n = gauss(random);
            v = 0.5 * (n - 2.0 * a + b) * std::exp(-t / 0.015);
            b = a;
            a = n;
        }
        s[j] += float(peak * attack * v);
    }
}

// ---- the onset sets ----

// One set: its name and a maker of the signal for event times, length, rate and seed.
struct OnsetSet {
    const char *name;
    Signal (*make)(const std::vector<double> &times, double length, float rate, unsigned seed);
};

// Plucked and struck tones of random pitch, each ringing on under the next, over a sustaining
// sawtooth-like tone on D3 at about the level of the plucks.
inline Signal plucksOverSustain(const std::vector<double> &times, double length, float rate,
                                unsigned seed) {
    Signal s = silence(length, rate);
    addTone(s, rate, midiToHz(50), 0.0, length, 0.25,
            [](int k) { return k <= 10 ? 1.0 / k : 0.0; });
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> note(45, 84);
    std::uniform_real_distribution<double> level(0.3, 0.6);
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t first = size_t(times[i] * rate);
        const double hz = midiToHz(note(random)), peak = level(random);
        if (i % 2)
            addStruck(s, first, rate, hz, peak, 0.5);
        else
            addPluck(s, first, rate, hz, peak, random);
    }
    return s;
}

// One pitch (C4) struck again and again, each note damped as the next is struck.
inline Signal repeatedNotes(const std::vector<double> &times, double length, float rate,
                            unsigned seed) {
    Signal s = silence(length, rate);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.4, 0.7);
    for (size_t i = 0; i < times.size(); ++i) {
        const size_t stop = i + 1 < times.size() ? size_t(times[i + 1] * rate) : size_t(-1);
        addStruck(s, size_t(times[i] * rate), rate, midiToHz(60), level(random), 0.6, stop);
    }
    return s;
}

// Tones of random pitch rising over 40 ms, each held until the next begins, overlapping its
// release.
inline Signal softAttacks(const std::vector<double> &times, double length, float rate,
                          unsigned seed) {
    Signal s = silence(length, rate);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> note(48, 84);
    std::uniform_real_distribution<double> level(0.3, 0.6);
    for (size_t i = 0; i < times.size(); ++i) {
        const double hold = (i + 1 < times.size() ? times[i + 1] : length) - times[i];
        addSoftTone(s, size_t(times[i] * rate), rate, midiToHz(note(random)), level(random), 0.04,
                    hold);
    }
    return s;
}

// Single-sample clicks of random height.
inline Signal clicks(const std::vector<double> &times, double length, float rate, unsigned seed) {
    Signal s = silence(length, rate);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.3, 0.9);
    for (double t : times) s[size_t(t * rate)] = float(level(random));
    return s;
}

// Kicks, snares and hats in random order and levels within 6 dB.
inline Signal drumHits(const std::vector<double> &times, double length, float rate, unsigned seed) {
    Signal s = silence(length, rate);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> which(0, 2);
    std::uniform_real_distribution<double> level(0.4, 0.8);
    for (double t : times)
        addDrum(s, size_t(t * rate), rate, Drum(which(random)), level(random), random);
    return s;
}

// The end of a take: a fade over its last 100 ms, so that no set ends in a cut (a click).
inline Signal fadedOut(Signal s, float rate) {
    const size_t fade = std::min(s.size(), size_t(0.1 * rate));
    for (size_t i = 0; i < fade; ++i) s[s.size() - 1 - i] *= float(i) / float(fade);
    return s;
}

inline const std::vector<OnsetSet> &onsetSets() {
    static const std::vector<OnsetSet> sets = {
        {"plucked/struck over sustain", plucksOverSustain},
        {"repeated notes", repeatedNotes},
        {"soft attacks (40 ms)", softAttacks},
        {"clicks", clicks},
        {"drum hits", drumHits},
    };
    return sets;
}

// ---- peers ----

inline bool haveProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A directory under /tmp that is removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/examples_events_XXXXXX";
        const char *made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~ScratchDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A mono 32-bit float WAV file; false if it cannot be written.
inline bool writeWav(const std::string &path, const Signal &s, float rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const bool ok = sf_writef_float(file, s.data(), sf_count_t(s.size())) == sf_count_t(s.size());
    sf_close(file);
    return ok;
}

// Runs programs (looked up on PATH) side by side, each with its standard output to its own
// file under dir, and returns those outputs; standard error is discarded. status[i] is the
// exit status of the i-th, -1 if it did not run.
inline std::vector<std::string> runPrograms(const std::vector<std::vector<std::string>> &commands,
                                            const ScratchDir &dir, std::vector<int> &status) {
    std::fflush(stdout); // a child must not write our buffered output again
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string out = dir.path("out" + std::to_string(i));
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> copy = commands[i];
            std::vector<char *> argv;
            for (auto &a : copy) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr))
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    status.assign(commands.size(), -1);
    std::vector<std::string> outputs;
    for (size_t i = 0; i < commands.size(); ++i) {
        int raw = 0;
        if (pids[i] > 0 && waitpid(pids[i], &raw, 0) == pids[i] && WIFEXITED(raw))
            status[i] = WEXITSTATUS(raw);
        std::ifstream in(dir.path("out" + std::to_string(i)));
        std::ostringstream text;
        text << in.rdbuf();
        outputs.push_back(text.str());
    }
    return outputs;
}

// The first number of each line of a peer's output: times in seconds.
inline std::vector<double> parseTimes(const std::string &text) {
    std::vector<double> times;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        char *end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        if (end != line.c_str() && std::isfinite(t)) times.push_back(t);
    }
    return times;
}

} // namespace examples_test

#endif
