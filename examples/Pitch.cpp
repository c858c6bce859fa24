// Pitch: the fundamental frequency of a monophonic signal, how clearly periodic it is, and
// the notes it plays.
//
// Measures: "f0", the fundamental in Hz of each block (0 where unvoiced); "voicing", 1 minus
// the block's aperiodicity, from 0 (noise) to 1 (perfectly periodic); "notes", one feature per
// sung or played note with its start, its duration, its MIDI note number as the value and its
// name (such as "A4") as the label.
//
// Reference: A. de Cheveigne and H. Kawahara, "YIN, a fundamental frequency estimator for
// speech and music", J. Acoust. Soc. Am. 111(4), 2002: the cumulative mean normalised
// difference function, an absolute threshold, and parabolic interpolation. The difference
// function is computed through one FFT pair per block, so a block costs O(N log N).
//
// Shows of the SDK: a time-domain algorithm on overlapping blocks, two one-value-per-step
// curves with known extents, and a note output with durations and labels whose features are
// emitted when each note ends (the last one from getRemainingFeatures).

#include "examples/Pitch.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "adapter/PluginAdapter.h"
#include "examples/Examples.h"
#include "plugin-model/FFT.h"

using namespace _MirlPlugin::Mirl;

namespace {

// Blocks quieter than this mean square (-60 dBFS RMS) are unvoiced, whatever their shape.
const double silentPower = 1e-6;
// A note changes only after the new pitch has held this long, and ends only after this much
// unvoiced time, so that a stray block does not split a note.
const double confirmSeconds = 0.03;

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

// At least 4, so that the half-size inverse transform has 2 points.
unsigned int nextPowerOfTwo(unsigned int n) {
    unsigned int p = 4;
    while (p < n) p *= 2;
    return p;
}

} // namespace

Pitch::Pitch(float inputSampleRate)
    : Plugin(inputSampleRate), m_minFrequency(50.0f), m_maxFrequency(2000.0f), m_threshold(0.15f),
      m_minNoteMs(60.0f) {}

std::string Pitch::getDescription() const {
    return "Fundamental frequency, voicing and notes of a monophonic signal (channels are mixed)";
}

Plugin::ParameterList Pitch::getParameterDescriptors() const {
    ParameterDescriptor low;
    low.identifier = "min-frequency";
    low.name = "Lowest frequency";
    low.description = "Lowest fundamental searched for (periods longer than half the block "
                      "are not); takes effect at initialise";
    low.unit = "Hz";
    low.minValue = 30.0f;
    low.maxValue = 500.0f;
    low.defaultValue = 50.0f;

    ParameterDescriptor high;
    high.identifier = "max-frequency";
    high.name = "Highest frequency";
    high.description = "Highest fundamental searched for";
    high.unit = "Hz";
    high.minValue = 200.0f;
    high.maxValue = 4000.0f;
    high.defaultValue = 2000.0f;

    ParameterDescriptor threshold;
    threshold.identifier = "threshold";
    threshold.name = "Aperiodicity threshold";
    threshold.description = "Largest normalised difference at the period for a block to "
                            "count as voiced; higher accepts noisier tones";
    threshold.unit = "";
    threshold.minValue = 0.01f;
    threshold.maxValue = 0.5f;
    threshold.defaultValue = 0.15f;

    ParameterDescriptor duration;
    duration.identifier = "min-note-duration";
    duration.name = "Shortest note";
    duration.description = "Notes shorter than this are not reported";
    duration.unit = "ms";
    duration.minValue = 0.0f;
    duration.maxValue = 1000.0f;
    duration.defaultValue = 60.0f;

    return {low, high, threshold, duration};
}

float Pitch::getParameter(std::string identifier) const {
    if (identifier == "min-frequency") return m_minFrequency;
    if (identifier == "max-frequency") return m_maxFrequency;
    if (identifier == "threshold") return m_threshold;
    if (identifier == "min-note-duration") return m_minNoteMs;
    return 0.0f;
}

void Pitch::setParameter(std::string identifier, float value) {
    // Values outside the declared range are clamped into it; NaN leaves the value unchanged.
    if (std::isnan(value)) return;
    if (identifier == "min-frequency") m_minFrequency = std::clamp(value, 30.0f, 500.0f);
    if (identifier == "max-frequency") m_maxFrequency = std::clamp(value, 200.0f, 4000.0f);
    if (identifier == "threshold") m_threshold = std::clamp(value, 0.01f, 0.5f);
    if (identifier == "min-note-duration") m_minNoteMs = std::clamp(value, 0.0f, 1000.0f);
}

Plugin::OutputList Pitch::getOutputDescriptors() const {
    OutputDescriptor f0;
    f0.identifier = "f0";
    f0.name = "Fundamental frequency";
    f0.description = "Fundamental of the block starting at each step, 0 where unvoiced";
    f0.unit = "Hz";
    f0.hasFixedBinCount = true;
    f0.binCount = 1;
    f0.sampleType = OutputDescriptor::OneSamplePerStep;

    OutputDescriptor voicing;
    voicing.identifier = "voicing";
    voicing.name = "Voicing";
    voicing.description = "1 minus the aperiodicity of the block at its best period: 0 for "
                          "silence and noise, near 1 for a clean tone";
    voicing.unit = "";
    voicing.hasFixedBinCount = true;
    voicing.binCount = 1;
    voicing.hasKnownExtents = true;
    voicing.minValue = 0.0f;
    voicing.maxValue = 1.0f;
    voicing.sampleType = OutputDescriptor::OneSamplePerStep;

    OutputDescriptor notes;
    notes.identifier = "notes";
    notes.name = "Notes";
    notes.description = "One feature per note, with its duration; the value is the MIDI note "
                        "number, the label the note's name";
    notes.unit = "MIDI note";
    notes.hasFixedBinCount = true;
    notes.binCount = 1;
    notes.hasKnownExtents = true;
    notes.minValue = 0.0f;
    notes.maxValue = 127.0f;
    notes.isQuantized = true;
    notes.quantizeStep = 1.0f;
    notes.sampleType = OutputDescriptor::VariableSampleRate;
    notes.sampleRate = m_inputSampleRate / (m_stepSize ? m_stepSize : getPreferredStepSize());
    notes.hasDuration = true;

    return {f0, voicing, notes};
}

bool Pitch::initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    // A block of under four samples holds no period worth the name; the upper bound keeps
    // the work buffers within reason.
    if (stepSize == 0 || blockSize < 4 || blockSize > (1u << 20)) return false;
    m_channels = channels;
    m_stepSize = stepSize;
    m_blockSize = blockSize;

    // The longest lag is capped at half the block so that every lag compares as many samples
    // as it spans; a block too short for the lowest frequency only narrows the search.
    const double longestPeriod = std::ceil(m_inputSampleRate / m_minFrequency) + 1.0;
    m_maxLag = unsigned(std::min<double>(longestPeriod, blockSize / 2));
    m_window = blockSize - m_maxLag;
    m_fftSize = nextPowerOfTwo(blockSize);

    m_mono.assign(blockSize, 0.0);
    m_energy.assign(blockSize + 1, 0.0);
    for (auto *v : {&m_re, &m_im, &m_reOut, &m_imOut}) v->assign(m_fftSize, 0.0);
    m_crossRe.assign(m_fftSize / 2 + 1, 0.0);
    m_crossIm.assign(m_fftSize / 2 + 1, 0.0);
    m_twiddleRe.resize(m_fftSize / 2);
    m_twiddleIm.resize(m_fftSize / 2);
    for (unsigned int k = 0; k < m_fftSize / 2; ++k) {
        m_twiddleRe[k] = std::cos(2.0 * M_PI * k / m_fftSize);
        m_twiddleIm[k] = std::sin(2.0 * M_PI * k / m_fftSize);
    }
    m_difference.assign(m_maxLag + 1, 0.0);
    m_normalised.assign(m_maxLag + 1, 1.0);
    reset();
    return true;
}

void Pitch::reset() {
    m_note = -1;
    m_noteStart = m_noteEnd = 0.0;
    m_candidate = -1;
    m_candidateFrames = 0;
    m_candidateStart = 0.0;
    m_unvoicedFrames = 0;
}

Plugin::FeatureSet Pitch::process(const float *const *inputBuffers, RealTime timestamp) {
    FeatureSet result;
    if (m_channels == 0) return result; // not initialised

    const Estimate e = estimate(inputBuffers);
    Feature f0, voicing;
    f0.values.push_back(e.f0);
    voicing.values.push_back(e.voicing);
    result[0].push_back(f0);
    result[1].push_back(voicing);

    // The estimate describes the middle of the block.
    const double centre = seconds(timestamp) + 0.5 * m_blockSize / m_inputSampleRate;
    // Outputs without features are left out of the set: one allocation fewer per block.
    FeatureList notes;
    trackNote(e, centre, notes);
    if (!notes.empty()) result[2] = std::move(notes);
    return result;
}

Plugin::FeatureSet Pitch::getRemainingFeatures() {
    FeatureSet result;
    if (m_note >= 0) endNote(m_noteEnd, result[2]);
    return result;
}

std::string Pitch::noteName(int midiNote) {
    static const char *const names[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                        "F#", "G",  "G#", "A",  "A#", "B"};
    const int octave = (midiNote >= 0 ? midiNote / 12 : (midiNote - 11) / 12) - 1;
    return names[((midiNote % 12) + 12) % 12] + std::to_string(octave);
}

// ---- pitch estimation ----

Pitch::Estimate Pitch::estimate(const float *const *inputBuffers) {
    // Channels are averaged; non-finite samples (broken input) count as silence.
    double power = 0.0;
    for (unsigned int i = 0; i < m_blockSize; ++i) {
        double sum = 0.0;
        for (unsigned int c = 0; c < m_channels; ++c) {
            const float x = inputBuffers[c][i];
            if (std::isfinite(x)) sum += x;
        }
        m_mono[i] = sum / m_channels;
        power += m_mono[i] * m_mono[i];
    }
    const unsigned int minLag =
        std::max(2u, unsigned(std::floor(m_inputSampleRate / m_maxFrequency)));
    if (power / m_blockSize < silentPower || minLag + 1 >= m_maxLag) return {0.0f, 0.0f};

    differenceFunction();

    // Cumulative mean normalisation: d'(tau) = d(tau) / ((1 / tau) sum_{j=1..tau} d(j)).
    double running = 0.0;
    m_normalised[0] = 1.0;
    for (unsigned int tau = 1; tau <= m_maxLag; ++tau) {
        running += m_difference[tau];
        m_normalised[tau] = running > 0.0 ? m_difference[tau] * tau / running : 1.0;
    }

    // The period is the deepest point of the first run of lags below the threshold. A run that
    // merely continues a dip below minLag belongs to a higher frequency than searched for.
    const std::vector<double> &d = m_normalised;
    unsigned int best = 0;
    for (unsigned int tau = minLag; tau < m_maxLag && best == 0; ++tau) {
        if (d[tau] >= m_threshold) continue;
        unsigned int lowest = tau;
        while (tau + 1 < m_maxLag && d[tau + 1] < m_threshold) {
            ++tau;
            if (d[tau] < d[lowest]) lowest = tau;
        }
        if (lowest == minLag && d[minLag - 1] < d[minLag]) continue;
        best = lowest;
    }
    if (best == 0) {
        double lowest = 1.0;
        for (unsigned int tau = minLag; tau < m_maxLag; ++tau) lowest = std::min(lowest, d[tau]);
        return {0.0f, float(std::clamp(1.0 - lowest, 0.0, 1.0))};
    }

    // Parabola through the minimum and its neighbours.
    double period = best;
    const double a = d[best - 1], b = d[best], c = d[best + 1];
    const double curvature = a - 2.0 * b + c;
    if (curvature > 0.0) period += std::clamp(0.5 * (a - c) / curvature, -1.0, 1.0);
    const double f0 = m_inputSampleRate / period;
    if (!std::isfinite(f0)) return {0.0f, 0.0f};
    return {float(f0), float(std::clamp(1.0 - b, 0.0, 1.0))};
}

// d(tau) = sum_{j < W} (x_j - x_{j+tau})^2 = e(0) + e(tau) - 2 r(tau), where e(tau) is the
// energy of the W samples from tau and r the cross-correlation of the first W samples with the
// block. Both inputs go through one complex FFT (window in the real part, block in the
// imaginary part) and are separated by symmetry; the block fits the transform, so the
// circular correlation never wraps for lags up to the longest. The correlation is real, so it
// comes back through an inverse FFT of half the size: even samples in the real part, odd in
// the imaginary part.
void Pitch::differenceFunction() {
    const unsigned int n = m_fftSize, half = n / 2;
    for (unsigned int i = 0; i < n; ++i) {
        m_re[i] = i < m_window ? m_mono[i] : 0.0;
        m_im[i] = i < m_blockSize ? m_mono[i] : 0.0;
    }
    FFT::forward(n, m_re.data(), m_im.data(), m_reOut.data(), m_imOut.data());
    // The cross spectrum conj(A) B for bins 0 .. n/2, where A = (Z_k + conj Z_{n-k}) / 2 is
    // the window's spectrum and B = (Z_k - conj Z_{n-k}) / 2i the block's.
    for (unsigned int k = 0; k <= half; ++k) {
        const unsigned int m = (n - k) % n;
        const double ar = 0.5 * (m_reOut[k] + m_reOut[m]), ai = 0.5 * (m_imOut[k] - m_imOut[m]);
        const double br = 0.5 * (m_imOut[k] + m_imOut[m]), bi = -0.5 * (m_reOut[k] - m_reOut[m]);
        m_crossRe[k] = ar * br + ai * bi;
        m_crossIm[k] = ar * bi - ai * br;
    }
    // Bin k + n/2 of a real signal's spectrum is conj of bin n/2 - k. With E_k and O_k the
    // spectra of the even and odd samples, C_k = E_k + w^k O_k and C_{k+n/2} = E_k - w^k O_k
    // for w = e^(-2 pi i / n); the inverse of E + i O interleaves them.
    for (unsigned int k = 0; k < half; ++k) {
        const double hr = m_crossRe[half - k], hi = -m_crossIm[half - k];
        const double er = 0.5 * (m_crossRe[k] + hr), ei = 0.5 * (m_crossIm[k] + hi);
        const double dr = 0.5 * (m_crossRe[k] - hr), di = 0.5 * (m_crossIm[k] - hi);
        const double c = m_twiddleRe[k], s = m_twiddleIm[k];
        const double orr = dr * c - di * s, oi = dr * s + di * c;
        m_re[k] = er - oi;
        m_im[k] = ei + orr;
    }
    FFT::inverse(half, m_re.data(), m_im.data(), m_reOut.data(), m_imOut.data());

    m_energy[0] = 0.0;
    for (unsigned int i = 0; i < m_blockSize; ++i) {
        m_energy[i + 1] = m_energy[i] + m_mono[i] * m_mono[i];
    }
    const double head = m_energy[m_window];
    for (unsigned int tau = 0; tau <= m_maxLag; ++tau) {
        const double shifted = m_energy[tau + m_window] - m_energy[tau];
        const double r = tau % 2 ? m_imOut[tau / 2] : m_reOut[tau / 2];
        m_difference[tau] = std::max(0.0, head + shifted - 2.0 * r);
    }
}

// ---- notes ----

void Pitch::trackNote(const Estimate &e, double centre, FeatureList &notes) {
    const double half = 0.5 * m_stepSize / m_inputSampleRate;
    const int confirmFrames =
        std::max(1, int(std::lround(confirmSeconds * m_inputSampleRate / m_stepSize)));
    if (e.f0 <= 0.0f) {
        m_candidate = -1;
        if (m_note >= 0 && ++m_unvoicedFrames >= confirmFrames) endNote(m_noteEnd, notes);
        return;
    }
    m_unvoicedFrames = 0;
    const int note = int(std::lround(69.0 + 12.0 * std::log2(e.f0 / 440.0)));
    if (m_note < 0) {
        m_note = note;
        m_noteStart = centre - half;
        m_noteEnd = centre + half;
        return;
    }
    if (note == m_note) {
        m_noteEnd = centre + half;
        m_candidate = -1;
        return;
    }
    if (note != m_candidate) {
        m_candidate = note;
        m_candidateFrames = 0;
        m_candidateStart = centre - half;
    }
    if (++m_candidateFrames < confirmFrames) return;
    endNote(m_candidateStart, notes);
    m_note = note;
    m_noteStart = m_candidateStart;
    m_noteEnd = centre + half;
    m_candidate = -1;
}

void Pitch::endNote(double endTime, FeatureList &notes) {
    const double duration = endTime - m_noteStart;
    if (duration * 1000.0 >= m_minNoteMs && duration > 0.0) {
        Feature f;
        f.hasTimestamp = true;
        f.timestamp = RealTime::fromSeconds(std::max(0.0, m_noteStart));
        f.hasDuration = true;
        f.duration = RealTime::fromSeconds(duration);
        f.values.push_back(float(m_note));
        f.label = noteName(m_note);
        notes.push_back(f);
    }
    m_note = -1;
    m_candidate = -1;
}

const MirlPluginDescriptor *pitchDescriptor() {
    static PluginAdapter<Pitch> adapter;
    return adapter.getDescriptor();
}
