#include "host/src/Conform.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <limits>
#include <locale>
#include <map>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/Error.h"
#include "plugin-model/FFT.h"
#include "plugin-model/RealTime.h"

using _MirlPlugin::Mirl::RealTime;

namespace MirlHost {

namespace {

// ---- The expectation ------------------------------------------------------------------------

struct Expected {
    Nanoseconds time = 0;
    bool hasDuration = false;
    Nanoseconds duration = 0;
    bool checkValues = true;
    std::vector<float> values;
    // Largest accepted difference of a value, absolute.
    float valueTolerance = 0;
    // Empty for the input-derived outputs, which carry no label; they are matched by block.
    std::string label;
    // The feature of the block a host may add after the last full step.
    bool optional = false;
};

struct ExpectedOutput {
    std::string identifier;
    bool byLabel = true;
    // The number of bins every feature must have, or -1 when only listed values are checked.
    int binCount = -1;
    std::vector<Expected> features;
};

Nanoseconds ns(const RealTime &t) { return nanosecondsOf(t.sec, t.nsec); }

RealTime realTimeOf(Nanoseconds t) {
    return RealTime(static_cast<int32_t>(t / 1000000000), static_cast<int32_t>(t % 1000000000));
}

// As a text stream writes a float by default, which is how the plugin writes label values.
std::string valueText(float v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

std::string ordinal(int a, int b) { return std::to_string(a + 1) + " of " + std::to_string(b); }

float ratio(int a, int b) { return static_cast<float>(static_cast<double>(a) / b); }

// The start of block m in nanoseconds, truncated: the time a host hands the plugin.
Nanoseconds blockTime(int64_t m, const ConformConfig &c) {
    const int64_t frame = m * static_cast<int64_t>(c.stepSize);
    return frame / c.sampleRate * 1000000000 + frame % c.sampleRate * 1000000000 / c.sampleRate;
}

// A fixed-rate output at 2.5 features per second: its grid is k x 0.4 s.
const Nanoseconds fixedRatePeriod = 400000000;

Nanoseconds snappedToGrid(Nanoseconds t) {
    const long double index = std::floor(static_cast<long double>(t) / fixedRatePeriod + 0.5L);
    return static_cast<Nanoseconds>(index) * fixedRatePeriod;
}

Expected valueFeature(Nanoseconds time, RealTime labelTime, int a, int b) {
    Expected e;
    e.time = time;
    e.values = {ratio(a, b)};
    e.label = ordinal(a, b) + ": " + valueText(e.values[0]) + " at " + labelTime.toText(false);
    return e;
}

Expected gridColumn(Nanoseconds time, RealTime labelTime, int a, int b) {
    Expected e;
    e.time = time;
    for (int i = 0; i < 10; ++i) e.values.push_back(ratio(a + i + 2, b + 10));
    e.label = ordinal(a, b) + " at " + labelTime.toText(false);
    return e;
}

// Expected "input-summary" values of one block of the reference input: the first sample plus
// the count of samples whose magnitude reaches 1e-6, as the plugin computes them.
std::vector<float> summaryOf(int64_t start, const ConformConfig &c) {
    const float threshold = 1e-6f;
    const uint32_t n = c.blockSize;
    const int64_t frames = c.frames();
    std::vector<float> values;
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
        // Zero past the end, as a host pads the last block.
        std::vector<double> block(n, 0.0);
        for (uint32_t i = 0; i < n; ++i) {
            const int64_t f = start + i;
            if (f < frames) block[i] = referenceSample(ch, f);
        }
        if (!c.frequencyDomain) {
            float v = static_cast<float>(block[0]);
            for (double x : block) {
                if (std::fabs(static_cast<float>(x)) >= threshold) v += 1.0f;
            }
            values.push_back(v);
            continue;
        }
        // The way mirl-host makes spectra (periodic Hann window, the SDK's transform, bins
        // rounded to float), then the plugin's way back.
        std::vector<double> re(n), reOut(n), imOut(n), imIn(n, 0.0);
        for (uint32_t i = 0; i < n; ++i) {
            re[i] = static_cast<float>(block[i]) * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
        }
        _MirlPlugin::Mirl::FFT::forward(n, re.data(), nullptr, reOut.data(), imOut.data());
        std::vector<double> realIn(n, 0.0);
        for (uint32_t k = 0; k <= n / 2; ++k) {
            realIn[k] = static_cast<float>(reOut[k]);
            imIn[k] = static_cast<float>(imOut[k]);
            if (k > 0) realIn[n - k] = realIn[k];
            if (k > 0) imIn[n - k] = -imIn[k];
        }
        std::vector<double> back(n), backIm(n);
        _MirlPlugin::Mirl::FFT::inverse(n, realIn.data(), imIn.data(), back.data(), backIm.data());
        float count = 0;
        for (double x : back) {
            if (std::fabs(x) >= threshold) count += 1.0f;
        }
        values.push_back(static_cast<float>(back[0] + count));
    }
    return values;
}

// The indices of the test plugin's outputs in the expectation, in the plugin's order.
enum ExpectedIndex {
    instantsOutput,
    curveOssOutput,
    curveFsrOutput,
    curveFsrTimedOutput,
    curveVsrOutput,
    gridOssOutput,
    gridFsrOutput,
    notesOutput,
    summaryOutput,
    timestampOutput
};

// Variable-rate outputs driven by ten instants 1.5 s apart: each at its own time, whatever
// the blocks; the final call delivers those past the last block.
void expectVariableRate(std::vector<ExpectedOutput> &outs) {
    ExpectedOutput &instants = outs[instantsOutput], &curveVsr = outs[curveVsrOutput],
                   &notes = outs[notesOutput];
    for (int i = 0; i < 10; ++i) {
        const RealTime t = RealTime::fromSeconds(i * 1.5);
        Expected e;
        e.time = ns(t);
        e.label = ordinal(i, 10) + " at " + t.toText(false);
        instants.features.push_back(e);

        const RealTime half = t / 2;
        curveVsr.features.push_back(valueFeature(ns(half), half, i, 10));

        const RealTime start = (t + t) / 3;
        const RealTime d = RealTime::fromSeconds(i % 2 ? 0.5 : 1.75);
        Expected n = valueFeature(ns(start), start, i, 10);
        n.hasDuration = true;
        n.duration = ns(d);
        n.label += " dur. " + d.toText(false);
        notes.features.push_back(n);
    }
}

// Fixed-rate outputs: untimed features one period apart from 0, timed ones snapped.
void expectFixedRate(std::vector<ExpectedOutput> &outs) {
    ExpectedOutput &curveFsr = outs[curveFsrOutput], &curveFsrTimed = outs[curveFsrTimedOutput],
                   &gridFsr = outs[gridFsrOutput];
    for (int j = 0; j < 10; ++j) {
        curveFsr.features.push_back(
            valueFeature(j * fixedRatePeriod, RealTime::fromSeconds(j / 2.5), j, 10));

        float x = static_cast<float>((j / 4) * 2);
        const int r = j % 4;
        if (r > 0) x = static_cast<float>(static_cast<double>(x) + (r - 1) / 6.0);
        const float q = 0.4f;
        const double s = static_cast<double>(q) *
                         std::trunc(static_cast<double>(x) / static_cast<double>(q) + 0.5);
        const RealTime own = RealTime::fromSeconds(x);
        Expected e = valueFeature(snappedToGrid(ns(own)), own, j, 10);
        e.label += " snap to " + RealTime::fromSeconds(s).toText(false);
        curveFsrTimed.features.push_back(e);

        gridFsr.features.push_back(
            gridColumn(j * fixedRatePeriod, RealTime::fromSeconds(j / 2.5), j, 10));
    }
}

// One-sample-per-step outputs, at the time of the block that carried them.
void expectPerStep(std::vector<ExpectedOutput> &outs, const ConformConfig &c, int64_t blocks,
                   bool lastBlockOptional) {
    ExpectedOutput &curveOss = outs[curveOssOutput], &gridOss = outs[gridOssOutput],
                   &summary = outs[summaryOutput], &timestamp = outs[timestampOutput];
    for (int64_t m = 0; m < blocks; ++m) {
        const Nanoseconds t = blockTime(m, c);
        const bool optional = lastBlockOptional && m == blocks - 1;
        if (m < 20) {
            const int b = static_cast<int>(m);
            Expected v = valueFeature(t, realTimeOf(t), b, 20);
            Expected g = gridColumn(t, realTimeOf(t), b, 20);
            v.optional = g.optional = optional;
            curveOss.features.push_back(v);
            gridOss.features.push_back(g);
        }
        Expected ts;
        ts.time = t;
        ts.optional = optional;
        // The plugin turns the block's time back into a frame: the block's first frame.
        ts.values = {static_cast<float>(m * static_cast<int64_t>(c.stepSize))};
        timestamp.features.push_back(ts);

        Expected su;
        su.time = t;
        su.optional = optional;
        su.checkValues = c.referenceInput;
        if (c.referenceInput) {
            su.values = summaryOf(m * static_cast<int64_t>(c.stepSize), c);
            // Spectra pass through two transforms whose rounding differs between hosts, which
            // can move a sample across the non-zero threshold near the window's ends.
            su.valueTolerance = c.frequencyDomain ? 2.0f : 0.0f;
        }
        summary.features.push_back(su);
    }
}

std::vector<ExpectedOutput> expectation(const ConformConfig &c, int64_t blocks,
                                        bool lastBlockOptional) {
    std::vector<ExpectedOutput> outs(10);
    const char *ids[10] = {"instants",      "curve-oss",      "curve-fsr", "curve-fsr-timed",
                           "curve-vsr",     "grid-oss",       "grid-fsr",  "notes-regions",
                           "input-summary", "input-timestamp"};
    for (int o = 0; o < 10; ++o) outs[o].identifier = ids[o];
    ExpectedOutput &instants = outs[0], &curveOss = outs[1], &curveFsr = outs[2],
                   &curveFsrTimed = outs[3], &curveVsr = outs[4], &gridOss = outs[5],
                   &gridFsr = outs[6], &notes = outs[7], &summary = outs[8], &timestamp = outs[9];
    instants.binCount = 0;
    curveOss.binCount = curveFsr.binCount = curveFsrTimed.binCount = curveVsr.binCount = 1;
    notes.binCount = timestamp.binCount = 1;
    gridOss.binCount = gridFsr.binCount = 10;
    summary.binCount = static_cast<int>(c.channels);
    summary.byLabel = timestamp.byLabel = false;

    expectVariableRate(outs);
    expectFixedRate(outs);
    expectPerStep(outs, c, blocks, lastBlockOptional);
    return outs;
}

// ---- Reading another host's output ---------------------------------------------------------

// "[-]S[.F...]" in seconds to nanoseconds without going through binary floating point, so that
// nine decimals compare exactly; other forms (exponents) through strtod.
bool parseSeconds(const std::string &text, Nanoseconds &out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // The largest whole seconds that still fit in nanoseconds.
    const int64_t maxWhole = std::numeric_limits<int64_t>::max() / 1000000000;
    int64_t whole = 0, fraction = 0;
    int digits = 0, fractionDigits = 0;
    bool roundUp = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        whole = whole * 10 + (text[i] - '0');
        if (whole > maxWhole) return false;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            ++digits;
            if (fractionDigits < 9) {
                fraction = fraction * 10 + (text[i] - '0');
                ++fractionDigits;
            } else if (fractionDigits == 9) {
                roundUp = text[i] >= '5';
                ++fractionDigits;
            }
        }
    }
    if (digits > 0 && i == text.size()) {
        for (int d = std::min(fractionDigits, 9); d < 9; ++d) fraction *= 10;
        const int64_t rest = fraction + (roundUp ? 1 : 0);
        const int64_t maxRest =
            std::numeric_limits<int64_t>::max() % 1000000000 + (negative ? 1 : 0);
        if (whole == maxWhole && rest > maxRest) return false;
        out = negative ? -(whole * 1000000000) - rest : whole * 1000000000 + rest;
        return true;
    }
    char *end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(d) || std::fabs(d) > 9.2e9) return false;
    out = static_cast<Nanoseconds>(std::llround(d * 1e9));
    return true;
}

std::vector<std::string> splitCsvLine(const std::string &line, bool &ok) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    ok = true;
    for (size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quoted) {
            if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                fields.back() += ch;
            }
        } else if (ch == '"' && fields.back().empty()) {
            quoted = true;
        } else if (ch == ',') {
            fields.emplace_back();
        } else if (ch != '\r') {
            fields.back() += ch;
        }
    }
    if (quoted) ok = false;
    return fields;
}

FoundOutput &outputNamed(std::vector<FoundOutput> &outs, const std::string &id) {
    for (FoundOutput &o : outs) {
        if (o.identifier == id) return o;
    }
    outs.push_back({id, {}});
    return outs.back();
}

float parseValue(const std::string &text) {
    char *end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0') return std::numeric_limits<float>::quiet_NaN();
    return v;
}

// `skipped`: the lines before the stream's position, so that errors name the file's lines.
std::vector<FoundOutput> readCsv(std::istream &in, const std::string &name, size_t skipped) {
    std::vector<FoundOutput> outs;
    std::string line;
    size_t number = skipped;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line == "\r") continue;
        bool ok;
        const std::vector<std::string> fields = splitCsvLine(line, ok);
        FoundFeature f;
        f.line = number;
        const bool timeOk = ok && fields.size() >= 4 && parseSeconds(fields[1], f.time);
        if (!timeOk) {
            // A header is allowed in front of the rows.
            if (number == skipped + 1 && fields.size() >= 2) continue;
            throw HostError(ErrorKind::BadInput,
                            name + " line " + std::to_string(number) +
                                ": expected output,time,duration,label,values...");
        }
        if (!fields[2].empty()) {
            if (!parseSeconds(fields[2], f.duration)) {
                throw HostError(ErrorKind::BadInput, name + " line " + std::to_string(number) +
                                                         ": duration \"" + fields[2] +
                                                         "\" is not a number of seconds");
            }
            f.hasDuration = true;
        }
        f.label = fields[3];
        for (size_t v = 4; v < fields.size(); ++v) f.values.push_back(parseValue(fields[v]));
        outputNamed(outs, fields[0]).features.push_back(std::move(f));
    }
    return outs;
}

std::vector<FoundOutput> readJson(std::istream &in, const std::string &name) {
    using nlohmann::json;
    const json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("outputs") ||
        !doc["outputs"].is_array()) {
        throw HostError(ErrorKind::BadInput,
                        name + " is not mirl-host json (an object with an \"outputs\" array)");
    }
    auto timeOf = [&](const json &f, const char *exact, const char *seconds, Nanoseconds &out) {
        if (f.contains(exact) && f[exact].is_number_unsigned() &&
            f[exact].get<uint64_t>() >
                static_cast<uint64_t>(std::numeric_limits<Nanoseconds>::max())) {
            return false; // beyond any time, not wrapped round to a negative one
        }
        if (f.contains(exact) && f[exact].is_number_integer()) {
            out = f[exact].get<Nanoseconds>();
            return true;
        }
        if (f.contains(seconds) && f[seconds].is_number()) {
            const double d = f[seconds].get<double>();
            if (!std::isfinite(d) || std::fabs(d) > 9.2e9) return false;
            out = static_cast<Nanoseconds>(std::llround(d * 1e9));
            return true;
        }
        return false;
    };
    std::vector<FoundOutput> outs;
    for (const json &o : doc["outputs"]) {
        if (!o.is_object() || !o.contains("identifier") || !o["identifier"].is_string() ||
            !o.contains("features") || !o["features"].is_array()) {
            throw HostError(ErrorKind::BadInput,
                            name + ": an output without \"identifier\" or \"features\"");
        }
        FoundOutput &out = outputNamed(outs, o["identifier"].get<std::string>());
        size_t index = 0;
        for (const json &f : o["features"]) {
            ++index;
            FoundFeature ff;
            if (!f.is_object() || !timeOf(f, "timeNs", "time", ff.time)) {
                throw HostError(ErrorKind::BadInput, name + ": feature " + std::to_string(index) +
                                                         " of \"" + out.identifier +
                                                         "\" has no time");
            }
            ff.hasDuration = timeOf(f, "durationNs", "duration", ff.duration);
            if (f.contains("label") && f["label"].is_string()) ff.label = f["label"];
            if (f.contains("values") && f["values"].is_array()) {
                for (const json &v : f["values"]) {
                    ff.values.push_back(v.is_number() ? v.get<float>()
                                                      : std::numeric_limits<float>::quiet_NaN());
                }
            }
            out.features.push_back(std::move(ff));
        }
    }
    return outs;
}

// ---- Comparing ------------------------------------------------------------------------------

std::string secondsText(Nanoseconds t) {
    char buf[40];
    const uint64_t a = t < 0 ? static_cast<uint64_t>(-(t + 1)) + 1 : static_cast<uint64_t>(t);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, t < 0 ? "-" : "", a / 1000000000,
                  a % 1000000000);
    return buf;
}

// |a - b| without overflow: a host's file may hold any time, up to the ends of the range.
uint64_t distance(Nanoseconds a, Nanoseconds b) {
    return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Where a correct host puts a feature of each output: said beside every wrong time, so that the
// author of the host reads which rule it broke.
const char *placementRule(const std::string &output) {
    if (output == "instants" || output == "curve-vsr" || output == "notes-regions")
        return "VariableSampleRate: at the feature's own timestamp";
    if (output == "curve-fsr" || output == "grid-fsr")
        return "FixedSampleRate 2.5 Hz, no timestamp: one period (0.4 s) after the previous "
               "feature, the first at 0";
    if (output == "curve-fsr-timed")
        return "FixedSampleRate 2.5 Hz with a timestamp: snapped to the nearest multiple of 0.4 s, "
               "halves up";
    return "OneSamplePerStep: at the start of its block, frame m x step truncated to the "
           "nanosecond";
}

bool near(Nanoseconds a, Nanoseconds b, Nanoseconds tolerance) {
    return tolerance >= 0 && distance(a, b) <= static_cast<uint64_t>(tolerance);
}

class Checker {
public:
    Checker(const ConformConfig &c, ConformResult &r) : m_c(c), m_r(r) {}

    void problem(const std::string &output, const std::string &feature, const char *expected,
                 const char *found, const std::string &what) {
        m_r.problems.push_back(output + ", " + feature + ", expected " + expected + ", found " +
                               found + ": " + what);
    }

    // Everything of one found feature against its expectation; true when all of it holds.
    bool compare(const ExpectedOutput &o, const std::string &name, const Expected &e,
                 const FoundFeature &f) {
        const std::string et = secondsText(e.time), ft = secondsText(f.time);
        bool good = true;
        auto fail = [&](const std::string &what) {
            problem(o.identifier, name, et.c_str(), ft.c_str(), what);
            good = false;
        };
        if (!near(f.time, e.time, m_c.tolerance))
            fail(std::string("wrong time (") + placementRule(o.identifier) + ")");
        if (e.hasDuration && !f.hasDuration)
            fail("no duration, expected " + secondsText(e.duration));
        if (e.hasDuration && f.hasDuration && !near(f.duration, e.duration, m_c.tolerance)) {
            fail("duration " + secondsText(f.duration) + ", expected " + secondsText(e.duration));
        }
        if (!e.hasDuration && f.hasDuration) fail("a duration on an output without durations");
        if (o.binCount >= 0 && f.values.size() != static_cast<size_t>(o.binCount)) {
            fail(std::to_string(f.values.size()) + " values, expected " +
                 std::to_string(o.binCount));
        } else if (e.checkValues && f.values.size() == e.values.size()) {
            for (size_t v = 0; v < e.values.size(); ++v) {
                // Other hosts may print fewer digits than a float needs; six are enough here.
                const float tolerance =
                    std::max(e.valueTolerance, 1e-6f * std::max(1.0f, std::fabs(e.values[v])));
                if (!(std::fabs(f.values[v] - e.values[v]) <= tolerance)) {
                    fail("value " + std::to_string(v) + " is " + valueText(f.values[v]) +
                         ", expected " + valueText(e.values[v]));
                    break;
                }
            }
        }
        return good;
    }

    void byLabel(const ExpectedOutput &o, const std::vector<FoundFeature> &found) {
        std::map<std::string, std::vector<const FoundFeature *>> seen;
        for (const FoundFeature &f : found) seen[f.label].push_back(&f);
        for (const Expected &e : o.features) {
            const std::string name = "\"" + e.label + "\"";
            auto it = seen.find(e.label);
            if (it == seen.end()) {
                if (e.optional) continue;
                problem(o.identifier, name, secondsText(e.time).c_str(), "nothing", "missing");
                ++m_r.failed;
                continue;
            }
            bool good = compare(o, name, e, *it->second[0]);
            if (it->second.size() > 1) {
                problem(o.identifier, name, secondsText(e.time).c_str(),
                        secondsText(it->second[1]->time).c_str(),
                        "given " + std::to_string(it->second.size()) + " times");
                good = false;
            }
            ++(good ? m_r.passed : m_r.failed);
            seen.erase(it);
        }
        for (const auto &s : seen) {
            for (const FoundFeature *f : s.second) {
                problem(o.identifier, "\"" + s.first + "\"", "nothing",
                        secondsText(f->time).c_str(), "unexpected feature");
                ++m_r.failed;
            }
        }
    }

    // Features without labels: one per block, matched by time.
    void byBlock(const ExpectedOutput &o, const std::vector<FoundFeature> &found) {
        std::map<Nanoseconds, std::vector<const FoundFeature *>> at;
        for (const FoundFeature &f : found) at[f.time].push_back(&f);
        for (size_t m = 0; m < o.features.size(); ++m) {
            const Expected &e = o.features[m];
            const std::string name = "block " + std::to_string(m);
            // The nearest found time less than half a step away: a host that times its blocks
            // a little off gets "wrong time" rather than a missing and an unexpected feature.
            const Nanoseconds reach =
                std::max<Nanoseconds>(m_c.tolerance, blockTime(1, m_c) / 2 - 1);
            auto it = at.lower_bound(e.time);
            if (it != at.begin()) {
                auto before = std::prev(it);
                if (it == at.end() ||
                    distance(e.time, before->first) < distance(it->first, e.time)) {
                    it = before;
                }
            }
            if (it == at.end() || !near(it->first, e.time, reach)) {
                if (e.optional) continue;
                problem(o.identifier, name, secondsText(e.time).c_str(), "nothing", "missing");
                ++m_r.failed;
                continue;
            }
            bool good = compare(o, name, e, *it->second.back());
            it->second.pop_back();
            if (!it->second.empty()) {
                problem(o.identifier, name, secondsText(e.time).c_str(),
                        secondsText(it->first).c_str(),
                        "given " + std::to_string(it->second.size() + 1) + " times");
                good = false;
            }
            ++(good ? m_r.passed : m_r.failed);
            at.erase(it);
        }
        for (const auto &a : at) {
            for (size_t k = 0; k < a.second.size(); ++k) {
                problem(o.identifier, "at " + secondsText(a.first), "nothing",
                        secondsText(a.first).c_str(), "unexpected feature (no block starts there)");
                ++m_r.failed;
            }
        }
    }

private:
    const ConformConfig &m_c;
    ConformResult &m_r;
};

} // namespace

int64_t ConformConfig::frames() const {
    return static_cast<int64_t>(std::llround(duration * sampleRate));
}

float referenceSample(uint32_t channel, int64_t frame) {
    // Magnitudes 0.25 to 0.75 on a low-discrepancy sequence, the sign alternating: never near
    // zero, never equal to a neighbour, different in every channel.
    const double u = std::fmod(
        static_cast<double>(frame) * 0.6180339887498949 + channel * 0.3819660112501051, 1.0);
    const float magnitude = static_cast<float>(0.25 + 0.5 * u);
    return (frame % 2) ? -magnitude : magnitude;
}

void writeReferenceInput(const std::string &path, const ConformConfig &c) {
    const std::string refused = refusedOutput(path);
    if (!refused.empty()) throw UsageError(refused);
    SF_INFO info{};
    info.samplerate = static_cast<int>(c.sampleRate);
    info.channels = static_cast<int>(c.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    {
        // libsndfile writes through the temporary's descriptor (it seeks back for the header),
        // the stream stays unused; a full disk leaves the old file as it was.
        AtomicOutputFile out(path);
        SNDFILE *file = sf_open_fd(fileno(out.stream()), SFM_WRITE, &info, SF_FALSE);
        if (!file) {
            throw HostError(ErrorKind::Io, "cannot write " + path + ": " + sf_strerror(nullptr));
        }
        const int64_t frames = c.frames();
        std::vector<float> interleaved;
        const int64_t chunk = 65536;
        bool ok = true;
        for (int64_t start = 0; start < frames && ok; start += chunk) {
            const int64_t n = std::min(chunk, frames - start);
            interleaved.resize(static_cast<size_t>(n) * c.channels);
            for (int64_t i = 0; i < n; ++i) {
                for (uint32_t ch = 0; ch < c.channels; ++ch) {
                    interleaved[i * c.channels + ch] = referenceSample(ch, start + i);
                }
            }
            ok = sf_writef_float(file, interleaved.data(), n) == n;
        }
        const std::string why = ok ? "" : sf_strerror(file);
        const bool closed = sf_close(file) == 0;
        if (!ok || !closed) {
            throw HostError(ErrorKind::Io,
                            "cannot write " + path + (why.empty() ? "" : ": " + why));
        }
        out.commit();
    }
}

std::vector<FoundOutput> readHostOutput(std::istream &in, const std::string &name) {
    size_t skipped = 0; // blank lines in front
    auto skipSpace = [&] {
        while (std::isspace(in.peek())) skipped += in.get() == '\n';
    };
    skipSpace();
    // A byte order mark, which editors and some languages' writers put in front of UTF-8.
    if (in.peek() == 0xEF) {
        char mark[3] = {};
        in.read(mark, 3);
        if (!in || mark[1] != '\xBB' || mark[2] != '\xBF') {
            throw HostError(ErrorKind::BadInput, name + " is neither json nor csv");
        }
        skipSpace();
    }
    if (in.peek() == '{') return readJson(in, name);
    return readCsv(in, name, skipped);
}

// The step (and, for a time-domain run on the reference input, the block) that the host seems
// to have used, read off the input-derived outputs: when every block time is off by one ratio,
// one line naming the host's sizes says more than a line per feature.
void sizeHints(const std::vector<FoundOutput> &found, const ConformConfig &c,
               std::vector<std::string> &lines) {
    auto mostCommon = [](const std::vector<int64_t> &v) {
        std::map<int64_t, size_t> count;
        for (int64_t x : v) ++count[x];
        int64_t best = 0;
        size_t n = 0;
        for (const auto &e : count) {
            if (e.second > n) best = e.first, n = e.second;
        }
        return std::make_pair(best, n);
    };
    for (const FoundOutput &o : found) {
        if (o.identifier != "input-timestamp" || o.features.size() < 3) continue;
        std::vector<int64_t> frames;
        for (const FoundFeature &f : o.features) {
            if (f.values.size() == 1 && std::isfinite(f.values[0]))
                frames.push_back(std::llround(f.values[0]));
        }
        std::sort(frames.begin(), frames.end());
        std::vector<int64_t> steps;
        for (size_t i = 1; i < frames.size(); ++i) steps.push_back(frames[i] - frames[i - 1]);
        const auto step = mostCommon(steps);
        if (step.first > 0 && step.first != static_cast<int64_t>(c.stepSize) &&
            step.second * 2 > steps.size()) {
            lines.push_back("input-timestamp: your host's step looks like " +
                            std::to_string(step.first) + " (its blocks start " +
                            std::to_string(step.first) + " frames apart), not the " +
                            std::to_string(c.stepSize) + " given here: run your host with --step " +
                            std::to_string(c.stepSize) + ", or check it at its own sizes");
        }
    }
    if (!c.referenceInput || c.frequencyDomain) return;
    for (const FoundOutput &o : found) {
        if (o.identifier != "input-summary" || o.features.size() < 3) continue;
        // Each value is the block's first sample plus its count of non-zero samples, and every
        // sample of the reference input is non-zero: a full block counts its size.
        std::vector<int64_t> sizes;
        for (const FoundFeature &f : o.features) {
            if (f.values.empty() || !std::isfinite(f.values[0])) continue;
            const long double s = static_cast<long double>(f.time) * c.sampleRate / 1e9L;
            const int64_t start = static_cast<int64_t>(std::llround(s));
            if (start + static_cast<int64_t>(c.blockSize) > c.frames()) continue;
            sizes.push_back(std::llround(f.values[0] - referenceSample(0, start)));
        }
        const auto block = mostCommon(sizes);
        if (block.first > 0 && block.first != static_cast<int64_t>(c.blockSize) &&
            block.second * 2 > sizes.size()) {
            lines.push_back("input-summary: your host's block looks like " +
                            std::to_string(block.first) + " frames, not the " +
                            std::to_string(c.blockSize) + " given here: run your host with " +
                            "--block " + std::to_string(c.blockSize) +
                            ", or check it at its own sizes");
        }
    }
}

ConformResult checkConformance(const std::vector<FoundOutput> &found, const ConformConfig &c) {
    ConformResult result;
    Checker checker(c, result);
    // Hosts differ on the partial block at the end: one block more than the steps that start
    // inside the input is also right. The host's own count is read off its input-derived
    // outputs, which have a feature for every block.
    const int64_t minBlocks = (c.frames() + c.stepSize - 1) / c.stepSize;
    int64_t blocks = minBlocks + 1;
    bool lastOptional = true;
    for (const FoundOutput &o : found) {
        if (o.identifier != "input-timestamp") continue;
        const int64_t n = static_cast<int64_t>(o.features.size());
        if (n == minBlocks || n == minBlocks + 1) {
            blocks = n;
            lastOptional = false;
        }
    }
    for (const ExpectedOutput &o : expectation(c, blocks, lastOptional)) {
        const std::vector<FoundFeature> none;
        const std::vector<FoundFeature> *features = &none;
        for (const FoundOutput &f : found) {
            if (f.identifier == o.identifier) features = &f.features;
        }
        if (o.byLabel)
            checker.byLabel(o, *features);
        else
            checker.byBlock(o, *features);
    }
    for (const FoundOutput &f : found) {
        bool known = false;
        for (const char *id :
             {"instants", "curve-oss", "curve-fsr", "curve-fsr-timed", "curve-vsr", "grid-oss",
              "grid-fsr", "notes-regions", "input-summary", "input-timestamp"}) {
            known = known || f.identifier == id;
        }
        if (!known) {
            checker.problem(f.identifier, "all " + std::to_string(f.features.size()) + " features",
                            "nothing", "-", "not an output of the test plugin");
            ++result.failed;
        }
    }
    sizeHints(found, c, result.problems);
    return result;
}

} // namespace MirlHost
