/* The flat records' sizes and offsets, checked at compile time for the pointer width being
 * built (4-byte pointers with -m32, or 8-byte). The 4-byte figures are the contract every host
 * relies on; with 8-byte pointers each field keeps its order and type at natural alignment. */
#include <stddef.h>
#include <stdio.h>

#include "adapter/mirl.h"

/* C99 has no static_assert: a negative array size stops the build. */
#define LAYOUT_CHECK(name, cond) typedef char layout_check_##name[(cond) ? 1 : -1]

/* A sizeof expression can't be tested by #if, so the choice is an ordinary conditional. It is
   still a constant expression, which the array size in LAYOUT_CHECK needs. */
#define P4(narrow, wide) (sizeof(void *) == 4 ? (narrow) : (wide))

/* P4 takes the wide figure for every width other than 4, so this check keeps it from being applied
   to a width the figures were not worked out for. */
LAYOUT_CHECK(pointer_width, sizeof(void *) == 4 || sizeof(void *) == 8);
/* C lets the compiler choose an enum's size, and the offsets alone would not show a smaller one: a
   1-byte inputDomain at 44 would end at 45, and the pointer after it would still be aligned up to
   48. */
LAYOUT_CHECK(enum_domain, sizeof(MirlInputDomain) == 4);
LAYOUT_CHECK(enum_sample_type, sizeof(MirlSampleType) == 4);
LAYOUT_CHECK(float_size, sizeof(float) == 4);

/* _MirlPluginDescriptor: 12 data fields, then 18 function pointers. */
LAYOUT_CHECK(pd_size, sizeof(struct _MirlPluginDescriptor) == P4(120, 240));
LAYOUT_CHECK(pd_api, offsetof(MirlPluginDescriptor, mirlApiVersion) == 0);
/* The field before ends by byte 4, as the narrow figure shows. An 8-byte pointer must start on a
   multiple of 8, so the wide offset rounds up and leaves padding between them. */
LAYOUT_CHECK(pd_identifier, offsetof(MirlPluginDescriptor, identifier) == P4(4, 8));
LAYOUT_CHECK(pd_name, offsetof(MirlPluginDescriptor, name) == P4(8, 16));
LAYOUT_CHECK(pd_description, offsetof(MirlPluginDescriptor, description) == P4(12, 24));
LAYOUT_CHECK(pd_maker, offsetof(MirlPluginDescriptor, maker) == P4(16, 32));
LAYOUT_CHECK(pd_version, offsetof(MirlPluginDescriptor, pluginVersion) == P4(20, 40));
LAYOUT_CHECK(pd_copyright, offsetof(MirlPluginDescriptor, copyright) == P4(24, 48));
LAYOUT_CHECK(pd_pcount, offsetof(MirlPluginDescriptor, parameterCount) == P4(28, 56));
LAYOUT_CHECK(pd_params, offsetof(MirlPluginDescriptor, parameters) == P4(32, 64));
LAYOUT_CHECK(pd_prcount, offsetof(MirlPluginDescriptor, programCount) == P4(36, 72));
LAYOUT_CHECK(pd_programs, offsetof(MirlPluginDescriptor, programs) == P4(40, 80));
LAYOUT_CHECK(pd_domain, offsetof(MirlPluginDescriptor, inputDomain) == P4(44, 88));
/* Start of the function pointers, which follow without gaps: slot n, counted from 0, lies at 48 +
   4n or 96 + 8n. For getOutputDescriptor, n is 13, giving 100 and 200. Swapping two slots would
   leave the record's size unchanged, so each slot is checked by itself. */
LAYOUT_CHECK(pd_instantiate, offsetof(MirlPluginDescriptor, instantiate) == P4(48, 96));
LAYOUT_CHECK(pd_cleanup, offsetof(MirlPluginDescriptor, cleanup) == P4(52, 104));
LAYOUT_CHECK(pd_initialise, offsetof(MirlPluginDescriptor, initialise) == P4(56, 112));
LAYOUT_CHECK(pd_reset, offsetof(MirlPluginDescriptor, reset) == P4(60, 120));
LAYOUT_CHECK(pd_getp, offsetof(MirlPluginDescriptor, getParameter) == P4(64, 128));
LAYOUT_CHECK(pd_setp, offsetof(MirlPluginDescriptor, setParameter) == P4(68, 136));
LAYOUT_CHECK(pd_getprog, offsetof(MirlPluginDescriptor, getCurrentProgram) == P4(72, 144));
LAYOUT_CHECK(pd_selprog, offsetof(MirlPluginDescriptor, selectProgram) == P4(76, 152));
LAYOUT_CHECK(pd_step, offsetof(MirlPluginDescriptor, getPreferredStepSize) == P4(80, 160));
LAYOUT_CHECK(pd_block, offsetof(MirlPluginDescriptor, getPreferredBlockSize) == P4(84, 168));
LAYOUT_CHECK(pd_minch, offsetof(MirlPluginDescriptor, getMinChannelCount) == P4(88, 176));
LAYOUT_CHECK(pd_maxch, offsetof(MirlPluginDescriptor, getMaxChannelCount) == P4(92, 184));
LAYOUT_CHECK(pd_ocount, offsetof(MirlPluginDescriptor, getOutputCount) == P4(96, 192));
LAYOUT_CHECK(pd_odesc, offsetof(MirlPluginDescriptor, getOutputDescriptor) == P4(100, 200));
LAYOUT_CHECK(pd_orel, offsetof(MirlPluginDescriptor, releaseOutputDescriptor) == P4(104, 208));
LAYOUT_CHECK(pd_process, offsetof(MirlPluginDescriptor, process) == P4(108, 216));
LAYOUT_CHECK(pd_remaining, offsetof(MirlPluginDescriptor, getRemainingFeatures) == P4(112, 224));
/* The last slot, n = 17: 116 + 4 = 120 and 232 + 8 = 240 reach exactly the record's size, so
   nothing follows it, not even padding. */
LAYOUT_CHECK(pd_frel, offsetof(MirlPluginDescriptor, releaseFeatureSet) == P4(116, 232));

/* _MirlParameterDescriptor */
LAYOUT_CHECK(par_size, sizeof(struct _MirlParameterDescriptor) == P4(40, 64));
LAYOUT_CHECK(par_identifier, offsetof(MirlParameterDescriptor, identifier) == 0);
LAYOUT_CHECK(par_name, offsetof(MirlParameterDescriptor, name) == P4(4, 8));
LAYOUT_CHECK(par_description, offsetof(MirlParameterDescriptor, description) == P4(8, 16));
LAYOUT_CHECK(par_unit, offsetof(MirlParameterDescriptor, unit) == P4(12, 24));
/* Four pointers come first, 16 or 32 bytes. From here to quantizeStep the fields advance by 4 in
   both builds, since their size does not depend on the pointer width. */
LAYOUT_CHECK(par_min, offsetof(MirlParameterDescriptor, minValue) == P4(16, 32));
LAYOUT_CHECK(par_max, offsetof(MirlParameterDescriptor, maxValue) == P4(20, 36));
LAYOUT_CHECK(par_default, offsetof(MirlParameterDescriptor, defaultValue) == P4(24, 40));
LAYOUT_CHECK(par_quantized, offsetof(MirlParameterDescriptor, isQuantized) == P4(28, 44));
LAYOUT_CHECK(par_step, offsetof(MirlParameterDescriptor, quantizeStep) == P4(32, 48));
/* In the wide build quantizeStep ends at 48 + 4 = 52, so this pointer moves up to 56 and the
   record ends at 64. The narrow build has no gap: 32 + 4 = 36. */
LAYOUT_CHECK(par_names, offsetof(MirlParameterDescriptor, valueNames) == P4(36, 56));

/* _MirlOutputDescriptor */
LAYOUT_CHECK(od_size, sizeof(struct _MirlOutputDescriptor) == P4(60, 80));
LAYOUT_CHECK(od_identifier, offsetof(MirlOutputDescriptor, identifier) == 0);
LAYOUT_CHECK(od_name, offsetof(MirlOutputDescriptor, name) == P4(4, 8));
LAYOUT_CHECK(od_description, offsetof(MirlOutputDescriptor, description) == P4(8, 16));
LAYOUT_CHECK(od_unit, offsetof(MirlOutputDescriptor, unit) == P4(12, 24));
LAYOUT_CHECK(od_fixed, offsetof(MirlOutputDescriptor, hasFixedBinCount) == P4(16, 32));
LAYOUT_CHECK(od_bins, offsetof(MirlOutputDescriptor, binCount) == P4(20, 36));
/* No padding is needed here even in the wide build: the two 4-byte fields before it fill 32 to 40,
   already a multiple of 8. */
LAYOUT_CHECK(od_binnames, offsetof(MirlOutputDescriptor, binNames) == P4(24, 40));
/* Eight 4-byte fields run from here to the end: 28 + 32 = 60 and 48 + 32 = 80. As 80 is a multiple
   of 8, the wide record has no tail padding. */
LAYOUT_CHECK(od_extents, offsetof(MirlOutputDescriptor, hasKnownExtents) == P4(28, 48));
LAYOUT_CHECK(od_min, offsetof(MirlOutputDescriptor, minValue) == P4(32, 52));
LAYOUT_CHECK(od_max, offsetof(MirlOutputDescriptor, maxValue) == P4(36, 56));
LAYOUT_CHECK(od_quantized, offsetof(MirlOutputDescriptor, isQuantized) == P4(40, 60));
LAYOUT_CHECK(od_step, offsetof(MirlOutputDescriptor, quantizeStep) == P4(44, 64));
LAYOUT_CHECK(od_type, offsetof(MirlOutputDescriptor, sampleType) == P4(48, 68));
LAYOUT_CHECK(od_rate, offsetof(MirlOutputDescriptor, sampleRate) == P4(52, 72));
LAYOUT_CHECK(od_duration, offsetof(MirlOutputDescriptor, hasDuration) == P4(56, 76));

/* _MirlFeature, _MirlFeatureV2, _MirlFeatureUnion, _MirlFeatureList */
LAYOUT_CHECK(f_size, sizeof(struct _MirlFeature) == P4(24, 32));
LAYOUT_CHECK(f_has, offsetof(MirlFeature, hasTimestamp) == 0);
LAYOUT_CHECK(f_sec, offsetof(MirlFeature, sec) == 4);
LAYOUT_CHECK(f_nsec, offsetof(MirlFeature, nsec) == 8);
LAYOUT_CHECK(f_count, offsetof(MirlFeature, valueCount) == 12);
/* The same in both builds, because four 4-byte fields precede it and 16 suits either pointer
   alignment. Only label and the total size differ. */
LAYOUT_CHECK(f_values, offsetof(MirlFeature, values) == 16);
LAYOUT_CHECK(f_label, offsetof(MirlFeature, label) == P4(20, 24));
/* With no pointer inside, this record has one size for both widths. */
LAYOUT_CHECK(f2_size, sizeof(struct _MirlFeatureV2) == 12);
LAYOUT_CHECK(f2_has, offsetof(MirlFeatureV2, hasDuration) == 0);
LAYOUT_CHECK(f2_sec, offsetof(MirlFeatureV2, durationSec) == 4);
LAYOUT_CHECK(f2_nsec, offsetof(MirlFeatureV2, durationNsec) == 8);
/* The union is as large as its larger member, so a 12-byte version2 entry still occupies 24 or 32
   bytes. That fixes the stride of a features array: element 2 starts at byte 48 or 64, whichever
   version it holds. */
LAYOUT_CHECK(fu_size, sizeof(union _MirlFeatureUnion) == P4(24, 32));
LAYOUT_CHECK(fu_v1, offsetof(MirlFeatureUnion, version1) == 0);
LAYOUT_CHECK(fu_v2, offsetof(MirlFeatureUnion, version2) == 0);
LAYOUT_CHECK(fl_size, sizeof(struct _MirlFeatureList) == P4(8, 16));
LAYOUT_CHECK(fl_count, offsetof(MirlFeatureList, featureCount) == 0);
/* The count takes 4 bytes, and the wide build pads it to 8 before the pointer, which makes the
   list 16 bytes rather than 12. */
LAYOUT_CHECK(fl_features, offsetof(MirlFeatureList, features) == P4(4, 8));

/* The checks are decided once this compiles, so running it only reports the sizes the build got
   and can't fail on a layout. */
int main(void) {
    /* sizeof yields size_t, which may be wider than the unsigned int that %u reads, so each value
       is cast. A build with 8-byte pointers prints 240, 64, 80, 32, 12, 32 and 16 after the
       pointer size. */
    printf("pointer %u: descriptor %u, parameter %u, output %u, feature %u, feature v2 %u, "
           "union %u, list %u\n",
           (unsigned)sizeof(void *), (unsigned)sizeof(MirlPluginDescriptor),
           (unsigned)sizeof(MirlParameterDescriptor), (unsigned)sizeof(MirlOutputDescriptor),
           (unsigned)sizeof(MirlFeature), (unsigned)sizeof(MirlFeatureV2),
           (unsigned)sizeof(MirlFeatureUnion), (unsigned)sizeof(MirlFeatureList));
    return 0;
}
