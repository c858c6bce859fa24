#ifndef MIRL_EXAMPLES_EXAMPLES_H
#define MIRL_EXAMPLES_EXAMPLES_H

#include "adapter/mirl.h"

// One function per example plugin, each defined at the end of the plugin's own file. Each
// returns the descriptor of a function-local static adapter, built on the first call and valid
// until the library is unloaded, or null when the plugin cannot be described.
const MirlPluginDescriptor *onsetsDescriptor();
const MirlPluginDescriptor *pitchDescriptor();
const MirlPluginDescriptor *chromaDescriptor();

#endif
