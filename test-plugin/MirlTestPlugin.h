#ifndef MIRL_TEST_PLUGIN_MIRLTESTPLUGIN_H
#define MIRL_TEST_PLUGIN_MIRLTESTPLUGIN_H

#include <map>
#include <string>
#include <vector>

#include "plugin-model/Plugin.h"
#include "plugin-model/RealTime.h"

// The plugin the library offers, so that hosts can check their handling of every kind of
// output: eight outputs follow a fixed synthetic schedule driven by ten instants and by the
// block number, two are computed from the input blocks. One parameter, "produce_output",
// switches all output off. The frequency-domain variant takes spectra and turns each block back
// into samples before summarising it; otherwise the two variants behave the same.
class MirlTestPlugin : public _MirlPlugin::Mirl::Plugin {
public:
    using RealTime = _MirlPlugin::Mirl::RealTime;

    // The number of outputs getOutputDescriptors lists.
    static constexpr int outputCount = 10;

    MirlTestPlugin(float inputSampleRate, bool frequencyDomainInput);
    ~MirlTestPlugin() override;

    MirlTestPlugin(const MirlTestPlugin &) = delete; // the adapter registers our address
    MirlTestPlugin &operator=(const MirlTestPlugin &) = delete;

    std::string getIdentifier() const override;
    std::string getName() const override;
    std::string getDescription() const override;
    std::string getMaker() const override;
    std::string getCopyright() const override;
    int getPluginVersion() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    ProgramList getPrograms() const override;
    std::string getCurrentProgram() const override;
    void selectProgram(std::string name) override;

    bool initialise(unsigned int channels, unsigned int stepSize, unsigned int blockSize) override;
    void reset() override;
    InputDomain getInputDomain() const override;
    unsigned int getPreferredBlockSize() const override;
    unsigned int getPreferredStepSize() const override;
    unsigned int getMinChannelCount() const override;
    unsigned int getMaxChannelCount() const override;

    // Also (re)fills the identifier-to-index map by which every feature is filed.
    OutputList getOutputDescriptors() const override;

    // Empty while "produce_output" is off. Otherwise the synthetic features of the window from
    // timestamp to one step later, then one "input-summary" and one "input-timestamp" feature.
    FeatureSet process(const float *const *inputBuffers, RealTime timestamp) override;
    // Empty while "produce_output" is off. Otherwise everything from the end of the last window
    // on, and the rest of the fixed-rate outputs. May be called more than once.
    FeatureSet getRemainingFeatures() override;

    // The synthetic features of one window: [start, start + one step) when final is false,
    // [start, forever) when it is true. Advances the block count and the last window end.
    FeatureSet featuresFrom(RealTime start, bool final);

private:
    // The input sample rate as the whole number of Hz that frame conversions take.
    unsigned int sampleRateForFrames() const;
    // Recomputes m_windowLength from the step size and the input rate.
    void updateWindowLength();
    // Appends the feature to the list of the output at that position in the output table.
    void file(FeatureSet &set, int output, Feature &&feature);
    float summariseTimeDomain(const float *samples) const;
    float summariseFrequencyDomain(const float *bins);

    bool m_frequencyDomainInput;
    bool m_produceOutput;
    int m_blockCount;
    std::vector<RealTime> m_instantTimes;
    // What each instant of m_instantTimes gives the other instant-driven outputs, computed with
    // the list at construction (the list never changes): the "curve-vsr" time, the
    // "notes-regions" start and duration. m_latestInstantDriven is the latest of these times and
    // the instants.
    struct InstantSchedule {
        RealTime half;
        RealTime noteStart;
        RealTime noteDuration;
    };
    std::vector<InstantSchedule> m_instantSchedule;
    RealTime m_latestInstantDriven;
    unsigned int m_channelCount;
    unsigned int m_stepSize;
    unsigned int m_blockSize;
    RealTime m_lastBlockEnd;
    // One step at the whole input rate, as set by the last successful initialise; without a
    // rate of at least 1 Hz a window has no length and ends where it starts.
    RealTime m_windowLength;
    bool m_windowHasLength;
    // Written by the const getOutputDescriptors, which is where the output order is decided.
    mutable std::map<std::string, int> m_outputIndexById;
    // What the map holds for each output's identifier, by table position, so that filing a
    // feature needs no text lookup; taken from the map each time getOutputDescriptors fills it.
    // Unused (false) until then.
    mutable int m_outputIndexCache[outputCount];
    mutable bool m_outputIndicesCached;
    // Inverse-transform input and output, 4 x blockSize doubles from the first 64-byte boundary
    // in it; grown, never shrunk, so that a steady run allocates nothing here after its first
    // block.
    std::vector<double> m_transformScratch;
};

#endif
