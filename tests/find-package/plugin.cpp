// The smallest useful plugin: one output, the block's first sample.
#include "adapter/PluginAdapter.h"

using namespace _MirlPlugin::Mirl;

// A one-channel plugin and the C entry point that hands out its descriptor. The static adapter
// wraps TinyPlugin for the C side, and process answers each block with one feature on output 0.
class TinyPlugin : public Plugin {
public:
    explicit TinyPlugin(float rate) : Plugin(rate) {}
    std::string getIdentifier() const override { return "tiny"; }
    std::string getName() const override { return "Tiny"; }
    std::string getDescription() const override { return "First sample of each block"; }
    std::string getMaker() const override { return "Nobody"; }
    std::string getCopyright() const override { return "Public domain"; }
    int getPluginVersion() const override { return 1; }
    bool initialise(unsigned int channels, unsigned int, unsigned int) override {
        // process reads channel 0 alone, so other channel counts are refused; step and block size
        // are not looked at.
        return channels == 1;
    }
    void reset() override {}
    InputDomain getInputDomain() const override { return TimeDomain; }
    OutputList getOutputDescriptors() const override {
        OutputDescriptor d;
        d.identifier = "first";
        d.name = "First sample";
        d.hasFixedBinCount = true;
        d.binCount = 1;
        return {d};
    }
    FeatureSet process(const float *const *in, RealTime) override {
        Feature f;
        f.values.push_back(in[0][0]);
        FeatureSet fs;
        // Key 0 is the output's place in getOutputDescriptors, and the single value agrees with
        // its binCount of 1.
        fs[0].push_back(f);
        return fs;
    }
    FeatureSet getRemainingFeatures() override { return FeatureSet(); }
};

// Static, so the adapter outlives the call that returns its descriptor.
static PluginAdapter<TinyPlugin> adapter;

extern "C" MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version,
                                                                           uint32_t index) {
    return version > 0 && index == 0 ? adapter.getDescriptor() : nullptr;
}
