/* A host written in C99 sees all of mirl.h. Compiled as C and as C++ with every warning an
 * error; including the header twice checks its guard. */
#include "adapter/mirl.h"

#include <stddef.h>

/* Drives one instance through every function pointer, the way a C host would. Never called:
 * compiling it is the check. */
uint32_t mirlHeaderDriveAll(const MirlPluginDescriptor *d, const float *const *buffers);

uint32_t mirlHeaderDriveAll(const MirlPluginDescriptor *d, const float *const *buffers) {
    uint32_t total = 0;
    uint32_t i;
    MirlPluginHandle h = d->instantiate(d, 44100.0f);
    MirlFeatureList *lists;
    MirlOutputDescriptor *out;
    if (h == NULL) return 0;
    if (d->initialise(h, d->getMinChannelCount(h), d->getPreferredStepSize(h),
                      d->getPreferredBlockSize(h)) == 0) {
        d->cleanup(h);
        return 0;
    }
    d->reset(h);
    if (d->parameterCount > 0) {
        d->setParameter(h, 0, d->parameters[0]->defaultValue + d->getParameter(h, 0));
        if (d->parameters[0]->valueNames != NULL) total += d->parameters[0]->valueNames[0][0];
    }
    if (d->programCount > 0) d->selectProgram(h, (uint32_t)d->getCurrentProgram(h));
    total += d->getMaxChannelCount(h);
    out = d->getOutputDescriptor(h, 0);
    if (out != NULL) {
        if (out->sampleType == mirlVariableSampleRate && out->binNames != NULL) total += 1;
        d->releaseOutputDescriptor(out);
    }
    lists = d->process(h, buffers, 0, 0);
    if (lists == NULL) lists = d->getRemainingFeatures(h);
    for (i = 0; lists != NULL && i < d->getOutputCount(h); ++i) {
        if (lists[i].featureCount > 0) {
            const MirlFeature *f = &lists[i].features[0].version1;
            const MirlFeatureV2 *g = &lists[i].features[lists[i].featureCount].version2;
            total += f->valueCount + (uint32_t)g->hasDuration + (f->label ? 1u : 0u);
        }
    }
    d->releaseFeatureSet(lists);
    d->cleanup(h);
    return total + (d->inputDomain == mirlFrequencyDomain ? 1u : 0u);
}

/* The entry point's type matches the declaration. */
static MirlGetPluginDescriptorFunction mirlHeaderEntry = mirlGetPluginDescriptor;

const void *mirlHeaderEntryAddress(void);
const void *mirlHeaderEntryAddress(void) { return (const void *)&mirlHeaderEntry; }
