#ifndef MIRL_EXAMPLES_TEMPO_H
#define MIRL_EXAMPLES_TEMPO_H

#include <string>
#include <vector>

#include "examples/OnsetDetector.h"
#include "plugin-model/Plugin.h"

// Tempo and beats from the periodicity of the onset strength (see Tempo.cpp).
class Tempo : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    explicit Tempo(float inputSampleRate);

    Tempo(const Tempo &) = delete; // the adapter registers our address
    Tempo &operator=(const Tempo &) = delete;

    std::string getIdentifier() const override { return "tempo"; }
    std::string getName() const override { return "Tempo and beats"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "Mirl SDK examples"; }
    std::string getCopyright() const override { return "Freely redistributable (MIT licence)"; }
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
    double frameRate() const { return m_inputSampleRate / double(m_stepSize); }
    // Frames per second of the envelope analysed: the blocks' rate, pooled down to at most
    // 200 Hz so that small steps cannot make the final pass slow.
    double analysisRate() const { return frameRate() / double(m_pool); }
    double bestTempo(const std::vector<float> &envelope, size_t first, size_t end, double lowBpm,
                     double highBpm, double priorBpm, double priorOctaves) const;
    double metricalLevel(const std::vector<float> &envelope, double bpm) const;
    std::vector<size_t> trackBeats(const std::vector<float> &envelope, double bpm) const;

    // Parameters.
    float m_minTempo;
    float m_maxTempo;

    // Configuration, fixed by initialise.
    unsigned int m_channels = 0;
    unsigned int m_stepSize = 0;
    unsigned int m_blockSize = 0;
    size_t m_pool = 1; // blocks per envelope value

    // Running state, cleared by reset.
    mirl_examples::OnsetStrength m_strength;
    std::vector<float> m_magnitudes; // this block's magnitude spectrum
    mirl_examples::OnsetPicker m_picker;
    std::vector<double> m_found;      // onsets the picker decided in this call, seconds
    size_t m_onsets = 0;              // onsets so far: with too few there is no beat to find
    std::vector<float> m_envelope;    // the largest onset strength of every m_pool blocks so far
    std::vector<unsigned int> m_peak; // the block of each envelope value within its group
    size_t m_blocks = 0;              // blocks seen
    float m_groupMax = 0.0f;          // the group being filled
    unsigned int m_groupPeak = 0;
    double m_firstTime = 0.0; // seconds: the first block's timestamp
    bool m_finished = false;  // getRemainingFeatures has delivered the results
};

#endif
