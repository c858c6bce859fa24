/*
 * Reads what a library's plugins offer into plain values, and converts those values to JSON and
 * back. scanLibrary opens the library, copies each accepted descriptor and creates an instance of
 * each plugin to ask for its outputs; the results own their strings, so they outlive the library,
 * which is closed on return. The writers take most field names from the shared descriptions and
 * the readers look up the same names, so a renamed field has to change on both sides. The readers
 * throw Bad on a value of the wrong type, range or length, and libraryInfoFromJson turns that into
 * false with a reason.
 */
#include "host/lib/PluginSummary.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <sstream>

#include "host/lib/BlockSizes.h"
#include "host/lib/Descriptions.h"
#include "host/lib/Error.h"
#include "host/lib/FeaturePlacement.h"
#include "host/lib/Limits.h"
#include "host/lib/PluginLoader.h"
#include "host/lib/ScopedInstance.h"
#include "host/lib/SummaryJson.h"

namespace MirlHost {

namespace {

using nlohmann::json;

// Lets plugin records with null strings be copied, since building a std::string from a null
// pointer is undefined.
std::string str(const char *s) { return s ? s : ""; }

std::string broken(const MirlPluginDescriptor *d, const std::string &what) {
    return "plugin \"" + str(d->identifier) + "\" is broken: " + what;
}

// The output record goes back to the library that made it exactly once.
OutputInfo fetchOutput(const MirlPluginDescriptor *d, MirlPluginHandle h, uint32_t index) {
    // The record has to be released on each path that got one. Here that means before the throw
    // for too many bins and after the copy into OutputInfo; a null record has nothing to release.
    MirlOutputDescriptor *od = d->getOutputDescriptor(h, index);
    if (!od) {
        throw HostError(ErrorKind::PluginBroken, "plugin \"" + str(d->identifier) +
                                                     "\" gave no descriptor for output " +
                                                     std::to_string(index));
    }
    if (od->hasFixedBinCount && od->binCount > maxBins) {
        // Copied out first because the message is built after the record has been released.
        const uint32_t bins = od->binCount;
        d->releaseOutputDescriptor(od);
        throw HostError(ErrorKind::PluginBroken,
                        broken(d, "output " + std::to_string(index) + " " +
                                      describeLimitProblem("binCount", bins, maxBins)));
    }
    OutputInfo info = OutputInfo::of(*od);
    d->releaseOutputDescriptor(od);
    return info;
}

// Stream formatting drops trailing zeros, so 44100 prints as "44100" where std::to_string would
// give "44100.000000".
std::string formatNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// --- JSON, read defensively: every accessor throws Bad naming the field. ---

struct Bad {
    std::string why;
};

// getFloat recognises exactly these three spellings, so both functions must change together. A
// finite float is widened to double in the JSON value, which loses nothing, and narrows back to
// the same float.
json floatJson(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
}

// The result refers into j and is valid only as long as j is. The object check comes first so that
// a wrong kind of value is reported by the name of the key that was wanted.
const json &field(const json &j, const char *key) {
    if (!j.is_object()) throw Bad{std::string("not an object where \"") + key + "\" belongs"};
    const auto it = j.find(key);
    if (it == j.end()) throw Bad{std::string("no \"") + key + "\""};
    return *it;
}

std::string getString(const json &j, const char *key) {
    const json &v = field(j, key);
    if (!v.is_string()) throw Bad{std::string("\"") + key + "\" is not a string"};
    return v.get<std::string>();
}

bool getBool(const json &j, const char *key) {
    const json &v = field(j, key);
    if (!v.is_boolean()) throw Bad{std::string("\"") + key + "\" is not a boolean"};
    return v.get<bool>();
}

// Both bounds are inclusive. hi must not be negative, because the cast to unsigned below would
// turn it into a huge limit. A number stored as floating point, such as 3.0, is refused even
// though its value is whole.
int64_t getInteger(const json &j, const char *key, int64_t lo, int64_t hi) {
    const json &v = field(j, key);
    if (!v.is_number_integer()) throw Bad{std::string("\"") + key + "\" is not an integer"};
    // Unsigned values above int64 arrive as number_unsigned: compare before converting.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
        throw Bad{std::string("\"") + key + "\" is out of range"};
    }
    // Without the unsigned check above, 18446744073709551615 would become -1 here and pass as a
    // "version", whose range includes negative numbers.
    const int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) throw Bad{std::string("\"") + key + "\" is out of range"};
    return x;
}

float getFloat(const json &j, const char *key) {
    const json &v = field(j, key);
    // Any other string matches none of the three, leaves this branch and reaches the throw at the
    // end.
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<float>::infinity();
        if (s == "-inf") return -std::numeric_limits<float>::infinity();
    } else if (v.is_number()) {
        const double d = v.get<double>();
        // Written from a float, so anything else is not ours.
        if (std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max()) {
            return static_cast<float>(d);
        }
    }
    throw Bad{std::string("\"") + key + "\" is not a float"};
}

// The size is checked before a caller walks the array, so an oversized list is refused without an
// entry being converted.
const json &getArray(const json &j, const char *key, size_t maxSize) {
    const json &v = field(j, key);
    if (!v.is_array()) throw Bad{std::string("\"") + key + "\" is not an array"};
    if (v.size() > maxSize) throw Bad{std::string("\"") + key + "\" has too many entries"};
    return v;
}

std::vector<std::string> getStrings(const json &j, const char *key, size_t maxSize) {
    std::vector<std::string> out;
    for (const json &e : getArray(j, key, maxSize)) {
        if (!e.is_string()) throw Bad{std::string("\"") + key + "\" holds a non-string"};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The one description (Descriptions.h), with floats that are not finite as strings: JSON has
// no number for them, and a scan must come back as it went.
json describedJson(const Description &description) {
    // Starts as an object so that an empty description gives {} and not null.
    json j = json::object();
    for (const Field &f : description) {
        switch (f.value.type) {
        case FieldValue::Type::Bool:
            j[f.name] = f.value.boolean;
            break;
        case FieldValue::Type::Integer:
            j[f.name] = f.value.integer;
            break;
        case FieldValue::Type::Number:
            j[f.name] = floatJson(static_cast<float>(f.value.number));
            break;
        case FieldValue::Type::Text:
            j[f.name] = f.value.text;
            break;
        case FieldValue::Type::Texts:
            j[f.name] = f.value.texts;
            break;
        }
    }
    return j;
}

json outputToJson(const OutputInfo &o) { return describedJson(describeOutput(o)); }

OutputInfo outputFromJson(const json &j) {
    OutputInfo o;
    o.identifier = getString(j, "identifier");
    o.name = getString(j, "name");
    o.description = getString(j, "description");
    o.unit = getString(j, "unit");
    o.hasFixedBinCount = getBool(j, "hasFixedBinCount");
    // The full 32-bit range is accepted because the count is stored as the plugin gave it even
    // when it is not fixed. Only a fixed count is held to maxBins, on the next line.
    o.binCount = static_cast<uint32_t>(getInteger(j, "binCount", 0, UINT32_MAX));
    if (o.hasFixedBinCount && o.binCount > maxBins) throw Bad{"\"binCount\" is above the limit"};
    // Needs hasFixedBinCount and binCount to have been read already. With a fixed count of 12 up
    // to 12 names pass, and fewer are fine; without a fixed count even one name is refused,
    // matching OutputInfo::of, which collects none in that case.
    o.binNames = getStrings(j, "binNames", o.hasFixedBinCount ? o.binCount : 0);
    o.hasKnownExtents = getBool(j, "hasKnownExtents");
    o.minValue = getFloat(j, "minValue");
    o.maxValue = getFloat(j, "maxValue");
    o.isQuantized = getBool(j, "isQuantized");
    o.quantizeStep = getFloat(j, "quantizeStep");
    // By name as the description writes it; by number as caches written before did.
    const json &type = field(j, "sampleType");
    // Stays at -1 when the type is a string that matches no known name, and that is refused below.
    // For a number the loop does not run at all, and getInteger sets the value.
    int64_t typeNumber = -1;
    for (int t = 0; t <= 2 && type.is_string(); ++t) {
        if (type.get<std::string>() == sampleTypeName(static_cast<MirlSampleType>(t)))
            typeNumber = t;
    }
    if (!type.is_string()) typeNumber = getInteger(j, "sampleType", 0, 2);
    if (typeNumber < 0) throw Bad{"\"sampleType\" is not a sample type"};
    switch (typeNumber) {
    case 0:
        o.sampleType = mirlOneSamplePerStep;
        break;
    case 1:
        o.sampleType = mirlFixedSampleRate;
        break;
    // Only 2 gets here: -1 has been refused above, and both ways of reading the type stop at 2.
    default:
        o.sampleType = mirlVariableSampleRate;
        break;
    }
    o.sampleRate = getFloat(j, "sampleRate");
    o.hasDuration = getBool(j, "hasDuration");
    return o;
}

json parameterToJson(const ParameterInfo &p) { return describedJson(describeParameter(p)); }

ParameterInfo parameterFromJson(const json &j) {
    ParameterInfo p;
    p.identifier = getString(j, "identifier");
    p.name = getString(j, "name");
    p.description = getString(j, "description");
    p.unit = getString(j, "unit");
    p.minValue = getFloat(j, "minValue");
    p.maxValue = getFloat(j, "maxValue");
    p.defaultValue = getFloat(j, "defaultValue");
    p.isQuantized = getBool(j, "isQuantized");
    p.quantizeStep = getFloat(j, "quantizeStep");
    // The same cap as in ParameterInfo::of, so a list cut off there can still be read back.
    p.valueNames = getStrings(j, "valueNames", maxValueNames);
    return p;
}

// The description supplies the plugin's own fields, including those pluginFromJson requires such
// as "index" and "inputDomain". The nested lists and the outputs' error are added here.
json pluginToJson(const PluginSummary &p) {
    json j = describedJson(describePlugin(p));
    // Set explicitly so that a plugin without parameters writes []. Left unset, the key would be
    // missing and getArray would refuse the entry when it is read back.
    j["parameters"] = json::array();
    for (const ParameterInfo &q : p.parameters) j["parameters"].push_back(parameterToJson(q));
    j["outputs"] = json::array();
    for (const OutputInfo &o : p.outputs) j["outputs"].push_back(outputToJson(o));
    j["outputsError"] = p.outputsError;
    return j;
}

PluginSummary pluginFromJson(const json &j) {
    PluginSummary p;
    // PluginLibrary::open asks for indices below maxPluginsPerLibrary only, so a larger one cannot
    // have come from a scan.
    p.index = static_cast<uint32_t>(getInteger(j, "index", 0, maxPluginsPerLibrary - 1));
    p.identifier = getString(j, "identifier");
    // describeDescriptorProblem turns away empty identifiers, so a scanned plugin has one.
    if (p.identifier.empty()) throw Bad{"empty \"identifier\""};
    p.name = getString(j, "name");
    p.description = getString(j, "description");
    p.maker = getString(j, "maker");
    p.copyright = getString(j, "copyright");
    p.version = static_cast<int32_t>(getInteger(j, "version", INT32_MIN, INT32_MAX));
    const json &domain = field(j, "inputDomain");
    if (domain.is_string()) {
        const std::string name = domain.get<std::string>();
        if (name != "time" && name != "frequency") throw Bad{"\"inputDomain\" is not a domain"};
        p.inputDomain = name == "frequency" ? mirlFrequencyDomain : mirlTimeDomain;
    } else {
        // As caches written before the names did.
        p.inputDomain =
            getInteger(j, "inputDomain", 0, 1) == 1 ? mirlFrequencyDomain : mirlTimeDomain;
    }
    for (const json &q : getArray(j, "parameters", maxParameters)) {
        p.parameters.push_back(parameterFromJson(q));
    }
    for (const json &o : getArray(j, "outputs", maxOutputs)) {
        p.outputs.push_back(outputFromJson(o));
    }
    p.outputsError = getString(j, "outputsError");
    return p;
}

} // namespace

OutputInfo OutputInfo::of(const MirlOutputDescriptor &d) {
    OutputInfo o;
    o.identifier = str(d.identifier);
    o.name = str(d.name);
    o.description = str(d.description);
    o.unit = str(d.unit);
    o.hasFixedBinCount = d.hasFixedBinCount != 0;
    o.binCount = d.binCount;
    // Names are read only for a fixed count within maxBins, so the array is not walked for a count
    // beyond the limit even when the caller has not checked it. A null entry becomes an empty name
    // and keeps its place, so that names still line up with bins.
    if (o.hasFixedBinCount && d.binCount > 0 && d.binCount <= maxBins && d.binNames) {
        for (uint32_t i = 0; i < d.binCount; ++i) o.binNames.push_back(str(d.binNames[i]));
    }
    o.hasKnownExtents = d.hasKnownExtents != 0;
    o.minValue = d.minValue;
    o.maxValue = d.maxValue;
    o.isQuantized = d.isQuantized != 0;
    o.quantizeStep = d.quantizeStep;
    o.sampleType = readSampleType(d);
    o.sampleRate = d.sampleRate;
    o.hasDuration = d.hasDuration != 0;
    return o;
}

const char *sampleTypeName(MirlSampleType type) {
    switch (type) {
    case mirlOneSamplePerStep:
        return "OneSamplePerStep";
    case mirlFixedSampleRate:
        return "FixedSampleRate";
    case mirlVariableSampleRate:
        return "VariableSampleRate";
    }
    // Reached for a value outside the enumeration. There is no default label, so a compiler can
    // warn when a new enumerator is not handled.
    return "unknown";
}

// The pair is step first, then block, the order in which describeOutputs passes them to
// initialise.
std::pair<uint32_t, uint32_t> preferredSizes(const MirlPluginDescriptor *d, MirlPluginHandle h) {
    const BlockSizes s = chooseBlockSizes(d->inputDomain, d->getPreferredStepSize(h),
                                          d->getPreferredBlockSize(h), 0, 0);
    return {s.step, s.block};
}

// The count is checked before the first output is fetched. One bad output fails the whole call:
// the exception discards those already collected, so a caller gets all outputs or none.
std::vector<OutputInfo> fetchOutputs(const MirlPluginDescriptor *d, MirlPluginHandle h) {
    const uint32_t count = d->getOutputCount(h);
    if (count > maxOutputs) {
        throw HostError(
            ErrorKind::PluginBroken,
            broken(d, describeLimitProblem("output count (getOutputCount)", count, maxOutputs)));
    }
    std::vector<OutputInfo> outputs;
    for (uint32_t i = 0; i < count; ++i) outputs.push_back(fetchOutput(d, h, i));
    return outputs;
}

std::vector<OutputInfo> describeOutputs(const MirlPluginDescriptor *d, float sampleRate) {
    // The instance is local to this function, so it is gone before scanLibrary closes the library
    // whose code it uses.
    ScopedInstance instance(d, d->instantiate(d, sampleRate));
    if (!instance.get()) {
        throw HostError(ErrorKind::PluginRefused, "plugin \"" + str(d->identifier) +
                                                      "\" returned no instance at " +
                                                      formatNumber(sampleRate) + " Hz");
    }
    // The sizes and the channel count are asked for before initialise because they are its
    // arguments. The outputs are read after it, so a plugin whose outputs depend on the sizes
    // reports them for this configuration.
    const auto sizes = preferredSizes(d, instance.get());
    // A plugin that refuses even this still lists the outputs it reports uninitialised.
    d->initialise(instance.get(), d->getMinChannelCount(instance.get()), sizes.first, sizes.second);
    return fetchOutputs(d, instance.get());
}

ParameterInfo ParameterInfo::of(const MirlParameterDescriptor &q) {
    ParameterInfo p;
    p.identifier = str(q.identifier);
    p.name = str(q.name);
    p.description = str(q.description);
    p.unit = str(q.unit);
    p.minValue = q.minValue;
    p.maxValue = q.maxValue;
    p.defaultValue = q.defaultValue;
    p.isQuantized = q.isQuantized != 0;
    p.quantizeStep = q.quantizeStep;
    // The list has no count and ends at a null pointer. The cap comes first in the condition, so a
    // list with no null in it is read for at most maxValueNames entries.
    if (p.isQuantized && q.valueNames) {
        for (uint32_t v = 0; v < maxValueNames && q.valueNames[v]; ++v) {
            p.valueNames.push_back(q.valueNames[v]);
        }
    }
    return p;
}

std::string LibraryInfo::name() const { return libraryName(path); }

LibraryInfo scanLibrary(const std::string &path) {
    LibraryInfo info;
    info.path = path;
    std::unique_ptr<PluginLibrary> library = PluginLibrary::open(path, info.error);
    // open() has already put the reason into info.error, so the caller gets a result with no
    // plugins and that text.
    if (!library) return info;
    info.problems = library->problems();
    for (const auto &lp : library->plugins()) {
        const MirlPluginDescriptor *d = lp.descriptor;
        PluginSummary p;
        p.index = lp.index;
        // These strings are copied without str() because open() keeps only descriptors whose
        // strings are not null.
        p.identifier = d->identifier;
        p.name = d->name;
        p.description = d->description;
        p.maker = d->maker;
        p.copyright = d->copyright;
        p.version = d->pluginVersion;
        // Reading the field as an enumeration is defined here because describeDescriptorProblem
        // has already refused values other than the two domains.
        p.inputDomain = d->inputDomain;
        for (uint32_t i = 0; i < d->parameterCount; ++i) {
            p.parameters.push_back(ParameterInfo::of(*d->parameters[i]));
        }
        // A plugin that fails while its outputs are read is still listed, with its parameters and
        // the reason in outputsError, and the loop goes on to the next one. The outputs are those
        // reported at 44100 Hz.
        try {
            p.outputs = describeOutputs(d, 44100.0f);
        } catch (const HostError &e) {
            p.outputsError = e.what();
        } catch (const std::bad_alloc &) {
            p.outputs.clear();
            p.outputsError = "out of memory reading the outputs of plugin \"" + p.identifier + "\"";
        }
        info.plugins.push_back(std::move(p));
    }
    return info;
}

nlohmann::json libraryInfoToJson(const LibraryInfo &info) {
    json j;
    j["path"] = info.path;
    j["error"] = info.error;
    j["probeFailed"] = info.probeFailed;
    j["problems"] = info.problems;
    j["plugins"] = json::array();
    for (const PluginSummary &p : info.plugins) j["plugins"].push_back(pluginToJson(p));
    return j;
}

bool libraryInfoFromJson(const nlohmann::json &j, LibraryInfo &info, std::string &why) {
    try {
        LibraryInfo in;
        in.path = getString(j, "path");
        in.error = getString(j, "error");
        in.probeFailed = getBool(j, "probeFailed");
        // One line for each possible index, plus the line open() adds when it stops at the limit.
        in.problems = getStrings(j, "problems", maxPluginsPerLibrary + 1);
        for (const json &p : getArray(j, "plugins", maxPluginsPerLibrary)) {
            in.plugins.push_back(pluginFromJson(p));
        }
        // Everything is read into a local first, so on failure info keeps what it held before and
        // only why is set.
        info = std::move(in);
        return true;
    } catch (const Bad &e) {
        why = e.why;
    } catch (const json::exception &e) {
        why = e.what();
    }
    return false;
}

} // namespace MirlHost
