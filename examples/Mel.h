#ifndef MIRL_EXAMPLES_MEL_H
#define MIRL_EXAMPLES_MEL_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Mel spectrogram and mel-frequency cepstral coefficients of each block; see Mel.cpp.
class Mel : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    // The power every band reads at least before the logarithm: 10 log10 gives -100 dB.
    static constexpr double floorPower = 1e-10;

    // The Slaney mel scale: linear below 1 kHz, logarithmic above.
    static double hzToMel(double hz);
    static double melToHz(double mel);

    explicit Mel(float inputSampleRate);

    Mel(const Mel &) = delete; // the adapter registers our address
    Mel &operator=(const Mel &) = delete;

    std::string getIdentifier() const override { return "mel"; }
    std::string getName() const override { return "Mel spectrogram and MFCC"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    unsigned int getPreferredBlockSize() const override { return 2048; }
    unsigned int getPreferredStepSize() const override { return 512; }
    OutputList getOutputDescriptors() const override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

    // Frames on each side of the delta regression.
    static constexpr int deltaReach = 2;

private:
    void emitDelta(long frame, FeatureSet &features);

    // The bands + 2 edge frequencies in Hz, equally spaced in mel, for the current parameters.
    std::vector<double> edges() const;
    double maxFrequency() const;
    unsigned int coefficientCount() const;

    // Parameters.
    float m_bands = 128.0f;
    float m_minFrequency = 0.0f;
    float m_maxFrequency = 0.0f; // 0: half the sample rate
    float m_coefficients = 20.0f;
    float m_power = 0.0f; // 1: "mel" in linear power instead of dB

    // Filters, fixed by initialise: band m weighs bins m_first[m] .. m_first[m] + m_count[m] - 1
    // with m_weights[m_offset[m] ..]. Each bin meets at most two triangles, so the list holds
    // at most twice the bins.
    unsigned int m_bins = 0; // block / 2 + 1; 0 until initialised
    unsigned int m_step = 0;
    std::vector<unsigned int> m_first, m_count, m_offset;
    std::vector<double> m_weights;
    // The orthonormal DCT-II, coefficient q's row at m_dct[q * bands].
    std::vector<double> m_dct;
    // Per block: power per bin, and the band values in dB.
    std::vector<double> m_binPower, m_bandDb;
    // The MFCCs and block times of the last 2 deltaReach + 1 blocks, a ring indexed by block
    // number, for "mfcc-delta", which needs deltaReach blocks after its own; cleared by reset.
    std::vector<std::vector<float>> m_recent;
    std::vector<RealTime> m_recentTimes;
    long m_blocks = 0; // seen since initialise or reset
    bool m_ended = false;
};

#endif
