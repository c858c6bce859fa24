#ifndef MIRL_ADAPTER_PLUGINADAPTERIMPL_H
#define MIRL_ADAPTER_PLUGINADAPTERIMPL_H

// The adapter's implementation object. Internal to the SDK: it is not installed, and neither
// plugin authors nor hosts include it. Tests include it to look at the registry.

#include <map>
#include <vector>

#include "adapter/PluginAdapter.h"

namespace _MirlPlugin {
namespace Mirl {

// Serves one PluginAdapterBase: builds its descriptor, and translates every call that arrives
// through the descriptor's function pointers into calls on the plugin instance the handle names.
// Nothing here takes a lock; calls into the library must not overlap.
class PluginAdapterBase::Impl {
public:
    explicit Impl(PluginAdapterBase *base);
    ~Impl();

    Impl(const Impl &) = delete;  // the descriptor handed to hosts lives inside us
    Impl &operator=(const Impl &) = delete;

    // The descriptor, built from a probe instance on the first call that succeeds, or null.
    const MirlPluginDescriptor *getDescriptor();

    // Descriptor addresses and live instance handles, each mapped to the Impl serving it. Not
    // owning. Null while no registry exists; deleted by the removal that leaves it empty.
    typedef std::map<const void *, Impl *> AdapterMap;
    static AdapterMap *m_adapterMap;

    // The Impl registered for key, or null.
    static Impl *lookupAdapter(const void *key);

    // The descriptor's functions. None of them lets an exception escape.
    static MirlPluginHandle mirlInstantiate(const MirlPluginDescriptor *descriptor,
                                            float inputSampleRate);
    static void mirlCleanup(MirlPluginHandle handle);
    static int32_t mirlInitialise(MirlPluginHandle handle, uint32_t channels, uint32_t stepSize,
                                  uint32_t blockSize);
    static void mirlReset(MirlPluginHandle handle);
    static float mirlGetParameter(MirlPluginHandle handle, int32_t index);
    static void mirlSetParameter(MirlPluginHandle handle, int32_t index, float value);
    static int32_t mirlGetCurrentProgram(MirlPluginHandle handle);
    static void mirlSelectProgram(MirlPluginHandle handle, uint32_t index);
    static uint32_t mirlGetPreferredStepSize(MirlPluginHandle handle);
    static uint32_t mirlGetPreferredBlockSize(MirlPluginHandle handle);
    static uint32_t mirlGetMinChannelCount(MirlPluginHandle handle);
    static uint32_t mirlGetMaxChannelCount(MirlPluginHandle handle);
    static uint32_t mirlGetOutputCount(MirlPluginHandle handle);
    static MirlOutputDescriptor *mirlGetOutputDescriptor(MirlPluginHandle handle, uint32_t index);
    static void mirlReleaseOutputDescriptor(MirlOutputDescriptor *record);
    static MirlFeatureList *mirlProcess(MirlPluginHandle handle,
                                        const float *const *inputBuffers, int32_t sec,
                                        int32_t nsec);
    static MirlFeatureList *mirlGetRemainingFeatures(MirlPluginHandle handle);
    static void mirlReleaseFeatureSet(MirlFeatureList *lists);

    // Releases everything kept for the instance, unregisters it and deletes it.
    void cleanup(Plugin *plugin);

    // The instance's output cache. These may throw (the plugin's getOutputDescriptors, or
    // std::bad_alloc); the flat functions catch.
    void checkOutputMap(Plugin *plugin);
    unsigned int getOutputCount(Plugin *plugin);
    MirlOutputDescriptor *getOutputDescriptor(Plugin *plugin, unsigned int index);
    void markOutputsChanged(Plugin *plugin);

    // Feature conversion into the instance's buffers. Null for no features and on failure.
    MirlFeatureList *process(Plugin *plugin, const float *const *inputBuffers, int sec,
                             int nsec);
    MirlFeatureList *getRemainingFeatures(Plugin *plugin);
    MirlFeatureList *convertFeatures(Plugin *plugin, const Plugin::FeatureSet &features);

    // Grow the buffers to exactly the size asked for, never shrinking. False when an allocation
    // failed; every buffer is then as it was before the call.
    bool resizeFS(Plugin *plugin, int outputCount);
    bool resizeFL(Plugin *plugin, int output, unsigned int featureCount);
    bool resizeFV(Plugin *plugin, int output, int feature, unsigned int valueCount);

private:
    // The Impl serving handle when it names a live instance; null for anything else, including
    // a descriptor address passed where a handle belongs.
    static Impl *lookupInstance(const void *handle);

    const MirlPluginDescriptor *buildDescriptor(Plugin &probe);

    PluginAdapterBase *m_base;  // our owner; createPlugin is called through it
    bool m_populated;
    MirlPluginDescriptor m_descriptor;
    PluginBase::ParameterList m_parameters;
    PluginBase::ProgramList m_programs;

    // Per instance, the plugin's outputs as last loaded; null or missing when not loaded.
    std::map<Plugin *, Plugin::OutputList *> m_instanceOutputs;

    // Per instance: the heap array of lists handed to the host; per allocated list the number
    // of version-1 slots (the slot array holds twice that); per version-1 slot the number of
    // floats at its values. Grown, never shrunk: the host may read the last result until its
    // next call on the instance, and later calls reuse the space.
    std::map<Plugin *, MirlFeatureList *> m_featureLists;
    std::map<Plugin *, std::vector<unsigned int>> m_featureCapacities;
    std::map<Plugin *, std::vector<std::vector<unsigned int>>> m_valueCapacities;
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
