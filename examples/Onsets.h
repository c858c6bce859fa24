#ifndef MIRL_EXAMPLES_ONSETS_H
#define MIRL_EXAMPLES_ONSETS_H

#include <string>
#include <vector>

#include "plugin-model/Plugin.h"

// Note onsets from the rise of the log-compressed magnitude spectrum (see Onsets.cpp).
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
    std::string getCopyright() const override { return "Public domain"; }
    int getPluginVersion() const override { return 1; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    unsigned int getPreferredBlockSize() const override { return 1024; }
    unsigned int getPreferredStepSize() const override { return 512; }
    unsigned int getMinChannelCount() const override { return 1; }
    unsigned int getMaxChannelCount() const override { return 64; }
    OutputList getOutputDescriptors() const override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

private:
    struct Frame {
        float value; // detection function, dB
        bool louder; // total power rose since the previous frame
        double time; // seconds: the instant this frame stands for
    };

    float spectralRise(const float *const *inputBuffers, bool &louder);
    void pickPeaks(bool final, FeatureList &onsets);
    bool isOnset(long n, long newest);

    // Parameters.
    float m_thresholdDb;
    float m_minIntervalMs;

    // Configuration, fixed by initialise.
    unsigned int m_channels = 0;
    unsigned int m_stepSize = 0;
    unsigned int m_blockSize = 0;
    long m_maxWindow = 1;  // frames on each side a peak must dominate
    long m_medianPast = 1; // frames before a candidate in its median window

    // Running state, cleared by reset.
    std::vector<float> m_previous; // last frame's compressed spectrum, dB per bin
    std::vector<float> m_current;
    double m_previousPower = 0.0;
    bool m_havePrevious = false;
    std::vector<Frame> m_frames;  // ring of the latest frames, indexed by frame number
    long m_frameCount = 0;        // frames seen
    long m_nextCandidate = 0;     // first frame not yet decided
    double m_lastOnset = -1e30;   // seconds
    std::vector<float> m_scratch; // median window, sized at initialise
};

#endif
