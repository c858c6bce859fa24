/*
 * A plugin for the output-file tests, written against mirl.h alone. It reports the first
 * sample of each block and, when MIRL_OUTPUT_FIXTURE says so, ends the process in one of the
 * ways a broken plugin does, once the host has its output files open:
 *   "exit-in-cleanup": exit(0) from cleanup, after a complete run;
 *   "exit-in-process": exit(0) from the first process call;
 *   "segv", "abort":   a crash in the first process call;
 *   "hang":            the first process call never returns (the test signals the host).
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "adapter/mirl.h"

typedef struct {
    int blocks;
    float first;
    MirlFeatureUnion slot;
    MirlFeatureList list;
} Instance;

static int asked(const char *what) {
    const char *how = getenv("MIRL_OUTPUT_FIXTURE");
    return how && strcmp(how, what) == 0;
}

static MirlPluginHandle instantiate(const MirlPluginDescriptor *d, float rate) {
    (void)d;
    (void)rate;
    return calloc(1, sizeof(Instance));
}
/* Only an instance that ran: the host's scan of the library also makes and cleans up one. */
static void cleanup(MirlPluginHandle h) {
    const int ran = ((Instance *)h)->blocks > 0;
    free(h);
    if (ran && asked("exit-in-cleanup")) exit(0);
}
static int32_t initialise(MirlPluginHandle h, uint32_t c, uint32_t s, uint32_t b) {
    (void)h;
    (void)s;
    (void)b;
    return c == 1;
}
static void reset(MirlPluginHandle h) { ((Instance *)h)->blocks = 0; }
static float getParameter(MirlPluginHandle h, int32_t i) {
    (void)h;
    (void)i;
    return 0.0f;
}
static void setParameter(MirlPluginHandle h, int32_t i, float v) {
    (void)h;
    (void)i;
    (void)v;
}
static int32_t getCurrentProgram(MirlPluginHandle h) {
    (void)h;
    return 0;
}
static void selectProgram(MirlPluginHandle h, uint32_t i) {
    (void)h;
    (void)i;
}
static uint32_t zero(MirlPluginHandle h) {
    (void)h;
    return 0;
}
static uint32_t one(MirlPluginHandle h) {
    (void)h;
    return 1;
}

static MirlOutputDescriptor *getOutputDescriptor(MirlPluginHandle h, uint32_t index) {
    MirlOutputDescriptor *o;
    (void)h;
    if (index != 0) return NULL;
    o = calloc(1, sizeof *o);
    if (!o) return NULL;
    o->identifier = "first";
    o->name = "First sample";
    o->description = "The first sample of each block";
    o->unit = "";
    o->hasFixedBinCount = 1;
    o->binCount = 1;
    o->sampleType = mirlOneSamplePerStep;
    return o;
}
static void releaseOutputDescriptor(MirlOutputDescriptor *o) { free(o); }

static MirlFeatureList *process(MirlPluginHandle h, const float *const *in, int32_t s, int32_t n) {
    Instance *x = h;
    (void)s;
    (void)n;
    if (x->blocks++ == 0) {
        if (asked("exit-in-process")) exit(0);
        if (asked("segv")) raise(SIGSEGV);
        if (asked("abort")) abort();
        while (asked("hang")) {
            struct timespec ts = {0, 10000000};
            nanosleep(&ts, NULL);
        }
    }
    x->first = in[0][0];
    memset(&x->slot, 0, sizeof x->slot);
    x->slot.version1.valueCount = 1;
    x->slot.version1.values = &x->first;
    x->list.featureCount = 1;
    x->list.features = &x->slot;
    return &x->list;
}

static MirlFeatureList *getRemainingFeatures(MirlPluginHandle h) {
    (void)h;
    return NULL;
}
static void releaseFeatureSet(MirlFeatureList *l) { (void)l; }

static const MirlPluginDescriptor descriptor = {2,
                                                "output-fixture",
                                                "Output fixture",
                                                "Ends the process on cue, for the output tests",
                                                "Tests",
                                                1,
                                                "none",
                                                0,
                                                NULL,
                                                0,
                                                NULL,
                                                mirlTimeDomain,
                                                instantiate,
                                                cleanup,
                                                initialise,
                                                reset,
                                                getParameter,
                                                setParameter,
                                                getCurrentProgram,
                                                selectProgram,
                                                zero,
                                                zero,
                                                one,
                                                one,
                                                one,
                                                getOutputDescriptor,
                                                releaseOutputDescriptor,
                                                process,
                                                getRemainingFeatures,
                                                releaseFeatureSet};

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
    if (version == 0) return NULL;
    return index == 0 ? &descriptor : NULL;
}
