#ifndef MIRL_ADAPTER_PLUGINADAPTER_H
#define MIRL_ADAPTER_PLUGINADAPTER_H

#include "adapter/mirl.h"
#include "plugin-model/Plugin.h"

namespace _MirlPlugin {
namespace Mirl {

// Exposes one plugin class to hosts as a MirlPluginDescriptor. A library keeps one adapter per
// plugin it offers, usually as a static object, and returns getDescriptor() from its
// mirlGetPluginDescriptor. The descriptor is built on the first request from a probe instance
// at 48000 Hz and stays valid until the adapter is destroyed. Hosts may drive different
// instances from different threads at once, so a plugin class keeps its state per instance.
class PluginAdapterBase {
public:
    virtual ~PluginAdapterBase();

    PluginAdapterBase(const PluginAdapterBase &) = delete; // the registry holds our Impl
    PluginAdapterBase &operator=(const PluginAdapterBase &) = delete;

    // The descriptor, or null when the plugin cannot be created or implements another
    // interface version (a message on standard error says which; the next call tries again).
    const MirlPluginDescriptor *getDescriptor();

    class Impl;

protected:
    PluginAdapterBase();

    // A new instance of the wrapped plugin at the given sample rate (Hz), owned by the caller,
    // or null.
    virtual Plugin *createPlugin(float inputSampleRate) = 0;

private:
    Impl *m_impl;
};

// The adapter for a plugin class whose constructor takes the input sample rate.
template <typename P>
class PluginAdapter : public PluginAdapterBase {
protected:
    Plugin *createPlugin(float inputSampleRate) override { return new P(inputSampleRate); }
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
