#ifndef MIRL_HOST_SCOPEDINSTANCE_H
#define MIRL_HOST_SCOPEDINSTANCE_H

// A plugin instance that is cleaned up on every way out of the scope that made it, so that the
// library can be unloaded afterwards. Internal to host-support.

#include "adapter/mirl.h"

namespace MirlHost {

class ScopedInstance {
public:
    // h may be null (a refused instantiate); then nothing is cleaned up.
    ScopedInstance(const MirlPluginDescriptor *d, MirlPluginHandle h) : m_d(d), m_h(h) {}
    ~ScopedInstance() {
        if (m_h) m_d->cleanup(m_h);
    }
    ScopedInstance(const ScopedInstance &) = delete; // cleanup runs once per handle
    ScopedInstance &operator=(const ScopedInstance &) = delete;
    MirlPluginHandle get() const { return m_h; }

private:
    const MirlPluginDescriptor *m_d;
    MirlPluginHandle m_h;
};

} // namespace MirlHost

#endif
