#include "host/src/Report.h"

#include <sndfile.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "host/lib/Error.h"
#include "plugin-model/FFT.h"

namespace MirlHost {

// The page's template, its style and its code, from host/report/ (embedded at build time).
extern const char reportHtmlTemplate[];
extern const char reportCss[];
extern const char reportJs[];

namespace {

using nlohmann::json;

std::string base64(const void *data, size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < size) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < size) v |= uint32_t(p[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < size ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

template <typename T>
std::string base64(const std::vector<T> &v) {
    return base64(v.data(), v.size() * sizeof(T));
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A single value as people read it: two decimals, none for large ones.
std::string valueText(double v) { return std::fabs(v) >= 1000 ? fixed(v, 0) : fixed(v, 2); }

std::string withUnit(const std::string &text, const std::string &unit) {
    return unit.empty() ? text : text + " " + unit;
}

std::string durationText(double seconds) {
    const long long s = static_cast<long long>(std::floor(seconds));
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%04.1f", s / 3600, s / 60 % 60,
                      seconds - double(s / 60 * 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%04.1f", s / 60, seconds - double(s / 60 * 60));
    return buf;
}

const float nan = std::numeric_limits<float>::quiet_NaN();

// ---- the colour scale of a heat map

// What a grid's colour scale is chosen from besides its data: the descriptor's word on what the
// values are.
struct GridHint {
    bool levels = false;  // the values are levels already (the unit says dB): never dB again
    bool bounded = false; // the descriptor gives extents: every bin means the same, one scale
};

// The percentile p (0 to 100) of values, which it reorders; values holds no NaN.
double percentile(std::vector<float> &values, double p) {
    if (values.empty()) return 0.0;
    const size_t k = size_t(std::lround(p / 100.0 * double(values.size() - 1)));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return values[k];
}

// How a heat map's values become colours, chosen once per output from its values at the finest
// level (what the page shows) when the page is written. The limits are the 1st and 99th
// percentiles, so that a few outliers do not wash out the map.
//   db:     20 log10 of the value, for non-negative values that span decades (magnitudes,
//           energies); zeros take the lowest colour
//   rows:   each row between its own limits, for feature vectors whose bins lie in ranges far
//           apart or of widths far apart (cepstra and their deltas: c0 dwarfs the rest)
//   linear: one scale for every row: levels already in dB, values within known extents
//           (chroma), and the rest
// A scale in decibels (db, or levels by the unit) reaches at most dbRange below its upper limit,
// so that digital silence does not take most of the colours. The page (report.js,
// scalePosition) colours the values along it.
struct GridScale {
    enum Mode { linear, rows, db } mode = linear;
    // One pair, or one per row for rows.
    std::vector<double> lo{0.0}, hi{1.0};

    static constexpr double lowPercentile = 1.0, highPercentile = 99.0;
    static constexpr double dbRange = 80.0;
    // db when the 99th percentile of the positive values is this many times their median.
    static constexpr double decades = 100.0;
    // rows when the median row's own range is below this share of the shared one (the rows lie
    // apart), or the widest row's is this many times the median row's (one row dwarfs the rest).
    static constexpr double rowShare = 0.25, widthRatio = 4.0;

    const char *name() const { return mode == db ? "db" : mode == rows ? "rows" : "linear"; }

    static GridScale choose(const std::vector<float> &cells, size_t rowCount,
                            const GridHint &hint) {
        GridScale s;
        std::vector<float> all;
        all.reserve(cells.size());
        bool negative = false;
        for (float x : cells) {
            if (!std::isfinite(x)) continue;
            all.push_back(x);
            negative = negative || x < 0;
        }
        if (all.empty()) return s;
        if (!hint.levels && !hint.bounded && !negative) {
            std::vector<float> positive;
            for (float x : all)
                if (x > 0) positive.push_back(x);
            if (!positive.empty()) {
                const double median = percentile(positive, 50.0);
                const double top = percentile(positive, highPercentile);
                if (top >= decades * median) {
                    s.mode = db;
                    std::vector<float> levels(positive.size());
                    for (size_t k = 0; k < positive.size(); ++k)
                        levels[k] = float(20.0 * std::log10(double(positive[k])));
                    const double hi = percentile(levels, highPercentile);
                    const double lo = std::max(percentile(levels, lowPercentile), hi - dbRange);
                    s.lo = {lo};
                    s.hi = {hi > lo ? hi : lo + 1.0};
                    return s;
                }
            }
        }
        const double hi = percentile(all, highPercentile);
        double lo = percentile(all, lowPercentile);
        if (hint.levels) lo = std::max(lo, hi - dbRange);
        s.lo = {lo};
        s.hi = {hi > lo ? hi : lo + 1.0};
        // Levels of different bins are compared on one scale (a spectrum in dB), and so are
        // bins with one range (chroma).
        if (rowCount < 2 || !(hi > lo) || hint.levels || hint.bounded) return s;
        std::vector<double> rowLo(rowCount), rowHi(rowCount);
        std::vector<float> spans, row;
        for (size_t r = 0; r < rowCount; ++r) {
            row.clear();
            for (size_t k = r; k < cells.size(); k += rowCount)
                if (std::isfinite(cells[k])) row.push_back(cells[k]);
            if (row.empty()) {
                rowLo[r] = lo;
                rowHi[r] = s.hi[0];
                continue;
            }
            rowLo[r] = percentile(row, lowPercentile);
            rowHi[r] = percentile(row, highPercentile);
            spans.push_back(float(rowHi[r] - rowLo[r]));
            // A row that holds one value is drawn in the middle of the colours.
            if (!(rowHi[r] > rowLo[r])) {
                const double d = std::max(std::fabs(rowLo[r]) * 0.01, 1e-9);
                rowLo[r] -= d;
                rowHi[r] += d;
            }
        }
        const double widest = spans.empty() ? 0.0 : *std::max_element(spans.begin(), spans.end());
        const double median = percentile(spans, 50.0);
        if (!spans.empty() && (median < rowShare * (hi - lo) || widest > widthRatio * median)) {
            s.mode = rows;
            s.lo.swap(rowLo);
            s.hi.swap(rowHi);
        }
        return s;
    }

    json describe() const {
        json j;
        j["mode"] = name();
        if (mode == rows) {
            j["lo"] = lo;
            j["hi"] = hi;
        } else {
            j["lo"] = lo[0];
            j["hi"] = hi[0];
        }
        j["percentiles"] = {lowPercentile, highPercentile};
        return j;
    }
};

// The values of a grid's finest level for the page's readout, two bytes each, independent of
// the colours: per row, linear between the row's smallest and largest value (code 1 to 65535),
// or for a db scale logarithmic between its smallest positive and its largest value (code 2 to
// 65535, 1 for zero). 0 is no value. A value reads back within 1/65534 of its row's range
// (relative 1/65533 of the row's decades for db).
json exactValues(const std::vector<float> &cells, size_t rowCount, bool logarithmic) {
    std::vector<double> lo(rowCount, 0.0), hi(rowCount, 0.0);
    std::vector<bool> seen(rowCount, false);
    for (size_t k = 0; k < cells.size(); ++k) {
        const float x = cells[k];
        const size_t r = k % rowCount;
        if (!std::isfinite(x) || (logarithmic && !(x > 0))) continue;
        const double v = logarithmic ? std::log(double(x)) : double(x);
        lo[r] = seen[r] ? std::min(lo[r], v) : v;
        hi[r] = seen[r] ? std::max(hi[r], v) : v;
        seen[r] = true;
    }
    std::vector<uint16_t> codes(cells.size(), 0);
    const double steps = logarithmic ? 65533.0 : 65534.0;
    for (size_t k = 0; k < cells.size(); ++k) {
        const float x = cells[k];
        const size_t r = k % rowCount;
        if (!std::isfinite(x)) continue;
        if (logarithmic && !(x > 0)) {
            codes[k] = 1;
            continue;
        }
        const double v = logarithmic ? std::log(double(x)) : double(x);
        const double u = hi[r] > lo[r] ? (v - lo[r]) / (hi[r] - lo[r]) : 0.0;
        codes[k] =
            uint16_t((logarithmic ? 2 : 1) + std::lround(steps * std::min(1.0, std::max(0.0, u))));
    }
    json j;
    j["log"] = logarithmic;
    j["lo"] = lo;
    j["hi"] = hi;
    j["codes"] = base64(codes);
    return j;
}

// A time series for the page: its entries as they came up to `cap`, then buckets of a width
// that doubles whenever the input reaches past cap buckets. Curves keep the minimum and
// maximum of each entry; grids (`width` values per entry) the sum of each value and a count.
class Series {
public:
    Series(uint32_t width, bool grid, size_t cap, Nanoseconds expectedDuration)
        : m_width(std::max(1u, width)), m_grid(grid), m_cap(std::max<size_t>(16, cap & ~size_t(1))),
          m_expected(expectedDuration) {}

    uint32_t width() const { return m_width; }
    size_t size() const { return m_bucketed ? m_cap : m_times.size(); }

    void addRange(Nanoseconds t, float lo, float hi) {
        if (!m_bucketed) {
            if (m_times.size() == m_cap) toBuckets();
        }
        if (!m_bucketed) {
            m_times.push_back(t);
            m_lo.push_back(lo);
            m_hi.push_back(hi);
            return;
        }
        const size_t i = bucketOf(t);
        if (std::isnan(lo)) return;
        m_lo[i] = std::isnan(m_lo[i]) ? lo : std::min(m_lo[i], lo);
        m_hi[i] = std::isnan(m_hi[i]) ? hi : std::max(m_hi[i], hi);
    }

    // For grids: `width` values.
    void addColumn(Nanoseconds t, const float *values) {
        if (!m_bucketed && m_times.size() == m_cap) toBuckets();
        if (!m_bucketed) {
            m_times.push_back(t);
            m_lo.insert(m_lo.end(), values, values + m_width);
            return;
        }
        const size_t i = bucketOf(t);
        for (uint32_t r = 0; r < m_width; ++r) {
            if (!std::isfinite(values[r])) continue;
            m_lo[i * m_width + r] += values[r];
        }
        ++m_counts[i];
    }

    // The page's description of the series: times (t0 and w when they are regular, else every
    // time) and levels of decimation from the finest (level 0) to at most 256 entries. Curves
    // give per level "lo" and "hi" (or "v" when both are the same); grids their colour scale
    // (GridScale, chosen with hint) and the finest level's values (exactValues).
    json describe(const GridHint &hint = {}) const {
        std::vector<size_t> order(size());
        std::iota(order.begin(), order.end(), size_t(0));
        json j;
        if (m_bucketed) {
            j["t0"] = 0.0;
            j["w"] = toSeconds(m_bucketWidth);
        } else {
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return m_times[a] < m_times[b]; });
            describeTimes(order, j);
        }
        j["n"] = order.size();
        // Level 0 in time order.
        std::vector<float> lo, hi;
        if (m_grid) {
            lo.resize(order.size() * m_width);
            for (size_t k = 0; k < order.size(); ++k) {
                const size_t i = order[k];
                for (uint32_t r = 0; r < m_width; ++r) {
                    float v = m_lo[i * m_width + r];
                    if (m_bucketed) v = m_counts[i] ? v / float(m_counts[i]) : nan;
                    lo[k * m_width + r] = v;
                }
            }
            describeGrid(lo, hint, j);
        } else {
            lo.resize(order.size());
            hi.resize(order.size());
            for (size_t k = 0; k < order.size(); ++k) {
                lo[k] = m_lo[order[k]];
                hi[k] = m_hi[order[k]];
            }
            describeCurve(lo, hi, j);
        }
        return j;
    }

private:
    size_t bucketOf(Nanoseconds t) {
        const Nanoseconds c = std::max<Nanoseconds>(0, t);
        while (c / m_bucketWidth >= Nanoseconds(m_cap)) halve();
        return size_t(c / m_bucketWidth);
    }

    void toBuckets() {
        Nanoseconds last = 0;
        for (Nanoseconds t : m_times) last = std::max(last, t);
        const Nanoseconds span = std::max(m_expected, last + 1);
        m_bucketWidth =
            std::max<Nanoseconds>(1, (span + Nanoseconds(m_cap) - 1) / Nanoseconds(m_cap));
        std::vector<Nanoseconds> times;
        std::vector<float> lo, hi;
        times.swap(m_times);
        lo.swap(m_lo);
        hi.swap(m_hi);
        m_bucketed = true;
        if (m_grid) {
            m_lo.assign(m_cap * m_width, 0.0f);
            m_counts.assign(m_cap, 0);
            for (size_t i = 0; i < times.size(); ++i) addColumn(times[i], &lo[i * m_width]);
        } else {
            m_lo.assign(m_cap, nan);
            m_hi.assign(m_cap, nan);
            for (size_t i = 0; i < times.size(); ++i) addRange(times[i], lo[i], hi[i]);
        }
    }

    void halve() {
        const size_t half = m_cap / 2;
        if (m_grid) {
            for (size_t i = 0; i < half; ++i) {
                for (uint32_t r = 0; r < m_width; ++r) {
                    m_lo[i * m_width + r] =
                        m_lo[2 * i * m_width + r] + m_lo[(2 * i + 1) * m_width + r];
                }
                m_counts[i] = m_counts[2 * i] + m_counts[2 * i + 1];
            }
            std::fill(m_lo.begin() + half * m_width, m_lo.end(), 0.0f);
            std::fill(m_counts.begin() + half, m_counts.end(), 0);
        } else {
            for (size_t i = 0; i < half; ++i) {
                m_lo[i] = mergeMin(m_lo[2 * i], m_lo[2 * i + 1]);
                m_hi[i] = mergeMax(m_hi[2 * i], m_hi[2 * i + 1]);
            }
            std::fill(m_lo.begin() + half, m_lo.end(), nan);
            std::fill(m_hi.begin() + half, m_hi.end(), nan);
        }
        m_bucketWidth *= 2;
    }

    static float mergeMin(float a, float b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    }
    static float mergeMax(float a, float b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    }

    void describeTimes(const std::vector<size_t> &order, json &j) const {
        const size_t n = order.size();
        bool regular = n >= 2;
        const double t0 = n ? double(m_times[order[0]]) : 0.0;
        const double dt = n >= 2 ? (double(m_times[order[n - 1]]) - t0) / double(n - 1) : 0.0;
        // A microsecond is far below a pixel at any zoom the page allows.
        for (size_t k = 0; regular && k < n; ++k) {
            regular = std::fabs(double(m_times[order[k]]) - (t0 + double(k) * dt)) <= 1000.0;
        }
        if (regular && dt > 0) {
            j["t0"] = t0 / 1e9;
            j["w"] = dt / 1e9;
            return;
        }
        std::vector<double> seconds(n);
        for (size_t k = 0; k < n; ++k) seconds[k] = toSeconds(m_times[order[k]]);
        j["times"] = base64(seconds);
    }

    static void describeCurve(std::vector<float> lo, std::vector<float> hi, json &j) {
        json levels = json::array();
        float vmin = nan, vmax = nan;
        for (size_t k = 0; k < lo.size(); ++k) {
            vmin = mergeMin(vmin, lo[k]);
            vmax = mergeMax(vmax, hi[k]);
        }
        bool same = true;
        for (size_t k = 0; k < lo.size() && same; ++k) {
            same = lo[k] == hi[k] || (std::isnan(lo[k]) && std::isnan(hi[k]));
        }
        json first;
        if (same) {
            first["v"] = base64(lo);
        } else {
            first["lo"] = base64(lo);
            first["hi"] = base64(hi);
        }
        levels.push_back(first);
        while (lo.size() > 256) {
            const size_t n = (lo.size() + 1) / 2;
            std::vector<float> l(n), h(n);
            for (size_t k = 0; k < n; ++k) {
                const size_t b = std::min(2 * k + 1, lo.size() - 1);
                l[k] = mergeMin(lo[2 * k], lo[b]);
                h[k] = mergeMax(hi[2 * k], hi[b]);
            }
            lo.swap(l);
            hi.swap(h);
            json level;
            level["lo"] = base64(lo);
            level["hi"] = base64(hi);
            levels.push_back(level);
        }
        j["levels"] = levels;
        j["min"] = std::isnan(vmin) ? json(nullptr) : json(vmin);
        j["max"] = std::isnan(vmax) ? json(nullptr) : json(vmax);
    }

    // A grid's levels carry only their sizes: the page makes each coarser level from the finest
    // one's values (the mean of each pair of columns) and colours them along the scale, which
    // keeps a grid to two bytes a cell in the page.
    void describeGrid(const std::vector<float> &v, const GridHint &hint, json &j) const {
        const size_t rows = m_width;
        float vmin = nan, vmax = nan;
        for (float x : v) {
            vmin = mergeMin(vmin, x);
            vmax = mergeMax(vmax, x);
        }
        const GridScale scale = GridScale::choose(v, rows, hint);
        json levels = json::array();
        for (size_t columns = rows ? v.size() / rows : 0;; columns = (columns + 1) / 2) {
            levels.push_back({{"n", columns}});
            if (columns <= 256) break;
        }
        j["rows"] = rows;
        j["levels"] = levels;
        j["values"] = exactValues(v, rows, scale.mode == GridScale::db);
        j["scale"] = scale.describe();
        j["min"] = std::isnan(vmin) ? json(nullptr) : json(vmin);
        j["max"] = std::isnan(vmax) ? json(nullptr) : json(vmax);
    }

    uint32_t m_width;
    bool m_grid;
    size_t m_cap;
    Nanoseconds m_expected;
    bool m_bucketed = false;
    Nanoseconds m_bucketWidth = 1;
    std::vector<Nanoseconds> m_times;
    std::vector<float> m_lo, m_hi;
    std::vector<uint32_t> m_counts;
};

// Entries per curve before bucketing, and values per grid: enough for a pixel per entry at
// any zoom of a few minutes, and a 1-hour input's page of some MB.
const size_t curveCap = 32768;
const size_t gridValueCap = size_t(1) << 20;
// Rows a grid is drawn with at most: more bins are pooled (their maximum) into this many.
const uint32_t gridRowCap = 256;
// Ticks, bars and labels kept as they are; past this the lane says how many are not shown.
const size_t pointCap = 20000;
// Values of a single-value output or a point kept for the page.
const size_t pointValueCap = 16;

struct OutputStore {
    std::string plugin, identifier;
    OutputInfo info;
    uint32_t width = 0; // values per feature drawn (pooled rows for grids)
    uint32_t bins = 0;  // values per feature as the plugin gives them
    std::unique_ptr<Series> series;
    // Points: times, durations (-1: none), first values, labels.
    std::vector<Nanoseconds> times, durations;
    std::vector<std::vector<float>> values;
    std::vector<std::string> labels;
    uint64_t count = 0, labelled = 0;
    float minValue = nan, maxValue = nan;
    std::string minLabel, maxLabel;
    // Seconds each label held (until the next feature, the last one until the end).
    std::map<std::string, Nanoseconds> labelTime;
    std::string lastLabel;
    Nanoseconds lastLabelTime = 0;
    bool hasLastLabel = false;
    std::vector<float> pooled;
};

struct PluginStore {
    RunInfo run;
    bool begun = false, finished = false;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::vector<OutputStore> outputs;
};

} // namespace

struct Report::Impl {
    ReportOptions options;
    std::string inputName;
    uint32_t sampleRate, channels;
    int64_t frames;
    Nanoseconds expectedDuration;
    std::vector<std::unique_ptr<PluginStore>> plugins;
    std::vector<std::unique_ptr<FeatureSink>> sinks;

    // The audio, filled by readAudio.
    int64_t framesRead = 0;
    std::unique_ptr<Series> wave, spectrogram;
    std::vector<std::string> spectrogramRows;
    std::string vorbis;
    std::string audioError;
    bool audioRead = false;

    // Parts of other runs (addPart): their plugin rows and lanes as they came, and figures.
    json partPlugins = json::array(), partLanes = json::array();
    std::vector<ReportSummary> partSummaries;

    Nanoseconds endTime() const {
        Nanoseconds end = audioRead ? frameToNanoseconds(framesRead, sampleRate) : expectedDuration;
        for (const auto &p : plugins) {
            if (p->finished)
                end = std::max(end, frameToNanoseconds(p->run.inputFrames, sampleRate));
        }
        return end;
    }

    void add(PluginStore &p, size_t output, const PlacedFeature &f);
    json lane(const OutputStore &o) const;
    ReportSummary summary() const;
    // With the parts' figures.
    ReportSummary allSummary() const;
    json pluginRow(const PluginStore &p) const;
    // The page's data: the input, the plugins, every lane, the summary, links and audio.
    json document() const;
    json audioLanes() const;
    json audioMode() const;
};

namespace {

class PluginSink : public FeatureSink {
public:
    PluginSink(Report::Impl &report, PluginStore &store) : m_report(report), m_store(store) {}

    void begin(const RunInfo &run) override {
        m_store.run = run;
        m_store.begun = true;
        m_store.outputs.clear();
        for (const RunOutput &o : run.outputs) {
            OutputStore s;
            s.plugin = run.pluginIdentifier;
            s.identifier = o.info.identifier;
            s.info = o.info;
            s.bins = o.info.hasFixedBinCount ? o.info.binCount : 1;
            const bool points = s.bins == 0 || o.info.hasDuration;
            if (!points) {
                s.width = std::min(s.bins, gridRowCap);
                const bool grid = s.bins > 1;
                const size_t cap = grid ? std::max<size_t>(512, gridValueCap / s.width) : curveCap;
                s.series.reset(new Series(s.width, grid, cap, m_report.expectedDuration));
                s.pooled.resize(s.width);
            }
            m_store.outputs.push_back(std::move(s));
        }
    }

    void add(size_t output, const PlacedFeature &f) override { m_report.add(m_store, output, f); }

    void finish(const RunInfo &run) override {
        m_store.run = run;
        m_store.finished = true;
    }

private:
    Report::Impl &m_report;
    PluginStore &m_store;
};

} // namespace

void Report::Impl::add(PluginStore &p, size_t output, const PlacedFeature &f) {
    if (output >= p.outputs.size()) return;
    OutputStore &o = p.outputs[output];
    ++o.count;
    if (!f.label.empty()) ++o.labelled;
    const float first = f.values.empty() ? nan : f.values[0];
    if (!std::isnan(first)) {
        if (std::isnan(o.minValue) || first < o.minValue) {
            o.minValue = first;
            o.minLabel = f.label;
        }
        if (std::isnan(o.maxValue) || first > o.maxValue) {
            o.maxValue = first;
            o.maxLabel = f.label;
        }
    }
    if (o.hasLastLabel)
        o.labelTime[o.lastLabel] += std::max<Nanoseconds>(0, f.time - o.lastLabelTime);
    o.hasLastLabel = !f.label.empty();
    o.lastLabel = f.label;
    o.lastLabelTime = f.time;
    if (o.times.size() < pointCap) {
        o.times.push_back(f.time);
        o.durations.push_back(f.hasDuration ? f.duration : -1);
        const size_t n = std::min(f.values.size(), pointValueCap);
        o.values.emplace_back(f.values.begin(), f.values.begin() + long(n));
        o.labels.push_back(f.label);
    }
    if (!o.series) return;
    if (o.width == 1 && o.bins == 1) {
        o.series->addRange(f.time, first, first);
        return;
    }
    // Bins pooled into rows by their maximum; missing values are none.
    std::fill(o.pooled.begin(), o.pooled.end(), nan);
    const size_t n = std::min<size_t>(f.values.size(), o.bins);
    for (size_t b = 0; b < n; ++b) {
        const size_t r = b * o.width / o.bins;
        const float v = f.values[b];
        if (std::isnan(o.pooled[r]) || v > o.pooled[r]) o.pooled[r] = v;
    }
    o.series->addColumn(f.time, o.pooled.data());
}

Report::Report(const ReportOptions &options, const std::string &inputName, uint32_t sampleRate,
               uint32_t channels, int64_t frames)
    : m_impl(new Impl) {
    m_impl->options = options;
    m_impl->inputName = inputName;
    m_impl->sampleRate = sampleRate;
    m_impl->channels = channels;
    m_impl->frames = frames;
    m_impl->expectedDuration = frames > 0 ? frameToNanoseconds(frames, sampleRate) : 0;
}

Report::~Report() = default;

FeatureSink *
Report::pluginSink(size_t i, const std::vector<std::pair<std::string, std::string>> &parameters) {
    while (m_impl->plugins.size() <= i) {
        m_impl->plugins.emplace_back(new PluginStore);
        m_impl->sinks.emplace_back(new PluginSink(*m_impl, *m_impl->plugins.back()));
    }
    m_impl->plugins[i]->parameters = parameters;
    return m_impl->sinks[i].get();
}

namespace {

// An in-memory file for libsndfile to write the Ogg stream into.
struct MemoryFile {
    std::string data;
    sf_count_t position = 0;

    static sf_count_t length(void *self) {
        return sf_count_t(static_cast<MemoryFile *>(self)->data.size());
    }
    static sf_count_t seek(sf_count_t offset, int whence, void *self) {
        MemoryFile &m = *static_cast<MemoryFile *>(self);
        sf_count_t base = whence == SEEK_CUR   ? m.position
                          : whence == SEEK_END ? sf_count_t(m.data.size())
                                               : 0;
        m.position = std::max<sf_count_t>(0, base + offset);
        return m.position;
    }
    static sf_count_t read(void *out, sf_count_t count, void *self) {
        MemoryFile &m = *static_cast<MemoryFile *>(self);
        const sf_count_t left = std::max<sf_count_t>(0, sf_count_t(m.data.size()) - m.position);
        const sf_count_t n = std::min(count, left);
        if (n > 0) std::memcpy(out, m.data.data() + m.position, size_t(n));
        m.position += n;
        return n;
    }
    static sf_count_t write(const void *in, sf_count_t count, void *self) {
        MemoryFile &m = *static_cast<MemoryFile *>(self);
        const size_t end = size_t(m.position + count);
        if (m.data.size() < end) m.data.resize(end);
        std::memcpy(&m.data[size_t(m.position)], in, size_t(count));
        m.position += count;
        return count;
    }
    static sf_count_t tell(void *self) { return static_cast<MemoryFile *>(self)->position; }
};

// Frames of the window each spectrogram column is the spectrum of.
const uint32_t fftSize = 2048;
// The spectrogram's cells are dB of full scale: a full-scale sine at a bin's centre reads 0 dB
// (the Hann window halves its magnitude of fftSize / 2), digital silence the floor.
const double fullScale = fftSize / 4.0;
const double spectrogramFloor = -120.0;
const uint32_t spectrogramRows = 128;
const size_t spectrogramColumns = 8192;
// Frames per waveform entry, and entries before bucketing.
const uint32_t waveChunk = 32;
const size_t waveCap = size_t(1) << 16;

// Log-spaced bands from 30 Hz to the Nyquist frequency, as the bins [first, second) each
// reads; a band narrower than a bin reads the bin it lies in. names gets each band's centre.
std::vector<std::pair<uint32_t, uint32_t>> spectrogramBands(uint32_t rate,
                                                            std::vector<std::string> &names) {
    const double fLow = 30.0, fHigh = rate / 2.0;
    std::vector<std::pair<uint32_t, uint32_t>> bands(spectrogramRows);
    names.clear();
    for (uint32_t b = 0; b < spectrogramRows; ++b) {
        const double f0 = fLow * std::pow(fHigh / fLow, double(b) / spectrogramRows);
        const double f1 = fLow * std::pow(fHigh / fLow, double(b + 1) / spectrogramRows);
        uint32_t k0 = uint32_t(std::floor(f0 * fftSize / rate));
        uint32_t k1 = uint32_t(std::ceil(f1 * fftSize / rate));
        k0 = std::min(k0, fftSize / 2);
        k1 = std::max(k0 + 1, std::min(k1, fftSize / 2 + 1));
        bands[b] = {k0, k1};
        char name[32];
        const double centre = std::sqrt(f0 * f1);
        std::snprintf(name, sizeof name, centre >= 1000 ? "%.1f kHz" : "%.0f Hz",
                      centre >= 1000 ? centre / 1000 : centre);
        names.push_back(name);
    }
    return bands;
}

// The spectrogram's columns from the mono samples as they are read, into a Series that
// outlives it.
class SpectrogramColumns {
public:
    // frames: the input's expected length, 0 when unknown; rowNames gets the bands' names.
    SpectrogramColumns(Series &out, uint32_t rate, int64_t frames,
                       std::vector<std::string> &rowNames)
        : m_out(out), m_rate(rate), m_window(fftSize), m_re(fftSize), m_outRe(fftSize),
          m_outIm(fftSize), m_column(spectrogramRows) {
        // Hop between columns: a pixel's worth of a long input, at least a quarter window.
        m_hop = fftSize / 4;
        if (frames > 0) {
            m_hop = uint32_t(std::max<int64_t>(m_hop, (frames + int64_t(spectrogramColumns) - 1) /
                                                          int64_t(spectrogramColumns)));
        }
        m_bands = spectrogramBands(rate, rowNames);
        for (uint32_t i = 0; i < fftSize; ++i)
            m_window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / fftSize);
    }

    void push(float sample) { m_mono.push_back(sample); }

    // Every column that the samples so far complete; atEnd: also those that run past the
    // last of total frames, read as silence there.
    void make(bool atEnd, int64_t total) {
        while (true) {
            const int64_t start = m_nextColumn * int64_t(m_hop);
            if (atEnd ? start >= total : start + fftSize > m_monoStart + int64_t(m_mono.size()))
                break;
            addColumn(start);
            ++m_nextColumn;
            // Keep only what the next column reads.
            const int64_t keepFrom = m_nextColumn * int64_t(m_hop);
            if (keepFrom > m_monoStart) {
                const size_t drop =
                    size_t(std::min<int64_t>(keepFrom - m_monoStart, int64_t(m_mono.size())));
                m_mono.erase(m_mono.begin(), m_mono.begin() + long(drop));
                m_monoStart += int64_t(drop);
            }
        }
    }

private:
    void addColumn(int64_t start) {
        for (uint32_t i = 0; i < fftSize; ++i) {
            const int64_t k = start + i - m_monoStart;
            m_re[i] = k < int64_t(m_mono.size()) ? m_mono[size_t(k)] * m_window[i] : 0.0;
        }
        _MirlPlugin::Mirl::FFT::forward(fftSize, m_re.data(), nullptr, m_outRe.data(),
                                        m_outIm.data());
        for (uint32_t b = 0; b < spectrogramRows; ++b) {
            double m = 0;
            for (uint32_t k = m_bands[b].first; k < m_bands[b].second; ++k) {
                m = std::max(m, std::hypot(m_outRe[k], m_outIm[k]));
            }
            m_column[b] = float(std::max(spectrogramFloor, 20.0 * std::log10(m / fullScale)));
        }
        m_out.addColumn(frameToNanoseconds(start, m_rate), m_column.data());
    }

    Series &m_out;
    uint32_t m_rate, m_hop;
    std::vector<std::pair<uint32_t, uint32_t>> m_bands;
    std::vector<double> m_window, m_re, m_outRe, m_outIm;
    std::vector<float> m_column;
    // Mono samples from m_monoStart on; columns start at multiples of m_hop.
    std::vector<float> m_mono;
    int64_t m_monoStart = 0, m_nextColumn = 0;
};

// The waveform: the lowest and highest sample of each waveChunk frames, into a Series that
// outlives it.
struct Waveform {
    Series &out;
    uint32_t rate;
    float lo = nan, hi = nan;
    int64_t start = 0;
    uint32_t count = 0; // frames in the entry begun at start

    void add(int64_t frame, float frameLo, float frameHi) {
        if (count == 0) start = frame;
        lo = count ? std::min(lo, frameLo) : frameLo;
        hi = count ? std::max(hi, frameHi) : frameHi;
        if (++count == waveChunk) {
            out.addRange(frameToNanoseconds(start, rate), lo, hi);
            count = 0;
        }
    }
    void finish() {
        if (count) out.addRange(frameToNanoseconds(start, rate), lo, hi);
    }
};

// An Ogg Vorbis encoder writing into file through io (both outlive it), or null with error
// set when libsndfile cannot open one.
SNDFILE *openOgg(SF_VIRTUAL_IO &io, MemoryFile &file, uint32_t rate, uint32_t channels,
                 std::string &error) {
    SF_INFO info = {};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE *ogg = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (!ogg) {
        error = std::string("cannot encode the audio as Ogg Vorbis: ") + sf_strerror(nullptr);
    } else {
        // About 80 kbit/s in stereo: enough to hear what the lanes show.
        double quality = 0.2;
        sf_command(ogg, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    return ogg;
}

} // namespace

void Report::readAudio(AudioSource &source) {
    Impl &r = *m_impl;
    const uint32_t channels = std::max(1u, source.channels());
    const uint32_t rate = std::max(1u, source.sampleRate());
    r.wave.reset(new Series(1, false, waveCap, r.expectedDuration));
    r.spectrogram.reset(new Series(spectrogramRows, true, spectrogramColumns, r.expectedDuration));
    SpectrogramColumns columns(*r.spectrogram, rate, r.frames, r.spectrogramRows);
    Waveform wave{*r.wave, rate};

    SNDFILE *ogg = nullptr;
    MemoryFile oggFile;
    SF_VIRTUAL_IO io = {&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read,
                        &MemoryFile::write, &MemoryFile::tell};
    const uint32_t oggChannels = channels >= 2 ? 2 : 1;
    if (r.options.audio == ReportAudio::embed)
        ogg = openOgg(io, oggFile, rate, oggChannels, r.audioError);

    const int64_t chunk = 4096;
    std::vector<float> buffer(size_t(chunk) * channels), out(size_t(chunk) * oggChannels);
    int64_t done = 0;
    try {
        while (true) {
            const int64_t n = source.read(buffer.data(), chunk);
            if (n <= 0) break;
            for (int64_t i = 0; i < n; ++i) {
                const float *frame = &buffer[size_t(i) * channels];
                float lo = frame[0], hi = frame[0], sum = 0;
                for (uint32_t c = 0; c < channels; ++c) {
                    lo = std::min(lo, frame[c]);
                    hi = std::max(hi, frame[c]);
                    sum += frame[c];
                }
                wave.add(done + i, lo, hi);
                columns.push(sum / float(channels));
                if (ogg) {
                    if (channels > 2) {
                        out[size_t(i)] = sum / float(channels);
                    } else {
                        for (uint32_t c = 0; c < oggChannels; ++c)
                            out[size_t(i) * oggChannels + c] = frame[c];
                    }
                }
            }
            if (ogg) sf_writef_float(ogg, out.data(), n);
            done += n;
            columns.make(false, done);
        }
        wave.finish();
        columns.make(true, done);
    } catch (...) {
        if (ogg) sf_close(ogg);
        throw;
    }
    if (ogg) {
        if (sf_close(ogg) != 0) r.audioError = "cannot encode the audio as Ogg Vorbis";
        r.vorbis.swap(oggFile.data);
    }
    r.framesRead = done;
    r.audioRead = true;
}

namespace {

const char *kindOf(const OutputStore &o) {
    // One value for the whole input (a labelled instant stays a label at its time).
    if (o.count == 1 && (o.info.hasDuration || o.labelled == 0)) return "value";
    if (o.bins == 0 || o.info.hasDuration) return o.info.hasDuration ? "regions" : "instants";
    if (o.bins == 1 && o.labelled * 2 >= o.count && o.count <= pointCap) return "labels";
    return o.bins == 1 ? "curve" : "grid";
}

// Values that are levels already (decibels, loudness units) or within the descriptor's extents:
// their colours stay linear, on one scale.
GridHint gridHint(const OutputStore &o) {
    GridHint h;
    h.bounded = o.info.hasKnownExtents;
    const std::string &u = o.info.unit;
    h.levels = u.find("dB") != std::string::npos || u == "LU" || u == "LUFS" || u == "LKFS";
    return h;
}

json points(const OutputStore &o) {
    std::vector<size_t> order(o.times.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return o.times[a] < o.times[b]; });
    json t = json::array(), d = json::array(), v = json::array(), l = json::array();
    bool anyDuration = false, anyValue = false, anyLabel = false;
    for (size_t i : order) {
        t.push_back(toSeconds(o.times[i]));
        d.push_back(o.durations[i] >= 0 ? json(toSeconds(o.durations[i])) : json(nullptr));
        anyDuration = anyDuration || o.durations[i] >= 0;
        json values = json::array();
        for (float x : o.values[i]) values.push_back(std::isfinite(x) ? json(x) : json(nullptr));
        anyValue = anyValue || !o.values[i].empty();
        v.push_back(values);
        l.push_back(o.labels[i]);
        anyLabel = anyLabel || !o.labels[i].empty();
    }
    json j;
    j["t"] = t;
    j["d"] = anyDuration ? d : json(nullptr);
    j["v"] = anyValue ? v : json(nullptr);
    j["l"] = anyLabel ? l : json(nullptr);
    j["shown"] = o.times.size();
    return j;
}

std::string singleValueText(const OutputStore &o) {
    if (o.values.empty()) return "";
    if (!o.labels.empty() && !o.labels[0].empty()) return o.labels[0];
    const std::vector<float> &v = o.values[0];
    if (v.empty()) return "(no value)";
    std::string text;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) text += ", ";
        if (v.size() > 1 && i < o.info.binNames.size() && !o.info.binNames[i].empty()) {
            text += o.info.binNames[i] + " ";
        }
        text += valueText(v[i]);
    }
    return withUnit(text, o.info.unit);
}

} // namespace

json Report::Impl::lane(const OutputStore &o) const {
    json j;
    const std::string kind = kindOf(o);
    j["plugin"] = o.plugin;
    j["output"] = o.identifier;
    j["name"] = o.info.name.empty() ? o.identifier : o.info.name;
    j["kind"] = kind;
    j["unit"] = o.info.unit;
    j["count"] = o.count;
    j["bins"] = o.bins;
    if (o.info.hasKnownExtents) j["extent"] = {o.info.minValue, o.info.maxValue};
    if (kind == "curve" || kind == "grid") {
        j["series"] = kind == "grid" ? o.series->describe(gridHint(o)) : o.series->describe();
        if (kind == "grid") {
            json names = json::array();
            for (uint32_t r = 0; r < o.width; ++r) {
                const size_t b = size_t(r) * o.bins / o.width;
                names.push_back(b < o.info.binNames.size() && !o.info.binNames[b].empty()
                                    ? o.info.binNames[b]
                                    : std::to_string(b));
            }
            j["rowNames"] = names;
        }
    } else {
        j["points"] = points(o);
        if (kind == "value") j["text"] = singleValueText(o);
    }
    return j;
}

ReportSummary Report::Impl::summary() const {
    ReportSummary s;
    auto find = [&](const std::string &plugin, const std::string &output) -> const OutputStore * {
        for (const auto &p : plugins) {
            for (const OutputStore &o : p->outputs) {
                if ((plugin.empty() || o.plugin == plugin) && o.identifier == output) return &o;
            }
        }
        return nullptr;
    };
    auto single = [&](const char *what, const char *plugin, const char *output) {
        const OutputStore *o = find(plugin, output);
        if (!o || o->values.empty() || o->values[0].empty()) return;
        float v = o->values[0][0];
        // Of several channels, the highest.
        for (float x : o->values[0]) v = std::max(v, x);
        s.push_back({what, withUnit(valueText(v), o->info.unit)});
    };
    single("Integrated loudness", "loudness", "integrated");
    single("Loudness range", "loudness", "range");
    single("True peak", "loudness", "true-peak");
    if (const OutputStore *key = find("chroma", "key")) {
        std::map<std::string, Nanoseconds> held = key->labelTime;
        if (key->hasLastLabel)
            held[key->lastLabel] += std::max<Nanoseconds>(0, endTime() - key->lastLabelTime);
        std::string best;
        Nanoseconds most = -1;
        for (const auto &h : held) {
            if (h.second > most) {
                most = h.second;
                best = h.first;
            }
        }
        if (!best.empty()) s.push_back({"Key", best});
    }
    if (const OutputStore *tempo = find("", "tempo")) {
        std::vector<float> v;
        for (const auto &x : tempo->values) {
            if (!x.empty() && std::isfinite(x[0]) && x[0] > 0) v.push_back(x[0]);
        }
        if (!v.empty()) {
            std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
            s.push_back({"Tempo", withUnit(fixed(v[v.size() / 2], 1),
                                           tempo->info.unit.empty() ? "BPM" : tempo->info.unit)});
        }
    }
    if (const OutputStore *onsets = find("onsets", "onsets")) {
        s.push_back({"Onsets", std::to_string(onsets->count)});
    }
    if (const OutputStore *notes = find("pitch", "notes")) {
        if (!std::isnan(notes->minValue) && !notes->minLabel.empty()) {
            s.push_back({"Pitch range", notes->minLabel + " to " + notes->maxLabel});
        }
    }
    return s;
}

ReportSummary Report::Impl::allSummary() const {
    if (partSummaries.empty()) return summary();
    std::vector<ReportSummary> all = {summary()};
    all.insert(all.end(), partSummaries.begin(), partSummaries.end());
    return mergeSummaries(all);
}

ReportSummary Report::summary() const { return m_impl->allSummary(); }

namespace {

// The figures in the order Report::Impl::summary gives them.
const char *const figureOrder[] = {
    "Integrated loudness", "Loudness range", "True peak", "Key", "Tempo", "Onsets", "Pitch range"};

} // namespace

ReportSummary mergeSummaries(const std::vector<ReportSummary> &summaries) {
    ReportSummary merged;
    auto have = [&](const std::string &what) {
        for (const auto &m : merged) {
            if (m.first == what) return true;
        }
        return false;
    };
    for (const char *what : figureOrder) {
        for (const ReportSummary &s : summaries) {
            const auto it =
                std::find_if(s.begin(), s.end(), [&](const auto &kv) { return kv.first == what; });
            if (it != s.end()) {
                merged.push_back(*it);
                break;
            }
        }
    }
    for (const ReportSummary &s : summaries) {
        for (const auto &kv : s) {
            if (!have(kv.first)) merged.push_back(kv);
        }
    }
    return merged;
}

std::vector<std::pair<std::string, std::string>> summaryOutputs() {
    return {{"loudness", "integrated"}, {"loudness", "range"}, {"loudness", "true-peak"},
            {"chroma", "key"},          {"", "tempo"},         {"onsets", "onsets"},
            {"pitch", "notes"}};
}

std::string summaryText(const ReportSummary &summary) {
    std::string text;
    for (const auto &line : summary) text += "  " + line.first + ": " + line.second + "\n";
    return text;
}

namespace {

// "</" would end the script element that holds the data early.
std::string scriptSafe(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void replaceOnce(std::string &text, const std::string &marker, const std::string &with) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), with);
}

std::string htmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

json Report::Impl::audioLanes() const {
    json lanes = json::array();
    if (wave) {
        lanes.push_back({{"plugin", ""},
                         {"output", "waveform"},
                         {"name", "Waveform"},
                         {"kind", "wave"},
                         {"unit", ""},
                         {"extent", {-1.0, 1.0}},
                         {"series", wave->describe()}});
        lanes.push_back({{"plugin", ""},
                         {"output", "spectrogram"},
                         {"name", "Spectrogram"},
                         {"kind", "grid"},
                         {"unit", "dBFS"},
                         {"series", spectrogram->describe(GridHint{true, false})},
                         {"rowNames", spectrogramRows}});
    }
    return lanes;
}

json Report::Impl::audioMode() const {
    if (options.audio == ReportAudio::embed && !vorbis.empty()) {
        return {{"mode", "embed"}, {"mime", "audio/ogg"}};
    } else if (options.audio == ReportAudio::link) {
        return {{"mode", "link"}, {"href", options.audioHref}};
    }
    return {{"mode", "none"}};
}

json Report::Impl::pluginRow(const PluginStore &p) const {
    json jp;
    jp["identifier"] = p.run.pluginIdentifier;
    jp["name"] = p.run.pluginName;
    jp["library"] = p.run.library;
    jp["step"] = p.run.stepSize;
    jp["block"] = p.run.blockSize;
    json params = json::array();
    for (const auto &q : p.parameters) params.push_back({q.first, q.second});
    jp["parameters"] = params;
    jp["outputs"] = p.outputs.size();
    return jp;
}

std::string Report::part() const {
    const Impl &r = *m_impl;
    json head, body;
    head["summary"] = json::array();
    for (const auto &s : r.summary()) head["summary"].push_back({s.first, s.second});
    int64_t frames = 0;
    for (const auto &p : r.plugins) frames = std::max(frames, p->run.inputFrames);
    head["frames"] = frames;
    head["rate"] = r.sampleRate;
    head["channels"] = r.channels;
    body["plugins"] = json::array();
    body["lanes"] = json::array();
    for (const auto &p : r.plugins) {
        body["plugins"].push_back(r.pluginRow(*p));
        for (const OutputStore &o : p->outputs) body["lanes"].push_back(r.lane(o));
    }
    auto line = [](const json &j) {
        return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    };
    return line(head) + line(body);
}

void Report::addPart(const std::string &text) {
    Impl &r = *m_impl;
    const size_t nl = text.find('\n');
    const json head = json::parse(text.substr(0, nl), nullptr, false);
    const json body =
        nl == std::string::npos ? json() : json::parse(text.substr(nl + 1), nullptr, false);
    if (!head.is_object() || !body.is_object() || !head.contains("summary") ||
        !head["summary"].is_array() || !body.contains("plugins") || !body["plugins"].is_array() ||
        !body.contains("lanes") || !body["lanes"].is_array()) {
        throw HostError(ErrorKind::BadInput, "not a report part");
    }
    ReportSummary s;
    for (const json &kv : head["summary"]) {
        if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string())
            s.push_back({kv[0].get<std::string>(), kv[1].get<std::string>()});
    }
    r.partSummaries.push_back(std::move(s));
    for (const json &p : body["plugins"]) r.partPlugins.push_back(p);
    for (const json &l : body["lanes"]) r.partLanes.push_back(l);
}

json Report::Impl::document() const {
    json doc;
    const Nanoseconds end = endTime();
    doc["input"] = {{"name", inputName},
                    {"duration", toSeconds(end)},
                    {"durationText", durationText(toSeconds(end))},
                    {"rate", sampleRate},
                    {"channels", channels},
                    {"frames", audioRead ? framesRead : frames}};
    json pluginRows = json::array(), lanes = audioLanes();
    for (const auto &p : plugins) {
        pluginRows.push_back(pluginRow(*p));
        for (const OutputStore &o : p->outputs) lanes.push_back(lane(o));
    }
    for (const json &p : partPlugins) pluginRows.push_back(p);
    for (const json &l : partLanes) lanes.push_back(l);
    doc["plugins"] = pluginRows;
    doc["lanes"] = lanes;
    json summaryRows = json::array();
    for (const auto &s : allSummary()) summaryRows.push_back({s.first, s.second});
    doc["summary"] = summaryRows;
    json links = json::array();
    for (const auto &l : options.dataLinks)
        links.push_back({{"label", l.first}, {"href", l.second}});
    doc["links"] = links;
    doc["audio"] = audioMode();
    return doc;
}

void Report::write(std::FILE *out) const {
    const Impl &r = *m_impl;
    if (!r.audioError.empty()) throw HostError(r.audioError);
    const json doc = r.document();

    std::string page = reportHtmlTemplate;
    replaceOnce(page, "<!--MIRL:TITLE-->", htmlEscape(r.inputName) + " - mirl report");
    replaceOnce(page, "/*MIRL:CSS*/", reportCss);
    // The page's pieces go in last, so that nothing in the data is taken for a marker.
    const std::string data = scriptSafe(doc.dump(-1, ' ', false, json::error_handler_t::replace));
    const std::string audioText =
        r.options.audio == ReportAudio::embed ? base64(r.vorbis.data(), r.vorbis.size()) : "";
    const size_t jsAt = page.find("/*MIRL:JS*/");
    const size_t dataAt = page.find("/*MIRL:DATA*/");
    const size_t audioAt = page.find("/*MIRL:AUDIO*/");
    if (jsAt == std::string::npos || dataAt == std::string::npos || audioAt == std::string::npos ||
        !(dataAt < audioAt && audioAt < jsAt)) {
        throw HostError("the report template is broken (markers missing)");
    }
    std::fwrite(page.data(), 1, dataAt, out);
    std::fwrite(data.data(), 1, data.size(), out);
    const size_t afterData = dataAt + std::strlen("/*MIRL:DATA*/");
    std::fwrite(page.data() + afterData, 1, audioAt - afterData, out);
    std::fwrite(audioText.data(), 1, audioText.size(), out);
    const size_t afterAudio = audioAt + std::strlen("/*MIRL:AUDIO*/");
    std::fwrite(page.data() + afterAudio, 1, jsAt - afterAudio, out);
    std::fputs(reportJs, out);
    const size_t afterJs = jsAt + std::strlen("/*MIRL:JS*/");
    std::fwrite(page.data() + afterJs, 1, page.size() - afterJs, out);
}

} // namespace MirlHost
