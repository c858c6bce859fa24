/*
 * The Mirl plugin interface, as a host sees it: flat records, constants and one entry point.
 * Valid C99 and C++. A host needs this file and nothing else.
 *
 * A host loads a plugin library, looks up mirlGetPluginDescriptor by name, and asks it for one
 * descriptor per plugin index until it returns NULL. Through the descriptor's functions it
 * creates instances, configures them, feeds them blocks of audio and reads their features.
 *
 * Threads: calls on different instances, and instantiate, may run at the same time on
 * different threads. Calls on one instance (cleanup included) must not overlap in time; a host
 * that moves an instance between threads orders its calls itself (a mutex, a queue).
 * mirlGetPluginDescriptor may be called from any thread at any time. The library starts no
 * threads.
 *
 * Failure: nothing raises or returns an error code. A refused call returns NULL, 0 or 0.0, or
 * does nothing; diagnostics go to standard error.
 *
 * Layout: plain structs at the compiler's natural alignment, integers and floats 32-bit,
 * strings NUL-terminated 8-bit text. With 4-byte pointers every field is 4 bytes and the records
 * take 120 (plugin descriptor), 40 (parameter), 60 (output), 24 (feature), 12 (feature
 * version 2), 24 (feature slot) and 8 (feature list) bytes; wider pointers keep the order and
 * types of the fields.
 */
#ifndef MIRL_H_INCLUDED
#define MIRL_H_INCLUDED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes. */
#define MIRL_API_VERSION 2

/* The SDK release this header belongs to (the CMake package's version): a new major release
 * may change the interface above, minor and patch releases never do. */
#define MIRL_SDK_VERSION_MAJOR 2
#define MIRL_SDK_VERSION_MINOR 0
#define MIRL_SDK_VERSION_PATCH 0

/* One adjustable parameter, reached through the descriptor's parameters array. Owned by the
 * library; it and its strings stay valid and unchanged until unload. The host frees nothing. */
typedef struct _MirlParameterDescriptor {
    const char *identifier;
    const char *name;
    const char *description;
    /* May be the empty string, never NULL. */
    const char *unit;
    float minValue;
    float maxValue;
    float defaultValue;
    /* 1 if values move in steps of quantizeStep, else 0. */
    int32_t isQuantized;
    /* Copied whatever isQuantized says. */
    float quantizeStep;
    /* NULL, or, only for a quantized parameter that has value names, one name per quantized
     * value in order followed by a NULL entry. */
    const char *const *valueNames;
} MirlParameterDescriptor;

/* What a plugin's process takes as input. Held in the descriptor as a 32-bit field. */
typedef enum {
    /* process receives blocks of samples. */
    mirlTimeDomain = 0,
    /* process receives blockSize / 2 + 1 complex bins per channel, as interleaved
     * (real, imaginary) float pairs, bin 0 first. */
    mirlFrequencyDomain = 1
} MirlInputDomain;

/* How an output's features are placed in time. Held in MirlOutputDescriptor as a 32-bit
 * field. */
typedef enum {
    /* One feature per process call, at the block's timestamp. */
    mirlOneSamplePerStep = 0,
    /* Features equally spaced at the output's sampleRate, independent of the step size. */
    mirlFixedSampleRate = 1,
    /* Each feature carries its own timestamp. */
    mirlVariableSampleRate = 2
} MirlSampleType;

/* One output of an instance. Made fresh by getOutputDescriptor; the host owns it and hands it
 * back exactly once to releaseOutputDescriptor, never to free(). It depends on nothing else and
 * stays valid after the instance's cleanup. */
typedef struct _MirlOutputDescriptor {
    const char *identifier;
    const char *name;
    const char *description;
    /* Empty string when the output has no unit, never NULL. */
    const char *unit;
    /* 1 if every feature has exactly binCount values, else 0. */
    int32_t hasFixedBinCount;
    /* Copied whatever hasFixedBinCount says. */
    uint32_t binCount;
    /* NULL unless hasFixedBinCount is 1 and binCount > 0; then exactly binCount entries, no
     * terminator, each a name or NULL for a bin without one. */
    const char *const *binNames;
    /* 1 if minValue..maxValue holds every value, else 0. Both copied either way. */
    int32_t hasKnownExtents;
    float minValue;
    float maxValue;
    int32_t isQuantized;
    float quantizeStep;
    MirlSampleType sampleType;
    /* Features per second for mirlFixedSampleRate outputs; copied for every sample type. */
    float sampleRate;
    /* 1 if this output's features carry durations (read from the version-2 half). */
    int32_t hasDuration;
} MirlOutputDescriptor;

/* The version-1 part of one feature: its time, values and label. Owned by the library, like
 * the list it belongs to. */
typedef struct _MirlFeature {
    /* 1 if sec and nsec are the feature's own time; when 0 the host places the feature by the
     * output's sample type, and sec and nsec still hold whatever the plugin left there. */
    int32_t hasTimestamp;
    int32_t sec;
    int32_t nsec;
    uint32_t valueCount;
    /* valueCount floats; not to be read when valueCount is 0 (it may then be NULL or stale). */
    float *values;
    /* NULL when the feature has no label. */
    char *label;
} MirlFeature;

/* The version-2 part of one feature: its duration. */
typedef struct _MirlFeatureV2 {
    int32_t hasDuration;
    int32_t durationSec;
    int32_t durationNsec;
} MirlFeatureV2;

/* One slot of a feature list, read as version1 in the first half of the list and as version2
 * in the second. */
typedef union _MirlFeatureUnion {
    MirlFeature version1;
    MirlFeatureV2 version2;
} MirlFeatureUnion;

/* The features of one output from one call. With featureCount k > 0, features[0..k-1] hold the
 * version1 records and features[k..2k-1] the version2 records of the same features in the same
 * order: feature j's duration is in features[k + j]. A version2 record fills only the first
 * 12 bytes of its slot; the rest of that slot is not to be read. With k == 0 nothing is to be
 * read through features, which may be NULL or point at storage from an earlier call. */
typedef struct _MirlFeatureList {
    uint32_t featureCount;
    MirlFeatureUnion *features;
} MirlFeatureList;

/* Identifies one plugin instance; opaque to the host. Live from instantiate until cleanup. */
typedef void *MirlPluginHandle;

/* One plugin offered by a library. Owned by the library; it, its strings and its arrays stay
 * valid and unchanged until the library is unloaded. The host frees nothing of it. */
typedef struct _MirlPluginDescriptor {
    /* Always 2 in a descriptor handed to a host. */
    uint32_t mirlApiVersion;
    const char *identifier;
    const char *name;
    const char *description;
    const char *maker;
    int32_t pluginVersion;
    const char *copyright;
    uint32_t parameterCount;
    /* parameterCount entries, in the plugin's order; NULL when the count is 0. */
    const MirlParameterDescriptor *const *parameters;
    uint32_t programCount;
    /* programCount names, in the plugin's order; NULL when the count is 0. */
    const char *const *programs;
    MirlInputDomain inputDomain;

    /* Create an instance at the given sample rate (Hz) of the plugin whose descriptor is passed:
     * pass this descriptor itself (another descriptor of the same library makes that one's
     * plugin); a pointer that is no descriptor of the library gives NULL. Returns NULL when
     * refused. The host owns the instance until it passes the handle to cleanup. */
    MirlPluginHandle (*instantiate)(const struct _MirlPluginDescriptor *descriptor,
                                    float inputSampleRate);

    /* Destroy an instance and everything the library keeps for it, including its last feature
     * lists. The handle is invalid afterwards; a handle that is not live is ignored. Clean up
     * every instance before unloading the library. */
    void (*cleanup)(MirlPluginHandle);

    /* Configure the instance: channel count, step and block size in sample frames. Returns 1
     * when the plugin accepts, 0 when it refuses or the handle is not live (the instance stays
     * usable and may be initialised again). */
    int32_t (*initialise)(MirlPluginHandle, uint32_t inputChannels, uint32_t stepSize,
                          uint32_t blockSize);

    /* Rewind the instance between runs. This and the four size queries below go straight to
     * the instance: pass only a live handle (NULL is ignored, giving 0). */
    void (*reset)(MirlPluginHandle);

    /* Parameters by index into the descriptor's parameters; an index out of range reads 0.0
     * and sets nothing. Setting a parameter may change the instance's outputs. */
    float (*getParameter)(MirlPluginHandle, int32_t index);
    void (*setParameter)(MirlPluginHandle, int32_t index, float value);

    /* Index of the current program in the descriptor's programs; 0 when there are none or the
     * current program is not listed. Selecting an index out of range does nothing. */
    int32_t (*getCurrentProgram)(MirlPluginHandle);
    void (*selectProgram)(MirlPluginHandle, uint32_t index);

    /* Preferred sizes in sample frames; 0 means no preference. */
    uint32_t (*getPreferredStepSize)(MirlPluginHandle);
    uint32_t (*getPreferredBlockSize)(MirlPluginHandle);

    /* The channel counts that initialise accepts. */
    uint32_t (*getMinChannelCount)(MirlPluginHandle);
    uint32_t (*getMaxChannelCount)(MirlPluginHandle);

    /* Number of outputs now, 0 for a handle that is not live; may change after initialise,
     * setParameter and selectProgram. */
    uint32_t (*getOutputCount)(MirlPluginHandle);

    /* A fresh record for output index, or NULL for an index at or past the count, a handle that
     * is not live, or a failed allocation. The host owns it and hands it back exactly once to
     * releaseOutputDescriptor. */
    MirlOutputDescriptor *(*getOutputDescriptor)(MirlPluginHandle, uint32_t index);

    /* Free a record made by getOutputDescriptor, of any instance, also after its cleanup. NULL
     * is ignored. */
    void (*releaseOutputDescriptor)(MirlOutputDescriptor *);

    /* Process one block: one buffer per channel (see MirlInputDomain) and the time of the
     * block's first frame. Returns an array of MirlFeatureList, list i for output i; read
     * exactly getOutputCount() of them (the array may be longer). NULL when the call produced
     * no features or failed. The lists are borrowed: valid and unchanged until the next
     * process or getRemainingFeatures call on this instance, or its cleanup. */
    MirlFeatureList *(*process)(MirlPluginHandle, const float *const *inputBuffers, int32_t sec,
                                int32_t nsec);

    /* After the last block: the features still due. Same layout and lifetime as process. */
    MirlFeatureList *(*getRemainingFeatures)(MirlPluginHandle);

    /* Does nothing; the lists stay with the library. Calling it or not changes nothing. */
    void (*releaseFeatureSet)(MirlFeatureList *);
} MirlPluginDescriptor;

/* Marks the entry point's definition in a plugin library as exported when the library is built
 * with hidden visibility. */
#if defined(__GNUC__)
#define MIRL_EXPORT __attribute__((visibility("default")))
#else
#define MIRL_EXPORT
#endif

/* The library's one exported function. Returns the descriptor of the plugin at index, or NULL
 * for a hostApiVersion of 0 and for an index past the last plugin. The same index always gives
 * the same pointer. */
MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t hostApiVersion,
                                                                uint32_t index);

/* The entry point's type, for hosts that look it up with dlsym. */
typedef const MirlPluginDescriptor *(*MirlGetPluginDescriptorFunction)(uint32_t hostApiVersion,
                                                                       uint32_t index);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_H_INCLUDED */
