#ifndef MIRL_HOST_DESCRIPTIONS_H
#define MIRL_HOST_DESCRIPTIONS_H

// The one description of an output, a parameter and a plugin, field by field, from which every
// form users see is written: mirl-host list --json, the json format's header, the probe's
// answer and the scan cache, and the Python module's dicts. Each field has one name, as list
// --json writes it (camelCase); the Python module spells it in snake_case (snakeCase()), the
// only change any writer makes.

#include <cstdint>
#include <string>
#include <vector>

#include "host/lib/PluginSummary.h"

namespace MirlHost {

struct FieldValue {
    enum class Type { Bool, Integer, Number, Text, Texts };
    Type type = Type::Text;
    bool boolean = false;
    int64_t integer = 0;
    double number = 0; // a float of the record, widened: not finite when the plugin said so
    std::string text;
    std::vector<std::string> texts;
};

struct Field {
    const char *name;
    FieldValue value;
};
using Description = std::vector<Field>;

// identifier, name, description, unit, hasFixedBinCount, binCount, binNames, hasKnownExtents,
// minValue, maxValue, isQuantized, quantizeStep, sampleType (its name, as sampleTypeName()),
// sampleRate, hasDuration.
Description describeOutput(const OutputInfo &output);
// identifier, name, description, unit, minValue, maxValue, defaultValue, isQuantized,
// quantizeStep, valueNames.
Description describeParameter(const ParameterInfo &parameter);
// index, identifier, name, description, maker, version, copyright, inputDomain ("time" or
// "frequency"); the parameters and outputs are lists of the descriptions above.
Description describePlugin(const PluginSummary &plugin);

// "hasFixedBinCount" -> "has_fixed_bin_count".
std::string snakeCase(const char *camelCase);

} // namespace MirlHost

#endif
