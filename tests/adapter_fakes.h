#ifndef MIRL_TESTS_ADAPTER_FAKES_H
#define MIRL_TESTS_ADAPTER_FAKES_H

// Small configurable plugins and their adapter, for driving the adapter through the flat
// descriptor exactly as a host would.

#include <functional>
#include <string>
#include <vector>

#include "adapter/PluginAdapterImpl.h"

namespace adapter_test {

using _MirlPlugin::Mirl::Plugin;
using _MirlPlugin::Mirl::PluginAdapterBase;
using _MirlPlugin::Mirl::PluginBase;
using _MirlPlugin::Mirl::RealTime;
typedef PluginAdapterBase::Impl Impl;

// Everything a fake plugin reports; one per adapter, read by every instance it creates.
struct FakeConfig {
    unsigned int apiVersion = 2;
    std::string identifier = "fake-plugin";
    std::string name = "Fake Plugin";
    std::string description = "A plugin for adapter tests";
    std::string maker = "Adapter tests";
    std::string copyright = "Public domain";
    int pluginVersion = 7;
    Plugin::InputDomain domain = Plugin::TimeDomain;
    PluginBase::ParameterList parameters;
    PluginBase::ProgramList programs;
    unsigned int preferredStep = 0, preferredBlock = 0, minChannels = 1, maxChannels = 1;

    // The outputs as the instance describes them now; the default is the fixed list below.
    std::function<Plugin::OutputList(const class FakePlugin &)> outputs;
    Plugin::OutputList fixedOutputs;

    // process returns script[n] on its n-th call (an empty set past the end); remaining is
    // returned by getRemainingFeatures.
    std::vector<Plugin::FeatureSet> script;
    Plugin::FeatureSet remaining;
};

// A plugin that records what reached it.
class FakePlugin : public Plugin {
public:
    FakePlugin(float rate, const FakeConfig &config)
        : Plugin(rate), values(config.parameters.size(), 0.0f), m_config(config) {
        ++live;
    }
    ~FakePlugin() override { --live; }

    static int live; // constructed minus destroyed, across all fakes

    unsigned int getMirlApiVersion() const override { return m_config.apiVersion; }
    std::string getIdentifier() const override { return m_config.identifier; }
    std::string getName() const override { return m_config.name; }
    std::string getDescription() const override { return m_config.description; }
    std::string getMaker() const override { return m_config.maker; }
    std::string getCopyright() const override { return m_config.copyright; }
    int getPluginVersion() const override { return m_config.pluginVersion; }

    ParameterList getParameterDescriptors() const override { return m_config.parameters; }
    float getParameter(std::string id) const override {
        for (size_t i = 0; i < m_config.parameters.size(); ++i)
            if (m_config.parameters[i].identifier == id) return values.at(i);
        return -99.0f;
    }
    void setParameter(std::string id, float value) override {
        setCalls.push_back(id);
        for (size_t i = 0; i < m_config.parameters.size(); ++i)
            if (m_config.parameters[i].identifier == id) values.at(i) = value;
    }

    ProgramList getPrograms() const override { return m_config.programs; }
    std::string getCurrentProgram() const override { return currentProgram; }
    void selectProgram(std::string name) override {
        selected.push_back(name);
        currentProgram = name;
    }

    bool initialise(unsigned int c, unsigned int s, unsigned int b) override {
        // The attempt is recorded even when refused, so outputs may follow it either way.
        channels = c;
        step = s;
        block = b;
        return c >= m_config.minChannels && c <= m_config.maxChannels;
    }
    void reset() override { ++resets; }
    InputDomain getInputDomain() const override { return m_config.domain; }
    unsigned int getPreferredBlockSize() const override { return m_config.preferredBlock; }
    unsigned int getPreferredStepSize() const override { return m_config.preferredStep; }
    unsigned int getMinChannelCount() const override { return m_config.minChannels; }
    unsigned int getMaxChannelCount() const override { return m_config.maxChannels; }

    OutputList getOutputDescriptors() const override {
        ++outputLoads;
        return m_config.outputs ? m_config.outputs(*this) : m_config.fixedOutputs;
    }

    FeatureSet process(const float *const *buffers, RealTime timestamp) override {
        lastBuffers = buffers;
        timestamps.push_back(timestamp);
        const size_t n = processCalls++;
        return n < m_config.script.size() ? m_config.script[n] : FeatureSet();
    }
    FeatureSet getRemainingFeatures() override { return m_config.remaining; }

    float sampleRate() const { return m_inputSampleRate; }

    std::vector<float> values; // one per configured parameter
    std::vector<std::string> setCalls, selected;
    std::string currentProgram;
    unsigned int channels = 1, step = 0, block = 0;
    int resets = 0;
    mutable int outputLoads = 0;
    size_t processCalls = 0;
    const float *const *lastBuffers = nullptr;
    std::vector<RealTime> timestamps;

private:
    const FakeConfig &m_config;
};

inline int FakePlugin::live = 0;

class FakeAdapter : public PluginAdapterBase {
public:
    FakeConfig config;
    int created = 0;            // createPlugin calls, probes included
    bool createNothing = false; // createPlugin returns null
    std::vector<float> rates;   // the sample rate of each createPlugin call

protected:
    Plugin *createPlugin(float rate) override {
        ++created;
        rates.push_back(rate);
        if (createNothing) return nullptr;
        return new FakePlugin(rate, config);
    }
};

// An output with the given identifier and otherwise default fields.
inline Plugin::OutputDescriptor output(const std::string &id) {
    Plugin::OutputDescriptor od;
    od.identifier = id;
    od.name = id;
    return od;
}

inline Plugin::OutputList outputs(int count) {
    Plugin::OutputList list;
    for (int i = 0; i < count; ++i) list.push_back(output("out" + std::to_string(i)));
    return list;
}

inline Plugin::Feature feature(int sec, int nsec, std::vector<float> values,
                               std::string label = "") {
    Plugin::Feature f;
    f.hasTimestamp = true;
    f.timestamp = RealTime(sec, nsec);
    f.values = std::move(values);
    f.label = std::move(label);
    return f;
}

inline FakePlugin *asPlugin(MirlPluginHandle handle) { return static_cast<FakePlugin *>(handle); }

} // namespace adapter_test

#endif
