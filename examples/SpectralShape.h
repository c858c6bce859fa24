#ifndef MIRL_EXAMPLES_SPECTRALSHAPE_H
#define MIRL_EXAMPLES_SPECTRALSHAPE_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Centroid, spread, rolloff, flatness, flux, level and magnitudes of each spectrum; see
// SpectralShape.cpp.
class SpectralShape : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    // What "rms" reads at and below, silence included.
    static constexpr double floorDb = -120.0;
    // The share of the energy below "rolloff".
    static constexpr double rolloffFraction = 0.85;

    explicit SpectralShape(float inputSampleRate);

    std::string getIdentifier() const override { return "spectral-shape"; }
    std::string getName() const override { return "Spectral shape"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    unsigned int getPreferredBlockSize() const override { return 2048; }
    unsigned int getPreferredStepSize() const override { return 1024; }

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    OutputList getOutputDescriptors() const override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override { return FeatureSet(); }

private:
    unsigned int m_blockSize = 0;
    std::vector<double> m_magnitude, m_previous; // per bin, linear, a full-scale sine = 1
};

#endif
