#ifndef MIRL_EXAMPLES_ONSET_DETECTOR_H
#define MIRL_EXAMPLES_ONSET_DETECTOR_H

// The onset front end that the examples share: an onset-strength curve from a sequence of
// magnitude spectra (OnsetStrength), and a peak picker that turns that curve into onset
// instants (OnsetPicker). Header-only, the SDK's plugin model and the C++ standard library
// alone, so that any example can include it and stay one library.
//
// Strength: each spectrum is pooled into bands spaced a quarter tone apart from 30 Hz to
// 16 kHz (bands narrower than a bin fall back to one bin each), M a band's summed magnitude
// with a full-scale sine's peak bin at 1, compressed to dB above a gate (below). A frame's
// strength is the mean over bands of each band's rise over the largest of itself and its two
// neighbours one lag (about 23 ms) earlier, falls counted as zero: the maximum filter across
// frequency keeps vibrato and the leakage of a sustaining note from reading as onsets, while
// a new partial anywhere, a re-struck pitch or a slow attack rises in its own bands however
// loud the rest of the spectrum is (S. Boeck and G. Widmer, "Maximum filter vibrato
// suppression for onset detection", DAFx 2013).
//
// Noise: each band is gated at twice its noise floor (the minimum of its magnitude smoothed
// over a few frames, free to rise 6 dB per second) and compressed in units of that gate, so
// that stationary noise reads near 0 dB in every band and a partial that stands out of it
// reads as in silence: a per-band adaptive whitening (D. Stowell and M. Plumbley, "Adaptive
// whitening for improved real-time audio onset detection", ICMC 2007).
//
// Picking: a frame is an onset when it is the largest within 30 ms on either side and exceeds
// the mean of the frames from 100 ms before to 70 ms after it plus 1.5 times their median plus
// a threshold in dB. A frame whose power has fallen and stays more than 10 dB down two frames
// on is a sound stopping, whatever its rising splatter, and is no onset.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace mirl_examples {

class OnsetStrength {
public:
    // Prepares for spectra of blockSize / 2 + 1 bins taken every stepSize samples.
    void configure(float sampleRate, unsigned int stepSize, unsigned int blockSize) {
        m_bins = blockSize / 2 + 1;
        m_blockSize = blockSize;
        m_band.assign(m_bins, -1);
        const double binHz = double(sampleRate) / blockSize;
        const double top = std::min(maxHz, 0.5 * sampleRate);
        int bands = 0;
        int lastIndex = -1;
        std::vector<int> octaveOfBand;
        for (size_t k = 1; k < m_bins; ++k) {
            const double f = k * binHz;
            if (f < minHz || f > top) continue;
            const int index = int(std::floor(bandsPerOctave * std::log2(f / minHz)));
            if (index != lastIndex) {
                lastIndex = index;
                ++bands;
                octaveOfBand.push_back(int(std::floor(std::log2(f / minHz))));
            }
            m_band[k] = bands - 1;
        }
        m_bands = size_t(std::max(bands, 1));
        // Each octave weighs alike in octaveRise(): 1 / (bands in it x octaves).
        m_octaveWeight.assign(m_bands, 0.0);
        if (bands > 0) {
            std::vector<int> perOctave(size_t(octaveOfBand.back() + 1), 0);
            for (int o : octaveOfBand) ++perOctave[size_t(o)];
            const double octaves = double(
                std::count_if(perOctave.begin(), perOctave.end(), [](int n) { return n > 0; }));
            for (size_t b = 0; b < m_bands; ++b)
                m_octaveWeight[b] = 1.0 / (perOctave[size_t(octaveOfBand[b])] * octaves);
        }
        const double frameSeconds = stepSize / double(sampleRate);
        // A rise is taken over about 23 ms, which lets a 40 ms attack show in one frame, but over
        // two frames at most: at small steps a longer lag would hide an onset that follows
        // another within a block and a lag.
        m_lag = size_t(std::clamp(std::lround(lagSeconds / frameSeconds), 1L, 2L));
        m_history.assign((m_lag + 1) * m_bands, 0.0f);
        m_pooled.assign(m_bands, 0.0);
        m_smooth.assign(m_bands, 0.0);
        m_floor.assign(m_bands, 0.0);
        m_level.assign(m_bands, 0.0);
        m_reference.assign(m_bands, 0.0);
        m_floorRise = std::pow(10.0, floorRiseDbPerSecond * frameSeconds / 20.0);
        reset();
    }

    void reset() {
        std::fill(m_history.begin(), m_history.end(), 0.0f);
        m_frames = 0;
        m_louder = false;
    }

    size_t binCount() const { return m_bins; }

    // One frame's strength, in dB per band (>= 0), from binCount() magnitudes scaled so that a
    // full-scale sine's peak bin reads 1. The first lag + 2 frames after configure or reset
    // read 0 (see below), so sound already present at the start is no onset.
    float process(const float *magnitudes) {
        std::fill(m_pooled.begin(), m_pooled.end(), 0.0);
        double power = 0.0;
        for (size_t k = 0; k < m_bins; ++k) {
            const double m = magnitudes[k];
            power += m * m;
            if (m_band[k] >= 0) m_pooled[size_t(m_band[k])] += m;
        }
        const size_t ring = m_lag + 1;
        float *now = &m_history[(m_frames % ring) * m_bands];
        const float *then = &m_history[((m_frames + 1) % ring) * m_bands]; // m_frames - lag
        // Both frames are compressed with this frame's gates: a gate that moves is no rise.
        for (size_t b = 0; b < m_bands; ++b) {
            const double m = m_pooled[b];
            now[b] = float(m);
            m_smooth[b] = m_frames ? smoothing * m_smooth[b] + (1.0 - smoothing) * m : m;
            m_floor[b] = m_frames ? std::min(m_smooth[b], m_floor[b] * m_floorRise) : m;
            const double gate = gateFactor * m_floor[b], unit = std::max(floorMagnitude, gate);
            m_level[b] = compress(m, gate, unit);
            m_reference[b] = compress(then[b], gate, unit);
        }
        double rise = 0.0, balanced = 0.0;
        // The gates need a few frames to settle (each starts at its band's first value, so the
        // first reference would sit just under its own gate): until then every frame reads 0.
        const bool ready = m_frames >= m_lag + 2;
        if (ready) {
            for (size_t b = 0; b < m_bands; ++b) {
                double reference = m_reference[b];
                if (b > 0) reference = std::max(reference, m_reference[b - 1]);
                if (b + 1 < m_bands) reference = std::max(reference, m_reference[b + 1]);
                const double r = std::max(0.0, m_level[b] - reference);
                rise += r;
                balanced += m_octaveWeight[b] * r;
            }
            rise /= double(m_bands);
        }
        m_louder = ready && rise > 0.0;
        m_octaveRise = balanced;
        m_powerNow = power;
        ++m_frames;
        return float(rise);
    }

    // The last frame's strength with every octave weighing alike, instead of every band: low
    // octaves hold few bands, so a kick drum counts here as much as a hi-hat.
    double octaveRise() const { return m_octaveRise; }

    // Whether the last frame rose in any band: only such a frame can be an onset.
    bool louder() const { return m_louder; }
    // The last frame's total power (a full-scale sine's peak bin counts 1).
    double power() const { return m_powerNow; }

    // Magnitudes of the mean of channels' spectra as a host delivers them (blockSize / 2 + 1
    // interleaved re, im pairs of the unnormalised transform of the Hann-windowed block), scaled
    // so that a full-scale sine's peak bin reads 1. Non-finite bins count as silence.
    void magnitudes(const float *const *spectra, unsigned int channels, float *out) const {
        // A full-scale sine through a periodic Hann window of N points peaks at N / 4.
        const double scale = 4.0 / m_blockSize / channels;
        for (size_t k = 0; k < m_bins; ++k) {
            double sum = 0.0;
            for (unsigned int c = 0; c < channels; ++c) {
                const double re = spectra[c][2 * k], im = spectra[c][2 * k + 1];
                const double m = std::sqrt(re * re + im * im);
                if (std::isfinite(m)) sum += m;
            }
            out[k] = float(sum * scale);
        }
    }

    // Seconds from a block's first sample to the instant its strength stands for: a new sound
    // rises most once it fills the second half of the window, so that is where a frame is
    // placed (measured: clicks, plucks, struck notes and drums within -5 .. +13 ms of the true
    // onset; 40 ms attacks +10 .. +26 ms after they begin, nearer their middle).
    static double placement(unsigned int stepSize, unsigned int blockSize, float sampleRate) {
        return (blockSize - 0.5 * stepSize) / double(sampleRate) - 0.005;
    }

private:
    // dB above the gate, in units of the gate (or of the absolute floor where that is higher).
    static double compress(double m, double gate, double unit) {
        return 20.0 * std::log10(1.0 + std::max(0.0, m - gate) / unit);
    }

    static constexpr double minHz = 30.0;
    static constexpr double maxHz = 16000.0;
    static constexpr double bandsPerOctave = 24.0;
    static constexpr double floorMagnitude = 1e-4; // -80 dB below a full-scale sine
    static constexpr double lagSeconds = 0.023;
    static constexpr double smoothing = 0.7;
    static constexpr double gateFactor = 2.0;
    static constexpr double floorRiseDbPerSecond = 6.0;

    size_t m_bins = 0;
    unsigned int m_blockSize = 0;
    size_t m_bands = 1;
    size_t m_lag = 1;                // frames between the two spectra compared
    std::vector<int> m_band;         // band of each bin, -1 outside the bands
    std::vector<double> m_pooled;    // this frame's summed magnitude per band
    std::vector<float> m_history;    // pooled bands of the last lag + 1 frames, a ring
    std::vector<double> m_level;     // this frame's bands, compressed
    std::vector<double> m_reference; // the bands one lag before, with this frame's gates
    std::vector<double> m_smooth;    // band magnitudes smoothed over a few frames
    std::vector<double> m_floor;     // each band's noise floor: the smoothed minimum
    double m_floorRise = 1.0;        // per frame
    size_t m_frames = 0;
    bool m_louder = false;
    double m_powerNow = 0.0;
    double m_octaveRise = 0.0;
    std::vector<double> m_octaveWeight; // per band
};

class OnsetPicker {
public:
    // frameSeconds: time between frames; thresholdDb: margin over the local mean and median;
    // minIntervalMs: an onset sooner than this after the last one is dropped.
    void configure(double frameSeconds, double thresholdDb, double minIntervalMs) {
        m_threshold = thresholdDb;
        m_minInterval = minIntervalMs * 1e-3;
        auto frames = [&](double s) { return std::max(1L, std::lround(s / frameSeconds)); };
        m_maxPast = frames(maxPastSeconds);
        m_maxFuture = frames(maxFutureSeconds);
        m_meanPast = std::max(frames(meanPastSeconds), m_maxPast);
        m_meanFuture = std::max(frames(meanFutureSeconds), m_maxFuture);
        m_frames.assign(size_t(m_meanPast + m_meanFuture + 1), Frame{});
        m_scratch.assign(m_frames.size(), 0.0f);
        reset();
    }

    // Changes the margin and interval at once, keeping the frames seen.
    void setThreshold(double thresholdDb, double minIntervalMs) {
        m_threshold = thresholdDb;
        m_minInterval = minIntervalMs * 1e-3;
    }

    void reset() {
        m_count = 0;
        m_next = 0;
        m_lastOnset = -1e30;
    }

    // Frames of look-ahead a decision needs: onsets come out this many frames late.
    long latency() const { return m_meanFuture; }

    // Adds the next frame: its strength, whether its bands rose more than they fell, its total
    // power, and the time in seconds that it stands for. Appends the time of every onset now
    // decided to onsets.
    template <typename Out>
    void push(float strength, bool louder, double power, double time, Out &onsets) {
        m_frames[size_t(m_count % long(m_frames.size()))] = Frame{strength, louder, power, time};
        ++m_count;
        decide(m_count - 1 - m_meanFuture, onsets);
    }

    // Decides the frames still waiting for look-ahead, with the frames after the last absent.
    template <typename Out>
    void finish(Out &onsets) {
        decide(m_count - 1, onsets);
    }

private:
    struct Frame {
        float value = 0.0f;
        bool louder = false;
        double power = 0.0;
        double time = 0.0;
    };

    static constexpr double maxPastSeconds = 0.03;
    static constexpr double maxFutureSeconds = 0.03;
    static constexpr double meanPastSeconds = 0.1;
    static constexpr double meanFutureSeconds = 0.07;
    static constexpr double medianWeight = 1.5;

    static constexpr long settleFrames = 2;
    static constexpr double stopRatio = 0.1; // -10 dB

    long first0() const { return std::max(0L, m_count - long(m_frames.size())); }

    template <typename Out>
    void decide(long last, Out &onsets) {
        for (; m_next <= last; ++m_next) {
            const Frame &f = m_frames[size_t(m_next % long(m_frames.size()))];
            if (!isOnset(m_next)) continue;
            if (f.time - m_lastOnset < m_minInterval) continue;
            m_lastOnset = f.time;
            onsets.push_back(f.time);
        }
    }

    bool isOnset(long n) {
        const long ring = long(m_frames.size());
        auto at = [&](long i) { return m_frames[size_t(i % ring)].value; };
        const Frame &candidate = m_frames[size_t(n % ring)];
        const float value = candidate.value;
        if (value <= 0.0f || !candidate.louder) return false;
        const long newest = m_count - 1;
        // A sound that stops leaves rising splatter in the bands around it for a frame, as the
        // power falls and stays far down; a click, however short, makes the power rise.
        const long before = std::max(first0(), n - 1), after = std::min(newest, n + settleFrames);
        const double powerBefore = m_frames[size_t(before % ring)].power;
        if (candidate.power <= powerBefore &&
            m_frames[size_t(after % ring)].power < stopRatio * powerBefore)
            return false;
        const long first = std::max({0L, n - m_meanPast, m_count - ring});
        const long end = std::min(newest, n + m_meanFuture);
        for (long i = std::max(first, n - m_maxPast); i <= std::min(end, n + m_maxFuture); ++i) {
            // Ties go to the earlier frame, so a flat top gives one onset.
            if (i != n && (i < n ? at(i) >= value : at(i) > value)) return false;
        }
        size_t count = 0;
        double sum = 0.0;
        for (long i = first; i <= end; ++i) {
            sum += at(i);
            m_scratch[count++] = at(i);
        }
        auto middle = m_scratch.begin() + long(count / 2);
        std::nth_element(m_scratch.begin(), middle, m_scratch.begin() + long(count));
        return value >= sum / double(count) + medianWeight * *middle + m_threshold;
    }

    double m_threshold = 1.0;
    double m_minInterval = 0.05;
    long m_maxPast = 1, m_maxFuture = 1, m_meanPast = 1, m_meanFuture = 1;
    std::vector<Frame> m_frames; // ring of the latest frames, indexed by frame number
    std::vector<float> m_scratch;
    long m_count = 0;           // frames pushed
    long m_next = 0;            // first frame not yet decided
    double m_lastOnset = -1e30; // seconds
};

} // namespace mirl_examples

#endif
