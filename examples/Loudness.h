#ifndef MIRL_EXAMPLES_LOUDNESS_H
#define MIRL_EXAMPLES_LOUDNESS_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Programme loudness, loudness range and true peak of 1 to 32 channels; see Loudness.cpp.
class Loudness : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    // The finite value every dB output (LUFS, dBTP) reads at and below, silence included.
    static constexpr double floorDb = -120.0;
    static constexpr unsigned int maxChannels = 32;

    // One second-order section, y = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) x.
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    // The two stages of the K-weighting filter at a sample rate in Hz.
    static void kWeighting(double sampleRate, Biquad &shelf, Biquad &highPass);
    // Taps per phase of the 4x oversampling filter used for true peak, and its taps in
    // polyphase order: phase p's tap j is taps[p * trueTapsPerPhase + j].
    static constexpr unsigned int trueTapsPerPhase = 24;
    static std::vector<double> oversamplingTaps();

    // The "channel-layout" parameter's values: how channels are named and weighted.
    enum Layout { Standard = 0, Film = 1, Equal = 2 };
    // Each channel's name and BS.1770 weight (1.41 surrounds, 0 the LFE, else 1.0) for a
    // layout and a channel count.
    static void channelLayout(int layout, unsigned int channels, std::vector<std::string> &names,
                              std::vector<double> &weights);

    explicit Loudness(float inputSampleRate);

    std::string getIdentifier() const override { return "loudness"; }
    std::string getName() const override { return "Loudness"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    InputDomain getInputDomain() const override { return TimeDomain; }
    unsigned int getPreferredBlockSize() const override { return 4096; }
    unsigned int getPreferredStepSize() const override { return 4096; }
    unsigned int getMinChannelCount() const override { return 1; }
    unsigned int getMaxChannelCount() const override { return maxChannels; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    OutputList getOutputDescriptors() const override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

private:
    void endSubBlock(FeatureSet &features);
    long long knownLength() const;
    double integratedLoudness() const;
    double loudnessRange() const;
    double oversampledPeak(const float *x, unsigned int count);

    float m_layout = Standard;
    unsigned int m_channels = 1;
    unsigned int m_step = 0;
    std::vector<double> m_weights; // per channel; 0 leaves a channel out (LFE)
    Biquad m_shelf{}, m_highPass{};
    // Per channel: shelf and high-pass state (two each, transposed direct form II).
    std::vector<double> m_filterState;
    // Sample frames in one 100 ms sub-block, and how far the current one has got.
    unsigned int m_subBlockFrames = 0;
    unsigned int m_subBlockFill = 0;
    double m_subBlockSum = 0.0; // weighted sum of squares over channels so far
    // The last 30 sub-blocks' weighted sums of squares (3 s), a ring indexed by count % 30.
    double m_recent[30] = {};
    long long m_subBlocks = 0; // completed since the start
    long long m_frames = 0;    // consumed since the start
    // The end of the input as far as it is known: one past the last frame that was not exact
    // silence in every channel. The zeros a host pads the final block with are no programme,
    // and only those can follow it within the last step (see knownLength).
    long long m_lastSound = 0;
    // Frames that are input for sure while the current block is processed: up to its first
    // frame, or its last sound. Momentary and short-term values of sub-blocks that end later
    // are held until the next block (or getRemainingFeatures) shows whether they were input.
    long long m_sureFrames = 0;
    FeatureList m_held[2];             // momentary, short-term
    std::vector<long long> m_heldEnds; // the end frame of each held sub-block
    // Mean-square energies of every 400 ms gating block and every 3 s short-term window,
    // kept for the gated measures at the end (16 bytes per 100 ms of input).
    std::vector<double> m_gatingBlocks, m_shortTermBlocks;
    // True peak: the taps, and per channel the last trueTapsPerPhase - 1 samples followed by
    // the block (also what the K-weighting reads). Single precision: four points per vector
    // instruction, and ample for a level in dB.
    std::vector<float> m_peakTaps;
    std::vector<std::vector<float>> m_history;
    std::vector<double> m_peak; // per channel, linear
    bool m_ended = false;
};

#endif
