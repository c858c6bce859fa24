// Pitch: the fundamental frequency of a monophonic signal, how clearly periodic it is, and
// the notes it plays.
//
// Measures: "f0", the fundamental in Hz of each block (0 where unvoiced); "voicing", 1 minus
// the block's aperiodicity, from 0 (noise) to 1 (perfectly periodic); "notes", one feature per
// sung or played note with its start, its duration, its MIDI note number as the value and its
// name (such as "A4") as the label.
//
// References: A. de Cheveigne and H. Kawahara, "YIN, a fundamental frequency estimator for
// speech and music", J. Acoust. Soc. Am. 111(4), 2002: the cumulative mean normalised
// difference function and parabolic interpolation, the difference computed through one FFT
// pair per block so that a block costs O(N log N). M. Mauch and S. Dixon, "pYIN: a fundamental
// frequency estimator using probabilistic threshold distributions", ICASSP 2014: instead of
// one threshold, a distribution of thresholds gives every dip a probability, and a hidden
// Markov model over pitch and voicing chooses among them from frame to frame. Here the model
// is decoded causally (the best path's end at each frame), so each block's answer is final
// when its process call returns.
//
// Shows of the SDK: a time-domain algorithm on overlapping blocks, state carried from block
// to block and cleared by reset, two one-value-per-step curves with known extents, and a note
// output with durations and labels whose features are emitted when each note ends (the last
// one from getRemainingFeatures).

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

// The tracker's pitch states are 20 cents apart; from one frame to the next the pitch glides
// up to 5 semitones, a jump of d bins weighing 1 - |d| / 26 against staying. Voiced and
// unvoiced swap with probability 0.01 per frame. These are the published model's choices.
const int binsPerSemitone = 5;
const int maxJump = 25;
const double switchProbability = 0.01;
// A leap beyond 5 semitones from one voiced frame to the next weighs this much against
// staying, whatever its size: melodies leap, and an arpeggio whose notes ring on dips at every
// period it has played, so a path that could only leave its pitch through "unvoiced" would
// keep the lowest for as long as it rings.
const double leapWeight = 0.01;
// The share of a frame's evidence that the thresholds are trusted with: the rest stays with
// "unvoiced", so one good dip does not outweigh a run of noise.
const double trust = 0.5;
// When no threshold finds a dip, the deepest one still gets this share of the thresholds'
// mass, scaled down as it approaches the depth that white noise reaches: in loud noise the
// periodic part shows only as a dip that keeps its place from frame to frame.
const double fallbackShare = 0.01;
const double noiseDip = 0.75;
// A dip at twice an earlier dip's period counts as the period when it is under a tenth as deep
// and deeper by this much: in noise both read alike, in a clean tone of the shorter period both
// are near 0, and where a note rings on under one an octave above (an arpeggio) the lower dip
// is rarely that much deeper, so the newer note keeps its own pitch.
const double subharmonicDepth = 0.1;
const double subharmonicMargin = 0.05;
// A frame is voiced only where both halves of the samples it compares hold at least this
// share of the other's energy, so that a block reaching across a tone's edge does not lend the
// tone to the gap.
const double edgeShare = 0.1;
// A re-struck note: the power of the frame's central step rises 2.5-fold (4 dB) over the
// least of the previous frames within about 50 ms; a new onset needs as long again.
const double onsetRise = 2.5;
const double onsetSeconds = 0.05;

double seconds(const RealTime &t) { return t.sec + t.nsec * 1e-9; }

// At least 4, so that the half-size inverse transform has 2 points.
unsigned int nextPowerOfTwo(unsigned int n) {
    unsigned int p = 4;
    while (p < n) p *= 2;
    return p;
}

// The regularised incomplete beta function I_x(2, b), the distribution of thresholds: its
// density x (1 - x)^(b - 1) b (b + 1) has the mean 2 / (2 + b).
double thresholdShare(double x, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return 1.0 - std::pow(1.0 - x, b) * (1.0 + b * x);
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
    threshold.description = "Mean of the distribution of thresholds on the normalised "
                            "difference at the period; higher accepts noisier tones";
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
    f0.description = "Fundamental of the block starting at each step, 0 where unvoiced; it "
                     "describes the middle of the samples compared, (block - longest period "
                     "searched + period) / 2 after the step's time";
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
    // Dips are local minima, at most one per two lags.
    m_candidates.assign(m_maxLag / 2 + 2, Candidate{0.0, 0.0, 1.0});
    m_candidateCount = 0;

    // Pitch states from the lowest frequency searched to the highest.
    m_binLowest = m_inputSampleRate / double(m_maxLag);
    const double highest = std::max(m_binLowest, double(m_maxFrequency));
    m_bins = int(std::ceil(12.0 * binsPerSemitone * std::log2(highest / m_binLowest))) + 1;
    m_voiced.assign(size_t(m_bins), 0.0);
    m_voicedNext.assign(size_t(m_bins), 0.0);
    m_emission.assign(size_t(m_bins), 0.0);
    m_emissionCandidate.assign(size_t(m_bins), -1);
    m_recentPower.assign(
        size_t(std::max(1L, std::lround(onsetSeconds * m_inputSampleRate / stepSize))), 0.0);

    // A second-order Butterworth low pass (bilinear, prewarped) two octaves above the highest
    // fundamental: it keeps the harmonics that carry the period and drops most of a white
    // noise's power.
    const double cutoff = std::min(4.0 * m_maxFrequency, 0.45 * m_inputSampleRate);
    const double k = std::tan(M_PI * cutoff / m_inputSampleRate), q = M_SQRT1_2;
    const double norm = 1.0 / (1.0 + k / q + k * k);
    m_lowPass[0] = k * k * norm;
    m_lowPass[1] = 2.0 * m_lowPass[0];
    m_lowPass[2] = m_lowPass[0];
    m_lowPass[3] = 2.0 * (k * k - 1.0) * norm;
    m_lowPass[4] = (1.0 - k / q + k * k) * norm;
    reset();
    return true;
}

void Pitch::reset() {
    std::fill(m_voiced.begin(), m_voiced.end(), 0.0);
    m_unvoiced = 1.0;
    std::fill(m_recentPower.begin(), m_recentPower.end(), 0.0);
    m_recentNext = 0;
    m_sinceOnset = int(m_recentPower.size());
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

    const bool struck = onset(unsigned(std::lround(e.centre * m_inputSampleRate)));
    // Outputs without features are left out of the set: one allocation fewer per block.
    FeatureList notes;
    trackNote(e, struck, seconds(timestamp) + e.centre, notes);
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
    const double lowestCentre = 0.5 * (m_window + minLag) / m_inputSampleRate;
    m_candidateCount = 0;
    m_voicedProbability = 0.0;
    double lowest = 1.0;
    if (power / m_blockSize >= silentPower && minLag + 1 < m_maxLag) {
        lowPass();
        differenceFunction();

        // Cumulative mean normalisation: d'(tau) = d(tau) / ((1 / tau) sum_{j=1..tau} d(j)).
        double running = 0.0;
        m_normalised[0] = 1.0;
        for (unsigned int tau = 1; tau <= m_maxLag; ++tau) {
            running += m_difference[tau];
            m_normalised[tau] = running > 0.0 ? m_difference[tau] * tau / running : 1.0;
        }
        for (unsigned int tau = minLag; tau < m_maxLag; ++tau)
            lowest = std::min(lowest, m_normalised[tau]);
        findCandidates(minLag);
    }

    const int chosen = decode();
    const double aperiodic = std::clamp(1.0 - lowest, 0.0, 1.0);
    if (chosen < 0) return {0.0f, float(aperiodic), lowestCentre};
    const Candidate &c = m_candidates[size_t(chosen)];
    return {float(c.f0), float(std::clamp(1.0 - c.dip, 0.0, 1.0)), centreOf(c.f0)};
}

// Seconds from the block start to the middle of the samples that the difference compares at
// the period of f0: the window and one period after it.
double Pitch::centreOf(double f0) const {
    return 0.5 * (m_window + m_inputSampleRate / f0) / m_inputSampleRate;
}

int Pitch::binOf(double f0) const {
    const long bin = std::lround(12.0 * binsPerSemitone * std::log2(f0 / m_binLowest));
    return int(std::clamp(bin, 0L, long(m_bins - 1)));
}

// Filtered in place from a state at rest: the filter settles within a few samples of the
// block start, a fraction of a period even at the highest fundamental.
void Pitch::lowPass() {
    const double b0 = m_lowPass[0], b1 = m_lowPass[1], b2 = m_lowPass[2];
    const double a1 = m_lowPass[3], a2 = m_lowPass[4];
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (unsigned int i = 0; i < m_blockSize; ++i) {
        const double x = m_mono[i];
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        m_mono[i] = y;
    }
}

// Every threshold s chooses the first dip below it, where the first run of lags below s is
// deepest: so the dips that are deeper than every earlier one are the only ones chosen, the
// k-th for thresholds between its depth and that of the one before. A threshold below every
// dip chooses none; that mass goes in part to the deepest dip (see fallbackShare).
void Pitch::findCandidates(unsigned int minLag) {
    const std::vector<double> &d = m_normalised;
    const double b = 2.0 / m_threshold - 2.0; // Beta(2, b) with the mean m_threshold
    double above = 2.0;                       // the depth of the last dip chosen so far
    for (unsigned int tau = minLag; tau < m_maxLag; ++tau) {
        // A dip that merely continues one below minLag belongs to a higher frequency.
        if (!(d[tau] < d[tau - 1] && d[tau] <= d[tau + 1]) || d[tau] >= above) continue;
        const double share = thresholdShare(above, b) - thresholdShare(d[tau], b);
        above = d[tau];
        // The normalisation leans every dip towards shorter lags, the more the broader the dip,
        // and in noise a broad dip breaks into many (a low sine at 0 dB SNR reads up to a
        // semitone sharp): the period is where the plain difference is least within an eighth
        // of the lag, refined by a parabola fitted around it. Dips of one period so come to
        // the same place and add up.
        const std::vector<double> &raw = m_difference;
        const unsigned int reach = std::max(1u, tau / 8);
        unsigned int at = tau;
        const unsigned int last = std::min(m_maxLag - 1, tau + reach);
        for (unsigned int t = std::max(minLag, tau - reach); t <= last; ++t)
            if (raw[t] < raw[at]) at = t;
        const double period = at + vertex(at);
        const double f0 = m_inputSampleRate / period;
        if (!std::isfinite(f0)) continue;
        m_candidates[m_candidateCount++] = {f0, share, d[tau]};
    }
    if (m_candidateCount == 0) return;
    // A tone whose even partials outweigh the rest dips at half its period too, where the odd
    // ones alone differ; the thresholds above that dip would all choose the octave above. A
    // later dip at twice the period and much deeper is the tone's own period, and takes the
    // earlier dip's share.
    for (size_t j = 0; j + 1 < m_candidateCount; ++j) {
        for (size_t k = j + 1; k < m_candidateCount; ++k) {
            const double ratio = m_candidates[j].f0 / m_candidates[k].f0;
            if (ratio > 2.1) break; // periods only grow from here
            if (std::fabs(ratio / 2.0 - 1.0) > 0.03) continue;
            if (m_candidates[k].dip < subharmonicDepth * m_candidates[j].dip &&
                m_candidates[j].dip - m_candidates[k].dip > subharmonicMargin) {
                m_candidates[k].probability += m_candidates[j].probability;
                m_candidates[j].probability = 0.0;
                break;
            }
        }
    }
    Candidate &deepest = m_candidates[m_candidateCount - 1];
    deepest.probability += fallbackShare * thresholdShare(deepest.dip, b) *
                           std::clamp(1.0 - deepest.dip / noiseDip, 0.0, 1.0);

    // A block that reaches across a tone's edge is periodic only in part, or not at all in the
    // samples compared.
    const Candidate *likeliest = &deepest;
    for (size_t i = 0; i < m_candidateCount; ++i)
        if (m_candidates[i].probability > likeliest->probability) likeliest = &m_candidates[i];
    const double length = m_window + m_inputSampleRate / likeliest->f0;
    if (!heldAcrossRegion(unsigned(std::min<double>(length, m_blockSize)))) {
        m_candidateCount = 0;
        return;
    }
    for (size_t i = 0; i < m_candidateCount; ++i)
        m_voicedProbability += m_candidates[i].probability;
}

// The offset from lag at of the vertex of the least-squares parabola through the plain
// difference over a fiftieth of the lag on each side (its neighbours alone for short lags):
// the wider fit averages out the ripple that noise puts on a broad dip.
double Pitch::vertex(unsigned int at) const {
    const int h = int(std::max(1u, at / 50));
    const int lo = -std::min(h, int(at) - 1), hi = std::min(h, int(m_maxLag - at));
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, y0 = 0.0, y1 = 0.0, y2 = 0.0;
    for (int x = lo; x <= hi; ++x) {
        const double y = m_difference[size_t(int(at) + x)], xx = double(x) * x;
        s0 += 1.0;
        s1 += x;
        s2 += xx;
        s3 += xx * x;
        s4 += xx * xx;
        y0 += y;
        y1 += x * y;
        y2 += xx * y;
    }
    // Normal equations of y = p + q x + r x^2, solved by Cramer's rule.
    const double det =
        s0 * (s2 * s4 - s3 * s3) - s1 * (s1 * s4 - s2 * s3) + s2 * (s1 * s3 - s2 * s2);
    if (!(std::fabs(det) > 0.0)) return 0.0;
    const double q =
        (s0 * (y1 * s4 - s3 * y2) - y0 * (s1 * s4 - s2 * s3) + s2 * (s1 * y2 - y1 * s2)) / det;
    const double r =
        (s0 * (s2 * y2 - y1 * s3) - s1 * (s1 * y2 - y1 * s2) + y0 * (s1 * s3 - s2 * s2)) / det;
    if (!(r > 0.0)) return 0.0;
    return std::clamp(-q / (2.0 * r), double(lo), double(hi));
}

bool Pitch::heldAcrossRegion(unsigned int length) const {
    const double first = m_energy[length / 2] - m_energy[0];
    const double second = m_energy[length] - m_energy[length / 2];
    // The block's tail, beyond the samples compared, may hold all of its sound.
    if (first + second < silentPower * length) return false;
    return std::min(first, second) >= edgeShare * std::max(first, second);
}

// One step of the best-path recursion over the states "voiced at pitch bin j" and "unvoiced".
// Voiced states are reached only where this frame has a candidate, so the work is the number
// of candidates times the width of a jump. Returns the candidate of the best state if that is
// voiced, else -1.
int Pitch::decode() {
    for (size_t i = 0; i < m_candidateCount; ++i) {
        // A share this small is no evidence, and its products would sink towards denormals.
        if (!(m_candidates[i].probability > 1e-12)) continue;
        const int bin = binOf(m_candidates[i].f0);
        const double p = trust * m_candidates[i].probability;
        const int before = m_emissionCandidate[size_t(bin)];
        if (before < 0 || m_candidates[size_t(before)].probability < m_candidates[i].probability)
            m_emissionCandidate[size_t(bin)] = int(i);
        m_emission[size_t(bin)] += p;
    }
    const double unvoicedEmission = (1.0 - trust * m_voicedProbability) / m_bins;

    double bestVoiced = 0.0;
    for (double v : m_voiced) bestVoiced = std::max(bestVoiced, v);
    const double stay = 1.0 - switchProbability;
    double best = 0.0;
    int bestBin = -1;
    for (int j = 0; j < m_bins; ++j) {
        m_voicedNext[size_t(j)] = 0.0;
        if (m_emission[size_t(j)] <= 0.0) continue;
        double from = std::max(switchProbability * m_unvoiced, leapWeight * bestVoiced);
        const int lo = std::max(0, j - maxJump), hi = std::min(m_bins - 1, j + maxJump);
        for (int i = lo; i <= hi; ++i) {
            const double weight = 1.0 - std::abs(i - j) / double(maxJump + 1);
            from = std::max(from, stay * weight * m_voiced[size_t(i)]);
        }
        const double score = m_emission[size_t(j)] * from;
        m_voicedNext[size_t(j)] = score;
        if (score > best) {
            best = score;
            bestBin = j;
        }
    }
    const double unvoiced =
        unvoicedEmission * std::max(stay * m_unvoiced, switchProbability * bestVoiced);
    const double scale = std::max(best, unvoiced);
    for (int j = 0; j < m_bins; ++j) m_voiced[size_t(j)] = m_voicedNext[size_t(j)] / scale;
    m_unvoiced = unvoiced / scale;

    const int chosen = best > unvoiced ? m_emissionCandidate[size_t(bestBin)] : -1;
    for (size_t i = 0; i < m_candidateCount; ++i) {
        const int bin = binOf(m_candidates[i].f0);
        m_emission[size_t(bin)] = 0.0;
        m_emissionCandidate[size_t(bin)] = -1;
    }
    return chosen;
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

// The power of the step of samples around the frame's centre against the previous frames'.
bool Pitch::onset(unsigned int centreSample) {
    const unsigned int from =
        std::min(m_blockSize, centreSample - std::min(centreSample, m_stepSize / 2));
    const unsigned int to = std::min(m_blockSize, from + std::max(1u, m_stepSize));
    double power = 0.0;
    for (unsigned int i = from; i < to; ++i) power += m_mono[i] * m_mono[i];
    power /= std::max(1u, to - from);
    double least = power;
    for (double p : m_recentPower) least = std::min(least, p);
    m_recentPower[m_recentNext] = power;
    m_recentNext = (m_recentNext + 1) % m_recentPower.size();
    const bool rise = power >= silentPower && power > onsetRise * least &&
                      m_sinceOnset >= int(m_recentPower.size());
    m_sinceOnset = rise ? 0 : std::min(m_sinceOnset + 1, int(m_recentPower.size()));
    return rise;
}

void Pitch::trackNote(const Estimate &e, bool struck, double centre, FeatureList &notes) {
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
    // A new attack under a held pitch ends the note that sounded, however alike the two.
    if (m_note >= 0 && struck) endNote(std::min(m_noteEnd, centre - half), notes);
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
