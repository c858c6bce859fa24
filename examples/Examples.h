#ifndef MIRL_EXAMPLES_EXAMPLES_H
#define MIRL_EXAMPLES_EXAMPLES_H

#include "adapter/mirl.h"

// Each example's descriptor, from an adapter that lives until the library is unloaded; null
// when the plugin cannot be created. One line per plugin, defined at the end of its file.
const MirlPluginDescriptor *loudnessDescriptor();
const MirlPluginDescriptor *onsetsDescriptor();
const MirlPluginDescriptor *pitchDescriptor();
const MirlPluginDescriptor *spectralShapeDescriptor();
const MirlPluginDescriptor *chromaDescriptor();
const MirlPluginDescriptor *tempoDescriptor();
const MirlPluginDescriptor *melDescriptor();

#endif
