// The library's one exported function, serving the example plugins in a fixed order that
// scripts may rely on.

#include <exception>
#include <iostream>

#include "adapter/mirl.h"
#include "examples/Examples.h"

namespace {

using DescriptorFunction = const MirlPluginDescriptor *(*)();

// Index order is fixed. A slot left null (a plugin not built into this library) is skipped, so
// that the indices a host sees stay contiguous: hosts stop at the first null descriptor.
const DescriptorFunction plugins[] = {
    nullptr,            // loudness
    onsetsDescriptor,
    pitchDescriptor,
    nullptr,            // spectral-shape
    chromaDescriptor,
};

} // namespace

extern "C" MIRL_EXPORT const MirlPluginDescriptor *
mirlGetPluginDescriptor(uint32_t hostApiVersion, uint32_t index)
{
    if (hostApiVersion == 0) return nullptr;
    try {
        uint32_t seen = 0;
        for (DescriptorFunction f : plugins) {
            if (!f) continue;
            if (seen++ == index) return f();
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
