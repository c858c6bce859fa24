#ifndef MIRL_ADAPTER_PLUGINADAPTERIMPL_H
#define MIRL_ADAPTER_PLUGINADAPTERIMPL_H

// The adapter's implementation object. Internal to the SDK: it is not installed, and neither
// plugin authors nor hosts include it. Tests include it to look at the registry.

#include <atomic>
#include <map>
#include <memory>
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
// which instances every Impl's m_instances holds; it is held for lookups and their updates
// only, never across a call into a plugin. An instance's State is read and written only by the
// calls on that instance, without the mutex. Each thread keeps a few handle-to-state lookups
// of its own, dropped whenever any instance or descriptor leaves the registry, so a steady
// process call takes no lock at all.
class PluginAdapterBase::Impl {
public:
    explicit Impl(PluginAdapterBase *base);
    ~Impl();

    Impl(const Impl &) = delete; // the descriptor handed to hosts lives inside us
    Impl &operator=(const Impl &) = delete;

    // The descriptor, built from a probe instance on the first call that succeeds, or null.
    // Safe from any thread: concurrent first calls build it once, the others wait for it.
    const MirlPluginDescriptor *getDescriptor();

    // Everything the adapter keeps for one live instance, in one object owned by its entry in
    // m_instances from instantiate to cleanup, at an address that never changes (the
    // per-thread lookups remember it). Only the calls on this instance read or write it, so
    // they do without the registry mutex, which guards only which entries m_instances holds.
    struct State {
        explicit State(Impl *serving); // with no plugin yet: instantiate hands it over
        ~State(); // frees the feature buffers, then the output list, then the plugin

        State(const State &) = delete; // remembered by address on every thread that called it
        State &operator=(const State &) = delete;

        // The instance; the handle is its address.
        std::unique_ptr<Plugin> plugin;
        Impl *impl; // the Impl serving the instance
        // The plugin's outputs as last loaded, null while not loaded, and their number.
        std::unique_ptr<Plugin::OutputList> outputs;
        std::size_t outputCount = 0;
        // The heap array of lists handed to the host, null until the first conversion; per
        // allocated list the number of version-1 slots (the slot array holds twice that), and
        // per version-1 slot the number of floats at its values. Grown, never shrunk: the host
        // may read the last result until its next call on the instance, and later calls reuse
        // the space. listCount is featureCapacities.size(), kept for the fast path.
        MirlFeatureList *lists = nullptr;
        std::vector<unsigned int> featureCapacities;
        std::vector<std::vector<unsigned int>> valueCapacities;
        std::size_t listCount = 0;
    };

    // Descriptor addresses and live instance handles, each mapped to the Impl serving it. Not
    // owning. Null while no registry exists; deleted by the removal that leaves it empty.
    // Guarded by registryMutex().
    typedef std::map<const void *, Impl *> AdapterMap;
    static AdapterMap *m_adapterMap;

    // The Impl registered for key, or null. Takes the registry mutex.
    static Impl *lookupAdapter(const void *key);

    // The state of the instance handle names when it names a live one; null for anything
    // else, including a descriptor address passed where a handle belongs.
    static State *findInstance(const void *handle);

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

    // Unregisters the instance and deletes its state, the plugin with it. The state is gone
    // afterwards.
    void cleanup(State &instance);

    // The instance's output cache. These may throw (the plugin's getOutputDescriptors, or
    // std::bad_alloc); the flat functions catch.
    void checkOutputMap(State &instance);
    unsigned int getOutputCount(State &instance);
    MirlOutputDescriptor *getOutputDescriptor(State &instance, unsigned int index);
    void markOutputsChanged(State &instance);

    // Feature conversion into the instance's buffers. Null for no features and on failure.
    MirlFeatureList *process(State &instance, const float *const *inputBuffers, int sec, int nsec);
    MirlFeatureList *getRemainingFeatures(State &instance);
    MirlFeatureList *convertFeatures(State &instance, const Plugin::FeatureSet &features);

    // Grow the buffers to exactly the size asked for, never shrinking. False when an allocation
    // failed; every buffer is then as it was before the call.
    bool resizeFS(State &instance, int outputCount);
    bool resizeFL(State &instance, int output, unsigned int featureCount);
    bool resizeFV(State &instance, int output, int feature, unsigned int valueCount);

    // Guards m_adapterMap and the entries of every Impl's m_instances.
    static std::mutex &registryMutex();

private:
    // The Impl registered for key, or null; the caller holds the registry mutex.
    static Impl *lookupAdapterLocked(const void *key);
    static State *findInstanceLocked(const void *handle);
    // findInstance, inline for the flat functions; the lock is taken only for a handle not
    // remembered on this thread.
    static State *instanceFor(const void *handle);
    static State *findInstanceSlowly(const void *handle);
    // The part of checkOutputMap that asks the plugin.
    void loadOutputs(State &instance);
    // process and convertFeatures, inline for mirlProcess.
    MirlFeatureList *processInline(State &instance, const float *const *inputBuffers, int sec,
                                   int nsec);
    MirlFeatureList *convertInline(State &instance, const Plugin::FeatureSet &features);
    // Tells every thread's lookups that a key has left the registry; the caller holds the
    // registry mutex.
    static void registryShrank();

    const MirlPluginDescriptor *buildDescriptor(Plugin &probe);
    // The flat functions, into a descriptor being built.
    static void setEntryPoints(MirlPluginDescriptor &d);

    PluginAdapterBase *m_base; // our owner; createPlugin is called through it
    // Set once, with release order, when m_descriptor and the lists below are complete; after
    // that they never change and are read without a lock.
    std::atomic<bool> m_populated;
    MirlPluginDescriptor m_descriptor;
    PluginBase::ParameterList m_parameters;
    PluginBase::ProgramList m_programs;

    // The state of every live instance this Impl serves, keyed by its handle. Which entries
    // it holds is guarded by registryMutex(); each state is used by its instance's calls only.
    std::map<Plugin *, std::unique_ptr<State>> m_instances;

    // Held across a descriptor build, so that concurrent first calls make one probe.
    std::mutex m_buildMutex;
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
