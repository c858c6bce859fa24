#ifndef MIRL_HOST_REPORT_H
#define MIRL_HOST_REPORT_H

// The report: one self-contained HTML page per input (no network, no server) with the input's
// waveform and spectrogram and one lane per output on a shared time axis, zoomable, with a
// readout under the pointer and playback of the input. docs/report.md describes the page.
//
// What the page shows is decimated while the run goes, in bounded memory: every series keeps
// its features as they are up to a budget, and past it per-bucket minimum and maximum (curves)
// or means (grids) over buckets whose width doubles as the input goes on; coarser levels for
// zooming out are made at write(). The full data stays in the csv/json outputs.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lib/BlockReader.h"
#include "host/lib/RunLoop.h"

namespace MirlHost {

enum class ReportAudio {
    embed, // the input as Ogg Vorbis inside the page (at most two channels)
    link,  // the page plays the original file, by a path relative to the page
    none,  // no playback
};

struct ReportOptions {
    ReportAudio audio = ReportAudio::embed;
    // For ReportAudio::link: the href of the input as the page sees it.
    std::string audioHref;
    // Where the full data went, each (what, href) as the page links it.
    std::vector<std::pair<std::string, std::string>> dataLinks;
};

// The figures a reader looks for first, from the example plugins' outputs where they ran:
// (what, text) such as ("Integrated loudness", "-8.64 LUFS"). Shared by the page's header,
// mirl-host's --summary and the batch index.
using ReportSummary = std::vector<std::pair<std::string, std::string>>;

class Report {
public:
    // `inputName` is shown in the header; frames may be -1 when the source cannot tell.
    Report(const ReportOptions &options, const std::string &inputName, uint32_t sampleRate,
           uint32_t channels, int64_t frames);
    ~Report();
    Report(const Report &) = delete; // the sinks it hands out point at it
    Report &operator=(const Report &) = delete;

    // The sink of the run's plugin number i, made once for each plugin before the run, in
    // plugin order. Each is called from one thread (its plugin's); they share nothing.
    FeatureSink *pluginSink(size_t i,
                            const std::vector<std::pair<std::string, std::string>> &parameters);

    // Reads the whole input for the waveform, the spectrogram and the embedded audio: one of
    // the run's readers (runPlugins), on a thread of its own.
    void readAudio(AudioSource &source);

    // With parts added, the figures of all of them (mergeSummaries), in the usual order.
    ReportSummary summary() const;

    // A batch makes a page from several runs: each worker writes the part of its plugin
    // (part(), after its run), and the page's own Report, which reads the audio, adds them in
    // plugin order. A part is two lines of JSON: first the figures and the decoded length
    // {"summary": [[what, text], ...], "frames": F, "rate": R, "channels": C}, which an index
    // reads alone, then {"plugins": [...], "lanes": [...]}, already decimated.
    std::string part() const;
    // Throws HostError when the text is not a part.
    void addPart(const std::string &text);

    // The page, once the run is done. Throws HostError when the audio could not be encoded.
    void write(std::FILE *out) const;

    // Opaque: defined in Report.cpp, where the sinks reach it.
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The figures of several plugins' summaries as one: in the order a single run gives them, each
// from the first summary that has it; figures of other names after them, as they come.
ReportSummary mergeSummaries(const std::vector<ReportSummary> &summaries);

// The outputs the summary reads, as (plugin, output); an empty plugin means any plugin's.
std::vector<std::pair<std::string, std::string>> summaryOutputs();

// Formats the summary as text lines "  what: text".
std::string summaryText(const ReportSummary &summary);

} // namespace MirlHost

#endif
