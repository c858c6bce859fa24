#include "host/src/Writers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "host/src/Error.h"

namespace MirlHost {

namespace {

// Nine decimals is every nanosecond of a time.
std::string seconds(Nanoseconds t)
{
    char buf[40];
    const char *sign = t < 0 ? "-" : "";
    const uint64_t a = t < 0 ? static_cast<uint64_t>(-(t + 1)) + 1 : static_cast<uint64_t>(t);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, a / 1000000000,
                  a % 1000000000);
    return buf;
}

// Shorter, for people: milliseconds are what a reader can see.
std::string secondsShort(Nanoseconds t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", toSeconds(t));
    return buf;
}

// Enough digits that a float reads back as the same float.
std::string value(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string valueShort(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

} // namespace

std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void writeTable(std::ostream &out, const RunResult &run)
{
    struct Row {
        Nanoseconds time;
        size_t output, order;
        std::string cells[5];
    };
    std::vector<Row> rows;
    for (size_t o = 0; o < run.outputs.size(); ++o) {
        const auto &features = run.outputs[o].features;
        for (size_t j = 0; j < features.size(); ++j) {
            const PlacedFeature &f = features[j];
            Row r{f.time, o, j, {}};
            r.cells[0] = secondsShort(f.time);
            r.cells[1] = f.hasDuration ? secondsShort(f.duration) : "";
            r.cells[2] = run.outputs[o].info.identifier;
            for (size_t v = 0; v < f.values.size(); ++v) {
                r.cells[3] += (v ? " " : "") + valueShort(f.values[v]);
            }
            r.cells[4] = f.label;
            rows.push_back(std::move(r));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.time != b.time) return a.time < b.time;
        return a.output < b.output;
    });

    const char *heads[5] = {"time", "duration", "output", "values", "label"};
    size_t width[5];
    for (int c = 0; c < 5; ++c) width[c] = std::string(heads[c]).size();
    for (const Row &r : rows) {
        for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], r.cells[c].size());
    }
    auto line = [&](const std::string *cells) {
        std::string text;
        for (int c = 0; c < 5; ++c) {
            std::string cell = cells[c];
            // Times and durations right-aligned, the rest left-aligned; the label runs on.
            if (c < 2) cell = std::string(width[c] - cell.size(), ' ') + cell;
            else if (c < 4) cell += std::string(width[c] - cell.size(), ' ');
            text += (c ? "  " : "") + cell;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    const std::string headCells[5] = {heads[0], heads[1], heads[2], heads[3], heads[4]};
    line(headCells);
    for (const Row &r : rows) line(r.cells);
}

void writeCsv(std::ostream &out, const RunResult &run)
{
    for (const OutputResult &o : run.outputs) {
        const std::string id = csvField(o.info.identifier);
        for (const PlacedFeature &f : o.features) {
            out << id << ',' << seconds(f.time) << ',' << (f.hasDuration ? seconds(f.duration) : "")
                << ',' << csvField(f.label);
            for (float v : f.values) out << ',' << value(v);
            out << '\n';
        }
    }
}

nlohmann::json outputDescriptorJson(const OutputInfo &i)
{
    nlohmann::json jo;
    jo["identifier"] = i.identifier;
    jo["name"] = i.name;
    jo["description"] = i.description;
    jo["unit"] = i.unit;
    jo["hasFixedBinCount"] = i.hasFixedBinCount;
    jo["binCount"] = i.binCount;
    jo["binNames"] = i.binNames;
    jo["hasKnownExtents"] = i.hasKnownExtents;
    jo["minValue"] = i.minValue;
    jo["maxValue"] = i.maxValue;
    jo["isQuantized"] = i.isQuantized;
    jo["quantizeStep"] = i.quantizeStep;
    jo["sampleType"] = sampleTypeName(i.sampleType);
    jo["sampleRate"] = i.sampleRate;
    jo["hasDuration"] = i.hasDuration;
    return jo;
}

void writeJson(std::ostream &out, const RunResult &run)
{
    using nlohmann::json;
    json doc;
    doc["library"] = run.library;
    doc["plugin"] = run.pluginIdentifier;
    doc["pluginName"] = run.pluginName;
    doc["inputDomain"] = run.inputDomain == mirlFrequencyDomain ? "frequency" : "time";
    doc["sampleRate"] = run.sampleRate;
    doc["channels"] = run.channels;
    doc["stepSize"] = run.stepSize;
    doc["blockSize"] = run.blockSize;
    doc["inputFrames"] = run.inputFrames;
    doc["outputs"] = json::array();
    for (const OutputResult &o : run.outputs) {
        const OutputInfo &i = o.info;
        json jo;
        jo["index"] = o.index;
        jo.update(outputDescriptorJson(i));
        json features = json::array();
        for (const PlacedFeature &f : o.features) {
            json jf;
            jf["time"] = toSeconds(f.time);
            // Exact, for readers that compare times to the nanosecond.
            jf["timeNs"] = f.time;
            if (f.hasDuration) {
                jf["duration"] = toSeconds(f.duration);
                jf["durationNs"] = f.duration;
            }
            // A NaN or an infinity has no JSON form; it is written as null.
            json values = json::array();
            for (float v : f.values) {
                if (std::isfinite(v)) values.push_back(v);
                else values.push_back(nullptr);
            }
            jf["values"] = values;
            if (!f.label.empty()) jf["label"] = f.label;
            features.push_back(std::move(jf));
        }
        jo["features"] = std::move(features);
        doc["outputs"].push_back(std::move(jo));
    }
    // Labels come from plugins and need not be valid UTF-8; replace rather than fail.
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

void writeLabels(std::ostream &out, const RunResult &run)
{
    if (run.outputs.size() != 1) {
        throw HostError("the labels format writes one output; name it with --output ID");
    }
    for (const PlacedFeature &f : run.outputs[0].features) {
        const Nanoseconds end = f.hasDuration ? f.time + f.duration : f.time;
        std::string text = f.label;
        // An unlabelled feature is named by its values, so that its line still says something.
        if (text.empty()) {
            for (size_t v = 0; v < f.values.size(); ++v) {
                text += (v ? " " : "") + valueShort(f.values[v]);
            }
        }
        // Tabs and line breaks would split the row.
        std::replace_if(text.begin(), text.end(),
                        [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
        out << secondsShort(f.time) << '\t' << secondsShort(end) << '\t' << text << '\n';
    }
}

} // namespace MirlHost
