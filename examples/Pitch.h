#ifndef MIRL_EXAMPLES_PITCH_H
#define MIRL_EXAMPLES_PITCH_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Fundamental frequency, voicing and notes of a monophonic signal (see Pitch.cpp).
class Pitch : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    explicit Pitch(float inputSampleRate);

    Pitch(const Pitch &) = delete; // the adapter registers our address
    Pitch &operator=(const Pitch &) = delete;

    std::string getIdentifier() const override { return "pitch"; }
    std::string getName() const override { return "Pitch"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    InputDomain getInputDomain() const override { return TimeDomain; }
    unsigned int getPreferredBlockSize() const override { return 2048; }
    unsigned int getPreferredStepSize() const override { return 512; }
    unsigned int getMinChannelCount() const override { return 1; }
    unsigned int getMaxChannelCount() const override { return 64; }
    OutputList getOutputDescriptors() const override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

    // The name of a MIDI note number, such as "A4" for 69 or "C#3" for 49.
    static std::string noteName(int midiNote);

private:
    // One frame's result.
    struct Estimate {
        float f0;      // Hz, 0 when unvoiced
        float voicing; // 0..1
        double centre; // seconds from the block start to the middle of the samples compared
    };
    // A period the block may have: a dip of the normalised difference and the share of
    // aperiodicity thresholds that would choose it.
    struct Candidate {
        double f0;          // Hz, refined by a parabola
        double probability; // 0..1
        double dip;         // the normalised difference there
    };

    Estimate estimate(const float *const *inputBuffers);
    void lowPass();
    void differenceFunction();
    void findCandidates(unsigned int minLag);
    double vertex(unsigned int at) const;
    bool heldAcrossRegion(unsigned int length) const;
    int decode();
    double centreOf(double f0) const;
    bool onset(unsigned int centreSample);
    int binOf(double f0) const;
    void trackNote(const Estimate &e, bool struck, double frameTime, FeatureList &notes);
    void endNote(double endTime, FeatureList &notes);

    // Parameters.
    float m_minFrequency;
    float m_maxFrequency;
    float m_threshold;
    float m_minNoteMs;

    // Configuration, fixed by initialise.
    unsigned int m_channels = 0;
    unsigned int m_stepSize = 0;
    unsigned int m_blockSize = 0;
    unsigned int m_window = 0; // samples compared at each lag
    unsigned int m_maxLag = 0; // longest period searched, samples
    unsigned int m_fftSize = 0;
    int m_bins = 0;           // pitch states of the tracker
    double m_binLowest = 0.0; // Hz at bin 0
    double m_lowPass[5] = {}; // biquad b0, b1, b2, a1, a2

    // Work buffers, sized at initialise so that process does not allocate.
    std::vector<double> m_mono, m_re, m_im, m_reOut, m_imOut, m_energy;
    std::vector<double> m_crossRe, m_crossIm;     // cross spectrum, bins 0 .. n/2
    std::vector<double> m_twiddleRe, m_twiddleIm; // e^(2 pi i k / n), k < n/2
    std::vector<double> m_difference;             // d(tau), tau = 0 .. m_maxLag
    std::vector<double> m_normalised;             // cumulative mean normalised d'(tau)
    std::vector<Candidate> m_candidates;          // this block's, longest period last
    size_t m_candidateCount = 0;
    double m_voicedProbability = 0.0; // sum of the candidates' probabilities

    // Tracker state, cleared by reset: the best path's score ending in each voiced pitch bin
    // (relative to the best state, so 1 at most) and ending unvoiced.
    std::vector<double> m_voiced, m_voicedNext, m_emission;
    std::vector<int> m_emissionCandidate; // candidate index per bin, -1 for none
    double m_unvoiced = 1.0;
    std::vector<double> m_recentPower; // central step power of the last frames, ring
    size_t m_recentNext = 0;
    int m_sinceOnset = 0; // frames since the last onset

    // Note tracking, cleared by reset.
    int m_note = -1;          // current note, -1 when none
    double m_noteStart = 0.0; // seconds
    double m_noteEnd = 0.0;   // end of its last frame, seconds
    int m_candidate = -1;     // a different note seen in the latest frames
    int m_candidateFrames = 0;
    double m_candidateStart = 0.0;
    int m_unvoicedFrames = 0; // unvoiced frames since the note's last voiced one
};

#endif
