// The library's registration: the one exported function, serving each example in a fixed order
// that scripts may rely on.

#include <exception>
#include <iostream>

#include "adapter/mirl.h"
#include "examples/Examples.h"

namespace {

// Index 0 loudness, 1 onsets, 2 pitch, 3 spectral-shape, 4 chroma, 5 tempo, 6 mel. A host stops
// at the first null, so the list has no gaps.
const MirlPluginDescriptor *(*const plugins[])() = {
    loudnessDescriptor, onsetsDescriptor, pitchDescriptor, spectralShapeDescriptor,
    chromaDescriptor,   tempoDescriptor,  melDescriptor,
};

} // namespace

extern "C" MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t hostApiVersion,
                                                                           uint32_t index) {
    if (hostApiVersion == 0 || index >= sizeof plugins / sizeof plugins[0]) return nullptr;
    try {
        return plugins[index]();
    } catch (const std::exception &e) {
        std::cerr << "mirlGetPluginDescriptor: ERROR: index " << index << ": " << e.what()
                  << std::endl;
    } catch (...) {
        std::cerr << "mirlGetPluginDescriptor: ERROR: index " << index << ": unknown exception"
                  << std::endl;
    }
    return nullptr;
}
