/*
 * A small plugin written straight against the flat interface, built once per fault that the
 * validator must catch. With no FAULT_ macro defined it is a well-behaved plugin that passes
 * every test; each FAULT_ macro breaks exactly one promise of the contract, the way a real
 * plugin might.
 *
 * Outputs: "level" (one value per block: the gain times the block's mean magnitude),
 * "events" (variable-rate, timestamped, with durations, every fourth block) and "rate"
 * (fixed-rate at 10 Hz, one value per block).
 */
#if defined(FAULT_SHARED_SCRATCH)
#define _GNU_SOURCE /* syscall */
#endif
#include <math.h>
#include <stdlib.h>
#include <string.h>
#if defined(FAULT_FORKS_HELPER) || defined(FAULT_FLOODS_OUTPUT)
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

#if defined(FAULT_SHARED_SCRATCH)
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include "adapter/mirl.h"

#ifndef FIXTURE_ID
#define FIXTURE_ID "fixture"
#endif

enum { outputCount = 3, minChannels = 1, maxChannels = 2 };

/* The faults that are a matter of one value. */
#if defined(FAULT_API_VERSION_1)
#define FIXTURE_API_VERSION 1
#else
#define FIXTURE_API_VERSION MIRL_API_VERSION
#endif
#if defined(FAULT_NULL_NAME)
#define FIXTURE_NAME NULL
#else
#define FIXTURE_NAME "Validator fixture"
#endif
#if defined(FAULT_DEFAULT_OUT_OF_RANGE)
#define GAIN_DEFAULT 8.0f
#else
#define GAIN_DEFAULT 1.0f
#endif
/* "level" declares one bin. */
#if defined(FAULT_WRONG_VALUE_COUNT)
#define LEVEL_VALUE_COUNT 2
#else
#define LEVEL_VALUE_COUNT 1
#endif

typedef struct {
    float rate;
    uint32_t channels, step, block;
    float gain, mode;
    int64_t blockCount;
    MirlFeatureList lists[outputCount];
    /* One feature per output and call: slot 0 its version-1 half, slot 1 its version-2 half. */
    MirlFeatureUnion slots[outputCount][2];
    float values[outputCount][2];
} Fixture;

static const char *const modeNames[] = {"low", "mid", "high", NULL};

static const MirlParameterDescriptor gainParameter = {
    "gain", "Gain", "Scales the level output", "", 0.0f, 4.0f, GAIN_DEFAULT, 0, 0.0f, NULL};
static const MirlParameterDescriptor modeParameter = {
    "mode", "Mode", "Does nothing; has named steps", "", 0.0f, 2.0f, 0.0f, 1, 1.0f, modeNames};
static const MirlParameterDescriptor *const parameters[] = {&gainParameter, &modeParameter};

static const MirlPluginDescriptor descriptor;

#if defined(FAULT_FORKS_HELPER)
/* Starts a helper process on first use and never stops it. The helper inherits every open
 * descriptor of the host's process, as a plain fork does; it notes its process ID in the file
 * named by MIRL_FIXTURE_PID_FILE so that a test can see whether it outlives the host. */
static void startHelper(void) {
    static int started;
    pid_t pid;
    if (started) return;
    started = 1;
    pid = fork();
    if (pid == 0) {
        const char *path = getenv("MIRL_FIXTURE_PID_FILE");
        if (path) {
            char line[32];
            const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                const int n = snprintf(line, sizeof line, "%ld\n", (long)getpid());
                if (write(fd, line, (size_t)n) != n) _exit(1);
                close(fd);
            }
        }
        for (;;) pause();
    }
}
#endif

static MirlPluginHandle fxInstantiate(const MirlPluginDescriptor *d, float rate) {
    Fixture *f;
    if (d != &descriptor || !(rate > 0.0f)) return NULL;
#if defined(FAULT_FORKS_HELPER)
    startHelper();
#endif
    f = calloc(1, sizeof *f);
    if (!f) return NULL;
    f->rate = rate;
    f->channels = 1;
    f->gain = gainParameter.defaultValue;
    f->mode = modeParameter.defaultValue;
    return f;
}

static void fxCleanup(MirlPluginHandle h) { free(h); }

static int32_t fxInitialise(MirlPluginHandle h, uint32_t channels, uint32_t step, uint32_t block) {
    Fixture *f = h;
    if (channels < minChannels || channels > maxChannels || step == 0 || block == 0) return 0;
    f->channels = channels;
    f->step = step;
    f->block = block;
    return 1;
}

static void fxReset(MirlPluginHandle h) { ((Fixture *)h)->blockCount = 0; }

static float fxGetParameter(MirlPluginHandle h, int32_t index) {
    const Fixture *f = h;
    return index == 0 ? f->gain : index == 1 ? f->mode : 0.0f;
}

static void fxSetParameter(MirlPluginHandle h, int32_t index, float value) {
    Fixture *f = h;
    if (index == 0) f->gain = value;
    if (index == 1) f->mode = value;
}

static int32_t fxGetCurrentProgram(MirlPluginHandle h) {
    (void)h;
    return 0;
}
static void fxSelectProgram(MirlPluginHandle h, uint32_t index) {
    (void)h;
    (void)index;
}
static uint32_t fxPreferredStep(MirlPluginHandle h) {
    (void)h;
    return 0;
}
static uint32_t fxPreferredBlock(MirlPluginHandle h) {
    (void)h;
    return 1024;
}
static uint32_t fxMinChannels(MirlPluginHandle h) {
    (void)h;
    return minChannels;
}
static uint32_t fxMaxChannels(MirlPluginHandle h) {
    (void)h;
    return maxChannels;
}
static uint32_t fxOutputCount(MirlPluginHandle h) {
    (void)h;
    return outputCount;
}

static char *copyText(const char *text) {
    char *copy = malloc(strlen(text) + 1);
    if (copy) strcpy(copy, text);
    return copy;
}

static MirlOutputDescriptor *fxGetOutputDescriptor(MirlPluginHandle h, uint32_t index) {
    static const char *const ids[outputCount] = {"level", "events", "rate"};
    static const char *const names[outputCount] = {"Level", "Events", "Rate"};
    MirlOutputDescriptor *o;
    (void)h;
    if (index >= outputCount) return NULL;
    o = calloc(1, sizeof *o);
    if (!o) return NULL;
    o->identifier = copyText(ids[index]);
    o->name = copyText(names[index]);
    o->description = copyText("");
    o->unit = copyText("");
    o->hasFixedBinCount = 1;
    o->binCount = 1;
    o->sampleType = index == 0   ? mirlOneSamplePerStep
                    : index == 1 ? mirlVariableSampleRate
                                 : mirlFixedSampleRate;
#if defined(FAULT_UNKNOWN_SAMPLE_TYPE)
    /* On the variable-rate output, whose features all carry timestamps, so that only the
     * sample-type check can notice. */
    if (index == 1) o->sampleType = (MirlSampleType)7;
#endif
    o->sampleRate = index == 2 ? 10.0f : 0.0f;
    o->hasDuration = index == 1;
    return o;
}

static void fxReleaseOutputDescriptor(MirlOutputDescriptor *o) {
    if (!o) return;
    free((void *)o->identifier);
    free((void *)o->name);
    free((void *)o->description);
    free((void *)o->unit);
    free(o);
}

/* Keeps each leaked block reachable from nowhere the optimiser can see through. */
static void *volatile lastLeak;

static void setFeature(Fixture *f, int output, int32_t timed, int32_t sec, int32_t nsec,
                       uint32_t valueCount, float value) {
    MirlFeature *v1 = &f->slots[output][0].version1;
    MirlFeatureV2 *v2 = &f->slots[output][1].version2;
    f->values[output][0] = value;
    f->values[output][1] = value;
    v1->hasTimestamp = timed;
    v1->sec = sec;
    v1->nsec = nsec;
    v1->valueCount = valueCount;
    v1->values = f->values[output];
    v1->label = NULL;
    /* Written after the version-1 half: for this one-feature list slot 1 holds only this. */
    v2->hasDuration = output == 1;
    v2->durationSec = 0;
    v2->durationNsec = output == 1 ? 10000000 : 0;
    f->lists[output].featureCount = 1;
    f->lists[output].features = f->slots[output];
}

static MirlFeatureList *fxProcess(MirlPluginHandle h, const float *const *inputs, int32_t sec,
                                  int32_t nsec) {
    Fixture *f = h;
    const uint32_t n = f->block ? f->block : 1;
    double sum = 0.0, magnitude = 0.0, level;
    uint32_t c, i;
#if defined(FAULT_LOUD_MISSING_TIMESTAMP)
    double peak = 0.0;
#endif

#if defined(FAULT_CRASH_IN_PROCESS)
    /* Assumes a power-of-two block, as a careless FFT would. */
    if (n & (n - 1)) *(volatile int *)NULL = 1;
#endif
#if defined(FAULT_ALLOCATES_FOREVER)
    /* A table per odd block size that is never found again, and a malloc never checked. */
    if (n & (n - 1)) {
        static void *volatile tables;
        for (;;) {
            char *table = malloc(1u << 24);
            size_t at;
            for (at = 0; at < (1u << 24); at += 4096) table[at] = 1;
            *(void **)table = tables;
            tables = table;
        }
    }
#endif
#if defined(FAULT_SHARED_SCRATCH)
    /* One scratch buffer for every instance, as if only one could ever be processing: an
     * instance on another thread overwrites it between the copy and the sums. */
    static float scratch[16384];
    const float *samples[maxChannels];
    for (c = 0; c < f->channels; ++c) {
        samples[c] = inputs[c];
        if (c == 0 && n <= 16384) {
            memcpy(scratch, inputs[0], n * sizeof *scratch);
            samples[0] = scratch;
        }
    }
    {
        /* Once a second thread calls, pause between the copy and the sums, so that the other
         * thread's copy lands in between however few processors are free: the fault then
         * shows on every run, not only when two cores happen to be idle at once. A run on one
         * thread never pauses. */
        static long firstThread;
        long expected = 0;
        const long self = (long)syscall(SYS_gettid);
        if (!__atomic_compare_exchange_n(&firstThread, &expected, self, 0, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST) &&
            expected != self) {
            const struct timespec pause = {0, 200000};
            nanosleep(&pause, NULL);
        }
    }
#define inputs samples
#endif
    for (c = 0; c < f->channels; ++c) {
        for (i = 0; i < n; ++i) {
            const float x = inputs[c][i];
#if defined(FAULT_FLOODS_OUTPUT)
            /* A debugging dump of 32 KiB left in for every sample that is not finite. */
            if (!isfinite(x)) {
                static char dump[32768];
                if (!dump[0]) memset(dump, '#', sizeof dump);
                dump[sizeof dump - 1] = '\n';
                if (write(STDERR_FILENO, dump, sizeof dump) < 0) dump[0] = 0;
            }
#endif
#if defined(FAULT_HANG_IN_PROCESS)
            /* Halves a peak until it fits, which never ends for an infinite one. */
            volatile float peak = fabsf(x);
            while (peak > 1.0f) peak *= 0.5f;
#endif
            sum += x;
            magnitude += fabs((double)x);
#if defined(FAULT_LOUD_MISSING_TIMESTAMP)
            if (fabs((double)x) > peak) peak = fabs((double)x);
#endif
        }
    }
#if defined(FAULT_SHARED_SCRATCH)
#undef inputs
#endif
#if defined(FAULT_DENORMAL_SLOW)
    /* A slow path for subnormal input, standing in for the hardware penalty that denormal
     * arithmetic costs on many processors, but the same on every machine. About forty times
     * the normal path at any optimisation, four times the check's limit: at twenty times, one
     * normal round slowed to half speed by the machine's load let the fixture pass. */
    if (fpclassify(inputs[0][0]) == FP_SUBNORMAL) {
        volatile double burn = 0.0;
        int round;
        for (round = 0; round < 40; ++round)
            for (i = 0; i < n; ++i) burn += inputs[0][i];
    }
#endif
#if defined(FAULT_NAN_OUTPUT)
    /* Normalised without a guard: silence gives 0 / 0. */
    level = f->gain * (sum / magnitude);
#else
    level = f->gain * magnitude / ((double)n * f->channels);
#endif
#if defined(FAULT_LEAK_IN_PROCESS)
    lastLeak = malloc(32768);
    if (lastLeak) memset(lastLeak, 1, 32768);
#endif

    setFeature(f, 0, 0, sec, nsec, LEVEL_VALUE_COUNT, (float)level);
    if (f->blockCount % 4 == 0) {
#if defined(FAULT_MISSING_TIMESTAMP)
        setFeature(f, 1, 0, sec, nsec, 1, (float)sum);
#elif defined(FAULT_LOUD_MISSING_TIMESTAMP)
        /* A separate path for loud blocks that forgets the time: only input above 0.5 shows it. */
        setFeature(f, 1, peak <= 0.5, sec, nsec, 1, (float)sum);
#elif defined(FAULT_HUGE_VALUE_COUNT)
        /* A count taken from the wrong field: far more values than the two floats behind it. */
        setFeature(f, 1, 1, sec, nsec, 1u << 30, (float)sum);
#else
        setFeature(f, 1, 1, sec, nsec, 1, (float)sum);
#endif
    } else {
        f->lists[1].featureCount = 0;
    }
    setFeature(f, 2, 0, 0, 0, 1, (float)(f->blockCount % 10));
    ++f->blockCount;
    return f->lists;
}

static MirlFeatureList *fxGetRemainingFeatures(MirlPluginHandle h) {
    (void)h;
    return NULL;
}
static void fxReleaseFeatureSet(MirlFeatureList *lists) { (void)lists; }

static const MirlPluginDescriptor descriptor = {
    .mirlApiVersion = FIXTURE_API_VERSION,
    .identifier = FIXTURE_ID,
    .name = FIXTURE_NAME,
    .description = "A plugin for the validator's own tests",
    .maker = "Mirl SDK",
    .pluginVersion = 1,
    .copyright = "BSD",
    .parameterCount = 2,
    .parameters = parameters,
    .programCount = 0,
    .programs = NULL,
    .inputDomain = mirlTimeDomain,
    .instantiate = fxInstantiate,
    .cleanup = fxCleanup,
    .initialise = fxInitialise,
    .reset = fxReset,
    .getParameter = fxGetParameter,
    .setParameter = fxSetParameter,
    .getCurrentProgram = fxGetCurrentProgram,
    .selectProgram = fxSelectProgram,
    .getPreferredStepSize = fxPreferredStep,
    .getPreferredBlockSize = fxPreferredBlock,
    .getMinChannelCount = fxMinChannels,
    .getMaxChannelCount = fxMaxChannels,
    .getOutputCount = fxOutputCount,
    .getOutputDescriptor = fxGetOutputDescriptor,
    .releaseOutputDescriptor = fxReleaseOutputDescriptor,
    .process = fxProcess,
    .getRemainingFeatures = fxGetRemainingFeatures,
    .releaseFeatureSet = fxReleaseFeatureSet,
};

#if defined(FAULT_EXTRA_EXPORT)
/* A helper left visible by mistake: any host could bind to it. */
MIRL_EXPORT int fixtureHelperVersion(void) { return 1; }
#endif

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t hostApiVersion,
                                                                uint32_t index) {
#if defined(FAULT_LEAK_IN_ENTRY)
    /* A megabyte per lookup, made afresh and never freed, as a library that builds its
     * descriptor table on every call would. */
    if (hostApiVersion != 0) {
        lastLeak = malloc(1 << 20);
        if (lastLeak) memset(lastLeak, 1, 1 << 20);
    }
#endif
    if (hostApiVersion == 0 || index != 0) return NULL;
    return &descriptor;
}
