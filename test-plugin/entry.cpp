// The library's registration: its two adapters and the one exported function.

#include <exception>
#include <iostream>

#include "adapter/mirl.h"
#include "test-plugin/Adapter.h"

namespace {

// Built at load in this order, destroyed at unload in the reverse order. Each descriptor stays
// valid until then.
Adapter timeDomainAdapter(false);
Adapter frequencyDomainAdapter(true);

} // namespace

extern "C" MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t hostApiVersion,
                                                                           uint32_t index) {
    if (hostApiVersion == 0) return nullptr;
    try {
        switch (index) {
        case 0:
            return timeDomainAdapter.getDescriptor();
        case 1:
            return frequencyDomainAdapter.getDescriptor();
        default:
            return nullptr;
        }
    } catch (const std::exception &e) {
        std::cerr << "mirlGetPluginDescriptor: ERROR: index " << index << ": " << e.what()
                  << std::endl;
    } catch (...) {
        std::cerr << "mirlGetPluginDescriptor: ERROR: index " << index << ": unknown exception"
                  << std::endl;
    }
    return nullptr;
}
