#ifndef MIRL_PLUGIN_MODEL_PLUGIN_H
#define MIRL_PLUGIN_MODEL_PLUGIN_H

#include <map>
#include <string>
#include <vector>

#include "plugin-model/PluginBase.h"
#include "plugin-model/RealTime.h"

namespace _MirlPlugin {
namespace Mirl {

// A feature-extraction plugin. The host constructs it with the input sample rate, calls
// initialise once, process once per block, getRemainingFeatures after the last block, and may
// reset between runs. One object must not be called from two threads at once.
class Plugin : public PluginBase {
public:
    enum InputDomain { TimeDomain = 0, FrequencyDomain = 1 };

    struct OutputDescriptor {
        enum SampleType {
            OneSamplePerStep = 0,  // one feature per process call, at the block's time
            FixedSampleRate = 1,   // equally spaced at sampleRate, whatever the step size
            VariableSampleRate = 2 // each feature carries its own timestamp
        };

        std::string identifier;
        std::string name;
        std::string description;
        std::string unit;
        bool hasFixedBinCount = false;
        unsigned int binCount = 0;
        // May be shorter than binCount.
        std::vector<std::string> binNames;
        bool hasKnownExtents = false;
        float minValue = 0.0f;
        float maxValue = 0.0f;
        bool isQuantized = false;
        float quantizeStep = 0.0f;
        SampleType sampleType = OneSamplePerStep;
        // Features per second, for FixedSampleRate outputs.
        float sampleRate = 0.0f;
        bool hasDuration = false;
    };

    typedef std::vector<OutputDescriptor> OutputList;

    struct Feature {
        // When false the host derives the time from the output's sample type.
        bool hasTimestamp = false;
        RealTime timestamp;
        bool hasDuration = false;
        RealTime duration;
        std::vector<float> values;
        // An empty label reaches hosts as no label.
        std::string label;
    };

    typedef std::vector<Feature> FeatureList;
    // Keyed by output number, the output's position in getOutputDescriptors().
    typedef std::map<int, FeatureList> FeatureSet;

    std::string getType() const override { return "Feature Extraction Plugin"; }

    // True when the plugin accepts the configuration. Sizes are in sample frames.
    virtual bool initialise(unsigned int channels, unsigned int stepSize,
                            unsigned int blockSize) = 0;
    virtual void reset() = 0;
    virtual InputDomain getInputDomain() const = 0;

    // 0 means no preference.
    virtual unsigned int getPreferredBlockSize() const { return 0; }
    virtual unsigned int getPreferredStepSize() const { return 0; }
    virtual unsigned int getMinChannelCount() const { return 1; }
    virtual unsigned int getMaxChannelCount() const { return 1; }

    virtual OutputList getOutputDescriptors() const = 0;

    // One buffer per channel. Time domain: blockSize samples each. Frequency domain:
    // blockSize / 2 + 1 bins as interleaved (real, imaginary) float pairs, bin 0 first.
    virtual FeatureSet process(const float *const *inputBuffers, RealTime timestamp) = 0;
    virtual FeatureSet getRemainingFeatures() = 0;

protected:
    explicit Plugin(float inputSampleRate) : m_inputSampleRate(inputSampleRate) {}

    // Hz, fixed at construction.
    float m_inputSampleRate;
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
