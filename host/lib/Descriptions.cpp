/*
 * Flattens records of outputs, parameters and plugins into ordered lists of named, typed values,
 * so that a writer can walk them without knowing the record types. Small helpers wrap one value
 * each, setting the type tag and the member that the tag selects. The describe functions copy what
 * they are given, and field names are string literals, so a Description doesn't depend on its
 * record staying alive.
 */
#include "host/lib/Descriptions.h"

#include <cctype>

namespace MirlHost {

namespace {

FieldValue boolean(bool v) {
    FieldValue f;
    f.type = FieldValue::Type::Bool;
    f.boolean = v;
    return f;
}

FieldValue integer(int64_t v) {
    FieldValue f;
    f.type = FieldValue::Type::Integer;
    f.integer = v;
    return f;
}

// Widening is exact, so 0.1f arrives as 0.10000000149..., and NaN or infinity passes through for
// the writer to handle.
FieldValue number(float v) {
    FieldValue f;
    f.type = FieldValue::Type::Number;
    f.number = v;
    return f;
}

// Sets no type: relies on FieldValue starting out as Text.
FieldValue text(const std::string &v) {
    FieldValue f;
    f.text = v;
    return f;
}

FieldValue texts(const std::vector<std::string> &v) {
    FieldValue f;
    f.type = FieldValue::Type::Texts;
    f.texts = v;
    return f;
}

} // namespace

// Fields are listed whatever the flags say, so minValue is present even when hasKnownExtents is
// false.
Description describeOutput(const OutputInfo &o) {
    return {
        {"identifier", text(o.identifier)},
        {"name", text(o.name)},
        {"description", text(o.description)},
        {"unit", text(o.unit)},
        {"hasFixedBinCount", boolean(o.hasFixedBinCount)},
        {"binCount", integer(o.binCount)},
        {"binNames", texts(o.binNames)},
        {"hasKnownExtents", boolean(o.hasKnownExtents)},
        {"minValue", number(o.minValue)},
        {"maxValue", number(o.maxValue)},
        {"isQuantized", boolean(o.isQuantized)},
        {"quantizeStep", number(o.quantizeStep)},
        {"sampleType", text(sampleTypeName(o.sampleType))},
        {"sampleRate", number(o.sampleRate)},
        {"hasDuration", boolean(o.hasDuration)},
    };
}

Description describeParameter(const ParameterInfo &p) {
    return {
        {"identifier", text(p.identifier)},       {"name", text(p.name)},
        {"description", text(p.description)},     {"unit", text(p.unit)},
        {"minValue", number(p.minValue)},         {"maxValue", number(p.maxValue)},
        {"defaultValue", number(p.defaultValue)}, {"isQuantized", boolean(p.isQuantized)},
        {"quantizeStep", number(p.quantizeStep)}, {"valueNames", texts(p.valueNames)},
    };
}

// Any input domain other than mirlFrequencyDomain reads as "time".
Description describePlugin(const PluginSummary &p) {
    return {
        {"index", integer(p.index)},
        {"identifier", text(p.identifier)},
        {"name", text(p.name)},
        {"description", text(p.description)},
        {"maker", text(p.maker)},
        {"version", integer(p.version)},
        {"copyright", text(p.copyright)},
        {"inputDomain", text(p.inputDomain == mirlFrequencyDomain ? "frequency" : "time")},
    };
}

// Each capital gets its own underscore: "minHz" gives "min_hz", but "binID" gives "bin_i_d".
std::string snakeCase(const char *camelCase) {
    std::string out;
    for (const char *c = camelCase; *c; ++c) {
        if (std::isupper(static_cast<unsigned char>(*c))) {
            out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        } else {
            out += *c;
        }
    }
    return out;
}

} // namespace MirlHost
