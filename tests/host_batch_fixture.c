/*
 * A plugin for the batch tests, written against mirl.h alone. It reports the first sample of
 * each block (output "first"), and a 1025-bin grid of zeros at the first block (output
 * "spectrum", as large as a spectrum that a host writes only when named), and misbehaves on
 * cue from its input, so that one file of a corpus can crash or
 * hang a worker:
 *   first sample of the file above 0.9:  crashes (abort, SIGABRT) in process;
 *   first sample below -0.9:             hangs in process;
 *   first sample from 0.5 to 0.6:        starts a child that leaves its session (setsid) and
 *                                        sleeps for ever, its pid in MIRL_BATCH_GATE/orphan-PID;
 * and, when MIRL_BATCH_GATE names a directory, its getRemainingFeatures creates the file
 * "started-<pid>-<n>" there (n counting the runs of that process, since a worker takes several
 * files in turn) and then waits while more such files exist than the number written in the
 * file "allow", so that a test can let k runs finish and hold the next one.
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "adapter/mirl.h"

#define SPECTRUM_BINS 1025

typedef struct {
    int blocks;
    float first;
    float spectrum[SPECTRUM_BINS];
    MirlFeatureUnion slots[2], spectrumSlots[2];
    MirlFeatureList lists[2];
} Instance;

static void pause10ms(void) {
    struct timespec ts = {0, 10000000};
    nanosleep(&ts, NULL);
}

static MirlPluginHandle instantiate(const MirlPluginDescriptor *d, float rate) {
    (void)d;
    (void)rate;
    return calloc(1, sizeof(Instance));
}
static void cleanup(MirlPluginHandle h) { free(h); }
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
static uint32_t two(MirlPluginHandle h) {
    (void)h;
    return 2;
}

static MirlOutputDescriptor *getOutputDescriptor(MirlPluginHandle h, uint32_t index) {
    MirlOutputDescriptor *o;
    (void)h;
    if (index > 1) return NULL;
    o = calloc(1, sizeof *o);
    if (!o) return NULL;
    o->identifier = index == 0 ? "first" : "spectrum";
    o->name = index == 0 ? "First sample" : "Spectrum";
    o->description = index == 0 ? "The first sample of each block" : "Zeros, at the first block";
    o->unit = "";
    o->hasFixedBinCount = 1;
    o->binCount = index == 0 ? 1 : SPECTRUM_BINS;
    o->sampleType = mirlOneSamplePerStep;
    return o;
}
static void releaseOutputDescriptor(MirlOutputDescriptor *o) { free(o); }

static MirlFeatureList *process(MirlPluginHandle h, const float *const *in, int32_t s, int32_t n) {
    Instance *x = h;
    (void)s;
    (void)n;
    if (x->blocks++ == 0) {
        if (in[0][0] > 0.9f) abort();
        while (in[0][0] < -0.9f) pause10ms();
        if (in[0][0] >= 0.5f && in[0][0] <= 0.6f) {
            const char *gate = getenv("MIRL_BATCH_GATE");
            const pid_t child = fork();
            if (child == 0) {
                setsid();
                for (;;) pause10ms();
            }
            /* Named by the plugin, so that the file exists before the run goes on. */
            if (child > 0 && gate && *gate) {
                char path[4096];
                FILE *f;
                snprintf(path, sizeof path, "%s/orphan-%ld", gate, (long)child);
                f = fopen(path, "w");
                if (f) fclose(f);
            }
        }
    }
    x->first = in[0][0];
    memset(x->slots, 0, sizeof x->slots);
    x->slots[0].version1.valueCount = 1;
    x->slots[0].version1.values = &x->first;
    x->lists[0].featureCount = 1;
    x->lists[0].features = x->slots;
    memset(x->spectrumSlots, 0, sizeof x->spectrumSlots);
    x->spectrumSlots[0].version1.valueCount = SPECTRUM_BINS;
    x->spectrumSlots[0].version1.values = x->spectrum;
    x->lists[1].featureCount = x->blocks == 1;
    x->lists[1].features = x->spectrumSlots;
    return x->lists;
}

static long countStarted(const char *gate) {
    long n = 0;
    struct dirent *e;
    DIR *d = opendir(gate);
    if (!d) return 0;
    while ((e = readdir(d)) != NULL) n += strncmp(e->d_name, "started-", 8) == 0;
    closedir(d);
    return n;
}

static long allowed(const char *gate) {
    char path[4096];
    long n = 0;
    FILE *f;
    snprintf(path, sizeof path, "%s/allow", gate);
    f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%ld", &n) != 1) n = 0;
        fclose(f);
    }
    return n;
}

static MirlFeatureList *getRemainingFeatures(MirlPluginHandle h) {
    const char *gate = getenv("MIRL_BATCH_GATE");
    (void)h;
    if (gate && *gate) {
        static long runs = 0;
        char path[4096];
        FILE *f;
        snprintf(path, sizeof path, "%s/started-%ld-%ld", gate, (long)getpid(), runs++);
        f = fopen(path, "w");
        if (f) fclose(f);
        while (countStarted(gate) > allowed(gate)) pause10ms();
    }
    return NULL;
}
static void releaseFeatureSet(MirlFeatureList *l) { (void)l; }

static const MirlPluginDescriptor descriptor = {2,
                                                "batch-fixture",
                                                "Batch fixture",
                                                "Misbehaves on cue, for the batch tests",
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
                                                two,
                                                getOutputDescriptor,
                                                releaseOutputDescriptor,
                                                process,
                                                getRemainingFeatures,
                                                releaseFeatureSet};

/* The same plugin under an identifier that would climb out of a batch's output directory. */
static const MirlPluginDescriptor climbing = {2,
                                              "../../escape",
                                              "Climbing",
                                              "An identifier no file may be named after",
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
                                              two,
                                              getOutputDescriptor,
                                              releaseOutputDescriptor,
                                              process,
                                              getRemainingFeatures,
                                              releaseFeatureSet};

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
    if (version == 0) return NULL;
    return index == 0 ? &descriptor : index == 1 ? &climbing : NULL;
}
