/*
 * End-to-end host for mirl-test-plugin, written against adapter/mirl.h alone: loads the library
 * with dlopen, reads both descriptors, runs a whole 15-second stream through each plugin and
 * checks every feature of every output against the fixed schedule, checks the input-derived
 * outputs of both plugins and the produce-output switch, and unloads.
 *
 * Usage: host_e2e <path to mirl-test-plugin.so>. Exit status 0 when every check passed.
 */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "adapter/mirl.h"

/* Drives a loaded plugin through its descriptor's function pointers and compares what comes back
   with tables of expected values. A failed check is printed and counted here, and the run goes on,
   so one execution can report many mismatches; main turns a non-zero count into exit status 1. In
   the whole-run test, features are copied out of each returned set into per-output stores while
   the stream plays, and only after the instance is cleaned up are those stores compared with
   expectations built from the row tables. The two input-derived outputs are checked block by block
   instead. The output enum ties everything together, because the plugin's lists, the descriptor
   table, the stores and the count arrays are all indexed by it. */
static int failures = 0;
/* The plugin under test in the current section, named in every failure; NULL outside them. */
static const char *currentPlugin = NULL;

/* Builds one line on stderr from three parts: the source position, the plugin in brackets when one
   is set, then the caller's printf-style message. It only counts and returns, so a caller that
   cannot go on must leave by itself. */
static void fail(const char *file, int line, const char *format, ...) {
    va_list args;
    ++failures;
    fprintf(stderr, "%s:%d: ", file, line);
    if (currentPlugin) fprintf(stderr, "[%s] ", currentPlugin);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

/* A failed condition does not stop the caller, so code that depends on it, such as a pointer being
   non-null, needs its own test afterwards. The message arguments are evaluated only on failure.
   The do/while wrapper makes the macro a single statement, usable after an if without braces. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) fail(__FILE__, __LINE__, __VA_ARGS__);                                        \
    } while (0)

/* A null pointer matches only another null pointer, so a missing string is told apart from an
   empty one and strcmp never receives null. */
static int sameText(const char *a, const char *b) {
    if (a == NULL || b == NULL) return a == b;
    return strcmp(a, b) == 0;
}

/* The arguments appear more than once in the expansion, so pass expressions without side effects.
   Null texts are printed as "(null)" because handing null to %s is undefined. */
#define CHECK_TEXT(got, want, what)                                                                \
    CHECK(sameText((got), (want)), "%s: got \"%s\", want \"%s\"", (what),                          \
          (got) ? (got) : "(null)", (want) ? (want) : "(null)")

/* Output indices, in the order the plugin reports them. */
enum {
    /* The order is a contract: inserting or moving an entry means changing outputTable,
       firstCounts and finalCounts in the same way. The two input-derived outputs must also stay
       last, since checkWholeRun uses "below INPUT_SUMMARY" to pick the outputs that follow the
       schedule. */
    INSTANTS,
    CURVE_OSS,
    CURVE_FSR,
    CURVE_FSR_TIMED,
    CURVE_VSR,
    GRID_OSS,
    GRID_FSR,
    NOTES,
    INPUT_SUMMARY,
    INPUT_TIMESTAMP,
    OUTPUT_COUNT
};

#define RATE 44100
/* Used as both step and block size in the whole run, so blocks do not overlap and block b starts
   at frame b * 512, about 11.61 ms after the one before it. */
#define STEP 512
/* Blocks 0 .. 1292: the last one starts at 15.0001 s. */
#define BLOCKS 1293
#define CHANNELS 2
/* Stands in for a block number when a feature came from getRemainingFeatures. Being negative, it
   cannot equal a real block. */
#define FINAL_CALL (-1)
/* The longest expected schedule has 20 features, so the spare room lets surplus features be stored
   and show up as a wrong count in compare. */
#define MAX_KEPT 64

/* ---- descriptors ------------------------------------------------------------------------ */

static void checkDescriptor(const MirlPluginDescriptor *d, const char *identifier, const char *name,
                            MirlInputDomain domain) {
    const MirlParameterDescriptor *p;
    CHECK(d->mirlApiVersion == 2, "%s: API version %u", identifier, (unsigned)d->mirlApiVersion);
    CHECK_TEXT(d->identifier, identifier, "identifier");
    CHECK_TEXT(d->name, name, "name");
    CHECK_TEXT(d->description, "Test plugin for hosts handling various output types",
               "description");
    CHECK_TEXT(d->maker, "Prunwick", "maker");
    CHECK(d->pluginVersion == 3, "%s: plugin version %d", identifier, (int)d->pluginVersion);
    CHECK_TEXT(d->copyright, "BSD", "copyright");
    CHECK(d->programCount == 0, "%s: %u programs", identifier, (unsigned)d->programCount);
    CHECK(d->inputDomain == domain, "%s: input domain %d", identifier, (int)d->inputDomain);
    /* Every function pointer the rest of the program might call is tested here, but only reported:
       the later sections call through them without testing again. */
    CHECK(d->instantiate && d->cleanup && d->initialise && d->reset && d->getParameter &&
              d->setParameter && d->getCurrentProgram && d->selectProgram &&
              d->getPreferredStepSize && d->getPreferredBlockSize && d->getMinChannelCount &&
              d->getMaxChannelCount && d->getOutputCount && d->getOutputDescriptor &&
              d->releaseOutputDescriptor && d->process && d->getRemainingFeatures &&
              d->releaseFeatureSet,
          "%s: a function pointer is null", identifier);

    CHECK(d->parameterCount == 1, "%s: %u parameters", identifier, (unsigned)d->parameterCount);
    /* Without this return, a plugin reporting no parameters would have parameters[0] read from an
       array that may have no entries. */
    if (d->parameterCount != 1) return;
    p = d->parameters[0];
    CHECK_TEXT(p->identifier, "produce_output", "parameter identifier");
    CHECK_TEXT(p->name, "Produce some output", "parameter name");
    CHECK_TEXT(p->description,
               "Whether to produce any output. If this parameter is switched off, the plugin "
               "will produce no output. This is intended for basic testing of whether a host's "
               "parameter setting logic is functioning.",
               "parameter description");
    CHECK_TEXT(p->unit, "", "parameter unit");
    /* Exact float comparison is fine here because 0 and 1 are represented exactly. */
    CHECK(p->minValue == 0.0f && p->maxValue == 1.0f && p->defaultValue == 1.0f,
          "parameter range %g..%g default %g", p->minValue, p->maxValue, p->defaultValue);
    CHECK(p->isQuantized == 1 && p->quantizeStep == 1.0f, "parameter quantisation %d %g",
          (int)p->isQuantized, p->quantizeStep);
    CHECK(p->valueNames == NULL, "parameter value names not null");
}

/* Probes the entry point with pairs of host version and index. Version 0 and out-of-range indices
   must give null, while versions 1, 7 and MIRL_API_VERSION must all be served. */
static void checkEntryPoint(MirlGetPluginDescriptorFunction entry) {
    const MirlPluginDescriptor *d0 = entry(1, 0);
    CHECK(entry(0, 0) == NULL, "version 0 must be refused");
    CHECK(entry(0, 1) == NULL, "version 0 must be refused for index 1 too");
    CHECK(d0 != NULL, "no descriptor at index 0");
    CHECK(entry(1, 2) == NULL, "index 2 must be refused");
    CHECK(entry(1, 0xffffffffu) == NULL, "the last index must be refused");
    /* Compares addresses, not contents: the descriptor must be the same object for different host
       versions, not a fresh copy for each call. */
    CHECK(entry(MIRL_API_VERSION, 0) == d0, "the same index must give the same descriptor");
    CHECK(entry(7, 1) != NULL && entry(7, 1) != d0, "index 1 must be its own descriptor");
    if (d0 != NULL) {
        checkDescriptor(d0, "mirl-test-plugin", "Mirl Test Plugin", mirlTimeDomain);
    }
    /* The failure for a null descriptor is already counted above; this test only keeps
       checkDescriptor from dereferencing it. */
    if (entry(7, 1) != NULL) {
        checkDescriptor(entry(7, 1), "mirl-test-plugin-freq",
                        "Mirl Test Plugin (Frequency-Domain Input)", mirlFrequencyDomain);
    }
}

/* ---- output descriptors ----------------------------------------------------------------- */

#define PER_CHANNEL 0xffffffffu

/* One row per output, in enum order. A rate of 2.5 means one feature every 0.4 s, which is the
   spacing seen in the fixed-rate labels; the other sample types must report a rate of 0. */
static const struct {
    const char *identifier, *name, *unit;
    uint32_t bins; /* PER_CHANNEL: one bin per input channel */
    MirlSampleType type;
    float rate;
    /* Compared with the descriptor's hasDuration flag, so it is 0 or 1 and not a length. */
    int32_t duration;
} outputTable[OUTPUT_COUNT] = {
    {"instants", "Instants", "", 0, mirlVariableSampleRate, 0.0f, 0},
    {"curve-oss", "Curve: OneSamplePerStep", "", 1, mirlOneSamplePerStep, 0.0f, 0},
    {"curve-fsr", "Curve: FixedSampleRate", "", 1, mirlFixedSampleRate, 2.5f, 0},
    {"curve-fsr-timed", "Curve: FixedSampleRate/Timed", "", 1, mirlFixedSampleRate, 2.5f, 0},
    {"curve-vsr", "Curve: VariableSampleRate", "", 1, mirlVariableSampleRate, 0.0f, 0},
    {"grid-oss", "Grid: OneSamplePerStep", "", 10, mirlOneSamplePerStep, 0.0f, 0},
    {"grid-fsr", "Grid: FixedSampleRate", "", 10, mirlFixedSampleRate, 2.5f, 0},
    {"notes-regions", "Notes or Regions", "", 1, mirlVariableSampleRate, 0.0f, 1},
    {"input-summary", "Data derived from inputs", "", PER_CHANNEL, mirlOneSamplePerStep, 0.0f, 0},
    {"input-timestamp", "Input timestamp", "samples", 1, mirlOneSamplePerStep, 0.0f, 0},
};

/* Checks the descriptors of an instance in its current state. The caller passes the channel count
   the plugin should be assuming, which is 1 before a successful initialise and the accepted count
   after it; only the input-summary row depends on it. */
static void checkOutputs(const MirlPluginDescriptor *d, MirlPluginHandle h, uint32_t channels) {
    uint32_t i, count = d->getOutputCount(h);
    CHECK(count == OUTPUT_COUNT, "%u outputs", (unsigned)count);
    /* Bounded by both counts, so a plugin reporting too many outputs does not run off outputTable
       and one reporting too few is not asked for outputs it lacks. */
    for (i = 0; i < count && i < OUTPUT_COUNT; ++i) {
        MirlOutputDescriptor *o = d->getOutputDescriptor(h, i);
        uint32_t bins = outputTable[i].bins == PER_CHANNEL ? channels : outputTable[i].bins;
        uint32_t b;
        CHECK(o != NULL, "no descriptor for output %u", (unsigned)i);
        if (o == NULL) continue;
        CHECK_TEXT(o->identifier, outputTable[i].identifier, "output identifier");
        CHECK_TEXT(o->name, outputTable[i].name, "output name");
        CHECK_TEXT(o->unit, outputTable[i].unit, "output unit");
        CHECK(o->description != NULL && o->description[0] != '\0', "output %u description",
              (unsigned)i);
        CHECK(o->hasFixedBinCount == 1 && o->binCount == bins, "%s: bins %d %u, want %u",
              outputTable[i].identifier, (int)o->hasFixedBinCount, (unsigned)o->binCount,
              (unsigned)bins);
        /* An output with bins must supply an array whose entries are all null, whereas an output
           with no bins, such as instants, must supply no array at all. */
        if (bins > 0) {
            CHECK(o->binNames != NULL, "%s: no bin-name array", outputTable[i].identifier);
            for (b = 0; o->binNames && b < bins; ++b) {
                CHECK(o->binNames[b] == NULL, "%s: bin %u has a name", outputTable[i].identifier,
                      (unsigned)b);
            }
        } else {
            CHECK(o->binNames == NULL, "%s: bin names without bins", outputTable[i].identifier);
        }
        CHECK(o->hasKnownExtents == 0 && o->isQuantized == 0, "%s: extents or quantisation",
              outputTable[i].identifier);
        CHECK(o->sampleType == outputTable[i].type && o->sampleRate == outputTable[i].rate,
              "%s: sample type %d rate %g", outputTable[i].identifier, (int)o->sampleType,
              o->sampleRate);
        CHECK(o->hasDuration == outputTable[i].duration, "%s: hasDuration %d",
              outputTable[i].identifier, (int)o->hasDuration);
        /* Each descriptor obtained in the loop is handed back to the plugin once its strings have
           been compared, and must not be read after this. */
        d->releaseOutputDescriptor(o);
    }
}

/* ---- the whole run ---------------------------------------------------------------------- */

/* One feature as the host received it, copied out of the borrowed lists. */
typedef struct {
    int call; /* block number, or FINAL_CALL */
    int32_t hasTimestamp, sec, nsec;
    int32_t hasDuration, durationSec, durationNsec;
    /* Kept exactly as received, even above 10, so that compare can report a wrong count although
       the values themselves were not copied. */
    uint32_t valueCount;
    /* Ten is the widest scheduled output, a grid column. */
    float values[10];
    char label[96];
    /* Needed because a null label is stored as an empty string, which would otherwise look the
       same as a label that really was empty. */
    int labelIsNull;
} Got;

/* Features of one output in order of arrival, across all calls. The position in the array is what
   compare matches against the expected schedule. */
typedef struct {
    int count;
    Got features[MAX_KEPT];
} Kept;

/* One feature as the schedule says it must arrive. */
typedef struct {
    int call;
    int32_t hasTimestamp, sec, nsec;
    int32_t hasDuration, durationSec, durationNsec;
    /* values: 0 none, 1 one value (value), 10 a grid column (a + i + 2) / (b + 10) */
    int valueKind;
    float value;
    int a, b;
    /* Borrowed, not copied; the schedule points it at string literals, which live for the whole
       program. */
    const char *label;
} Want;

/* Appends one call's features to the output's store. Everything is copied by value, including
   label text, because the lists belong to the plugin and are released or cleaned up before the
   comparison runs. */
static void keep(Kept *kept, const MirlFeatureList *list, int call) {
    uint32_t k = list->featureCount, j;
    for (j = 0; j < k; ++j) {
        const MirlFeature *v1 = &list->features[j].version1;
        /* The array holds all version-1 parts first and then the version-2 parts in the same
           order. With 5 features, feature 2 has its timestamp, values and label at index 2 and its
           duration at index 7. */
        const MirlFeatureV2 *v2 = &list->features[k + j].version2;
        Got *g;
        if (kept->count == MAX_KEPT) {
            fail(__FILE__, __LINE__, "more than %d features on one output", MAX_KEPT);
            return;
        }
        g = &kept->features[kept->count++];
        g->call = call;
        g->hasTimestamp = v1->hasTimestamp;
        g->sec = v1->sec;
        g->nsec = v1->nsec;
        g->hasDuration = v2->hasDuration;
        g->durationSec = v2->durationSec;
        g->durationNsec = v2->durationNsec;
        g->valueCount = v1->valueCount;
        memset(g->values, 0, sizeof g->values);
        /* A count above 10 would overflow the fixed array, so such a feature keeps zeros and is
           caught by the count check in compare. The lower bound avoids reading a values pointer
           that has nothing behind it. */
        if (v1->valueCount <= 10 && v1->valueCount > 0) {
            memcpy(g->values, v1->values, v1->valueCount * sizeof(float));
        }
        g->labelIsNull = v1->label == NULL;
        snprintf(g->label, sizeof g->label, "%s", v1->label ? v1->label : "");
    }
}

/* Matches received and expected features by position. If one is missing near the start, the later
   ones are compared with the wrong partner, so a count failure followed by many mismatches may
   have a single cause. */
static void compare(const char *output, const Kept *kept, const Want *want, int wantCount) {
    int j, i;
    CHECK(kept->count == wantCount, "%s: %d features, want %d", output, kept->count, wantCount);
    for (j = 0; j < kept->count && j < wantCount; ++j) {
        const Got *g = &kept->features[j];
        const Want *w = &want[j];
        CHECK(g->call == w->call, "%s %s: arrived in call %d, want %d", output, w->label, g->call,
              w->call);
        CHECK(!g->labelIsNull && strcmp(g->label, w->label) == 0, "%s: label \"%s\", want \"%s\"",
              output, g->labelIsNull ? "(null)" : g->label, w->label);
        /* The seconds and nanoseconds are compared even when no timestamp is expected, so an
           untimed feature must carry zeros there. The duration fields are treated the same way. */
        CHECK(g->hasTimestamp == w->hasTimestamp && g->sec == w->sec && g->nsec == w->nsec,
              "%s %s: timestamp %d (%d, %d), want %d (%d, %d)", output, w->label,
              (int)g->hasTimestamp, (int)g->sec, (int)g->nsec, (int)w->hasTimestamp, (int)w->sec,
              (int)w->nsec);
        CHECK(g->hasDuration == w->hasDuration && g->durationSec == w->durationSec &&
                  g->durationNsec == w->durationNsec,
              "%s %s: duration %d (%d, %d), want %d (%d, %d)", output, w->label,
              (int)g->hasDuration, (int)g->durationSec, (int)g->durationNsec, (int)w->hasDuration,
              (int)w->durationSec, (int)w->durationNsec);
        CHECK(g->valueCount == (uint32_t)w->valueKind, "%s %s: %u values, want %d", output,
              w->label, (unsigned)g->valueCount, w->valueKind);
        if (w->valueKind == 1) {
            /* Exact equality is intended: the expected value is a single float division of small
               integers, and the plugin has to arrive at the same float. */
            CHECK(g->values[0] == w->value, "%s %s: value %.9g, want %.9g", output, w->label,
                  g->values[0], w->value);
        } else if (w->valueKind == 10 && g->valueCount == 10) {
            for (i = 0; i < 10; ++i) {
                /* For column a = 0 of 10 (b = 10), bin 0 is 2 / 20 = 0.1 and bin 9 is 11 / 20 =
                   0.55. Numerator and denominator are converted separately so that only the
                   division rounds. */
                const float v = (float)(w->a + i + 2) / (float)(w->b + 10);
                CHECK(g->values[i] == v, "%s %s: value %d is %.9g, want %.9g", output, w->label, i,
                      g->values[i], v);
            }
        }
    }
}

/* Builds an expectation with timestamp and duration switched off. The memset matters because
   compare also looks at the second and nanosecond fields of features that have neither. */
static Want untimed(int call, int valueKind, float value, int a, int b, const char *label) {
    Want w;
    memset(&w, 0, sizeof w);
    w.call = call;
    w.valueKind = valueKind;
    w.value = value;
    w.a = a;
    w.b = b;
    w.label = label;
    return w;
}

/* Adds a timestamp to an untimed expectation. The grid parameters are set to 0, since no timed
   feature in the schedule is a grid column; a duration is filled in by the caller. */
static Want timed(int call, int32_t sec, int32_t nsec, int valueKind, float value,
                  const char *label) {
    Want w = untimed(call, valueKind, value, 0, 0, label);
    w.hasTimestamp = 1;
    w.sec = sec;
    w.nsec = nsec;
    return w;
}

/* The block start times of a host that counts frames: the exact time, truncated to the ns. */
static void frameTime(long frame, int32_t *sec, int32_t *nsec) {
    *sec = (int32_t)(frame / RATE);
    *nsec = (int32_t)(((long long)(frame % RATE) * 1000000000LL) / RATE);
}

/* The run's input on channel 0 of block b; channel 1 carries its negation. In the time domain
 * the first sample cycles through -1 .. 0.75 in quarters (0 when b % 8 == 4), the next b % 50
 * samples alternate +-0.5, and one sample below the threshold sits at the end. In the frequency
 * domain every bin is that first sample, the spectrum of an impulse of that height at the
 * block's start. */
static float firstSample(int b) { return (float)(b % 8) * 0.25f - 1.0f; }

/* Writes one block for both domains into the same buffers. All STEP + 2 floats are cleared first,
   so nothing of the previous block remains, including the two extra floats that only a spectrum
   uses. */
static void fillBlock(int freq, int b, float *left, float *right) {
    int i;
    for (i = 0; i < STEP + 2; ++i) left[i] = 0.0f;
    if (freq) {
        /* Bins are interleaved real and imaginary pairs. Only the even positions are set, giving
           257 equal real parts with zero imaginary parts. */
        for (i = 0; i <= STEP / 2; ++i) left[2 * i] = firstSample(b);
    } else {
        left[0] = firstSample(b);
        /* At most 49 samples are written, at indices 1 to 49, so the run never reaches the small
           sample at the end of the block. */
        for (i = 1; i <= b % 50; ++i) left[i] = (i % 2) ? 0.5f : -0.5f;
        /* Just under the 1e-6 threshold, so it must not add to the count; a plugin that counted
           every non-zero sample would be one too high. */
        left[STEP - 1] = 9e-7f;
    }
    /* Negating the channel flips the first sample but leaves the count unchanged, which shows
       whether magnitude rather than signed value is tested against the threshold. */
    for (i = 0; i < STEP + 2; ++i) right[i] = -left[i];
}

/* The summary is the block's first sample plus the number of samples at or above the threshold in
   magnitude. For b = 53 in the time domain the first sample is 0.25 and 1 + 3 samples count,
   giving 4.25 on channel 0 and 3.75 on channel 1. In the frequency domain the impulse is the only
   sample that counts, giving 1.25 on channel 0. */
static float expectedSummary(int freq, int b, int channel) {
    const float first = channel ? -firstSample(b) : firstSample(b);
    /* When b % 8 is 4 the first sample is 0 and does not count. Block 4 in the time domain
       therefore expects 0 + 4 = 4. */
    const int firstCounts = b % 8 != 4;
    return first + (float)(freq ? firstCounts : firstCounts + b % 50);
}

/* Checks the two outputs that must yield exactly one feature for each block, whatever the schedule
   does. The plugin gets only a time in seconds and nanoseconds, so the frame number it reports has
   to be recovered from that. */
static void checkInputFeatures(const MirlFeatureList *lists, int freq, int b, long frame) {
    const MirlFeatureList *s = &lists[INPUT_SUMMARY], *t = &lists[INPUT_TIMESTAMP];
    CHECK(s->featureCount == 1, "block %d: %u summaries", b, (unsigned)s->featureCount);
    if (s->featureCount == 1) {
        const MirlFeature *f = &s->features[0].version1;
        /* With one feature in the list, its version-2 part sits at index 1, directly after the
           version-1 part. */
        CHECK(f->hasTimestamp == 0 && f->label == NULL && s->features[1].version2.hasDuration == 0,
              "block %d: summary has a timestamp, label or duration", b);
        CHECK(f->valueCount == CHANNELS, "block %d: %u summary values", b, (unsigned)f->valueCount);
        if (f->valueCount == CHANNELS) {
            /* Equality is exact because the expected sums are multiples of 0.25 below 64, which
               floats hold without rounding. */
            CHECK(f->values[0] == expectedSummary(freq, b, 0) &&
                      f->values[1] == expectedSummary(freq, b, 1),
                  "block %d: summary %g %g, want %g %g", b, f->values[0], f->values[1],
                  expectedSummary(freq, b, 0), expectedSummary(freq, b, 1));
        }
    }
    CHECK(t->featureCount == 1, "block %d: %u timestamps", b, (unsigned)t->featureCount);
    if (t->featureCount == 1) {
        const MirlFeature *f = &t->features[0].version1;
        CHECK(f->hasTimestamp == 0 && f->label == NULL, "block %d: stamp timestamp or label", b);
        /* Block 1 starts at 0 s 11609977 ns, which times 44100 is slightly less than 512, yet 512
           is required. The largest frame, 1292 * 512 = 661504, is below 2^24, so converting it to
           float loses nothing. */
        CHECK(f->valueCount == 1 && f->values[0] == (float)frame, "block %d: frame %g, want %ld", b,
              f->valueCount ? f->values[0] : -1.0f, frame);
    }
}

/* Entry i belongs to block i and names the value i / 20 and the block's start time, cut to three
   decimals with trailing zeros dropped. Block 1 starts at 0.01161 s and reads 0.011, not 0.012;
   block 13 starts at 0.15093 s and reads 0.15. */
static const char *const curveOssLabels[20] = {
    "1 of 20: 0 at 0",         "2 of 20: 0.05 at 0.011", "3 of 20: 0.1 at 0.023",
    "4 of 20: 0.15 at 0.034",  "5 of 20: 0.2 at 0.046",  "6 of 20: 0.25 at 0.058",
    "7 of 20: 0.3 at 0.069",   "8 of 20: 0.35 at 0.081", "9 of 20: 0.4 at 0.092",
    "10 of 20: 0.45 at 0.104", "11 of 20: 0.5 at 0.116", "12 of 20: 0.55 at 0.127",
    "13 of 20: 0.6 at 0.139",  "14 of 20: 0.65 at 0.15", "15 of 20: 0.7 at 0.162",
    "16 of 20: 0.75 at 0.174", "17 of 20: 0.8 at 0.185", "18 of 20: 0.85 at 0.197",
    "19 of 20: 0.9 at 0.208",  "20 of 20: 0.95 at 0.22",
};

/* The same block times as in curveOssLabels, but without a value, since a grid column has ten of
   them. */
static const char *const gridOssLabels[20] = {
    "1 of 20 at 0",      "2 of 20 at 0.011",  "3 of 20 at 0.023",  "4 of 20 at 0.034",
    "5 of 20 at 0.046",  "6 of 20 at 0.058",  "7 of 20 at 0.069",  "8 of 20 at 0.081",
    "9 of 20 at 0.092",  "10 of 20 at 0.104", "11 of 20 at 0.116", "12 of 20 at 0.127",
    "13 of 20 at 0.139", "14 of 20 at 0.15",  "15 of 20 at 0.162", "16 of 20 at 0.174",
    "17 of 20 at 0.185", "18 of 20 at 0.197", "19 of 20 at 0.208", "20 of 20 at 0.22",
};

/* Instant-driven rows: the block whose window holds the time, the time, the label. */
static const struct {
    /* The time in frames divided by 512, rounded down. For 1.5 s that is 66150 / 512 = 129.2, so
       block 129; for 9 s it is 396900 / 512 = 775.2, so block 775. Changing RATE or STEP makes
       these numbers wrong. */
    int block;
    int32_t sec, nsec;
    const char *label;
} instantRows[10] =
    {
        {0, 0, 0, "1 of 10 at 0"},      {129, 1, 500000000, "2 of 10 at 1.5"},
        {258, 3, 0, "3 of 10 at 3"},    {387, 4, 500000000, "4 of 10 at 4.5"},
        {516, 6, 0, "5 of 10 at 6"},    {645, 7, 500000000, "6 of 10 at 7.5"},
        {775, 9, 0, "7 of 10 at 9"},    {904, 10, 500000000, "8 of 10 at 10.5"},
        {1033, 12, 0, "9 of 10 at 12"}, {1162, 13, 500000000, "10 of 10 at 13.5"},
},
  curveVsrRows[10] =
      {
          {0, 0, 0, "1 of 10: 0 at 0"},
          {64, 0, 750000000, "2 of 10: 0.1 at 0.75"},
          {129, 1, 500000000, "3 of 10: 0.2 at 1.5"},
          {193, 2, 250000000, "4 of 10: 0.3 at 2.25"},
          {258, 3, 0, "5 of 10: 0.4 at 3"},
          {322, 3, 750000000, "6 of 10: 0.5 at 3.75"},
          {387, 4, 500000000, "7 of 10: 0.6 at 4.5"},
          {452, 5, 250000000, "8 of 10: 0.7 at 5.25"},
          {516, 6, 0, "9 of 10: 0.8 at 6"},
          {581, 6, 750000000, "10 of 10: 0.9 at 6.75"},
},
  noteRows[10] = {
      {0, 0, 0, "1 of 10: 0 at 0 dur. 1.75"},     {86, 1, 0, "2 of 10: 0.1 at 1 dur. 0.5"},
      {172, 2, 0, "3 of 10: 0.2 at 2 dur. 1.75"}, {258, 3, 0, "4 of 10: 0.3 at 3 dur. 0.5"},
      {344, 4, 0, "5 of 10: 0.4 at 4 dur. 1.75"}, {430, 5, 0, "6 of 10: 0.5 at 5 dur. 0.5"},
      {516, 6, 0, "7 of 10: 0.6 at 6 dur. 1.75"}, {602, 7, 0, "8 of 10: 0.7 at 7 dur. 0.5"},
      {689, 8, 0, "9 of 10: 0.8 at 8 dur. 1.75"}, {775, 9, 0, "10 of 10: 0.9 at 9 dur. 0.5"},
};

/* Fixed-rate rows, one per j: "curve-fsr" label, "curve-fsr-timed" timestamp and label. */
static const struct {
    /* Positions are implied by the 2.5 per second rate: row i lies at i * 0.4 s, and the feature
       itself carries no timestamp. */
    const char *fsr;
    /* The fractional parts are single-precision results: 166666672 ns is the float nearest to 1/6,
       and 2 s 166666746 ns the float nearest to 13/6. Rounding them to tidier decimals would break
       the exact comparison. */
    int32_t sec, nsec;
    /* The label cuts the time to three decimals and then gives the nearest multiple of 0.4. For
       0.333 the ratio is 0.83, which rounds to 1 and gives 0.4; for 2.166 it is 5.4, which rounds
       to 5 and gives 2. */
    const char *timed;
} fixedRows[10] = {
    {"1 of 10: 0 at 0", 0, 0, "1 of 10: 0 at 0 snap to 0"},
    {"2 of 10: 0.1 at 0.4", 0, 0, "2 of 10: 0.1 at 0 snap to 0"},
    {"3 of 10: 0.2 at 0.8", 0, 166666672, "3 of 10: 0.2 at 0.166 snap to 0"},
    {"4 of 10: 0.3 at 1.2", 0, 333333343, "4 of 10: 0.3 at 0.333 snap to 0.4"},
    {"5 of 10: 0.4 at 1.6", 2, 0, "5 of 10: 0.4 at 2 snap to 2"},
    {"6 of 10: 0.5 at 2", 2, 0, "6 of 10: 0.5 at 2 snap to 2"},
    {"7 of 10: 0.6 at 2.4", 2, 166666746, "7 of 10: 0.6 at 2.166 snap to 2"},
    {"8 of 10: 0.7 at 2.8", 2, 333333254, "8 of 10: 0.7 at 2.333 snap to 2.4"},
    {"9 of 10: 0.8 at 3.2", 4, 0, "9 of 10: 0.8 at 4 snap to 4"},
    {"10 of 10: 0.9 at 3.6", 4, 0, "10 of 10: 0.9 at 4 snap to 4"},
};

static const char *const gridFsrLabels[10] = {
    "1 of 10 at 0", "2 of 10 at 0.4", "3 of 10 at 0.8", "4 of 10 at 1.2", "5 of 10 at 1.6",
    "6 of 10 at 2", "7 of 10 at 2.4", "8 of 10 at 2.8", "9 of 10 at 3.2", "10 of 10 at 3.6",
};

/* Rebuilds the expected features for each scheduled output in turn and compares them with the
   store. The one want array is reused, so every loop must fill as many entries as the compare
   after it reads; 20 is the longest schedule. */
static void checkSchedule(Kept kept[OUTPUT_COUNT]) {
    Want want[20];
    int i;

    for (i = 0; i < 10; ++i) {
        want[i] = timed(instantRows[i].block, instantRows[i].sec, instantRows[i].nsec, 0, 0.0f,
                        instantRows[i].label);
    }
    compare("instants", &kept[INSTANTS], want, 10);

    for (i = 0; i < 10; ++i) {
        /* Written as the float quotient i / 10 so that it has the same rounding as a direct
           single-precision division; adding 0.1 repeatedly could give different last digits. */
        want[i] = timed(curveVsrRows[i].block, curveVsrRows[i].sec, curveVsrRows[i].nsec, 1,
                        (float)i / 10.0f, curveVsrRows[i].label);
    }
    compare("curve-vsr", &kept[CURVE_VSR], want, 10);

    for (i = 0; i < 10; ++i) {
        want[i] = timed(noteRows[i].block, noteRows[i].sec, noteRows[i].nsec, 1, (float)i / 10.0f,
                        noteRows[i].label);
        /* Durations alternate as in the labels: even rows last 1.75 s, odd rows 0.5 s. They must
           be set after timed, which leaves them at zero. */
        want[i].hasDuration = 1;
        want[i].durationSec = i % 2 ? 0 : 1;
        want[i].durationNsec = i % 2 ? 500000000 : 750000000;
    }
    compare("notes-regions", &kept[NOTES], want, 10);

    for (i = 0; i < 20; ++i) want[i] = untimed(i, 1, (float)i / 20.0f, 0, 0, curveOssLabels[i]);
    compare("curve-oss", &kept[CURVE_OSS], want, 20);

    /* Twenty columns make the denominator 20 + 10 = 30, so column 0 runs from 2/30 to 11/30. */
    for (i = 0; i < 20; ++i) want[i] = untimed(i, 10, 0.0f, i, 20, gridOssLabels[i]);
    compare("grid-oss", &kept[GRID_OSS], want, 20);

    /* Blocks 0 to 4 give j equal to their number; the final call gives the rest. */
    for (i = 0; i < 10; ++i) {
        want[i] = untimed(i < 5 ? i : FINAL_CALL, 1, (float)i / 10.0f, 0, 0, fixedRows[i].fsr);
    }
    compare("curve-fsr", &kept[CURVE_FSR], want, 10);

    for (i = 0; i < 10; ++i) {
        want[i] = timed(i < 5 ? i : FINAL_CALL, fixedRows[i].sec, fixedRows[i].nsec, 1,
                        (float)i / 10.0f, fixedRows[i].timed);
    }
    compare("curve-fsr-timed", &kept[CURVE_FSR_TIMED], want, 10);

    /* Unlike the two fixed-rate curves, the fixed-rate grid delivers nothing during the blocks,
       and all ten columns must arrive in the final call. */
    for (i = 0; i < 10; ++i) want[i] = untimed(FINAL_CALL, 10, 0.0f, i, 10, gridFsrLabels[i]);
    compare("grid-fsr", &kept[GRID_FSR], want, 10);
}

/* Plays the stream through one instance and gathers the scheduled outputs for checkSchedule. The
   order is fixed: initialise, the blocks in time order, the final call, cleanup, then the
   comparison, which works because keep has made its own copies. */
static void checkWholeRun(const MirlPluginDescriptor *d) {
    /* Room for a spectrum: STEP / 2 + 1 interleaved bins. */
    static float left[STEP + 2], right[STEP + 2];
    const int freq = d->inputDomain == mirlFrequencyDomain;
    /* Static because the stores are large for a stack frame. Static storage also survives between
       calls, so it has to be cleared before each plugin's run. */
    static Kept kept[OUTPUT_COUNT];
    const float *buffers[CHANNELS] = {left, right};
    /* Counts per output of the first block and of the final call. */
    static const uint32_t firstCounts[OUTPUT_COUNT] = {1, 1, 1, 1, 1, 1, 0, 1, 1, 1};
    /* The two fixed-rate curves have five features left after blocks 0 to 4, and the fixed-rate
       grid has all ten. */
    static const uint32_t finalCounts[OUTPUT_COUNT] = {0, 0, 5, 5, 0, 0, 10, 0, 0, 0};
    MirlPluginHandle h = d->instantiate(d, (float)RATE);
    MirlFeatureList *lists;
    int b, o;

    currentPlugin = d->identifier;
    CHECK(h != NULL, "no instance");
    if (h == NULL) return;
    CHECK(d->initialise(h, CHANNELS, STEP, STEP) == 1, "initialise refused");
    checkOutputs(d, h, CHANNELS);
    memset(kept, 0, sizeof kept);

    for (b = 0; b < BLOCKS; ++b) {
        const long frame = (long)b * STEP;
        int32_t sec, nsec;
        frameTime(frame, &sec, &nsec);
        fillBlock(freq, b, left, right);
        lists = d->process(h, buffers, sec, nsec);
        CHECK(lists != NULL, "block %d: no features", b);
        /* A null set is already counted as a failure. Skipping to the next block keeps the run
           going, and the absent features appear again as mismatches in the schedule. */
        if (lists == NULL) continue;
        for (o = 0; o < OUTPUT_COUNT; ++o) {
            if (b == 0) {
                CHECK(lists[o].featureCount == firstCounts[o], "first block: %s has %u features",
                      outputTable[o].identifier, (unsigned)lists[o].featureCount);
            }
            /* The input-derived outputs produce one feature per block, 1293 in all, far more than
               a store holds, so they are left to checkInputFeatures. */
            if (o < INPUT_SUMMARY) keep(&kept[o], &lists[o], b);
        }
        checkInputFeatures(lists, freq, b, frame);
        /* Must come after both keep and checkInputFeatures, which read directly from the plugin's
           lists. */
        d->releaseFeatureSet(lists);
    }

    lists = d->getRemainingFeatures(h);
    CHECK(lists != NULL, "final call: no features");
    if (lists != NULL) {
        for (o = 0; o < OUTPUT_COUNT; ++o) {
            CHECK(lists[o].featureCount == finalCounts[o], "final call: %s has %u features",
                  outputTable[o].identifier, (unsigned)lists[o].featureCount);
            if (o < INPUT_SUMMARY) keep(&kept[o], &lists[o], FINAL_CALL);
        }
    }
    d->cleanup(h);

    checkSchedule(kept);
    currentPlugin = NULL;
}

/* ---- input-derived outputs and the switch ----------------------------------------------- */

/* One block through a fresh instance; fills the summary values and the frame count, and
 * returns the number of summary values (or -1 when either output did not have one feature). */
static int oneBlock(const MirlPluginDescriptor *d, uint32_t channels, uint32_t blockSize,
                    const float *const *buffers, int32_t sec, int32_t nsec, float *summary,
                    float *frames) {
    int result = -1;
    MirlPluginHandle h = d->instantiate(d, (float)RATE);
    MirlFeatureList *lists;
    /* If instantiate fails, the short-circuit keeps initialise from being called on a null handle,
       and the same distinction decides whether there is anything to clean up. */
    if (h == NULL || d->initialise(h, channels, blockSize, blockSize) != 1) {
        fail(__FILE__, __LINE__, "cannot set up %s with %u channels, block %u", d->identifier,
             (unsigned)channels, (unsigned)blockSize);
        if (h) d->cleanup(h);
        return -1;
    }
    lists = d->process(h, buffers, sec, nsec);
    if (lists && lists[INPUT_SUMMARY].featureCount == 1 &&
        lists[INPUT_TIMESTAMP].featureCount == 1) {
        const MirlFeature *s = &lists[INPUT_SUMMARY].features[0].version1;
        const MirlFeature *t = &lists[INPUT_TIMESTAMP].features[0].version1;
        uint32_t c;
        /* Limited to the 10 floats the caller provides. The full count is still returned, so a
           plugin giving too many values is noticed. The copy has to happen before cleanup, while
           the list still exists. */
        for (c = 0; c < s->valueCount && c < 10; ++c) summary[c] = s->values[c];
        *frames = t->valueCount == 1 ? t->values[0] : -1.0f;
        result = (int)s->valueCount;
    }
    d->cleanup(h);
    return result;
}

static void checkInputDerived(const MirlPluginDescriptor *timeDomain,
                              const MirlPluginDescriptor *freqDomain) {
    static const struct {
        const char *name;
        int freq;
        uint32_t blockSize;
        /* Large enough for an 8-point spectrum, which is 5 bins of two floats. Entries not listed
           are zero, and only the part that blockSize calls for is meaningful. */
        float data[10];
        /* First sample plus count. In the first case 0.5 and -2.0 count while 0 and 1e-7 do not,
           so 0.5 + 2 = 2.5; in the fourth, -0.25 counts by magnitude, so -0.25 + 4 = 3.75. */
        float value;
    } cases[] = {
        {"samples below the threshold do not count", 0, 4, {0.5f, 0.0f, 1e-7f, -2.0f}, 2.5f},
        {"the threshold itself counts", 0, 3, {0.0f, 1e-6f, 9.9e-7f}, 1.0f},
        {"all zero", 0, 4, {0.0f}, 0.0f},
        {"first sample -0.25, then ones", 0, 4, {-0.25f, 1.0f, 1.0f, 1.0f}, 3.75f},
        {"spectrum of a unit impulse, n = 8", 1, 8, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, 2.0f},
        {"n = 6 is not transformed", 1, 6, {1, 0, 1, 0, 1, 0, 1, 0}, 0.0f},
    };
    /* The same samples as the first and fourth cases, so each channel must give the value it gave
       alone, 2.5 and 3.75. Any mixing between channels would alter them. */
    const float left[4] = {0.5f, 0.0f, 1e-7f, -2.0f}, right[4] = {-0.25f, 1.0f, 1.0f, 1.0f};
    const float *two[2] = {left, right};
    float summary[10], frames;
    size_t i;

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const float *one[1] = {cases[i].data};
        const MirlPluginDescriptor *d = cases[i].freq ? freqDomain : timeDomain;
        const int n = oneBlock(d, 1, cases[i].blockSize, one, 0, 0, summary, &frames);
        CHECK(n == 1, "%s: %d summary values", cases[i].name, n);
        if (n == 1) {
            CHECK(summary[0] == cases[i].value, "%s: %.9g, want %.9g", cases[i].name, summary[0],
                  cases[i].value);
        }
    }

    CHECK(oneBlock(timeDomain, 2, 4, two, 1, 0, summary, &frames) == 2, "two channels");
    CHECK(summary[0] == 2.5f && summary[1] == 3.75f, "two channels: %g %g, want 2.5 3.75",
          summary[0], summary[1]);
    /* The block was sent with a time of 1 s, which at the 44100 Hz the instance was created with
       is frame 44100. */
    CHECK(frames == 44100.0f, "a block at 1 s: frame %g, want 44100", frames);
}

/* Verifies that the parameter takes effect on an initialised instance without setting it up again.
   Input is silent because only the presence of features matters here, not their values. */
static void checkSwitch(const MirlPluginDescriptor *d) {
    /* Room for a spectrum too: STEP / 2 + 1 interleaved bins. */
    static const float silence[STEP + 2];
    const float *buffers[1] = {silence};
    MirlPluginHandle h = d->instantiate(d, (float)RATE);
    MirlFeatureList *lists;
    int o;
    CHECK(h != NULL, "no instance");
    if (h == NULL) return;
    CHECK(d->initialise(h, 1, STEP, STEP) == 1, "initialise refused");
    CHECK(d->getParameter(h, 0) == 1.0f, "produce_output starts at %g", d->getParameter(h, 0));

    d->setParameter(h, 0, 0.0f);
    CHECK(d->getParameter(h, 0) == 0.0f, "produce_output reads %g after switching off",
          d->getParameter(h, 0));
    lists = d->process(h, buffers, 0, 0);
    /* A null set is accepted as well as a set of empty lists, since either one delivers no output
       while the switch is off. */
    for (o = 0; lists && o < OUTPUT_COUNT; ++o) {
        CHECK(lists[o].featureCount == 0, "switched off: %s has a feature",
              outputTable[o].identifier);
    }
    lists = d->getRemainingFeatures(h);
    for (o = 0; lists && o < OUTPUT_COUNT; ++o) {
        CHECK(lists[o].featureCount == 0, "switched off, final call: %s has a feature",
              outputTable[o].identifier);
    }

    /* Switched back on, the schedule resumes at the block it stopped at: the first. */
    d->setParameter(h, 0, 1.0f);
    lists = d->process(h, buffers, 0, 0);
    /* Looks at the label as well as the count: had the schedule advanced while switched off, a
       feature would still come, but labelled "2 of 20". */
    CHECK(lists != NULL && lists[CURVE_OSS].featureCount == 1 &&
              sameText(lists[CURVE_OSS].features[0].version1.label, "1 of 20: 0 at 0"),
          "switched back on: curve-oss does not start again at its first feature");
    CHECK(lists != NULL && lists[INPUT_SUMMARY].featureCount == 1 &&
              lists[INPUT_TIMESTAMP].featureCount == 1,
          "switched back on: no input-derived features");
    d->cleanup(h);
}

/* Holds two instances with different sample rates at once to show that they do not share state,
   and tries the channel limits on one of them. */
static void checkInstances(const MirlPluginDescriptor *d) {
    MirlPluginHandle a = d->instantiate(d, 22050.0f), b = d->instantiate(d, 44100.0f);
    CHECK(a != NULL && b != NULL && a != b, "two instances must be distinct");
    if (a == NULL || b == NULL) return;
    CHECK(d->getMinChannelCount(a) == 1 && d->getMaxChannelCount(a) == 10, "channel range");
    CHECK(d->getPreferredStepSize(a) == 0 && d->getPreferredBlockSize(a) == 0, "preferred sizes");
    CHECK(d->getCurrentProgram(a) == 0, "current program");
    CHECK(d->initialise(a, 0, 512, 512) == 0, "0 channels must be refused");
    CHECK(d->initialise(a, 11, 512, 512) == 0, "11 channels must be refused");
    /* Two refused calls have gone before, and the instance must still describe itself as having
       one channel. */
    checkOutputs(d, a, 1);
    /* Ten is the upper limit, and here the block is twice the step, so overlapping blocks must be
       accepted too. The descriptors read next must then show ten summary bins. */
    CHECK(d->initialise(a, 10, 512, 1024) == 1, "10 channels must be accepted");
    checkOutputs(d, a, 10);
    d->cleanup(a);
    /* The second instance was never initialised, so it must still report one bin, even though the
       first was set to ten channels and has been destroyed. */
    checkOutputs(d, b, 1);
    d->cleanup(b);
}

/* Exit status 2 means wrong usage; 1 means the library could not be loaded, the entry point was
   absent or a check failed. */
int main(int argc, char **argv) {
    void *library;
    MirlGetPluginDescriptorFunction entry;
    const MirlPluginDescriptor *timeDomain, *freqDomain;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <path to mirl-test-plugin.so>\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW makes unresolved symbols fail here with a message instead of at some later call.
       RTLD_LOCAL keeps the plugin's symbols out of the lookup for libraries loaded afterwards. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "host_e2e: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    /* The object-to-function pointer conversion goes through memcpy to stay within C99. */
    {
        void *symbol = dlsym(library, "mirlGetPluginDescriptor");
        if (symbol == NULL) {
            fprintf(stderr, "host_e2e: %s has no mirlGetPluginDescriptor\n", argv[1]);
            return 1;
        }
        memcpy(&entry, &symbol, sizeof entry);
    }

    checkEntryPoint(entry);
    timeDomain = entry(MIRL_API_VERSION, 0);
    freqDomain = entry(MIRL_API_VERSION, 1);
    /* If either descriptor is null, checkEntryPoint has already counted a failure, so skipping
       these sections cannot lead to a pass. */
    if (timeDomain != NULL && freqDomain != NULL) {
        checkInstances(timeDomain);
        checkInstances(freqDomain);
        checkWholeRun(timeDomain);
        checkWholeRun(freqDomain);
        checkInputDerived(timeDomain, freqDomain);
        checkSwitch(timeDomain);
        checkSwitch(freqDomain);
    }

    /* Unloading is itself a check and so comes before the count is read. No descriptor or function
       taken from the library may be used beyond this point. */
    CHECK(dlclose(library) == 0, "dlclose failed: %s", dlerror());
    if (failures) {
        fprintf(stderr, "host_e2e: %d check(s) failed\n", failures);
        return 1;
    }
    printf("host_e2e: all checks passed\n");
    return 0;
}
