// Runs the tiny plugin through its descriptor: proves the installed SDK links and works.
#include <cstdio>

#include "adapter/mirl.h"

// A compile-time check ties the header's version to the package's, and main then takes one
// instance from descriptor to cleanup, with its own exit status for each stage that can fail.
static_assert(MIRL_SDK_VERSION_MAJOR == EXPECTED_MAJOR &&
                  MIRL_SDK_VERSION_MINOR == EXPECTED_MINOR &&
                  MIRL_SDK_VERSION_PATCH == EXPECTED_PATCH,
              "mirl.h's release macros differ from the CMake package version");

int main() {
    const MirlPluginDescriptor *d = mirlGetPluginDescriptor(2, 0);
    if (!d) return 1;
    MirlPluginHandle h = d->instantiate(d, 44100.0f);
    if (!h || !d->initialise(h, 1, 1, 1)) return 2;
    const float sample = 0.5f;
    const float *channel = &sample;
    MirlFeatureList *lists = d->process(h, &channel, 0, 0);
    // The verdict is settled before cleanup; 0.5 is exact in binary, so == is enough.
    const bool ok =
        lists && lists[0].featureCount == 1 && lists[0].features[0].version1.values[0] == 0.5f;
    d->cleanup(h);
    std::printf("%s: %s\n", d->identifier, ok ? "ok" : "wrong features");
    return ok ? 0 : 3;
}
