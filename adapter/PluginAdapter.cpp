#include "adapter/PluginAdapterImpl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace _MirlPlugin {
namespace Mirl {

namespace {

#ifdef MIRL_ADAPTER_ALLOCATION_HOOKS
} // namespace
// Test builds only: every heap block the adapter hands out goes through these, so that a test
// can make any one of them fail. Defined by the test.
void *adapterTestMalloc(std::size_t size);
void *adapterTestRealloc(void *block, std::size_t size);
char *adapterTestStrdup(const char *text);
namespace {
void *allocate(std::size_t size) { return adapterTestMalloc(size); }
void *reallocate(void *block, std::size_t size) { return adapterTestRealloc(block, size); }
char *duplicate(const char *text) { return adapterTestStrdup(text); }
#else
void *allocate(std::size_t size) { return std::malloc(size); }
void *reallocate(void *block, std::size_t size) { return std::realloc(block, size); }
char *duplicate(const char *text) { return strdup(text); }
#endif

// Everything the adapter prints is one line on standard error, flushed at once.
void reportError(const char *operation, const char *what) {
    std::cerr << "ERROR: PluginAdapterBase::Impl::" << operation << ": " << what << std::endl;
}

void reportOutOfMemory(const char *operation) { reportError(operation, "out of memory"); }

// The host's C frames must never see an exception: each flat function runs its body through
// this, which turns any exception into one line on standard error and the call's failure value.
template <typename R, typename F>
R guarded(const char *operation, R failure, F body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        reportOutOfMemory(operation);
    } catch (const std::exception &e) {
        std::string what = "exception from plugin: ";
        what += e.what();
        reportError(operation, what.c_str());
    } catch (...) {
        reportError(operation, "unknown exception from plugin");
    }
    return failure;
}

template <typename F>
void guardedVoid(const char *operation, F body) noexcept {
    guarded(operation, 0, [&]() {
        body();
        return 0;
    });
}

char *mutableText(const char *text) { return const_cast<char *>(text); }

// Frees every block the descriptor points to. Pointers not yet filled in are null, so this
// also undoes a construction that stopped half way.
void releaseDescriptorStorage(MirlPluginDescriptor &d) {
    std::free(mutableText(d.identifier));
    std::free(mutableText(d.name));
    std::free(mutableText(d.description));
    std::free(mutableText(d.maker));
    std::free(mutableText(d.copyright));
    if (d.parameters) {
        for (uint32_t i = 0; i < d.parameterCount; ++i) {
            MirlParameterDescriptor *p = const_cast<MirlParameterDescriptor *>(d.parameters[i]);
            if (!p) continue;
            std::free(mutableText(p->identifier));
            std::free(mutableText(p->name));
            std::free(mutableText(p->description));
            std::free(mutableText(p->unit));
            if (p->valueNames) {
                for (const char *const *n = p->valueNames; *n; ++n) std::free(mutableText(*n));
                std::free(const_cast<char **>(p->valueNames));
            }
            std::free(p);
        }
        std::free(const_cast<MirlParameterDescriptor **>(d.parameters));
    }
    if (d.programs) {
        for (uint32_t i = 0; i < d.programCount; ++i) std::free(mutableText(d.programs[i]));
        std::free(const_cast<char **>(d.programs));
    }
    std::memset(&d, 0, sizeof d);
}

// An array of count pointers, all null, or null when the allocation fails or would overflow.
template <typename T>
T **allocatePointerArray(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T *)) return nullptr;
    T **array = static_cast<T **>(allocate(count * sizeof(T *)));
    if (array) {
        for (std::size_t i = 0; i < count; ++i) array[i] = nullptr;
    }
    return array;
}

void reportVersionMismatch(unsigned int version, const std::string &identifier) {
    std::cerr << "Mirl::PluginAdapterBase::Impl::getDescriptor: ERROR: "
              << "API version " << version << " for\nplugin \"" << identifier << "\" "
              << "differs from version " << 2 << " for adapter.\n"
              << "This plugin is probably linked against a different version of the Mirl "
                 "SDK\n"
              << "from the version it was compiled with.  It will need to be re-linked "
                 "correctly\n"
              << "before it can be used." << std::endl;
}

// A copy of text, or null with complete cleared when the allocation fails.
const char *duplicateInto(const std::string &text, bool &complete) {
    char *copy = duplicate(text.c_str());
    if (!copy) complete = false;
    return copy;
}

// Fills the zeroed record r from p. False when an allocation failed; what was copied stays in
// r for releaseDescriptorStorage.
bool copyParameter(MirlParameterDescriptor &r, const PluginBase::ParameterDescriptor &p) {
    bool complete = true;
    r.identifier = duplicateInto(p.identifier, complete);
    r.name = duplicateInto(p.name, complete);
    r.description = duplicateInto(p.description, complete);
    r.unit = duplicateInto(p.unit, complete);
    r.minValue = p.minValue;
    r.maxValue = p.maxValue;
    r.defaultValue = p.defaultValue;
    r.isQuantized = p.isQuantized ? 1 : 0;
    r.quantizeStep = p.quantizeStep;
    if (p.isQuantized && !p.valueNames.empty()) {
        // One extra entry for the terminating null; allocatePointerArray nulls them all.
        char **names = allocatePointerArray<char>(p.valueNames.size() + 1);
        if (!names) {
            complete = false;
        } else {
            r.valueNames = names;
            for (std::size_t n = 0; n < p.valueNames.size() && complete; ++n) {
                names[n] = duplicate(p.valueNames[n].c_str());
                if (!names[n]) complete = false;
            }
        }
    }
    return complete;
}

// The parameter records of d. False, reported, on failure; d then holds what was built so far.
// Hosts read no entry of an empty list, so an empty list is a null array rather than a
// zero-byte allocation.
bool copyParameters(MirlPluginDescriptor &d, const PluginBase::ParameterList &parameters) {
    if (parameters.empty()) return true;
    if (parameters.size() > std::numeric_limits<uint32_t>::max()) {
        reportError("getDescriptor", "too many parameters");
        return false;
    }
    MirlParameterDescriptor **records =
        allocatePointerArray<MirlParameterDescriptor>(parameters.size());
    if (!records) {
        reportOutOfMemory("getDescriptor");
        return false;
    }
    d.parameters = records;
    d.parameterCount = static_cast<uint32_t>(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        MirlParameterDescriptor *r =
            static_cast<MirlParameterDescriptor *>(allocate(sizeof(MirlParameterDescriptor)));
        if (!r) {
            reportOutOfMemory("getDescriptor");
            return false;
        }
        std::memset(r, 0, sizeof *r);
        records[i] = r;
        if (!copyParameter(*r, parameters[i])) {
            reportOutOfMemory("getDescriptor");
            return false;
        }
    }
    return true;
}

// The program names of d, as copyParameters does the parameters.
bool copyPrograms(MirlPluginDescriptor &d, const PluginBase::ProgramList &programs) {
    if (programs.empty()) return true;
    if (programs.size() > std::numeric_limits<uint32_t>::max()) {
        reportError("getDescriptor", "too many programs");
        return false;
    }
    char **names = allocatePointerArray<char>(programs.size());
    if (!names) {
        reportOutOfMemory("getDescriptor");
        return false;
    }
    d.programs = names;
    d.programCount = static_cast<uint32_t>(programs.size());
    bool complete = true;
    for (std::size_t i = 0; i < programs.size(); ++i)
        names[i] = mutableText(duplicateInto(programs[i], complete));
    if (!complete) {
        reportOutOfMemory("getDescriptor");
        return false;
    }
    return true;
}

// Copies a feature's times and label into its slots of a list of k; the values are the
// caller's. False when the label could not be copied.
inline bool copyTimesAndLabel(MirlFeatureUnion *slots, unsigned int k, unsigned int j,
                              const Plugin::Feature &f) {
    MirlFeature &v1 = slots[j].version1;
    v1.hasTimestamp = f.hasTimestamp ? 1 : 0;
    v1.sec = f.timestamp.sec;
    v1.nsec = f.timestamp.nsec;

    // Copied into the slot's first 12 bytes only: where slot k + j is itself a
    // version-1 slot of an earlier, longer list, its value buffer and label live on in
    // the remaining bytes and must not be lost.
    MirlFeatureV2 v2;
    v2.hasDuration = f.hasDuration ? 1 : 0;
    v2.durationSec = f.duration.sec;
    v2.durationNsec = f.duration.nsec;
    std::memcpy(&slots[k + j], &v2, sizeof v2);

    std::free(v1.label);
    v1.label = nullptr;
    if (!f.label.empty()) {
        v1.label = duplicate(f.label.c_str());
        if (!v1.label) return false;
    }
    return true;
}

// An index outside the outputs is reported and its entry skipped. Widened, since n + 1 would
// overflow at INT_MAX.
void warnOutputIndex(int n, int outputCount) {
    if (n < 0) {
        std::cerr << "WARNING: PluginAdapterBase::Impl::convertFeatures: Negative output "
                     "index from plugin ("
                  << n << ")" << std::endl;
        return;
    }
    std::cerr << "WARNING: PluginAdapterBase::Impl::convertFeatures: Too many outputs "
                 "from plugin ("
              << static_cast<long long>(n) + 1 << ", only should be " << outputCount << ")"
              << std::endl;
}

// Constant-initialised (constexpr constructor), so usable from any static constructor or
// destructor, including those of adapters in other translation units.
std::mutex registryLock;

// Counts removals from the registry. A thread's remembered lookup is good only while the count
// is the one it was made at: a record it names may have been deleted since, and its handle
// reused by a new instance. Starts at 1 so that a never-filled entry (count 0) never matches.
std::atomic<std::uint64_t> registryRemovals{1};

// A few handle-to-record lookups per thread, so that a steady run of calls on the same few
// instances takes no lock. Direct-mapped by handle; plain data, so nothing runs at thread exit.
struct RememberedInstance {
    const void *handle;
    PluginAdapterBase::Impl::State *record;
    std::uint64_t removals;
};
const std::size_t rememberedCount = 8;
thread_local RememberedInstance remembered[rememberedCount];

RememberedInstance &rememberedSlot(const void *handle) {
    // Heap addresses are at least 16-byte aligned; the bits above that tell instances apart.
    const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(handle);
    return remembered[((h >> 4) ^ (h >> 10)) % rememberedCount];
}

// The block time as the normalising constructor gives it. Hosts pass normalised times nearly
// always, and those the constructor returns as they are: taken here without its out-of-line
// call, whose result the process call would otherwise wait for through memory.
inline RealTime blockTime(int32_t sec, int32_t nsec) {
    const int32_t billion = 1000000000;
    const bool normalised = sec > 0   ? nsec >= 0 && nsec < billion
                            : sec < 0 ? nsec <= 0 && nsec > -billion
                                      : nsec > -billion && nsec < billion;
    if (!normalised) return RealTime(sec, nsec);
    RealTime t;
    t.sec = sec;
    t.nsec = nsec;
    return t;
}

} // namespace

PluginAdapterBase::Impl::AdapterMap *PluginAdapterBase::Impl::m_adapterMap = nullptr;

std::mutex &PluginAdapterBase::Impl::registryMutex() { return registryLock; }

void PluginAdapterBase::Impl::registryShrank() {
    registryRemovals.fetch_add(1, std::memory_order_release);
}

PluginAdapterBase::PluginAdapterBase() : m_impl(new Impl(this)) {}

PluginAdapterBase::~PluginAdapterBase() { delete m_impl; }

const MirlPluginDescriptor *PluginAdapterBase::getDescriptor() { return m_impl->getDescriptor(); }

PluginAdapterBase::Impl::Impl(PluginAdapterBase *base) : m_base(base), m_populated(false) {
    std::memset(&m_descriptor, 0, sizeof m_descriptor);
}

PluginAdapterBase::Impl::State::State(Impl *serving) : impl(serving) {}

PluginAdapterBase::Impl::State::~State() {
    if (lists) {
        for (std::size_t i = 0; i < featureCapacities.size(); ++i) {
            MirlFeatureUnion *slots = lists[i].features;
            if (!slots) continue;
            for (unsigned int j = 0; j < featureCapacities[i]; ++j) {
                std::free(slots[j].version1.label);
                std::free(slots[j].version1.values);
            }
            std::free(slots);
        }
        std::free(lists);
    }
    outputs.reset();
    plugin.reset();
}

PluginAdapterBase::Impl::~Impl() {
    if (m_populated.load(std::memory_order_acquire)) {
        releaseDescriptorStorage(m_descriptor);
        std::lock_guard<std::mutex> lock(registryMutex());
        registryShrank();
        if (m_adapterMap) {
            m_adapterMap->erase(&m_descriptor);
            if (m_adapterMap->empty()) {
                delete m_adapterMap;
                m_adapterMap = nullptr;
            }
        }
    }
    // Instances still live here are the host's fault: their plugins, buffers and registry
    // entries are left as they are, not deleted behind a host that may still hold them.
    for (auto &entry : m_instances) static_cast<void>(entry.second.release());
}

const MirlPluginDescriptor *PluginAdapterBase::Impl::getDescriptor() {
    if (m_populated.load(std::memory_order_acquire)) return &m_descriptor;
    // Held across the probe's creation and questions, which are calls into the plugin: a
    // plugin that asked its own adapter for the descriptor from there would wait for itself.
    std::lock_guard<std::mutex> building(m_buildMutex);
    if (m_populated.load(std::memory_order_acquire)) return &m_descriptor;

    Plugin *probe = guarded("getDescriptor", static_cast<Plugin *>(nullptr),
                            [&]() { return m_base->createPlugin(48000.0f); });
    if (!probe) {
        std::cerr << "PluginAdapterBase::Impl::getDescriptor: Failed to create plugin" << std::endl;
        return nullptr;
    }
    const MirlPluginDescriptor *result =
        guarded("getDescriptor", static_cast<const MirlPluginDescriptor *>(nullptr),
                [&]() { return buildDescriptor(*probe); });
    delete probe;
    return result;
}

void PluginAdapterBase::Impl::setEntryPoints(MirlPluginDescriptor &d) {
    d.instantiate = mirlInstantiate;
    d.cleanup = mirlCleanup;
    d.initialise = mirlInitialise;
    d.reset = mirlReset;
    d.getParameter = mirlGetParameter;
    d.setParameter = mirlSetParameter;
    d.getCurrentProgram = mirlGetCurrentProgram;
    d.selectProgram = mirlSelectProgram;
    d.getPreferredStepSize = mirlGetPreferredStepSize;
    d.getPreferredBlockSize = mirlGetPreferredBlockSize;
    d.getMinChannelCount = mirlGetMinChannelCount;
    d.getMaxChannelCount = mirlGetMaxChannelCount;
    d.getOutputCount = mirlGetOutputCount;
    d.getOutputDescriptor = mirlGetOutputDescriptor;
    d.releaseOutputDescriptor = mirlReleaseOutputDescriptor;
    d.process = mirlProcess;
    d.getRemainingFeatures = mirlGetRemainingFeatures;
    d.releaseFeatureSet = mirlReleaseFeatureSet;
}

const MirlPluginDescriptor *PluginAdapterBase::Impl::buildDescriptor(Plugin &probe) {
    const unsigned int version = probe.getMirlApiVersion();
    if (version != 2) {
        reportVersionMismatch(version, probe.getIdentifier());
        return nullptr;
    }

    // Built aside and moved in only when complete, so that a failure leaves this Impl as it
    // was and the next getDescriptor tries again.
    PluginBase::ParameterList parameters = probe.getParameterDescriptors();
    PluginBase::ProgramList programs = probe.getPrograms();

    struct Storage {
        MirlPluginDescriptor d;
        Storage() { std::memset(&d, 0, sizeof d); }
        ~Storage() { releaseDescriptorStorage(d); }
    } storage;
    MirlPluginDescriptor &d = storage.d;
    bool complete = true;
    d.mirlApiVersion = version;
    d.identifier = duplicateInto(probe.getIdentifier(), complete);
    d.name = duplicateInto(probe.getName(), complete);
    d.description = duplicateInto(probe.getDescription(), complete);
    d.maker = duplicateInto(probe.getMaker(), complete);
    d.pluginVersion = probe.getPluginVersion();
    d.copyright = duplicateInto(probe.getCopyright(), complete);
    if (!complete) {
        reportOutOfMemory("getDescriptor");
        return nullptr;
    }
    if (!copyParameters(d, parameters) || !copyPrograms(d, programs)) return nullptr;

    d.inputDomain =
        probe.getInputDomain() == Plugin::FrequencyDomain ? mirlFrequencyDomain : mirlTimeDomain;
    setEntryPoints(d);

    // Filled in before the registry can hand our address to another thread; nothing reads them
    // until m_populated says so, and nothing below can fail once they are moved in.
    m_descriptor = d;
    std::lock_guard<std::mutex> lock(registryMutex());
    const bool createdRegistry = !m_adapterMap;
    try {
        if (createdRegistry) m_adapterMap = new AdapterMap;
        (*m_adapterMap)[&m_descriptor] = this;
    } catch (...) {
        std::memset(&m_descriptor, 0, sizeof m_descriptor);
        if (createdRegistry && m_adapterMap && m_adapterMap->empty()) {
            delete m_adapterMap;
            m_adapterMap = nullptr;
        }
        throw;
    }

    // Hand the storage over to m_descriptor.
    m_parameters.swap(parameters);
    m_programs.swap(programs);
    std::memset(&d, 0, sizeof d);
    m_populated.store(true, std::memory_order_release);
    return &m_descriptor;
}

PluginAdapterBase::Impl *PluginAdapterBase::Impl::lookupAdapterLocked(const void *key) {
    if (!m_adapterMap) return nullptr;
    AdapterMap::const_iterator i = m_adapterMap->find(key);
    return i == m_adapterMap->end() ? nullptr : i->second;
}

PluginAdapterBase::Impl *PluginAdapterBase::Impl::lookupAdapter(const void *key) {
    std::lock_guard<std::mutex> lock(registryMutex());
    return lookupAdapterLocked(key);
}

PluginAdapterBase::Impl::State *PluginAdapterBase::Impl::findInstanceLocked(const void *handle) {
    Impl *impl = lookupAdapterLocked(handle);
    // A descriptor address is a registry key too, but treating it as a plugin would crash.
    if (!impl || handle == &impl->m_descriptor) return nullptr;
    auto i = impl->m_instances.find(static_cast<Plugin *>(const_cast<void *>(handle)));
    return i == impl->m_instances.end() ? nullptr : i->second.get();
}

// Inline: this is all a steady call on a remembered instance pays for its lookup.
inline PluginAdapterBase::Impl::State *PluginAdapterBase::Impl::instanceFor(const void *handle) {
    const RememberedInstance &slot = rememberedSlot(handle);
    // Acquire, paired with registryShrank: a cleanup that the host ordered before this call
    // is seen, so a state it deleted is never used. Handle and count are checked with one
    // branch. A null handle never matches: an empty slot's count is 0, which no count is.
    const std::uint64_t removals = registryRemovals.load(std::memory_order_acquire);
    if (((reinterpret_cast<std::uintptr_t>(slot.handle) ^
          reinterpret_cast<std::uintptr_t>(handle)) |
         (slot.removals ^ removals)) == 0)
        return slot.record;
    return findInstanceSlowly(handle);
}

PluginAdapterBase::Impl::State *PluginAdapterBase::Impl::findInstance(const void *handle) {
    return instanceFor(handle);
}

PluginAdapterBase::Impl::State *PluginAdapterBase::Impl::findInstanceSlowly(const void *handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex());
    State *record = findInstanceLocked(handle);
    // Only found records are remembered: an unknown handle may become a live one at any time.
    if (record) {
        rememberedSlot(handle) = {handle, record, registryRemovals.load(std::memory_order_relaxed)};
    }
    return record;
}

MirlPluginHandle PluginAdapterBase::Impl::mirlInstantiate(const MirlPluginDescriptor *descriptor,
                                                          float inputSampleRate) {
    return guarded("mirlInstantiate", static_cast<MirlPluginHandle>(nullptr), [&]() {
        Impl *impl = nullptr;
        {
            std::lock_guard<std::mutex> lock(registryMutex());
            if (!m_adapterMap) m_adapterMap = new AdapterMap;
            impl = lookupAdapterLocked(descriptor);
        }
        if (!impl) {
            // Always 0x-prefixed hexadecimal, null included, so the line reads the same on
            // every platform.
            std::cerr << "WARNING: PluginAdapterBase::Impl::mirlInstantiate: Descriptor 0x"
                      << std::hex << reinterpret_cast<std::uintptr_t>(descriptor) << std::dec
                      << " not in adapter map" << std::endl;
            return static_cast<MirlPluginHandle>(nullptr);
        }
        if (descriptor != &impl->m_descriptor) return static_cast<MirlPluginHandle>(nullptr);

        std::unique_ptr<Plugin> plugin(impl->m_base->createPlugin(inputSampleRate));
        if (!plugin) return static_cast<MirlPluginHandle>(nullptr);
        Plugin *p = plugin.get();
        std::unique_ptr<State> state(new State(impl));
        state->plugin = std::move(plugin);
        // Declared after state: a failure below unlocks before the state and its plugin go.
        std::lock_guard<std::mutex> lock(registryMutex());
        // The descriptor's key keeps the registry in existence; checked rather than assumed.
        const bool createdRegistry = !m_adapterMap;
        try {
            if (createdRegistry) m_adapterMap = new AdapterMap;
            std::unique_ptr<State> &entry = impl->m_instances[p];
            entry = std::move(state);
            try {
                (*m_adapterMap)[p] = impl;
            } catch (...) {
                state = std::move(entry);
                impl->m_instances.erase(p);
                throw;
            }
        } catch (...) {
            if (createdRegistry && m_adapterMap && m_adapterMap->empty()) {
                delete m_adapterMap;
                m_adapterMap = nullptr;
            }
            throw;
        }
        return static_cast<MirlPluginHandle>(p);
    });
}

void PluginAdapterBase::Impl::mirlCleanup(MirlPluginHandle handle) {
    // A handle that is not registered (never handed out, or cleaned up already) names nothing
    // we own, so there is nothing to release.
    State *instance = instanceFor(handle);
    if (instance) instance->impl->cleanup(*instance);
}

void PluginAdapterBase::Impl::cleanup(State &instance) {
    // Taken out of the registry under the lock, deleted (buffers, outputs, plugin) after it.
    Plugin *handle = instance.plugin.get();
    std::unique_ptr<State> state;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto i = m_instances.find(handle);
        state = std::move(i->second);
        m_instances.erase(i); // instance is ours alone from here on
        registryShrank();
        if (m_adapterMap) {
            m_adapterMap->erase(handle);
            if (m_adapterMap->empty()) {
                delete m_adapterMap;
                m_adapterMap = nullptr;
            }
        }
    }
}

int32_t PluginAdapterBase::Impl::mirlInitialise(MirlPluginHandle handle, uint32_t channels,
                                                uint32_t stepSize, uint32_t blockSize) {
    State *instance = instanceFor(handle);
    if (!instance) return 0;
    const int32_t result = guarded("mirlInitialise", 0, [&]() {
        return instance->plugin->initialise(channels, stepSize, blockSize) ? 1 : 0;
    });
    // Bin counts may follow the channel count, so the outputs are asked for again whatever
    // initialise said.
    instance->impl->markOutputsChanged(*instance);
    return result;
}

void PluginAdapterBase::Impl::mirlReset(MirlPluginHandle handle) {
    if (!handle) return;
    guardedVoid("mirlReset", [&]() { static_cast<Plugin *>(handle)->reset(); });
}

float PluginAdapterBase::Impl::mirlGetParameter(MirlPluginHandle handle, int32_t index) {
    State *instance = instanceFor(handle);
    if (!instance) return 0.0f;
    const Impl *impl = instance->impl;
    // An index outside the descriptor's list reads 0.0, the result of an unknown handle.
    if (index < 0 || static_cast<std::size_t>(index) >= impl->m_parameters.size()) return 0.0f;
    return guarded("mirlGetParameter", 0.0f, [&]() {
        return instance->plugin->getParameter(impl->m_parameters[index].identifier);
    });
}

void PluginAdapterBase::Impl::mirlSetParameter(MirlPluginHandle handle, int32_t index,
                                               float value) {
    State *instance = instanceFor(handle);
    if (!instance) return;
    Impl *impl = instance->impl;
    // An index outside the descriptor's list changes nothing, not even the output cache.
    if (index < 0 || static_cast<std::size_t>(index) >= impl->m_parameters.size()) return;
    guardedVoid("mirlSetParameter", [&]() {
        instance->plugin->setParameter(impl->m_parameters[index].identifier, value);
    });
    impl->markOutputsChanged(*instance);
}

int32_t PluginAdapterBase::Impl::mirlGetCurrentProgram(MirlPluginHandle handle) {
    State *instance = instanceFor(handle);
    if (!instance) return 0;
    const Impl *impl = instance->impl;
    return guarded("mirlGetCurrentProgram", 0, [&]() {
        const std::string current = instance->plugin->getCurrentProgram();
        for (std::size_t i = 0; i < impl->m_programs.size(); ++i) {
            if (impl->m_programs[i] == current) return static_cast<int32_t>(i);
        }
        return 0;
    });
}

void PluginAdapterBase::Impl::mirlSelectProgram(MirlPluginHandle handle, uint32_t index) {
    State *instance = instanceFor(handle);
    if (!instance) return;
    Impl *impl = instance->impl;
    // An index outside the descriptor's list changes nothing, not even the output cache.
    if (index >= impl->m_programs.size()) return;
    guardedVoid("mirlSelectProgram",
                [&]() { instance->plugin->selectProgram(impl->m_programs[index]); });
    impl->markOutputsChanged(*instance);
}

// The four size queries go straight to the instance without a registry lookup; only a null
// handle is caught.
uint32_t PluginAdapterBase::Impl::mirlGetPreferredStepSize(MirlPluginHandle handle) {
    if (!handle) return 0;
    return guarded("mirlGetPreferredStepSize", 0u,
                   [&]() { return static_cast<Plugin *>(handle)->getPreferredStepSize(); });
}

uint32_t PluginAdapterBase::Impl::mirlGetPreferredBlockSize(MirlPluginHandle handle) {
    if (!handle) return 0;
    return guarded("mirlGetPreferredBlockSize", 0u,
                   [&]() { return static_cast<Plugin *>(handle)->getPreferredBlockSize(); });
}

uint32_t PluginAdapterBase::Impl::mirlGetMinChannelCount(MirlPluginHandle handle) {
    if (!handle) return 0;
    return guarded("mirlGetMinChannelCount", 0u,
                   [&]() { return static_cast<Plugin *>(handle)->getMinChannelCount(); });
}

uint32_t PluginAdapterBase::Impl::mirlGetMaxChannelCount(MirlPluginHandle handle) {
    if (!handle) return 0;
    return guarded("mirlGetMaxChannelCount", 0u,
                   [&]() { return static_cast<Plugin *>(handle)->getMaxChannelCount(); });
}

uint32_t PluginAdapterBase::Impl::mirlGetOutputCount(MirlPluginHandle handle) {
    State *instance = instanceFor(handle);
    if (!instance) return 0;
    return guarded("mirlGetOutputCount", 0u,
                   [&]() { return instance->impl->getOutputCount(*instance); });
}

MirlOutputDescriptor *PluginAdapterBase::Impl::mirlGetOutputDescriptor(MirlPluginHandle handle,
                                                                       uint32_t index) {
    State *instance = instanceFor(handle);
    if (!instance) return nullptr;
    return guarded("mirlGetOutputDescriptor", static_cast<MirlOutputDescriptor *>(nullptr),
                   [&]() { return instance->impl->getOutputDescriptor(*instance, index); });
}

void PluginAdapterBase::Impl::mirlReleaseOutputDescriptor(MirlOutputDescriptor *record) {
    // Null is ignored, like free(NULL), so a host may release whatever getOutputDescriptor gave.
    if (!record) return;
    std::free(mutableText(record->identifier));
    std::free(mutableText(record->name));
    std::free(mutableText(record->description));
    std::free(mutableText(record->unit));
    if (record->hasFixedBinCount && record->binNames) {
        for (uint32_t i = 0; i < record->binCount; ++i) std::free(mutableText(record->binNames[i]));
    }
    std::free(const_cast<char **>(record->binNames));
    std::free(record);
}

MirlFeatureList *PluginAdapterBase::Impl::mirlGetRemainingFeatures(MirlPluginHandle handle) {
    State *instance = instanceFor(handle);
    if (!instance) return nullptr;
    return guarded("mirlGetRemainingFeatures", static_cast<MirlFeatureList *>(nullptr),
                   [&]() { return instance->impl->getRemainingFeatures(*instance); });
}

void PluginAdapterBase::Impl::mirlReleaseFeatureSet(MirlFeatureList *) {
    // The lists stay with the adapter, which reuses them on the instance's next call.
}

// Inline: on every process call the outputs are usually loaded already.
inline void PluginAdapterBase::Impl::checkOutputMap(State &instance) {
    // An entry, once made, always holds a list.
    if (!instance.outputs) loadOutputs(instance);
}

void PluginAdapterBase::Impl::loadOutputs(State &instance) {
    std::unique_ptr<Plugin::OutputList> outputs(
        new Plugin::OutputList(instance.plugin->getOutputDescriptors()));
    instance.outputCount = outputs->size();
    instance.outputs = std::move(outputs);
}

unsigned int PluginAdapterBase::Impl::getOutputCount(State &instance) {
    checkOutputMap(instance);
    return static_cast<unsigned int>(instance.outputCount);
}

MirlOutputDescriptor *PluginAdapterBase::Impl::getOutputDescriptor(State &instance,
                                                                   unsigned int index) {
    checkOutputMap(instance);
    const Plugin::OutputList &outputs = *instance.outputs;
    // Past the end there is no output to describe: null, as for an unknown handle.
    if (index >= outputs.size()) return nullptr;
    const Plugin::OutputDescriptor &od = outputs[index];

    MirlOutputDescriptor *r = static_cast<MirlOutputDescriptor *>(allocate(sizeof *r));
    if (!r) {
        reportOutOfMemory("getOutputDescriptor");
        return nullptr;
    }
    // Zeroed first, so that a record abandoned half way is freed by the release function.
    std::memset(r, 0, sizeof *r);
    bool complete = true;
    auto dup = [&](const std::string &text) -> const char * {
        char *copy = duplicate(text.c_str());
        if (!copy) complete = false;
        return copy;
    };
    r->identifier = dup(od.identifier);
    r->name = dup(od.name);
    r->description = dup(od.description);
    r->unit = dup(od.unit);
    r->hasFixedBinCount = od.hasFixedBinCount ? 1 : 0;
    r->binCount = od.binCount;
    if (complete && od.hasFixedBinCount && od.binCount > 0) {
        char **names = allocatePointerArray<char>(od.binCount);
        if (!names) {
            complete = false;
        } else {
            r->binNames = names;
            for (unsigned int i = 0; i < od.binCount && i < od.binNames.size() && complete; ++i)
                names[i] = mutableText(dup(od.binNames[i]));
        }
    }
    if (!complete) {
        mirlReleaseOutputDescriptor(r);
        reportOutOfMemory("getOutputDescriptor");
        return nullptr;
    }
    r->hasKnownExtents = od.hasKnownExtents ? 1 : 0;
    r->minValue = od.minValue;
    r->maxValue = od.maxValue;
    r->isQuantized = od.isQuantized ? 1 : 0;
    r->quantizeStep = od.quantizeStep;
    switch (od.sampleType) {
    case Plugin::OutputDescriptor::FixedSampleRate:
        r->sampleType = mirlFixedSampleRate;
        break;
    case Plugin::OutputDescriptor::VariableSampleRate:
        r->sampleType = mirlVariableSampleRate;
        break;
    default:
        r->sampleType = mirlOneSamplePerStep;
        break;
    }
    r->sampleRate = od.sampleRate;
    r->hasDuration = od.hasDuration ? 1 : 0;
    return r;
}

void PluginAdapterBase::Impl::markOutputsChanged(State &instance) { instance.outputs.reset(); }

// Inline: an empty set with every list allocated, the usual result of a block, returns here.
inline MirlFeatureList *PluginAdapterBase::Impl::convertInline(State &instance,
                                                               const Plugin::FeatureSet &features) {
    if (features.empty() && instance.lists &&
        (instance.outputs ? instance.outputCount : 0) <= instance.listCount)
        return nullptr;
    return convertFeatures(instance, features);
}

inline MirlFeatureList *PluginAdapterBase::Impl::processInline(State &instance,
                                                               const float *const *inputBuffers,
                                                               int sec, int nsec) {
    const RealTime timestamp = blockTime(sec, nsec);
    checkOutputMap(instance);
    return convertInline(instance, instance.plugin->process(inputBuffers, timestamp));
}

MirlFeatureList *PluginAdapterBase::Impl::process(State &instance, const float *const *inputBuffers,
                                                  int sec, int nsec) {
    return processInline(instance, inputBuffers, sec, nsec);
}

MirlFeatureList *PluginAdapterBase::Impl::mirlProcess(MirlPluginHandle handle,
                                                      const float *const *inputBuffers, int32_t sec,
                                                      int32_t nsec) {
    State *instance = instanceFor(handle);
    if (!instance) return nullptr;
    return guarded("mirlProcess", static_cast<MirlFeatureList *>(nullptr), [&]() {
        return instance->impl->processInline(*instance, inputBuffers, sec, nsec);
    });
}

MirlFeatureList *PluginAdapterBase::Impl::getRemainingFeatures(State &instance) {
    checkOutputMap(instance);
    return convertInline(instance, instance.plugin->getRemainingFeatures());
}

MirlFeatureList *PluginAdapterBase::Impl::convertFeatures(State &instance,
                                                          const Plugin::FeatureSet &features) {
    const std::size_t listed = instance.outputs ? instance.outputCount : 0;
    if (listed > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        reportError("convertFeatures", "too many outputs");
        return nullptr;
    }
    const int outputCount = static_cast<int>(listed);

    if (!resizeFS(instance, outputCount)) {
        reportOutOfMemory("convertFeatures");
        return nullptr;
    }
    MirlFeatureList *lists = instance.lists;
    if (features.empty()) return nullptr;

    std::vector<std::vector<unsigned int>> &valueCaps = instance.valueCapacities;
    int lastN = -1;
    for (const auto &entry : features) {
        const int n = entry.first;
        if (n < 0 || n >= outputCount) {
            warnOutputIndex(n, outputCount);
            continue;
        }
        for (int i = lastN + 1; i < n; ++i) lists[i].featureCount = 0;

        const Plugin::FeatureList &fl = entry.second;
        if (fl.size() > std::numeric_limits<uint32_t>::max() / 2) {
            reportError("convertFeatures", "too many features");
            return nullptr;
        }
        const unsigned int k = static_cast<unsigned int>(fl.size());
        if (!resizeFL(instance, n, k)) {
            reportOutOfMemory("convertFeatures");
            return nullptr;
        }
        lists[n].featureCount = k;
        MirlFeatureUnion *slots = lists[n].features;
        for (unsigned int j = 0; j < k; ++j) {
            const Plugin::Feature &f = fl[j];
            if (f.values.size() > std::numeric_limits<uint32_t>::max()) {
                reportError("convertFeatures", "too many values");
                return nullptr;
            }
            if (!copyTimesAndLabel(slots, k, j, f)) {
                reportOutOfMemory("convertFeatures");
                return nullptr;
            }
            MirlFeature &v1 = slots[j].version1;

            const unsigned int valueCount = static_cast<unsigned int>(f.values.size());
            if (valueCount > valueCaps[n][j] && !resizeFV(instance, n, j, valueCount)) {
                v1.valueCount = 0;
                reportOutOfMemory("convertFeatures");
                return nullptr;
            }
            v1.valueCount = valueCount;
            for (unsigned int v = 0; v < valueCount; ++v) v1.values[v] = f.values[v];
        }
        lastN = n;
    }
    if (lastN == -1) return nullptr;
    for (int i = lastN + 1; i < outputCount; ++i) lists[i].featureCount = 0;
    return lists;
}

bool PluginAdapterBase::Impl::resizeFS(State &instance, int n) {
    MirlFeatureList *&lists = instance.lists;
    std::vector<unsigned int> &caps = instance.featureCapacities;
    std::vector<std::vector<unsigned int>> &valueCaps = instance.valueCapacities;
    const std::size_t cur = caps.size();
    if (n <= 0 || static_cast<std::size_t>(n) <= cur) return true;
    const std::size_t want = static_cast<std::size_t>(n);
    if (want > std::numeric_limits<std::size_t>::max() / sizeof(MirlFeatureList)) return false;

    // Reserved first, so that once the array has moved nothing below can throw.
    caps.reserve(want);
    valueCaps.reserve(want);
    void *grown = reallocate(lists, want * sizeof(MirlFeatureList));
    if (!grown) return false;
    lists = static_cast<MirlFeatureList *>(grown);
    for (std::size_t i = cur; i < want; ++i) {
        lists[i].featureCount = 0;
        lists[i].features = nullptr;
        caps.push_back(0);
        valueCaps.emplace_back();
    }
    instance.listCount = want;
    return true;
}

bool PluginAdapterBase::Impl::resizeFL(State &instance, int n, unsigned int k) {
    unsigned int &cap = instance.featureCapacities[n];
    if (cap >= k) return true;
    const std::size_t slotCount = 2 * static_cast<std::size_t>(k);
    if (slotCount > std::numeric_limits<std::size_t>::max() / sizeof(MirlFeatureUnion))
        return false;

    std::vector<unsigned int> &valueCaps = instance.valueCapacities[n];
    valueCaps.reserve(k);
    MirlFeatureList &list = instance.lists[n];
    void *grown = reallocate(list.features, slotCount * sizeof(MirlFeatureUnion));
    if (!grown) return false;
    list.features = static_cast<MirlFeatureUnion *>(grown);

    // Everything from the old capacity on holds no owned pointer, so it is cleared whole: the
    // new version-1 slots start with no values and no label, and no byte handed to the host is
    // left uninitialised.
    std::memset(static_cast<void *>(list.features + cap), 0,
                (slotCount - cap) * sizeof(MirlFeatureUnion));
    while (cap < k) {
        valueCaps.push_back(0);
        ++cap;
    }
    return true;
}

bool PluginAdapterBase::Impl::resizeFV(State &instance, int n, int j, unsigned int m) {
    unsigned int &cap = instance.valueCapacities[n][j];
    if (cap >= m) return true;
    // Only a 32-bit size_t can overflow here; on 64-bit hosts any unsigned count fits.
    if constexpr (sizeof(std::size_t) <= sizeof(unsigned int)) {
        if (m > std::numeric_limits<std::size_t>::max() / sizeof(float)) return false;
    }
    MirlFeature &slot = instance.lists[n].features[j].version1;
    void *grown = reallocate(slot.values, static_cast<std::size_t>(m) * sizeof(float));
    if (!grown) return false;
    slot.values = static_cast<float *>(grown);
    cap = m;
    return true;
}

} // namespace Mirl
} // namespace _MirlPlugin
