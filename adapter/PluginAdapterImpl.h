#ifndef MIRL_ADAPTER_PLUGINADAPTERIMPL_H
#define MIRL_ADAPTER_PLUGINADAPTERIMPL_H

// The adapter's implementation object. Internal to the SDK: it is not installed, and neither
// plugin authors nor hosts include it. Tests include it to look at the registry.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "adapter/PluginAdapter.h"

namespace _MirlPlugin {
namespace Mirl {

// Serves one PluginAdapterBase: builds its descriptor, and translates every call that arrives
// through the descriptor's function pointers into calls on the plugin instance the handle names.
//
// Threads: calls on different instances may run at the same time; calls on one instance do not
// overlap (the host's side of the contract). One process-wide mutex guards the registry and
// which keys every Impl's per-instance maps hold; it is held for lookups and map updates only,
// never across a call into a plugin. What a map holds for one instance is read and written
// only by the calls on that instance, through its Instance record, without the mutex: a
// std::map node stays where it is while other keys come and go. Each thread keeps a few
// handle-to-record lookups of its own, dropped whenever any instance or descriptor leaves the
// registry, so a steady process call takes no lock at all.
class PluginAdapterBase::Impl {
public:
    explicit Impl(PluginAdapterBase *base);
    ~Impl();

    Impl(const Impl &) = delete; // the descriptor handed to hosts lives inside us
    Impl &operator=(const Impl &) = delete;

    // The descriptor, built from a probe instance on the first call that succeeds, or null.
    // Safe from any thread: concurrent first calls build it once, the others wait for it.
    const MirlPluginDescriptor *getDescriptor();

    // What the calls on one live instance need of its adapter, reachable without a map search:
    // pointers to the instance's own values in the per-instance maps below. Created by
    // mirlInstantiate, deleted by cleanup; only calls on this instance use it.
    struct Instance {
        Plugin *plugin;
        Impl *impl; // the Impl serving the instance
        // Its value in m_instanceOutputs, or null while it has no entry there; while it has
        // one, the length of that list.
        Plugin::OutputList **outputs;
        std::size_t outputCount;
        // Its values in m_featureLists, m_featureCapacities and m_valueCapacities; all null
        // until its first conversion creates those entries. listCount is the length of its
        // m_featureCapacities value, the number of lists allocated.
        MirlFeatureList **lists;
        std::vector<unsigned int> *featureCapacities;
        std::vector<std::vector<unsigned int>> *valueCapacities;
        std::size_t listCount;
    };

    // Descriptor addresses and live instance handles, each mapped to the Impl serving it. Not
    // owning. Null while no registry exists; deleted by the removal that leaves it empty.
    // Guarded by registryMutex().
    typedef std::map<const void *, Impl *> AdapterMap;
    static AdapterMap *m_adapterMap;

    // The Impl registered for key, or null. Takes the registry mutex.
    static Impl *lookupAdapter(const void *key);

    // The instance record for handle when it names a live instance; null for anything else,
    // including a descriptor address passed where a handle belongs.
    static Instance *findInstance(const void *handle);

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
    static MirlFeatureList *mirlProcess(MirlPluginHandle handle, const float *const *inputBuffers,
                                        int32_t sec, int32_t nsec);
    static MirlFeatureList *mirlGetRemainingFeatures(MirlPluginHandle handle);
    static void mirlReleaseFeatureSet(MirlFeatureList *lists);

    // Releases everything kept for the instance, unregisters it and deletes it. The record
    // is gone afterwards.
    void cleanup(Instance &instance);

    // The instance's output cache. These may throw (the plugin's getOutputDescriptors, or
    // std::bad_alloc); the flat functions catch.
    void checkOutputMap(Instance &instance);
    unsigned int getOutputCount(Instance &instance);
    MirlOutputDescriptor *getOutputDescriptor(Instance &instance, unsigned int index);
    void markOutputsChanged(Instance &instance);

    // Feature conversion into the instance's buffers. Null for no features and on failure.
    MirlFeatureList *process(Instance &instance, const float *const *inputBuffers, int sec,
                             int nsec);
    MirlFeatureList *getRemainingFeatures(Instance &instance);
    MirlFeatureList *convertFeatures(Instance &instance, const Plugin::FeatureSet &features);

    // Grow the buffers to exactly the size asked for, never shrinking. False when an allocation
    // failed; every buffer is then as it was before the call.
    bool resizeFS(Instance &instance, int outputCount);
    bool resizeFL(Instance &instance, int output, unsigned int featureCount);
    bool resizeFV(Instance &instance, int output, int feature, unsigned int valueCount);

    // Guards m_adapterMap and the keys of every Impl's per-instance maps and m_instances.
    static std::mutex &registryMutex();

private:
    // The Impl registered for key, or null; the caller holds the registry mutex.
    static Impl *lookupAdapterLocked(const void *key);
    static Instance *findInstanceLocked(const void *handle);
    // findInstance, inline for the flat functions; the lock is taken only for a handle not
    // remembered on this thread.
    static Instance *instanceFor(const void *handle);
    static Instance *findInstanceSlowly(const void *handle);
    // The part of checkOutputMap that asks the plugin.
    void loadOutputs(Instance &instance);
    // process and convertFeatures, inline for mirlProcess.
    MirlFeatureList *processInline(Instance &instance, const float *const *inputBuffers, int sec,
                                   int nsec);
    MirlFeatureList *convertInline(Instance &instance, const Plugin::FeatureSet &features);
    // Tells every thread's lookups that a key has left the registry; the caller holds the
    // registry mutex.
    static void registryShrank();

    const MirlPluginDescriptor *buildDescriptor(Plugin &probe);

    PluginAdapterBase *m_base; // our owner; createPlugin is called through it
    // Set once, with release order, when m_descriptor and the lists below are complete; after
    // that they never change and are read without a lock.
    std::atomic<bool> m_populated;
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

    // One record per live instance this Impl serves, keyed like the maps above.
    std::map<Plugin *, Instance> m_instances;

    // Held across a descriptor build, so that concurrent first calls make one probe.
    std::mutex m_buildMutex;
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
