/*
 * Turns blocks of spectra into a strength curve and a list of onset times. initialise sizes the
 * detector and picker and must succeed before process yields anything. Each process call then
 * reduces the spectra to magnitudes, the magnitudes to one strength value, and hands that to the
 * picker, which reports onsets some frames late.
 */
#ifndef MIRL_EXAMPLES_ONSETS_H
#define MIRL_EXAMPLES_ONSETS_H

#include <string>
#include <vector>

#include "examples/OnsetDetector.h"
#include "plugin-model/Plugin.h"

// Note onsets from the rise of the log-compressed spectrum in quarter-tone bands (see
// Onsets.cpp and OnsetDetector.h).
class Onsets : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    explicit Onsets(float inputSampleRate);

    Onsets(const Onsets &) = delete; // the adapter registers our address
    Onsets &operator=(const Onsets &) = delete;

    std::string getIdentifier() const override { return "onsets"; }
    std::string getName() const override { return "Onsets"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
    int getPluginVersion() const override { return 1; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    // Also passes both settings to the picker at once, so a change needs no new initialise.
    void setParameter(std::string identifier, float value) override;

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    unsigned int getPreferredBlockSize() const override { return 1024; }
    // At 44100 Hz this is 11.6 ms a frame, so the picker's 70 ms of look-ahead rounds to 6 frames.
    unsigned int getPreferredStepSize() const override { return 512; }
    unsigned int getMinChannelCount() const override { return 1; }
    unsigned int getMaxChannelCount() const override { return 64; }
    OutputList getOutputDescriptors() const override;

    // Refused arguments return false before any member is touched.
    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

private:
    // Converts the times in m_found, raising negative ones to 0.
    FeatureList onsetFeatures() const;

    // Parameters.
    float m_thresholdDb;
    float m_minIntervalMs;

    // Configuration, fixed by initialise.
    unsigned int m_channels = 0;
    unsigned int m_stepSize = 0;
    unsigned int m_blockSize = 0;

    // Running state, cleared by reset.
    mirl_examples::OnsetStrength m_strength;
    mirl_examples::OnsetPicker m_picker;
    std::vector<float> m_magnitudes; // this block's magnitude spectrum
    // Emptied before each use, since the picker only appends.
    std::vector<double> m_found;     // onset times decided in this call, seconds
};

#endif
