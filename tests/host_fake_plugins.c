/*
 * Plugin libraries for mirl-host's tests, written against mirl.h alone. With
 * HOST_FAKE_NO_ENTRY defined the library exports no entry point, with HOST_FAKE_EMPTY one
 * that offers no plugin, with HOST_FAKE_ABSURD plugins that report absurd counts and rates;
 * otherwise it offers one working plugin, plugins that fail at instantiate or initialise, and
 * one malformed descriptor per check that the loader must make.
 */
#if defined(HOST_FAKE_LOG_CALLS)
#define _GNU_SOURCE /* program_invocation_short_name */
#include <errno.h>
#include <stdio.h>
#endif
#include <stdlib.h>
#include <string.h>

#include "adapter/mirl.h"

#if defined(HOST_FAKE_NO_ENTRY)

MIRL_EXPORT int hostFakeNothingHere(void) { return 0; }

#elif defined(HOST_FAKE_EMPTY)

/* An entry point that offers nothing: null from the first index on. */
MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
    (void)version;
    (void)index;
    return NULL;
}

#else

/* The working and the absurd variants each use some of the callbacks below. */
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

static int instanceToken;

#ifdef HOST_FAKE_MONO
/* The mono variant uses only some of the pieces below. */
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-const-variable"
#endif

static MirlPluginHandle instantiateOk(const MirlPluginDescriptor *d, float rate) {
    (void)d;
    (void)rate;
    return &instanceToken;
}
static MirlPluginHandle instantiateNone(const MirlPluginDescriptor *d, float rate) {
    (void)d;
    (void)rate;
    return NULL;
}
static void cleanup(MirlPluginHandle h) { (void)h; }
static int32_t initialiseOk(MirlPluginHandle h, uint32_t c, uint32_t s, uint32_t b) {
    (void)h;
    (void)s;
    (void)b;
    return c >= 1 && c <= 2;
}
static int32_t initialiseNever(MirlPluginHandle h, uint32_t c, uint32_t s, uint32_t b) {
    (void)h;
    (void)c;
    (void)s;
    (void)b;
    return 0;
}
static void reset(MirlPluginHandle h) { (void)h; }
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
static uint32_t two(MirlPluginHandle h) {
    (void)h;
    return 2;
}
static uint32_t four(MirlPluginHandle h) {
    (void)h;
    return 4;
}

static uint32_t allOnes(MirlPluginHandle h) {
    (void)h;
    return 0xffffffffu;
}

/* One variable-rate output whose features never carry a timestamp. */
static MirlOutputDescriptor *getOutputDescriptor(MirlPluginHandle h, uint32_t index) {
    MirlOutputDescriptor *o;
    (void)h;
    if (index != 0) return NULL;
    o = calloc(1, sizeof *o);
    if (!o) return NULL;
    o->identifier = "untimed";
    o->name = "Untimed";
    o->description = "Variable-rate features without timestamps";
    o->unit = "";
    o->hasFixedBinCount = 1;
    o->binCount = 1;
    o->sampleType = mirlVariableSampleRate;
    return o;
}

/* The same output with a bin count no plugin has. */
static MirlOutputDescriptor *getOutputManyBins(MirlPluginHandle h, uint32_t index) {
    MirlOutputDescriptor *o = getOutputDescriptor(h, index);
    if (o) o->binCount = 0xffffffffu;
    return o;
}

/* A fixed-rate output at 1e30 Hz, which has no grid a host can use. */
static MirlOutputDescriptor *getOutputHugeRate(MirlPluginHandle h, uint32_t index) {
    MirlOutputDescriptor *o = getOutputDescriptor(h, index);
    if (o) {
        o->identifier = "huge-rate";
        o->sampleType = mirlFixedSampleRate;
        o->sampleRate = 1e30f;
    }
    return o;
}
static void releaseOutputDescriptor(MirlOutputDescriptor *o) { free(o); }

static float featureValue = 0.5f;
static char featureLabel[] = "untimed";
static MirlFeatureUnion slots[2];
static MirlFeatureList list;

static MirlFeatureList *process(MirlPluginHandle h, const float *const *in, int32_t s, int32_t n) {
    (void)h;
#ifdef HOST_FAKE_MONO
    /* The first sample of the block, so that a test sees what the host fed it. */
    featureValue = in[0][0];
#else
    (void)in;
#endif
    memset(slots, 0, sizeof slots);
    slots[0].version1.hasTimestamp = 0;
    /* Garbage where a timestamp would be: a host must not read it. */
    slots[0].version1.sec = s + 1000;
    slots[0].version1.nsec = n;
    slots[0].version1.valueCount = 1;
    slots[0].version1.values = &featureValue;
    slots[0].version1.label = featureLabel;
    list.featureCount = 1;
    list.features = slots;
    return &list;
}
/* One feature claiming 2^32 - 1 values (it has one). */
static MirlFeatureList *processManyValues(MirlPluginHandle h, const float *const *in, int32_t s,
                                          int32_t n) {
    MirlFeatureList *l = process(h, in, s, n);
    slots[0].version1.valueCount = 0xffffffffu;
    return l;
}

/* A list claiming 2^31 - 1 features (it has one). */
static MirlFeatureList *processManyFeatures(MirlPluginHandle h, const float *const *in, int32_t s,
                                            int32_t n) {
    MirlFeatureList *l = process(h, in, s, n);
    l->featureCount = 0x7fffffffu;
    return l;
}

/* A preferred block of 2^31 - 1 frames: buffers of that size would take gigabytes. */
static uint32_t hugeBlock(MirlPluginHandle h) {
    (void)h;
    return 0x7fffffffu;
}

/* One feature at its own time, the block's time plus 0.25 s. */
static MirlFeatureList *processTimed(MirlPluginHandle h, const float *const *in, int32_t s,
                                     int32_t n) {
    MirlFeatureList *l = process(h, in, s, n);
    slots[0].version1.hasTimestamp = 1;
    slots[0].version1.sec = s;
    slots[0].version1.nsec = n + 250000000;
    return l;
}

static MirlFeatureList *getRemainingFeatures(MirlPluginHandle h) {
    (void)h;
    return NULL;
}
static void releaseFeatureSet(MirlFeatureList *l) { (void)l; }

static const MirlParameterDescriptor *const noParameters[1] = {NULL};

#define FAKE_DESCRIPTOR_OUTPUTS(api, id, nm, inst, init, minc, maxc, outc, getout, proc, pcount,   \
                                params)                                                            \
    {                                                                                              \
        api, id, nm, "A plugin for mirl-host's tests", "Tests", 1, "none", pcount, params, 0,      \
            NULL, mirlTimeDomain, inst, cleanup, init, reset, getParameter, setParameter,          \
            getCurrentProgram, selectProgram, zero, zero, minc, maxc, outc, getout,                \
            releaseOutputDescriptor, proc, getRemainingFeatures, releaseFeatureSet                 \
    }
#define FAKE_DESCRIPTOR_BLOCK(id, block)                                                           \
    {                                                                                              \
        2, id, "Absurd", "A plugin for mirl-host's tests", "Tests", 1, "none", 0, NULL, 0, NULL,   \
            mirlTimeDomain, instantiateOk, cleanup, initialiseOk, reset, getParameter,             \
            setParameter, getCurrentProgram, selectProgram, zero, block, one, two, one,            \
            getOutputDescriptor, releaseOutputDescriptor, process, getRemainingFeatures,           \
            releaseFeatureSet                                                                      \
    }
#define FAKE_DESCRIPTOR(api, id, nm, inst, init, minc, maxc, proc, pcount, params)                 \
    FAKE_DESCRIPTOR_OUTPUTS(api, id, nm, inst, init, minc, maxc, one, getOutputDescriptor, proc,   \
                            pcount, params)

#if defined(HOST_FAKE_ABSURD)

static const MirlPluginDescriptor descriptors[] = {
    FAKE_DESCRIPTOR_OUTPUTS(2, "absurd-outputs", "Absurd", instantiateOk, initialiseOk, one, two,
                            allOnes, getOutputDescriptor, process, 0, NULL),
    FAKE_DESCRIPTOR_OUTPUTS(2, "absurd-bins", "Absurd", instantiateOk, initialiseOk, one, two, one,
                            getOutputManyBins, process, 0, NULL),
    FAKE_DESCRIPTOR(2, "absurd-values", "Absurd", instantiateOk, initialiseOk, one, two,
                    processManyValues, 0, NULL),
    FAKE_DESCRIPTOR(2, "absurd-parameters", "Absurd", instantiateOk, initialiseOk, one, two,
                    process, 0xffffffffu, noParameters),
    FAKE_DESCRIPTOR_OUTPUTS(2, "absurd-rate", "Absurd", instantiateOk, initialiseOk, one, two, one,
                            getOutputHugeRate, processTimed, 0, NULL),
    FAKE_DESCRIPTOR(2, "absurd-features", "Absurd", instantiateOk, initialiseOk, one, two,
                    processManyFeatures, 0, NULL),
    FAKE_DESCRIPTOR_BLOCK("absurd-block", hugeBlock),
    /* A working plugin whose identifier holds a ':'. */
    FAKE_DESCRIPTOR(2, "absurd:colon", "Absurd", instantiateOk, initialiseOk, one, two, process, 0,
                    NULL),
};

#else

#ifdef HOST_FAKE_MONO
/* A plugin that takes exactly one channel. */
static const MirlPluginDescriptor descriptors[] = {
    FAKE_DESCRIPTOR(2, "fake-mono", "Fake mono", instantiateOk, initialiseOk, one, one, process, 0,
                    NULL),
};
#else
static const MirlPluginDescriptor descriptors[] = {
    FAKE_DESCRIPTOR(2, "fake-good", "Fake", instantiateOk, initialiseOk, one, two, process, 0,
                    NULL),
    FAKE_DESCRIPTOR(2, "fake-noinstance", "Fake", instantiateNone, initialiseOk, one, two, process,
                    0, NULL),
    FAKE_DESCRIPTOR(2, "fake-refuse", "Fake", instantiateOk, initialiseNever, two, four, process, 0,
                    NULL),
    FAKE_DESCRIPTOR(2, "fake-nullname", NULL, instantiateOk, initialiseOk, one, two, process, 0,
                    NULL),
    FAKE_DESCRIPTOR(1, "fake-oldapi", "Fake", instantiateOk, initialiseOk, one, two, process, 0,
                    NULL),
    FAKE_DESCRIPTOR(2, "fake-noprocess", "Fake", instantiateOk, initialiseOk, one, two, NULL, 0,
                    NULL),
    FAKE_DESCRIPTOR(2, "fake-nullparam", "Fake", instantiateOk, initialiseOk, one, two, process, 1,
                    noParameters),
    FAKE_DESCRIPTOR(2, "fake-good", "Fake again", instantiateOk, initialiseOk, one, two, process, 0,
                    NULL),
};
#endif

#endif

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
#if defined(HOST_FAKE_LOG_CALLS)
    /* One line per listing, naming the program that asked: the probe or the host itself. */
    const char *log = getenv("MIRL_FAKE_CALL_LOG");
    if (index == 0 && log && *log) {
        FILE *f = fopen(log, "a");
        if (f) {
            fprintf(f, "%s\n", program_invocation_short_name);
            fclose(f);
        }
    }
#endif
    if (version == 0 || index >= sizeof descriptors / sizeof descriptors[0]) return NULL;
    return &descriptors[index];
}

#endif
