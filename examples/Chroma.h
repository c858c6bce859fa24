#ifndef MIRL_EXAMPLES_CHROMA_H
#define MIRL_EXAMPLES_CHROMA_H

#include <array>
#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Pitch-class profile per block and the musical key it suggests (see Chroma.cpp).
class Chroma : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    explicit Chroma(float inputSampleRate);

    Chroma(const Chroma &) = delete; // the adapter registers our address
    Chroma &operator=(const Chroma &) = delete;

    std::string getIdentifier() const override { return "chroma"; }
    std::string getName() const override { return "Chroma and key"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    unsigned int getPreferredBlockSize() const override { return 8192; }
    unsigned int getPreferredStepSize() const override { return 4096; }
    unsigned int getMinChannelCount() const override { return 1; }
    unsigned int getMaxChannelCount() const override { return 64; }
    OutputList getOutputDescriptors() const override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

    // The name of key 0..23: 0..11 are C major .. B major, 12..23 C minor .. B minor.
    static std::string keyName(int key);

private:
    using Profile = std::array<double, 12>;

    bool chromaOf(const float *const *inputBuffers, Profile &chroma);
    int bestKey(const Profile &smoothed, double &lead) const;

    // Parameters.
    float m_tuning;
    float m_minFrequency;
    float m_maxFrequency;
    float m_keyMemory;

    // Configuration, fixed by initialise.
    unsigned int m_channels = 0;
    unsigned int m_stepSize = 0;
    unsigned int m_blockSize = 0;
    std::vector<double> m_magnitude; // per bin, averaged over channels; sized at initialise

    // Key state, cleared by reset.
    Profile m_smoothed{};
    int m_key = -1;       // key last reported, -1 before the first
    int m_candidate = -1; // a different best key, waiting to hold
    int m_candidateFrames = 0;
    double m_candidateTime = 0.0;
};

#endif
