#include "host/src/Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/src/Error.h"

namespace MirlHost {

namespace {

const double width = 1400, left = 230, right = 30, top = 50, laneHeight = 90, laneGap = 14,
             bottom = 50;

bool endsWith(const std::string &s, const std::string &suffix)
{
    if (s.size() < suffix.size()) return false;
    std::string tail = s.substr(s.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == suffix;
}

enum class LaneKind { Ticks, Curve, Bars, Grid };

LaneKind kindOf(const OutputResult &o)
{
    if (o.info.hasDuration) return LaneKind::Bars;
    size_t most = 0;
    for (const auto &f : o.features) most = std::max(most, f.values.size());
    if (most == 0) return LaneKind::Ticks;
    if (most == 1) return LaneKind::Curve;
    return LaneKind::Grid;
}

// A dark-blue to yellow ramp that stays readable in grey.
void heatColour(cairo_t *cr, double x)
{
    x = std::min(1.0, std::max(0.0, x));
    const double r = 0.10 + 0.85 * x, g = 0.05 + 0.85 * std::sqrt(x), b = 0.35 + 0.35 * (1 - x) - 0.2 * x;
    cairo_set_source_rgb(cr, r, g, std::max(0.0, b));
}

double niceStep(double span)
{
    const double raw = span / 10.0;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) return m * p;
    }
    return 10 * p;
}

void draw(cairo_t *cr, const RunResult &run, double height)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    double tmin = 0, tmax = run.sampleRate ? double(run.inputFrames) / run.sampleRate : 0;
    for (const auto &o : run.outputs) {
        for (const auto &f : o.features) {
            tmin = std::min(tmin, toSeconds(f.time));
            tmax = std::max(tmax, toSeconds(f.time + (f.hasDuration ? f.duration : 0)));
        }
    }
    if (tmax - tmin < 1e-3) tmax = tmin + 1;
    const double plotW = width - left - right;
    auto xOf = [&](double t) { return left + (t - tmin) / (tmax - tmin) * plotW; };

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 16);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, 12, 30);
    const std::string title = run.pluginName + " (" + run.pluginIdentifier + "), " +
                              std::to_string(run.sampleRate) + " Hz, step " +
                              std::to_string(run.stepSize) + ", block " +
                              std::to_string(run.blockSize);
    cairo_show_text(cr, title.c_str());

    const double lanesBottom = top + run.outputs.size() * (laneHeight + laneGap);
    // Time grid behind every lane.
    const double step = niceStep(tmax - tmin);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    for (double t = std::ceil(tmin / step) * step; t <= tmax + step * 1e-6; t += step) {
        const double x = xOf(t);
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, x, top - 6);
        cairo_line_to(cr, x, lanesBottom);
        cairo_stroke(cr);
        char text[32];
        std::snprintf(text, sizeof text, "%g", std::fabs(t) < step * 1e-6 ? 0.0 : t);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text, &ext);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, x - ext.width / 2, lanesBottom + 16);
        cairo_show_text(cr, text);
    }
    cairo_move_to(cr, left + plotW / 2 - 30, lanesBottom + 36);
    cairo_show_text(cr, "time (s)");

    for (size_t lane = 0; lane < run.outputs.size(); ++lane) {
        const OutputResult &o = run.outputs[lane];
        const double y0 = top + lane * (laneHeight + laneGap), y1 = y0 + laneHeight;

        cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
        cairo_rectangle(cr, left, y0, plotW, laneHeight);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.75, 0.75, 0.8);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, left + 0.5, y0 + 0.5, plotW - 1, laneHeight - 1);
        cairo_stroke(cr);

        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 12);
        cairo_move_to(cr, 10, y0 + 22);
        cairo_show_text(cr, o.info.name.c_str());
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 11);
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
        cairo_move_to(cr, 10, y0 + 38);
        cairo_show_text(cr, o.info.identifier.c_str());
        const std::string info = std::string(sampleTypeName(o.info.sampleType)) + ", " +
                                 std::to_string(o.features.size()) + " features";
        cairo_move_to(cr, 10, y0 + 53);
        cairo_show_text(cr, info.c_str());

        double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
        for (const auto &f : o.features) {
            for (float v : f.values) {
                if (!std::isfinite(v)) continue;
                vmin = std::min(vmin, double(v));
                vmax = std::max(vmax, double(v));
            }
        }
        if (o.info.hasKnownExtents && o.info.minValue < o.info.maxValue) {
            vmin = o.info.minValue;
            vmax = o.info.maxValue;
        }
        if (!(vmin <= vmax)) vmin = 0, vmax = 1;
        if (vmax - vmin < 1e-12) vmin -= 0.5, vmax += 0.5;
        if (kindOf(o) != LaneKind::Ticks) {
            char range[64];
            std::snprintf(range, sizeof range, "values %g to %g", vmin, vmax);
            cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
            cairo_move_to(cr, 10, y0 + 68);
            cairo_show_text(cr, range);
        }
        const double pad = 8;
        auto yOf = [&](double v) {
            return y1 - pad - (v - vmin) / (vmax - vmin) * (laneHeight - 2 * pad);
        };

        cairo_save(cr);
        cairo_rectangle(cr, left, y0, plotW, laneHeight);
        cairo_clip(cr);
        switch (kindOf(o)) {
        case LaneKind::Ticks:
            cairo_set_source_rgb(cr, 0.8, 0.15, 0.15);
            cairo_set_line_width(cr, 2);
            for (const auto &f : o.features) {
                cairo_move_to(cr, xOf(toSeconds(f.time)), y0 + 6);
                cairo_line_to(cr, xOf(toSeconds(f.time)), y1 - 6);
            }
            cairo_stroke(cr);
            break;
        case LaneKind::Curve: {
            cairo_set_source_rgb(cr, 0.1, 0.35, 0.75);
            cairo_set_line_width(cr, 1.5);
            bool drawing = false;
            for (const auto &f : o.features) {
                if (f.values.empty() || !std::isfinite(f.values[0])) {
                    drawing = false;
                    continue;
                }
                const double x = xOf(toSeconds(f.time)), y = yOf(f.values[0]);
                if (drawing) cairo_line_to(cr, x, y);
                else cairo_move_to(cr, x, y);
                drawing = true;
            }
            cairo_stroke(cr);
            // Dots show where each feature landed when they are few enough to tell apart.
            if (o.features.size() <= 200) {
                for (const auto &f : o.features) {
                    if (f.values.empty() || !std::isfinite(f.values[0])) continue;
                    cairo_arc(cr, xOf(toSeconds(f.time)), yOf(f.values[0]), 3, 0, 2 * M_PI);
                    cairo_fill(cr);
                }
            }
            break;
        }
        case LaneKind::Bars:
            for (const auto &f : o.features) {
                const double x = xOf(toSeconds(f.time));
                const double w = std::max(2.0, xOf(toSeconds(f.time + f.duration)) - x);
                const double y = f.values.empty() ? y0 + 6 : yOf(f.values[0]) - 6;
                const double h = f.values.empty() ? laneHeight - 12 : 12;
                cairo_set_source_rgba(cr, 0.15, 0.6, 0.3, 0.75);
                cairo_rectangle(cr, x, y, w, h);
                cairo_fill_preserve(cr);
                cairo_set_source_rgb(cr, 0.05, 0.35, 0.15);
                cairo_set_line_width(cr, 1);
                cairo_stroke(cr);
            }
            break;
        case LaneKind::Grid: {
            size_t bins = 0;
            for (const auto &f : o.features) bins = std::max(bins, f.values.size());
            const double rowH = (laneHeight - 2.0) / bins;
            for (size_t j = 0; j < o.features.size(); ++j) {
                const auto &f = o.features[j];
                const double x = xOf(toSeconds(f.time));
                double x2;
                if (j + 1 < o.features.size()) x2 = xOf(toSeconds(o.features[j + 1].time));
                else if (j > 0) x2 = x + (x - xOf(toSeconds(o.features[j - 1].time)));
                else x2 = x + 4;
                // A column that the next one starts on still gets a visible sliver.
                const double w = std::max(1.5, x2 - x);
                for (size_t b = 0; b < f.values.size(); ++b) {
                    if (!std::isfinite(f.values[b])) continue;
                    heatColour(cr, (f.values[b] - vmin) / (vmax - vmin));
                    cairo_rectangle(cr, x, y1 - 1 - (b + 1) * rowH, w, rowH);
                    cairo_fill(cr);
                }
            }
            break;
        }
        }
        cairo_restore(cr);
    }
    (void)height;
}

} // namespace

void checkPlotPath(const std::string &path)
{
    if (!endsWith(path, ".svg") && !endsWith(path, ".png")) {
        throw HostError("plot file " + path + " must end in .png or .svg");
    }
}

void writePlot(const std::string &path, const RunResult &run)
{
    const double height = top + run.outputs.size() * (laneHeight + laneGap) + bottom;
    cairo_surface_t *surface;
    const bool svg = endsWith(path, ".svg");
    if (svg) {
        surface = cairo_svg_surface_create(path.c_str(), width, height);
    } else if (endsWith(path, ".png")) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
    } else {
        throw HostError("plot file " + path + " must end in .png or .svg");
    }
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        const std::string why = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        throw HostError("cannot write plot " + path + ": " + why);
    }
    cairo_t *cr = cairo_create(surface);
    draw(cr, run, height);
    cairo_destroy(cr);
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    if (svg) {
        cairo_surface_finish(surface);
        status = cairo_surface_status(surface);
    } else {
        status = cairo_surface_write_to_png(surface, path.c_str());
    }
    cairo_surface_destroy(surface);
    // The text calls load font caches that live until exit; mirl-host draws one plot per
    // run, so they are released here and leak checkers see a clean exit.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        throw HostError("cannot write plot " + path + ": " + cairo_status_to_string(status));
    }
}

} // namespace MirlHost
