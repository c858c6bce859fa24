#ifndef MIRL_EXAMPLES_SPECTRALSHAPE_H
#define MIRL_EXAMPLES_SPECTRALSHAPE_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Centroid, spread, rolloff, flatness, flux, levels and magnitudes of each spectrum; see
// SpectralShape.cpp.
class SpectralShape : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    // What "rms" and "block-rms" read at and below, silence included.
    static constexpr double floorDb = -120.0;
    // "block-rms" leaves out the samples where the Hann window is below this: there the
    // spectrum's rounding, divided by the window, would outweigh the sample.
    static constexpr double minWindow = 1e-4;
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
    double blockMeanSquare(const float *bins);

    unsigned int m_blockSize = 0;
    std::vector<double> m_magnitude, m_previous; // per bin, linear, a full-scale sine = 1
    // The block back from its spectrum, for "block-rms": the full spectrum and the windowed
    // block (re, im), and for a block that is not a power of two the transform of the chirp
    // that Bluestein's algorithm convolves with, all sized at initialise.
    unsigned int m_chirpSize = 0; // 0 for a power-of-two block
    std::vector<double> m_re, m_im, m_outRe, m_outIm, m_chirpRe, m_chirpIm, m_kernelRe, m_kernelIm;
    std::vector<unsigned int> m_kept; // sample indices where the window is at least minWindow
    std::vector<double> m_inverseWindow;
};

#endif
