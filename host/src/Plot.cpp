/*
 * Collects the features of a run and, once it ends, paints them with cairo as one SVG or PNG
 * image. begin() sets up a lane and empty summary state per output, add() updates the lane's
 * running figures and stores the feature either whole or in a time bin, and finish() turns bins
 * back into drawable features before draw() paints everything. The per-output vectors of PlotSink
 * are parallel, indexed by the output number, so begin() has to come before add(). The drawing
 * helpers share one cairo context and its current font, colour and line width, so their order
 * matters. kindOf() decides how a lane looks, and is asked both when bins are turned into features
 * and when the lane is drawn.
 */
#include "host/src/Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/lib/Error.h"

namespace MirlHost {

namespace {

// Layout in surface units, which are pixels for PNG and points for SVG. The time axis gets 1400 -
// 230 - 30 = 1140 of them, and a lane with its gap takes 104.
const double width = 1400, left = 230, right = 30, top = 50, laneHeight = 90, laneGap = 14,
             bottom = 50;

// Compares without regard to case on the side of s alone, so the suffix has to be passed in lower
// case: "a.PNG" matches ".png".
bool endsWith(const std::string &s, const std::string &suffix) {
    if (s.size() < suffix.size()) return false;
    std::string tail = s.substr(s.size() - suffix.size());
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == suffix;
}

enum class LaneKind { Ticks, Curve, Bars, Grid, Value, Labels };

// What one output's lane is drawn from: every feature while they are few, else a summary of
// at most summaryBins time bins, each kept as a handful of stand-in features (see
// PlotSink::summarise). The counts and extents are always those of every feature.
struct Lane {
    OutputInfo info;
    uint64_t count = 0;
    size_t most = 0; // values in the feature with the most
    // The range starts inside out, so the first finite value replaces both ends. While there is
    // none, vmin <= vmax is false, which laneBox() and drawLane() test for.
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin; // finite values only
    // True while features holds the real features. summarise() clears it, and nothing sets it
    // again for that lane.
    bool exact = true;
    uint64_t labelled = 0; // features with a label
    std::vector<PlacedFeature> features;
};

// The order of the tests is the priority. The answer rests on the running figures and not on the
// features vector, so it is the same before and after standIns() fills that vector. A lane that is
// not exact can't come out as Value or Labels, which need the real features.
LaneKind kindOf(const Lane &o) {
    // One value for the whole input reads best as its number; a labelled instant stays a label.
    if (o.count == 1 && o.exact && (o.info.hasDuration || o.labelled == 0)) return LaneKind::Value;
    if (o.info.hasDuration) return LaneKind::Bars;
    // At least half the features must carry a label: 3 of 6 makes a label lane, while 2 of 6 goes
    // on to ticks or a curve.
    if (o.most <= 1 && o.labelled * 2 >= o.count && o.exact) return LaneKind::Labels;
    if (o.most == 0) return LaneKind::Ticks;
    if (o.most == 1) return LaneKind::Curve;
    return LaneKind::Grid;
}

// A dark-blue to yellow ramp that stays readable in grey.
void heatColour(cairo_t *cr, double x) {
    // Values beyond the lane's range take the end colours. 0 gives (0.10, 0.05, 0.70) and 1 gives
    // (0.95, 0.90, 0.15).
    x = std::min(1.0, std::max(0.0, x));
    const double r = 0.10 + 0.85 * x, g = 0.05 + 0.85 * std::sqrt(x),
                 b = 0.35 + 0.35 * (1 - x) - 0.2 * x;
    cairo_set_source_rgb(cr, r, g, std::max(0.0, b));
}

// Rounds a tenth of the span up to 1, 2, 5 or 10 times a power of ten, which leaves at most ten
// steps in the span. For 180, raw is 18 and p is 10, so 10 is too small and 20 is returned. The
// span has to be positive for the logarithm.
double niceStep(double span) {
    const double raw = span / 10.0;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) return m * p;
    }
    // Covers rounding in the logarithm that leaves 10 * p just below raw.
    return 10 * p;
}

std::string valueText(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, std::fabs(v) >= 1000 ? "%.0f" : "%.2f", v);
    return buf;
}

// A grid of magnitudes (many bins, never negative) is coloured in dB of its largest value.
bool magnitudeGrid(const Lane &o) { return o.most >= 32 && o.vmin >= 0 && o.vmax > 0; }
// Level that gets the lowest colour. drawGrid() maps the levels from here up to 0 dB onto the
// whole ramp.
const double gridFloorDb = -80;

// y is the baseline, and x the left edge of the text or its right edge with alignRight. The width
// is measured in the context's current font, so callers set face and size first.
void textAt(cairo_t *cr, double x, double y, const std::string &text, bool alignRight = false) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_move_to(cr, alignRight ? x - ext.x_advance : x, y);
    cairo_show_text(cr, text.c_str());
}

// Where a time lands across the lanes: tmin and tmax in seconds, the lanes plotW wide.
struct TimeAxis {
    // tmax must be greater than tmin, as x() divides by their difference; draw() sees to that.
    double tmin, tmax, plotW;
    // With 0 to 10 s over 1140 units, 5 s lands at 230 + 570 = 800.
    double x(double t) const { return left + (t - tmin) / (tmax - tmin) * plotW; }
};

// One lane's box and the value range its values are scaled into.
struct LaneBox {
    double y0, y1, vmin, vmax;
    // Cairo's y grows downwards, hence the subtraction from the lower edge. The pad keeps the
    // extremes 8 units off the frame: vmin lands at y1 - 8, vmax at y0 + 8, and the middle of the
    // range at y1 - 45.
    double y(double v) const {
        const double pad = 8;
        return y1 - pad - (v - vmin) / (vmax - vmin) * (laneHeight - 2 * pad);
    }
};

void drawTitle(cairo_t *cr, const RunInfo &run) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 16);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, 12, 30);
    const std::string title =
        run.pluginName + " (" + run.pluginIdentifier + "), " + std::to_string(run.sampleRate) +
        " Hz, step " + std::to_string(run.stepSize) + ", block " + std::to_string(run.blockSize);
    cairo_show_text(cr, title.c_str());
}

// The time grid behind every lane, with its seconds under the lowest lane.
void drawTimeGrid(cairo_t *cr, const TimeAxis &axis, double lanesBottom) {
    const double step = niceStep(axis.tmax - axis.tmin);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    // Starts at the first multiple of the step that is not before tmin. The small allowance at the
    // end keeps the last line when repeated addition has drifted slightly past tmax.
    for (double t = std::ceil(axis.tmin / step) * step; t <= axis.tmax + step * 1e-6; t += step) {
        const double x = axis.x(t);
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, x, top - 6);
        cairo_line_to(cr, x, lanesBottom);
        cairo_stroke(cr);
        char text[32];
        // Near zero the sum can be a tiny leftover or a negative zero, which %g would print as
        // something like 1e-17 or -0.
        std::snprintf(text, sizeof text, "%g", std::fabs(t) < step * 1e-6 ? 0.0 : t);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text, &ext);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, x - ext.width / 2, lanesBottom + 16);
        cairo_show_text(cr, text);
    }
    cairo_move_to(cr, left + axis.plotW / 2 - 30, lanesBottom + 36);
    cairo_show_text(cr, "time (s)");
}

// The lane's ground and frame, and the output's name, identifier and count on the left.
void drawLaneHeading(cairo_t *cr, const Lane &o, double y0, double plotW) {
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
    cairo_rectangle(cr, left, y0, plotW, laneHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.8);
    cairo_set_line_width(cr, 1);
    // The half-unit inset centres the one-unit line on whole pixels; on a pixel boundary it would
    // be smeared over two.
    cairo_rectangle(cr, left + 0.5, y0 + 0.5, plotW - 1, laneHeight - 1);
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 12);
    cairo_move_to(cr, 10, y0 + 22);
    cairo_show_text(cr, o.info.name.c_str());
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
    cairo_move_to(cr, 10, y0 + 38);
    cairo_show_text(cr, o.info.identifier.c_str());
    const std::string info = std::string(sampleTypeName(o.info.sampleType)) + ", " +
                             std::to_string(o.count) + " features";
    cairo_move_to(cr, 10, y0 + 53);
    cairo_show_text(cr, info.c_str());
}

// The descriptor's extents when it gives some, else those seen, never an empty range.
LaneBox laneBox(const Lane &o, double y0) {
    double vmin = o.vmin, vmax = o.vmax;
    if (o.info.hasKnownExtents && o.info.minValue < o.info.maxValue) {
        vmin = o.info.minValue;
        vmax = o.info.maxValue;
    }
    // Written as a negation so that the inside-out range of a lane without finite values is
    // caught, which then gets 0 to 1.
    if (!(vmin <= vmax)) vmin = 0, vmax = 1;
    // A constant lane would divide by zero in LaneBox::y(). Opening the range by half a unit each
    // way, 3 becoming 2.5 to 3.5, puts its line mid-lane.
    if (vmax - vmin < 1e-12) vmin -= 0.5, vmax += 0.5;
    return {y0, y0 + laneHeight, vmin, vmax};
}

// Ticks in the descriptor's unit, right of the names, left of the lane.
void drawValueTicks(cairo_t *cr, const Lane &o, const LaneBox &box, double plotW) {
    // niceStep() aims at ten steps, so the range is scaled by 10 / 3 to get about three. A range
    // of 0 to 100 gives raw 33.3, a tick of 50, and lines at 0, 50 and 100.
    const double tick = niceStep((box.vmax - box.vmin) * 10 / 3);
    cairo_set_font_size(cr, 10);
    for (double v = std::ceil(box.vmin / tick) * tick; v <= box.vmax + tick * 1e-6; v += tick) {
        const double y = box.y(v);
        cairo_set_source_rgb(cr, 0.9, 0.9, 0.92);
        cairo_move_to(cr, left, y);
        cairo_line_to(cr, left + plotW, y);
        cairo_stroke(cr);
        char text[48];
        std::snprintf(text, sizeof text, "%g", std::fabs(v) < tick * 1e-6 ? 0.0 : v);
        const std::string label =
            o.info.unit.empty() ? std::string(text) : std::string(text) + " " + o.info.unit;
        // Inside the lane, on a pale ground, clear of the names on the left.
        cairo_text_extents_t ext;
        cairo_text_extents(cr, label.c_str(), &ext);
        if (y - 6 < box.y0 || y + 6 > box.y1) continue;
        cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
        // Starts 3 units before the text and ends 3 after it, so the label stays legible where the
        // tick line runs behind it.
        cairo_rectangle(cr, left + 1, y - 6, ext.x_advance + 6, 12);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        textAt(cr, left + 4, y + 3.5, label);
    }
    // Back to the size drawLaneHeading() left, which the text that follows in the lane counts on.
    cairo_set_font_size(cr, 11);
}

// Bin names down the axis, as many as fit.
void drawBinNames(cairo_t *cr, const Lane &o, double y1) {
    const size_t rows = std::max<size_t>(o.most, 1);
    // A name needs about 7 units of height. 12 bins give 0.93, rounded up to 1, so all are named;
    // 128 bins give 9.96, so every tenth is.
    const size_t every = std::max<size_t>(1, size_t(std::ceil(rows * 7.0 / laneHeight)));
    cairo_set_font_size(cr, 8);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    for (size_t b = 0; b < rows; b += every) {
        const std::string name = b < o.info.binNames.size() && !o.info.binNames[b].empty()
                                     ? o.info.binNames[b]
                                     : std::to_string(b);
        // The centre of bin b counted from the bottom, using the same one-unit margins as the
        // cells in drawGrid(). Since both divide the same height, names stay level with their
        // cells when a summary has pooled the bins into fewer rows.
        const double y = y1 - 1 - (b + 0.5) * (laneHeight - 2.0) / rows;
        textAt(cr, left - 4, y + 3, name, true);
    }
    cairo_set_font_size(cr, 11);
}

// Relies on kindOf() having returned Value, which guarantees that exactly one feature was kept.
void drawValue(cairo_t *cr, const Lane &o, double y0) {
    const PlacedFeature &f = o.features[0];
    std::string text;
    for (size_t v = 0; v < f.values.size(); ++v) {
        if (v) text += ", ";
        if (f.values.size() > 1 && v < o.info.binNames.size()) text += o.info.binNames[v] + " ";
        text += valueText(f.values[v]);
    }
    if (!o.info.unit.empty()) text += " " + o.info.unit;
    // A label leads and the values follow in brackets: label "A" with 440 and unit "Hz" reads "A
    // (440.00 Hz)".
    if (!f.label.empty()) text = f.label + (text.empty() ? "" : " (" + text + ")");
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 22);
    textAt(cr, left + 16, y0 + laneHeight / 2 + 8, text);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
}

void drawLabels(cairo_t *cr, const Lane &o, const TimeAxis &axis, const LaneBox &box) {
    cairo_set_font_size(cr, 12);
    // The x from which the next label may start without running into the last one. A label of
    // width 40 at x = 300 moves it to 348, so a feature at 330 gets its line but no text.
    double freeFrom = -1e9;
    for (const auto &f : o.features) {
        const double x = axis.x(toSeconds(f.time));
        cairo_set_source_rgb(cr, 0.45, 0.3, 0.75);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, x, box.y0 + 4);
        cairo_line_to(cr, x, box.y1 - 4);
        cairo_stroke(cr);
        if (f.label.empty() || x < freeFrom) continue;
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, f.label.c_str(), &ext);
        textAt(cr, x + 3, box.y0 + laneHeight / 2 + 4, f.label);
        freeFrom = x + ext.x_advance + 8;
    }
    cairo_set_font_size(cr, 11);
}

void drawTicks(cairo_t *cr, const Lane &o, const TimeAxis &axis, const LaneBox &box) {
    cairo_set_source_rgb(cr, 0.8, 0.15, 0.15);
    cairo_set_line_width(cr, 2);
    for (const auto &f : o.features) {
        cairo_move_to(cr, axis.x(toSeconds(f.time)), box.y0 + 6);
        cairo_line_to(cr, axis.x(toSeconds(f.time)), box.y1 - 6);
    }
    // One stroke for the whole path, so overlapping ticks don't build up extra colour at their
    // edges.
    cairo_stroke(cr);
}

void drawCurve(cairo_t *cr, const Lane &o, const TimeAxis &axis, const LaneBox &box) {
    cairo_set_source_rgb(cr, 0.1, 0.35, 0.75);
    cairo_set_line_width(cr, 1.5);
    // Whether the path has a point to continue from. A feature with no value or a non-finite one
    // lifts the pen, so the curve shows a gap there and not a line across it.
    bool drawing = false;
    for (const auto &f : o.features) {
        if (f.values.empty() || !std::isfinite(f.values[0])) {
            drawing = false;
            continue;
        }
        const double x = axis.x(toSeconds(f.time)), y = box.y(f.values[0]);
        if (drawing)
            cairo_line_to(cr, x, y);
        else
            cairo_move_to(cr, x, y);
        drawing = true;
    }
    cairo_stroke(cr);
    // Dots show where each feature landed when they are few enough to tell apart.
    if (o.exact && o.features.size() <= 200) {
        for (const auto &f : o.features) {
            if (f.values.empty() || !std::isfinite(f.values[0])) continue;
            cairo_arc(cr, axis.x(toSeconds(f.time)), box.y(f.values[0]), 3, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
}

void drawBars(cairo_t *cr, const Lane &o, const TimeAxis &axis, const LaneBox &box) {
    for (const auto &f : o.features) {
        const double x = axis.x(toSeconds(f.time));
        // The end is added up in nanoseconds before it is converted. The minimum of 2 keeps very
        // short or zero durations visible.
        const double w = std::max(2.0, axis.x(toSeconds(f.time + f.duration)) - x);
        // Without a value the bar fills the lane's height less 6 at both ends; with one it is a
        // band 12 high, centred on the value.
        const double y = f.values.empty() ? box.y0 + 6 : box.y(f.values[0]) - 6;
        const double h = f.values.empty() ? laneHeight - 12 : 12;
        cairo_set_source_rgba(cr, 0.15, 0.6, 0.3, 0.75);
        cairo_rectangle(cr, x, y, w, h);
        // Keeps the rectangle as the current path so that the stroke below can outline it.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.05, 0.35, 0.15);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (!f.label.empty()) {
            cairo_text_extents_t ext;
            cairo_set_font_size(cr, 10);
            cairo_text_extents(cr, f.label.c_str(), &ext);
            // With many bars a label is drawn just when it fits inside its own bar; up to 40 bars
            // may let theirs spill over.
            if (ext.x_advance + 2 < w || o.features.size() <= 40) {
                cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
                // Normally just above the bar, but the baseline is held at least 10 below the
                // lane's top so that the clip doesn't cut the text off.
                textAt(cr, x + 1, std::max(box.y0 + 10, y - 2), f.label);
            }
            cairo_set_font_size(cr, 11);
        }
    }
}

// db: colour in dB of the lane's largest value rather than across its value range.
void drawGrid(cairo_t *cr, const Lane &o, const TimeAxis &axis, const LaneBox &box, bool db) {
    size_t bins = 0;
    for (const auto &f : o.features) bins = std::max(bins, f.values.size());
    bins = std::max<size_t>(bins, 1);
    const double rowH = (laneHeight - 2.0) / bins;
    for (size_t j = 0; j < o.features.size(); ++j) {
        const auto &f = o.features[j];
        const double x = axis.x(toSeconds(f.time));
        // A column reaches to the start of the next. The last one has no next and repeats the
        // width of the one before it, and a lone column gets 4.
        double x2;
        if (j + 1 < o.features.size())
            x2 = axis.x(toSeconds(o.features[j + 1].time));
        else if (j > 0)
            x2 = x + (x - axis.x(toSeconds(o.features[j - 1].time)));
        else
            x2 = x + 4;
        // A column that the next one starts on still gets a visible sliver.
        const double w = std::max(1.5, x2 - x);
        for (size_t b = 0; b < f.values.size(); ++b) {
            // The lane's ground shows through here. standIns() uses NaN for a row without finite
            // values, so such rows stay blank too.
            if (!std::isfinite(f.values[b])) continue;
            if (db) {
                // Zero has no logarithm and goes straight to the floor. A tenth of the largest
                // value is -20 dB, which becomes 1 - 20 / 80 = 0.75 on the ramp.
                const double level =
                    f.values[b] > 0 ? 20 * std::log10(f.values[b] / o.vmax) : gridFloorDb;
                heatColour(cr, 1 - std::max(gridFloorDb, level) / gridFloorDb);
            } else {
                heatColour(cr, (f.values[b] - box.vmin) / (box.vmax - box.vmin));
            }
            // Bin 0 is the bottom row, as y falls with rising b.
            cairo_rectangle(cr, x, box.y1 - 1 - (b + 1) * rowH, w, rowH);
            cairo_fill(cr);
        }
    }
}

void drawLane(cairo_t *cr, const Lane &o, const TimeAxis &axis, double y0) {
    drawLaneHeading(cr, o, y0, axis.plotW);
    const LaneBox box = laneBox(o, y0);
    const LaneKind kind = kindOf(o);
    // Decided once and handed on, so that the caption on the left and the colours agree.
    const bool db = kind == LaneKind::Grid && magnitudeGrid(o);
    if (!o.info.unit.empty() || db) {
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
        cairo_move_to(cr, 10, y0 + 68);
        const std::string unit = db ? "dB of the largest value" : "unit " + o.info.unit;
        cairo_show_text(cr, unit.c_str());
    }
    // Bars without a finite value have no scale to label, although laneBox() still returns 0 to 1
    // for them.
    const bool valued =
        kind == LaneKind::Curve || (kind == LaneKind::Bars && o.most >= 1 && o.vmin <= o.vmax);
    if (valued) drawValueTicks(cr, o, box, axis.plotW);
    if (kind == LaneKind::Grid) drawBinNames(cr, o, box.y1);

    // Names, captions and bin names lie left of the lane and had to be drawn before this clip. The
    // matching restore lifts the clip and also undoes the font, colour and line width set by the
    // lane's own drawing.
    cairo_save(cr);
    cairo_rectangle(cr, left, y0, axis.plotW, laneHeight);
    cairo_clip(cr);
    switch (kind) {
    case LaneKind::Value:
        drawValue(cr, o, y0);
        break;
    case LaneKind::Labels:
        drawLabels(cr, o, axis, box);
        break;
    case LaneKind::Ticks:
        drawTicks(cr, o, axis, box);
        break;
    case LaneKind::Curve:
        drawCurve(cr, o, axis, box);
        break;
    case LaneKind::Bars:
        drawBars(cr, o, axis, box);
        break;
    case LaneKind::Grid:
        drawGrid(cr, o, axis, box, db);
        break;
    }
    cairo_restore(cr);
}

// featuresMin and featuresMax: the earliest feature time and the latest feature end, in
// seconds.
void draw(cairo_t *cr, const RunInfo &run, const std::vector<Lane> &lanes, double featuresMin,
          double featuresMax) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    // The axis takes in time 0, and stretches left of it when a feature is earlier.
    double tmin = std::min(0.0, featuresMin);
    // Runs to the end of the input or of the latest feature, whichever is later. An unset sample
    // rate counts as no input length, which avoids a division by zero.
    double tmax =
        std::max(run.sampleRate ? double(run.inputFrames) / run.sampleRate : 0, featuresMax);
    // Less than a millisecond is too little to divide by or to choose a grid step from, so the
    // axis becomes one second long.
    if (tmax - tmin < 1e-3) tmax = tmin + 1;
    const TimeAxis axis{tmin, tmax, width - left - right};

    drawTitle(cr, run);
    drawTimeGrid(cr, axis, top + lanes.size() * (laneHeight + laneGap));
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        drawLane(cr, lanes[lane], axis, top + lane * (laneHeight + laneGap));
    }
}

} // namespace

// Depends on nothing but the path, so it can be called before any analysis is started.
void checkPlotPath(const std::string &path) {
    if (!endsWith(path, ".svg") && !endsWith(path, ".png")) {
        throw HostError(ErrorKind::BadArgument, "plot file " + path + " must end in .png or .svg");
    }
}

namespace {

// Cairo's stream callback; closure is the FILE given along with it. A short write is reported as
// an error, which cairo keeps as its status and finish() turns into a HostError.
cairo_status_t writeToFile(void *closure, const unsigned char *data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE *>(closure)) == length
               ? CAIRO_STATUS_SUCCESS
               : CAIRO_STATUS_WRITE_ERROR;
}

// Features kept as they are per output before the lane is summarised; past that, memory is
// summaryBins bins of at most summaryRows values each, whatever the length of the run.
constexpr size_t exactFeatures = 8192;
constexpr size_t exactValues = 1 << 20;
constexpr size_t summaryBins = 2048; // about two per pixel column of the time axis
constexpr size_t summaryRows = 128;  // more than a lane has pixel rows

// One time bin of a summarised lane.
struct Bin {
    // Zero marks an empty bin, whose other fields then mean nothing: merge() and standIns() test
    // this first.
    uint64_t n = 0;
    Nanoseconds first = 0, last = 0, end = 0; // first and last time, latest end
    bool hasValue = false;
    float firstValue = 0, lastValue = 0, minValue = 0, maxValue = 0; // first values, finite
    std::vector<double> sums;     // grid lanes: per row, the sum of finite values
    std::vector<uint32_t> counts; // and how many there were

    // Adds b, taken to be the later of the two: the first time and first value stay, while the
    // last ones come from b. An empty b changes nothing, and an empty bin becomes a copy of b.
    void merge(const Bin &b) {
        if (!b.n) return;
        if (!n) {
            *this = b;
            return;
        }
        n += b.n;
        last = b.last;
        end = std::max(end, b.end);
        if (b.hasValue) {
            // The fields still hold their initial zeros here, which would otherwise pull the
            // minimum or maximum towards 0.
            if (!hasValue) {
                firstValue = b.firstValue;
                minValue = b.minValue;
                maxValue = b.maxValue;
            }
            lastValue = b.lastValue;
            minValue = std::min(minValue, b.minValue);
            maxValue = std::max(maxValue, b.maxValue);
            hasValue = true;
        }
        // The row count follows the widest feature so far, so bins filled later can have more rows
        // than earlier ones.
        if (sums.size() < b.sums.size()) {
            sums.resize(b.sums.size(), 0.0);
            counts.resize(b.counts.size(), 0);
        }
        for (size_t r = 0; r < b.sums.size(); ++r) {
            sums[r] += b.sums[r];
            counts[r] += b.counts[r];
        }
    }
};

// Holds a run in bounded memory. Each output starts exact and may change over to bins on its own,
// independently of the other lanes.
class PlotSink : public FeatureSink {
public:
    PlotSink(std::string path, std::FILE *out) : m_path(std::move(path)), m_out(out) {}

    void begin(const RunInfo &run) override {
        m_lanes.clear();
        for (const RunOutput &o : run.outputs) {
            Lane lane;
            lane.info = o.info;
            m_lanes.push_back(std::move(lane));
        }
        m_bins.assign(run.outputs.size(), {});
        m_values.assign(run.outputs.size(), 0);
        // The bins span the input to begin with, and double when a feature lies beyond.
        const double seconds = run.sampleRate && run.expectedFrames > 0
                                   ? double(run.expectedFrames) / run.sampleRate
                                   : 1.0;
        m_span = std::max<Nanoseconds>(static_cast<Nanoseconds>(seconds * 1e9), 1000000);
        // One span per output, since bin() doubles it for the lane that needs it and leaves the
        // others alone.
        m_spans.assign(run.outputs.size(), m_span);
    }

    // output must be an index into the outputs given to begin(). The figures are updated before
    // the feature is stored, so they cover binned features too, and bin() can rely on lane.most
    // being at least this feature's size.
    void add(size_t output, const PlacedFeature &f) override {
        Lane &lane = m_lanes[output];
        ++lane.count;
        if (!f.label.empty()) ++lane.labelled;
        lane.most = std::max(lane.most, f.values.size());
        for (float v : f.values) {
            // One infinity or NaN would make the lane's scale useless.
            if (!std::isfinite(v)) continue;
            lane.vmin = std::min(lane.vmin, double(v));
            lane.vmax = std::max(lane.vmax, double(v));
        }
        m_tmin = std::min(m_tmin, toSeconds(f.time));
        m_tmax = std::max(m_tmax, toSeconds(f.time + (f.hasDuration ? f.duration : 0)));
        if (lane.exact) {
            lane.features.push_back(f);
            m_values[output] += f.values.size();
            // Tested after the feature is stored, so 8192 features are still kept whole and the
            // 8193rd brings on the summary, itself included.
            if (lane.features.size() > exactFeatures || m_values[output] > exactValues) {
                summarise(output);
            }
        } else {
            bin(output, f);
        }
    }

    void finish(const RunInfo &run) override {
        // Summarised lanes have no features until this step, and draw() reads nothing else.
        for (size_t o = 0; o < m_lanes.size(); ++o) {
            if (!m_lanes[o].exact) standIns(o);
        }
        // Three outputs give 50 + 3 * 104 + 50 = 412.
        const double height = top + m_lanes.size() * (laneHeight + laneGap) + bottom;
        const bool svg = endsWith(m_path, ".svg");
        cairo_surface_t *surface =
            svg ? cairo_svg_surface_create_for_stream(writeToFile, m_out, width, height)
                : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
        // Cairo hands back an error surface and not null on failure. It still has to be destroyed,
        // and the reason read from it beforehand.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            const std::string why = cairo_status_to_string(cairo_surface_status(surface));
            cairo_surface_destroy(surface);
            throw HostError(ErrorKind::Io, "cannot write plot " + m_path + ": " + why);
        }
        cairo_t *cr = cairo_create(surface);
        draw(cr, run, m_lanes, m_tmin, m_tmax);
        cairo_destroy(cr);
        cairo_status_t status = CAIRO_STATUS_SUCCESS;
        if (svg) {
            // Finishing makes cairo write out what remains of the SVG, so the status is read
            // afterwards to include failures of those last writes.
            cairo_surface_finish(surface);
            status = cairo_surface_status(surface);
        } else {
            status = cairo_surface_write_to_png_stream(surface, writeToFile, m_out);
        }
        // Released before the status is checked, so that the throw below leaks nothing.
        cairo_surface_destroy(surface);
        // The text calls load font caches that live until exit; mirl-host draws one plot per
        // run, so they are released here and leak checkers see a clean exit.
        cairo_debug_reset_static_data();
        // Comes after cairo's reset, since cairo's font caches hold fontconfig objects.
        FcFini();
        if (status != CAIRO_STATUS_SUCCESS) {
            throw HostError(ErrorKind::Io,
                            "cannot write plot " + m_path + ": " + cairo_status_to_string(status));
        }
    }

private:
    // Too many features to draw one by one: from now on the lane keeps time bins.
    void summarise(size_t output) {
        Lane &lane = m_lanes[output];
        lane.exact = false;
        m_bins[output].assign(summaryBins, Bin());
        std::vector<PlacedFeature> features;
        // Empties the lane's vector, which standIns() later fills afresh, and lets the stored
        // features be freed on return.
        features.swap(lane.features);
        for (const PlacedFeature &f : features) bin(output, f);
    }

    // Wraps one feature as a bin of its own and merges it into the bin for its time, first
    // widening the bins until that time fits.
    void bin(size_t output, const PlacedFeature &f) {
        std::vector<Bin> &bins = m_bins[output];
        Nanoseconds &span = m_spans[output];
        // Negative times share the first bin; the bin itself still records the real time.
        const Nanoseconds t = std::max<Nanoseconds>(f.time, 0);
        // Adding 1 to the bin width makes the bins reach past the span despite the integer
        // division. A span of 1000000 ns gives 489 ns, and 2048 of these cover 1001472. A feature
        // at 1500000 would be bin 3067, so the span doubles, the width becomes 977 and the bin is
        // 1535.
        while (t / (span / Nanoseconds(summaryBins) + 1) >= Nanoseconds(summaryBins)) {
            // Twice the span: each pair of bins becomes one.
            for (size_t i = 0; i < summaryBins / 2; ++i) {
                // Merged in a copy, as for i = 0 the target is also a source. Later targets lie
                // below the pairs still to be read, so working in place is sound.
                Bin merged = bins[2 * i];
                merged.merge(bins[2 * i + 1]);
                bins[i] = std::move(merged);
            }
            // These were folded into the lower half; left as they are, their features would be
            // counted twice.
            for (size_t i = summaryBins / 2; i < summaryBins; ++i) bins[i] = Bin();
            span *= 2;
        }
        Bin one;
        one.n = 1;
        one.first = one.last = f.time;
        one.end = f.time + (f.hasDuration ? f.duration : 0);
        // The loop stands for "the first value, if there is one": it ends after one turn. When
        // that value is not finite, the bin has none.
        for (float v : f.values) {
            if (std::isfinite(v)) {
                one.hasValue = true;
                one.firstValue = one.lastValue = one.minValue = one.maxValue = v;
            }
            break; // curves and bars are drawn from the first value
        }
        // Rows are kept for lanes that may be drawn as grids; bars and single values do without
        // them.
        if (m_lanes[output].info.hasDuration == false && f.values.size() > 1) {
            const size_t rows = std::min(summaryRows, m_lanes[output].most);
            one.sums.assign(rows, 0.0);
            one.counts.assign(rows, 0);
            for (size_t v = 0; v < f.values.size(); ++v) {
                if (!std::isfinite(f.values[v])) continue;
                // Spreads the values evenly over the rows, several to a row when there are more
                // values than rows. With 1025 values and 128 rows, value 8 gives 1024 / 1025 and
                // stays in row 0, and value 9 goes to row 1.
                const size_t r = std::min(rows - 1, v * rows / f.values.size());
                one.sums[r] += f.values[v];
                ++one.counts[r];
            }
        }
        bins[static_cast<size_t>(t / (span / Nanoseconds(summaryBins) + 1))].merge(one);
    }

    // The stand-in features a summarised lane is drawn from.
    void standIns(size_t output) {
        Lane &lane = m_lanes[output];
        const LaneKind kind = kindOf(lane);
        for (const Bin &b : m_bins[output]) {
            if (!b.n) continue;
            PlacedFeature f;
            f.time = b.first;
            switch (kind) {
            case LaneKind::Ticks:
                lane.features.push_back(f);
                break;
            case LaneKind::Curve:
                // The bin's first value, its range as a vertical stroke, its last value.
                if (!b.hasValue) break;
                for (float v : {b.firstValue, b.minValue, b.maxValue}) {
                    f.values = {v};
                    lane.features.push_back(f);
                }
                f.time = b.last;
                f.values = {b.lastValue};
                lane.features.push_back(f);
                break;
            case LaneKind::Bars:
                f.hasDuration = true;
                // One bar from the first start to the latest end, which also covers any pauses
                // between the features it stands for.
                f.duration = b.end - b.first;
                if (b.hasValue) f.values = {b.firstValue};
                lane.features.push_back(f);
                break;
            case LaneKind::Grid:
                for (size_t r = 0; r < b.sums.size(); ++r) {
                    f.values.push_back(b.counts[r] ? float(b.sums[r] / b.counts[r])
                                                   : std::numeric_limits<float>::quiet_NaN());
                }
                lane.features.push_back(f);
                break;
            case LaneKind::Value:
            case LaneKind::Labels:
                break; // only lanes kept as they are are drawn so
            }
        }
        // Assigning a new vector gives the memory back before the image is drawn; clear() would
        // keep it allocated.
        m_bins[output] = std::vector<Bin>();
    }

    std::string m_path;
    std::FILE *m_out;
    std::vector<Lane> m_lanes;
    std::vector<std::vector<Bin>> m_bins;
    // Values stored per output while its lane is exact, compared with exactValues in add().
    std::vector<size_t> m_values;
    std::vector<Nanoseconds> m_spans;
    Nanoseconds m_span = 0;
    double m_tmin = 0, m_tmax = 0; // over every feature, as the time axis needs them
};

} // namespace

// The suffix is checked before the sink is made, so a path that can't be drawn fails here and not
// after the run.
std::unique_ptr<FeatureSink> makePlotSink(const std::string &path, std::FILE *out) {
    checkPlotPath(path);
    return std::unique_ptr<FeatureSink>(new PlotSink(path, out));
}

} // namespace MirlHost
