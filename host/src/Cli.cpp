/*
 * Turns the command line into one of five subcommands: listing, running and conformance checks are
 * driven from here, while batch and store work is handed on with its options filled in. hostMain
 * parses into one Commands object, and runCommand dispatches it and turns exceptions into an exit
 * status. A run passes through doRun, where RunArgs holds what was typed, RunPlan what it means,
 * and RunOutputs owns the files and sinks. The names, identifiers, found plugins and runs are
 * parallel lists, joined by a plugin's position on the command line. Option, path and library
 * checks come before an output file is opened, and finished files replace their targets near the
 * end.
 */
#include "host/src/Cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/AudioSources.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/RunLoop.h"
#include "host/src/Batch.h"
#include "host/src/Conform.h"
#include "host/src/Plot.h"
#include "host/src/Report.h"
#include "host/src/Split.h"
#include "host/src/Store.h"
#include "host/src/Writers.h"
#include "host/src/batch/Worker.h"

namespace MirlHost {

namespace {

// Serves as the footer of both the top-level help and the help of run, so an edit here shows in
// two places.
const char *const examples = R"(Examples:
  mirl-host list
  mirl-host run mirl-test-plugin recording.wav
  mirl-host run loudness,onsets,pitch song.flac --report song.html --summary
  mirl-host run loudness song.flac --plugin chroma --step chroma:4096 -o both.csv
  mirl-host run mirl-test-plugin --signal sine:440 --duration 16 --plot features.png
  mirl-host run mirl-test-plugin-freq song.flac --step 512 --block 2048 --format csv -o out.csv
  mirl-host run mirl-test-plugin --signal impulse --param produce_output=0
  mirl-host run mirl-test-plugin take.wav --format labels --output notes-regions -o labels.txt
  mirl-host run ./build/test-plugin/mirl-test-plugin.so:mirl-test-plugin --signal noise

Plugin libraries are searched in $MIRL_PATH (directories separated by ':'), else in
$HOME/.local/lib/mirl, /usr/local/lib/mirl and /usr/lib/mirl. Name a plugin as IDENTIFIER, or
as LIBRARY:IDENTIFIER where LIBRARY is a library's name or path. Each library is scanned once
in a separate process, and what it offers is remembered in $XDG_CACHE_HOME/mirl (else
~/.cache/mirl) until its file changes; --rescan scans them all again.)";

// Uses the stream's default six significant digits, so 44100 prints as 44100 but 1234567 as
// 1.23457e+06. That is enough for text and messages; listJson passes the doubles themselves to the
// JSON writer instead.
std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Any value other than mirlFrequencyDomain reads as time. Both listings use this, so the word in
// the text and the JSON's inputDomain stay the same.
const char *domainName(MirlInputDomain d) {
    return d == mirlFrequencyDomain ? "frequency" : "time";
}

void listText(std::ostream &out, const std::vector<LibraryInfo> &libraries) {
    for (const LibraryInfo &lib : libraries) {
        out << lib.path << '\n';
        for (const PluginSummary &d : lib.plugins) {
            out << "  [" << d.index << "] " << d.identifier << ": " << d.name << '\n'
                << "      " << d.description << '\n'
                << "      maker " << d.maker << ", version " << d.version << ", copyright "
                << d.copyright << ", " << domainName(d.inputDomain) << "-domain input\n";
            for (const ParameterInfo &q : d.parameters) {
                out << "      parameter " << q.identifier << " (" << q.name
                    << "): " << number(q.minValue) << " to " << number(q.maxValue) << ", default "
                    << number(q.defaultValue);
                // The step, unit and value names appear only when the plugin gives them, so a line
                // can end right after the default.
                if (q.isQuantized) out << ", step " << number(q.quantizeStep);
                if (!q.unit.empty()) out << ", unit " << q.unit;
                if (!q.valueNames.empty()) {
                    out << ", values";
                    for (size_t v = 0; v < q.valueNames.size(); ++v) {
                        out << (v ? ", " : " ") << q.valueNames[v];
                    }
                }
                out << '\n';
            }
            // A plugin whose outputs could not be described still has its identity and parameters
            // listed. The reason takes the place of the output lines, and the loop goes on with
            // the next plugin.
            if (!d.outputsError.empty()) {
                out << "      outputs unavailable: " << d.outputsError << '\n';
                continue;
            }
            for (const OutputInfo &o : d.outputs) {
                out << "      output " << o.identifier << " (" << o.name << "): ";
                // A fixed bin count is printed with its number, singular for 1; otherwise binCount
                // is not read at all. In the same way the sample rate further down is printed for
                // the fixed-rate sample type alone.
                if (o.hasFixedBinCount)
                    out << o.binCount << (o.binCount == 1 ? " bin" : " bins");
                else
                    out << "variable bins";
                if (!o.unit.empty()) out << ", unit " << o.unit;
                out << ", " << sampleTypeName(o.sampleType);
                if (o.sampleType == mirlFixedSampleRate)
                    out << " at " << number(o.sampleRate) << " Hz";
                out << (o.hasDuration ? ", with durations" : "") << '\n';
            }
        }
    }
}

void listJson(std::ostream &out, const std::vector<LibraryInfo> &libraries) {
    using nlohmann::json;
    // Starting from an explicit array matters when nothing was found: a default json value is
    // null, while this gives "libraries": []. The plugins, parameters and outputs lists below are
    // set up as arrays for the same reason.
    json all = json::array();
    for (const LibraryInfo &lib : libraries) {
        json jl;
        jl["path"] = lib.path;
        jl["name"] = lib.name();
        jl["plugins"] = json::array();
        for (const PluginSummary &d : lib.plugins) {
            json jp;
            jp["index"] = d.index;
            jp["identifier"] = d.identifier;
            jp["name"] = d.name;
            jp["description"] = d.description;
            jp["maker"] = d.maker;
            jp["version"] = d.version;
            jp["copyright"] = d.copyright;
            jp["inputDomain"] = domainName(d.inputDomain);
            jp["parameters"] = json::array();
            for (const ParameterInfo &q : d.parameters) {
                json jq;
                jq["identifier"] = q.identifier;
                jq["name"] = q.name;
                jq["description"] = q.description;
                jq["unit"] = q.unit;
                jq["minValue"] = q.minValue;
                jq["maxValue"] = q.maxValue;
                jq["defaultValue"] = q.defaultValue;
                jq["isQuantized"] = q.isQuantized;
                jq["quantizeStep"] = q.quantizeStep;
                jq["valueNames"] = q.valueNames;
                jp["parameters"].push_back(jq);
            }
            if (d.outputsError.empty()) {
                json outputs = json::array();
                for (const OutputInfo &o : d.outputs) outputs.push_back(outputDescriptorJson(o));
                jp["outputs"] = outputs;
            } else {
                // Null means the outputs could not be described, with the reason in outputsError;
                // an empty array means the plugin was described and has none. A reader of the JSON
                // can tell the two apart by this.
                jp["outputs"] = nullptr;
                jp["outputsError"] = d.outputsError;
            }
            jl["plugins"].push_back(jp);
        }
        all.push_back(jl);
    }
    json doc;
    doc["libraries"] = all;
    // Plugin strings may hold bytes that are not valid UTF-8, on which dump throws by default. The
    // replace handler writes a replacement character instead, so one bad description does not lose
    // the whole listing.
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

// Fraction done and speed, redrawn in place at most four times a second.
class Progress {
public:
    // The total must be above zero, since update divides by it; watchRuns makes no Progress for a
    // source without a known length.
    Progress(int64_t totalFrames, uint32_t sampleRate)
        : m_total(totalFrames), m_rate(sampleRate), m_start(Clock::now()), m_last(m_start) {}

    void update(int64_t frames) {
        const auto now = Clock::now();
        // Short runs finish before anything is drawn.
        if (now - m_start < std::chrono::milliseconds(500)) return;
        // The run may report far more often than a terminal needs. Reports that come within a
        // quarter of a second of the last drawing are dropped, and m_last moves only when a line
        // is really drawn.
        if (now - m_last < std::chrono::milliseconds(250)) return;
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        // Seconds of audio done per second of wall time: 441000 frames at 44100 Hz are 10 s of
        // audio, and when 2 s have passed the line shows 5.0x. The half-second wait above also
        // keeps elapsed away from zero.
        const double speed = (double(frames) / m_rate) / elapsed;
        std::fprintf(stderr, "\rmirl-host: %5.1f%% done, %.1fx real time ",
                     100.0 * double(frames) / double(m_total), speed);
        std::fflush(stderr);
        m_drawn = true;
    }

    // Blanks the line with 60 spaces, more than update draws, and returns to its start, so that
    // the next message begins on a clean line. Nothing is written if nothing was drawn, which
    // keeps short runs silent.
    ~Progress() {
        if (m_drawn) std::fprintf(stderr, "\r%60s\r", "");
    }

private:
    using Clock = std::chrono::steady_clock;
    int64_t m_total;
    uint32_t m_rate;
    // m_start has to stay declared before m_last: members are initialised in declaration order,
    // and the constructor sets m_last from m_start.
    Clock::time_point m_start, m_last;
    bool m_drawn = false;
};

// Last of a run's sinks: the output files are renamed into place together, after every
// other sink finished writing and before the plugin's cleanup, which can no longer lose them.
class CommitSink : public FeatureSink {
public:
    explicit CommitSink(std::vector<AtomicOutputFile *> files) : m_files(std::move(files)) {}
    void begin(const RunInfo &) override {}
    void add(size_t, const PlacedFeature &) override {}
    void finish(const RunInfo &) override { commitAll(m_files); }

private:
    // Not owned: RunOutputs holds the files, and must outlive the run in which finish commits
    // them.
    std::vector<AtomicOutputFile *> m_files;
};

std::unique_ptr<FeatureSink> makeCommitSink(std::vector<AtomicOutputFile *> files) {
    return std::unique_ptr<FeatureSink>(new CommitSink(std::move(files)));
}

// What the user typed for run, written here by CLI11 through the references taken in
// addRunCommand. An empty string means the option was not given. checkInputs may still move the
// first positional argument from plugin to audioFile, so the two are settled only after it.
struct RunArgs {
    std::string plugin, audioFile, signal, format, outFile, plot, report, reportAudio = "embed";
    std::string summaryJson, split;
    std::vector<std::string> plugins, outputs, params, skipOutputs;
    // "N" for every plugin or "PLUGIN:N" for one; each value is checked.
    std::vector<std::string> steps, blocks;
    double duration = 10;
    long long rate = 44100, channels = 1;
    bool summary = false;
    // Plugin discovery, shared with list.
    bool rescan = false;
    double scanTimeout = 30;
    // Set from the option counts after parsing. The values alone cannot tell: --duration 10 equals
    // the default, yet must still be refused beside an input file.
    bool durationGiven = false, rateGiven = false, channelsGiven = false;
};

// More would make the signal's read buffer (65536 frames of every channel) absurd; audio
// files hold far fewer.
const long long maxSignalChannels = 1024;

// Takes the value as long long so that a number too large for 32 bits is seen and refused instead
// of wrapping: 3000000000 is above 2147483647 and throws. Zero and negative values throw too,
// which leaves 0 free to mean "not given" in sizesOf.
uint32_t checkSize(long long value, const char *what, const char *option) {
    if (value <= 0 || value > std::numeric_limits<int32_t>::max()) {
        throw HostError(ErrorKind::BadArgument, std::string(what) + " " + std::to_string(value) +
                                                    " is not allowed (use " + option +
                                                    " N with N > 0)");
    }
    return static_cast<uint32_t>(value);
}

CatalogOptions catalogOptions(const std::vector<std::string> &extra, bool rescan, double timeout) {
    // Written as a negation so that NaN, which compares false with everything, is refused along
    // with zero and negative values. Infinity passes that test and is caught by isfinite.
    if (!(timeout > 0) || !std::isfinite(timeout)) {
        throw UsageError("scan timeout " + number(timeout) +
                         " is not allowed (use --scan-timeout SECONDS with SECONDS > 0)");
    }
    CatalogOptions options;
    options.extraLibraries = extra;
    options.rescan = rescan;
    options.scanTimeoutSeconds = timeout;
    return options;
}

// The plugin a "PLUGIN:VALUE" option names: the part before the last ':' when it is one of the
// plugins as given or an identifier of one; npos for a value meant for every plugin.
size_t pluginOfOption(const std::string &value, size_t end, const std::vector<std::string> &names,
                      const std::vector<std::string> &identifiers, std::string &rest) {
    // The search runs backwards from `end`, so colons after it are not seen. For
    // "lib:chroma:size=4:3" with `end` at the '=', the colon before "size" is found and the name
    // is "lib:chroma". An `end` of npos searches the whole string. Taking the last colon lets a
    // LIBRARY:IDENTIFIER name stand in front of the value.
    const size_t colon = value.rfind(':', end);
    // Set before any return, so that whenever npos comes back the caller has the whole text to use
    // as a value for every plugin.
    rest = value;
    if (colon == std::string::npos || colon == 0) return std::string::npos;
    const std::string who = value.substr(0, colon);
    for (size_t i = 0; i < names.size(); ++i) {
        // Both lists must have the same length and order. When a plugin is named twice, the first
        // match wins, so a prefixed option reaches the first of the two.
        if (who == names[i] || who == identifiers[i]) {
            rest = value.substr(colon + 1);
            return i;
        }
    }
    // A prefix that names no plugin is no error here. The text goes back whole, and the caller
    // meets it as a value: sizesOf refuses "foo:512" as not a size, and distributeOutputs with
    // several plugins finds no output of that name.
    return std::string::npos;
}

// --step and --block: "N" for all, "PLUGIN:N" for one (which wins); 0 where none was given.
std::vector<uint32_t> sizesOf(const std::vector<std::string> &values, const char *what,
                              const char *option, const std::vector<std::string> &names,
                              const std::vector<std::string> &identifiers) {
    // `own` marks the plugins that got a size of their own, which makes the order of the options
    // irrelevant. With plugins loudness and chroma, both "chroma:4096" then "512" and the reverse
    // give 512 and 4096. Between two values of the same kind, the later one wins.
    std::vector<uint32_t> all(names.size(), 0);
    std::vector<bool> own(names.size(), false);
    for (const std::string &v : values) {
        std::string number;
        const size_t i = pluginOfOption(v, std::string::npos, names, identifiers, number);
        char *end = nullptr;
        // strtoll reports overflow through errno but never clears it, so an older ERANGE would
        // make a good number look bad.
        errno = 0;
        const long long n = std::strtoll(number.c_str(), &end, 10);
        // The empty text needs its own test: for "chroma:" strtoll converts nothing, returns 0 and
        // leaves `end` at the terminator, which otherwise looks like a complete number. The test
        // of *end refuses trailing characters, as in "512x".
        if (number.empty() || *end != '\0' || errno == ERANGE) {
            throw UsageError(std::string(option) + " \"" + v + "\" is not a size (use " + option +
                             " N or " + option + " PLUGIN:N)");
        }
        const uint32_t size = checkSize(n, what, option);
        for (size_t k = 0; k < names.size(); ++k) {
            if (i == k) {
                all[k] = size;
                own[k] = true;
            } else if (i == std::string::npos && !own[k]) {
                all[k] = size;
            }
        }
    }
    return all;
}

// The inputs of a run, split by plugin name (PLUGIN[,PLUGIN...] and every --plugin).
std::vector<std::string> pluginNames(const RunArgs &a) {
    // The order built here, positional names first and then each --plugin in turn, fixes every
    // plugin's index for the rest of the run, and so the order of its features in a joined
    // document.
    std::vector<std::string> names;
    auto split = [&](const std::string &list) {
        size_t start = 0;
        // The <= lets the loop run once more when a list ends in a comma. For "loudness," the
        // second pass starts at the end of the text, finds an empty name and throws, where < would
        // let the stray comma pass.
        while (start <= list.size()) {
            const size_t comma = list.find(',', start);
            const std::string name =
                list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (name.empty()) throw UsageError("empty plugin name in \"" + list + "\"");
            names.push_back(name);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    };
    if (!a.plugin.empty()) split(a.plugin);
    for (const std::string &p : a.plugins) split(p);
    return names;
}

// Copies a plugin's csv rows, each with the plugin's name in front. A quoted label may hold a
// line break, which ends no row.
void copyCsvWithPlugin(std::FILE *from, std::FILE *to, const std::string &plugin) {
    // The identifier goes through the same quoting as any other field, so one that holds a comma
    // still makes a single column. It is built once, as it is the same for each row.
    const std::string prefix = csvField(plugin) + ",";
    bool rowStart = true, quoted = false;
    int c;
    while ((c = std::fgetc(from)) != EOF) {
        // The prefix waits for the first character of a row instead of following the line break
        // before it. A piece that ends in a line break therefore leaves no lone prefix behind, and
        // an empty piece adds nothing.
        if (rowStart) {
            std::fputs(prefix.c_str(), to);
            rowStart = false;
        }
        std::fputc(c, to);
        // A quote inside a quoted field is written doubled, so it toggles twice and leaves the
        // state as it was: in "a""b" the field is still open at b. That makes a plain toggle
        // enough to know whether a line break ends the row.
        if (c == '"') quoted = !quoted;
        if (c == '\n' && !quoted) rowStart = true;
    }
}

// A read error ends the loop just as the end of the file does. assembleFeatures tells them apart
// with ferror on the piece once this returns.
void copyAll(std::FILE *from, std::FILE *to) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, from)) > 0) std::fwrite(buf, 1, n, to);
}

std::string relativeHref(const std::string &target, const std::string &page) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A link is resolved against the directory of the page, not the working directory, so the
    // page's file name is dropped. With page out/song.html and target audio/song.flac the result
    // is ../audio/song.flac. Both are made absolute first, because a relative and an absolute path
    // have no relation to compute.
    const fs::path from = fs::absolute(fs::path(page), ec).parent_path();
    const fs::path to = fs::absolute(fs::path(target), ec);
    fs::path rel = to.lexically_relative(from);
    // No relative path exists between different roots, and lexically_relative then gives an empty
    // one. The absolute path is used instead.
    if (rel.empty()) rel = to;
    std::string href;
    // Enough escaping for a path in an href; the rest of a file name passes as it is.
    for (char c : rel.generic_string()) {
        // '%' is among the escaped characters because a browser would otherwise decode a name like
        // a%20b.wav into another one, while '#' and '?' would cut the path short. A space is 0x20:
        // the high half gives 2 and the low half 0, so it becomes %20.
        if (c == '%' || c == '#' || c == '?' || c == ' ' || c == '"')
            href += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) +
                    "0123456789ABCDEF"[c & 15];
        else
            href += c;
    }
    return href;
}

// What a run's options say about the plugins and the input, before anything is opened.
struct RunPlan {
    // Filled in two steps: names by doRun from the options, identifiers and found by makeRuns once
    // the catalog has looked each name up. Entry i of each list is the same plugin. A name is as
    // typed and may carry a library; an identifier is what the plugin calls itself.
    std::vector<std::string> names, identifiers;
    std::vector<PluginCatalog::Found> found;
    // Decides how features reach their destination: one plugin writes straight to it, several each
    // write to a temporary file. It also decides whether an option without a plugin prefix is
    // matched against each plugin in turn.
    bool several = false;
    std::string format;
    ReportAudio reportAudio = ReportAudio::embed;
    // Every file the run writes, none of which may be the input or a plugin library.
    std::vector<std::string> outputPaths;
};

// Checks the input options; with --plugin, the first positional argument is the input.
std::vector<std::string> checkInputs(RunArgs &a) {
    // In "run --plugin loudness song.flac" the parser puts song.flac into PLUGIN, the first
    // positional. It is moved to the input here, before the names are read, or the file would be
    // looked up as a plugin. With --signal, or with two positional arguments, the first one stays
    // a plugin and runs together with those of --plugin.
    if (!a.plugins.empty() && !a.plugin.empty() && a.audioFile.empty() && a.signal.empty()) {
        a.audioFile = a.plugin;
        a.plugin.clear();
    }
    std::vector<std::string> names = pluginNames(a);
    if (names.empty()) throw UsageError("no plugin: give PLUGIN[,PLUGIN...] or --plugin PLUGIN");
    if (!a.audioFile.empty() && !a.signal.empty()) {
        throw UsageError("give either AUDIO_FILE or --signal, not both");
    }
    if (a.audioFile.empty() && a.signal.empty()) {
        throw HostError(ErrorKind::BadArgument,
                        "no input: give AUDIO_FILE or --signal sine:HZ|impulse|noise|silence");
    }
    // These options would have no effect on a file, whose length, rate and channels are its own.
    // They are refused so that nobody takes the result for a resampled or shortened run.
    if (!a.audioFile.empty() && (a.durationGiven || a.rateGiven || a.channelsGiven)) {
        throw UsageError("--duration, --rate and --channels go with --signal, not with a file");
    }
    return names;
}

// A format given by the user wins in every case. Without one, "--plot x.png" alone gives none,
// "--plot x.png -o f" gives csv, and a run without a plot, report, split or output file gives
// table on a terminal and csv into a pipe. --summary plays no part in the choice.
std::string chooseFormat(const RunArgs &a) {
    if (!a.format.empty()) return a.format;
    // A plot or a report alone is what was asked for; tables are for people; a pipe or a
    // file gets rows a program can read.
    if ((!a.plot.empty() || !a.report.empty() || !a.split.empty()) && a.outFile.empty())
        return "none";
    return (a.outFile.empty() && isatty(STDOUT_FILENO)) ? "table" : "csv";
}

void checkOutputPaths(const RunArgs &a, RunPlan &plan) {
    // Checked ahead of opening the input and scanning the libraries, so that a bad plot path is
    // refused at once.
    if (!a.plot.empty()) checkPlotPath(a.plot);
    if (plan.several && !a.plot.empty()) {
        throw UsageError("--plot draws one plugin's outputs; use --report for several plugins");
    }
    plan.reportAudio = ReportAudio::embed;
    // The option's own check admits just embed, link and none, so what matches neither comparison
    // here is embed.
    if (a.reportAudio == "link") plan.reportAudio = ReportAudio::link;
    if (a.reportAudio == "none") plan.reportAudio = ReportAudio::none;
    if (plan.reportAudio == ReportAudio::link && a.audioFile.empty()) {
        throw UsageError("--report-audio link needs an input file (a --signal has none)");
    }
    // Nothing is opened for writing before this: an output that is the input, or another
    // output, would destroy it.
    if (!a.outFile.empty()) plan.outputPaths.push_back(a.outFile);
    if (!a.plot.empty()) plan.outputPaths.push_back(a.plot);
    if (!a.report.empty()) plan.outputPaths.push_back(a.report);
    if (!a.summaryJson.empty()) plan.outputPaths.push_back(a.summaryJson);
    // The list stays in the plan because a second check follows: checkRuns compares the same paths
    // with the plugin libraries, whose locations are not known until the catalog has found them.
    const std::string conflict = checkOutputs({{a.audioFile, "the input file"}}, plan.outputPaths);
    if (!conflict.empty()) throw UsageError(conflict);
}

std::unique_ptr<AudioSource> openSource(const RunArgs &a) {
    if (!a.audioFile.empty()) {
        return openAudioFile(a.audioFile, [](const std::string &message) {
            std::cerr << "mirl-host: warning: " << message << std::endl;
        });
    }
    const uint32_t rate = checkSize(a.rate, "sample rate", "--rate");
    const uint32_t channels = checkSize(a.channels, "channel count", "--channels");
    // checkSize has already refused zero, negative and 32-bit overflowing counts; this is the
    // tighter limit. At exactly 1024 channels, a buffer of 65536 frames holds 67108864 samples.
    if (a.channels > maxSignalChannels) {
        throw HostError(ErrorKind::BadArgument,
                        "channel count " + std::to_string(a.channels) + " is above the limit of " +
                            std::to_string(maxSignalChannels) + " (use --channels N with N <= " +
                            std::to_string(maxSignalChannels) + ")");
    }
    return makeSignal(a.signal, a.duration, rate, channels);
}

// One run per plugin, with the step and block sizes given for it.
std::vector<PluginRun> makeRuns(const RunArgs &a, PluginCatalog &catalog, RunPlan &plan) {
    // All plugins are looked up before the sizes are read, since sizesOf matches a prefix against
    // the identifiers as well as the typed names and needs both lists complete.
    for (const std::string &n : plan.names) {
        plan.found.push_back(catalog.find(n));
        // Building a std::string from a null pointer is undefined, so a descriptor without an
        // identifier gets an empty one. An empty identifier can match no option prefix, because
        // pluginOfOption takes a leading colon as no prefix.
        plan.identifiers.push_back(plan.found.back().descriptor->identifier
                                       ? plan.found.back().descriptor->identifier
                                       : "");
    }
    const std::vector<uint32_t> steps =
        sizesOf(a.steps, "step size", "--step", plan.names, plan.identifiers);
    const std::vector<uint32_t> blocks =
        sizesOf(a.blocks, "block size", "--block", plan.names, plan.identifiers);

    std::vector<PluginRun> runs(plan.names.size());
    for (size_t i = 0; i < plan.names.size(); ++i) {
        runs[i].descriptor = plan.found[i].descriptor;
        runs[i].library = plan.found[i].library->path();
        // Either size may be 0 here, which stands for "not given" and leaves the choice to the
        // run.
        runs[i].options.stepSize = steps[i];
        runs[i].options.blockSize = blocks[i];
        // Only when features are written: a plot or a report draws a large grid in bounded
        // size and time, and is where one is looked at.
        runs[i].options.leaveOutLargeGrids = plan.format != "none";
    }
    return runs;
}

// Gives an output identifier without "PLUGIN:" to each of several plugins that has such an
// output; false when none has.
bool outputToEvery(const RunPlan &plan, const AudioSource &source, const std::string &o,
                   std::vector<PluginRun> &runs, std::vector<std::string> RunOptions::*list) {
    // Asks each plugin for its outputs at the input's own sample rate, which is why the source has
    // to be open by now. `list` is a pointer to a member of RunOptions, so the same code serves
    // both --output and --skip-output.
    bool any = false;
    for (size_t k = 0; k < plan.names.size(); ++k) {
        for (const OutputInfo &info :
             describeOutputs(plan.found[k].descriptor, float(source.sampleRate()))) {
            if (info.identifier == o) {
                (runs[k].options.*list).push_back(o);
                any = true;
            }
        }
    }
    return any;
}

// --skip-output and --output take "PLUGIN:" in front for one plugin; without it they go to
// every plugin, and with several, to those that have such an output.
void distributeOutputs(const RunArgs &a, const RunPlan &plan, const AudioSource &source,
                       std::vector<PluginRun> &runs) {
    // Pairs each command-line list with the run option it fills, so both options follow the same
    // rules in one loop.
    const std::pair<const std::vector<std::string> *, std::vector<std::string> RunOptions::*>
        lists[] = {{&a.skipOutputs, &RunOptions::skipOutputs}, {&a.outputs, &RunOptions::outputs}};
    for (const auto &l : lists) {
        for (const std::string &o : *l.first) {
            std::string id;
            const size_t i = pluginOfOption(o, std::string::npos, plan.names, plan.identifiers, id);
            if (i != std::string::npos) {
                (runs[i].options.*l.second).push_back(id);
                continue;
            }
            // With a single plugin the name is passed on without being looked up here, and so is a
            // prefixed one above. The search through described outputs is needed just to decide
            // which of several plugins are meant.
            if (!plan.several) {
                (runs[0].options.*l.second).push_back(o);
                continue;
            }
            if (!outputToEvery(plan, source, o, runs, l.second)) {
                throw HostError(ErrorKind::NotFound,
                                "no output \"" + o + "\" in any of the plugins");
            }
        }
    }
}

// --param takes "PLUGIN:" in front for one plugin; without it, it goes to every plugin, and
// with several, to those that have such a parameter.
void distributeParams(const RunArgs &a, const RunPlan &plan, std::vector<PluginRun> &runs) {
    for (const std::string &p : a.params) {
        const auto eq = p.find('=');
        // An '=' in front would leave the parameter without an identifier. An empty value, as in
        // "gain=", passes this check.
        if (eq == std::string::npos || eq == 0) {
            throw HostError(ErrorKind::BadArgument,
                            "bad parameter \"" + p + "\" (use --param ID=VALUE)");
        }
        std::string setting;
        // The search for the plugin name ends at the '=', so a colon inside the value is never
        // taken for a separator.
        const size_t i = pluginOfOption(p, eq, plan.names, plan.identifiers, setting);
        // The '=' is looked for again because its place moves once the prefix is gone:
        // "chroma:size=4:3" becomes "size=4:3", giving "size" and "4:3". It is sure to be found,
        // as the prefix was cut off in front of it. Splitting at the first '=' leaves any later
        // one in the value.
        const auto eq2 = setting.find('=');
        const std::pair<std::string, std::string> pv(setting.substr(0, eq2),
                                                     setting.substr(eq2 + 1));
        if (i != std::string::npos) {
            runs[i].options.parameters.push_back(pv);
            continue;
        }
        if (!plan.several) {
            runs[0].options.parameters.push_back(pv);
            continue;
        }
        bool any = false;
        for (size_t k = 0; k < plan.names.size(); ++k) {
            const MirlPluginDescriptor *d = plan.found[k].descriptor;
            for (uint32_t q = 0; q < d->parameterCount; ++q) {
                // A parameter may have a null identifier, which must not reach the comparison with
                // a std::string.
                if (d->parameters[q]->identifier && pv.first == d->parameters[q]->identifier) {
                    runs[k].options.parameters.push_back(pv);
                    any = true;
                }
            }
        }
        // A setting that fits some of the plugins is enough; it fails only when none takes it, so
        // a misspelt name does not pass unnoticed.
        if (!any) {
            throw HostError(ErrorKind::NotFound,
                            "no parameter \"" + pv.first + "\" in any of the plugins");
        }
    }
}

void checkRuns(const RunPlan &plan, const std::vector<PluginRun> &runs) {
    if (plan.format == "labels") {
        // Counts over all runs, so this has to follow distributeOutputs. With two plugins, an
        // unprefixed --output notes that both of them have was given to each, counts as 2 and is
        // refused; "PLUGIN:notes" makes it 1.
        size_t count = 0;
        for (const PluginRun &r : runs) count += r.options.outputs.size();
        if (count != 1) {
            throw HostError(ErrorKind::BadArgument,
                            "the labels format writes one output; name it with --output ID");
        }
    }
    // The libraries' paths come from the catalog, which makes this the earliest place for the
    // check. It still precedes makeOutputs, so no file has been opened for writing when it throws.
    for (const PluginCatalog::Found &f : plan.found) {
        const std::string onLibrary =
            findOutputConflict({{f.library->path(), "the plugin library"}}, plan.outputPaths);
        if (!onLibrary.empty()) throw UsageError(onLibrary);
    }
}

std::unique_ptr<Progress> watchRuns(const AudioSource &source, std::vector<PluginRun> &runs) {
    std::unique_ptr<Progress> progress;
    // A redrawn line makes sense on a terminal alone, and a percentage needs a known length.
    // Otherwise the result is null and no progress callback is set.
    if (isatty(STDERR_FILENO) && source.frames() > 0) {
        progress.reset(new Progress(source.frames(), source.sampleRate()));
        // The callback keeps a bare pointer, so the caller must hold the returned object until
        // runPlugins is done.
        Progress *p = progress.get();
        // The first plugin's progress stands for the run's.
        runs[0].options.progress = [p](int64_t frames) { p->update(frames); };
    }
    for (PluginRun &r : runs) {
        r.options.warn = [](const std::string &message) {
            std::cerr << "mirl-host: warning: " << message << std::endl;
        };
    }
    return progress;
}

// Closing a tmpfile stream also deletes the file, so the pieces vanish on success and on an
// exception alike. Elements must stay where they are: a copy would close the same stream twice,
// which is why the vector is sized once, before any stream is opened.
struct TemporaryFile {
    std::FILE *f = nullptr;
    ~TemporaryFile() {
        if (f) std::fclose(f);
    }
};

// The files and sinks of a run. Members are destroyed in the reverse of their order here.
struct RunOutputs {
    // Declared ahead of the sinks, and so destroyed after them: the features and plot streams are
    // still there while the sinks that write to them are taken down.
    std::unique_ptr<AtomicOutputFile> featuresFile, plotFile, reportFile;
    std::FILE *out = stdout;
    // Owns the format, split, plot and commit sinks; each run holds plain pointers to its own. The
    // sinks live on the heap, so growth of this vector does not invalidate those pointers.
    std::vector<std::unique_ptr<FeatureSink>> sinks;
    // With several plugins each writes its own format to a temporary file, put together
    // after the run.
    std::vector<TemporaryFile> pieces;
    // Committed together after the run unless commitInRun.
    bool commitInRun = false;
    // Not owned. Files join it when they are to be committed together: features and plot at setup,
    // the report and summary once they have been written.
    std::vector<AtomicOutputFile *> files;
    std::unique_ptr<Report> report;
    // Extra consumers of the input, handed to runPlugins beside the plugins' runs. The report uses
    // one to read the audio for its page.
    std::vector<std::function<void(AudioSource &)>> readers;
    std::unique_ptr<AtomicOutputFile> summaryFile;
};

void addFeatureSinks(const RunArgs &a, const RunPlan &plan, std::vector<PluginRun> &runs,
                     RunOutputs &o) {
    o.out = o.featuresFile ? o.featuresFile->stream() : stdout;
    // Left empty for one plugin, which writes to o.out directly, and when no features are written.
    o.pieces.resize(plan.several && plan.format != "none" ? runs.size() : 0);
    for (size_t i = 0; i < runs.size(); ++i) {
        if (plan.format == "none") break;
        std::FILE *to = o.out;
        if (plan.several) {
            // Several plugins run in one pass over the input, so their rows would arrive mixed on
            // a shared stream. Separate pieces keep each plugin's output whole until
            // assembleFeatures joins them in order.
            o.pieces[i].f = std::tmpfile();
            if (!o.pieces[i].f) {
                throw HostError(ErrorKind::Io, "cannot make a temporary file for the features");
            }
            to = o.pieces[i].f;
        }
        o.sinks.push_back(makeFormatSink(plan.format, to));
        runs[i].sinks.push_back(o.sinks.back().get());
    }
    // Independent of the format: --split writes its files even when the format is none. With
    // several plugins the identifier and a dot go in front, since two plugins may use the same
    // output identifier.
    if (!a.split.empty()) {
        for (size_t i = 0; i < runs.size(); ++i) {
            o.sinks.push_back(
                makeSplitSink(a.split, plan.several ? plan.identifiers[i] + "." : ""));
            runs[i].sinks.push_back(o.sinks.back().get());
        }
    }
    // Attaching the plot to the first run is enough, because checkOutputPaths has refused --plot
    // with several plugins.
    if (o.plotFile) {
        o.sinks.push_back(makePlotSink(a.plot, o.plotFile->stream()));
        runs[0].sinks.push_back(o.sinks.back().get());
    }
}

void addReport(const RunArgs &a, const RunPlan &plan, const AudioSource &source,
               std::vector<PluginRun> &runs, RunOutputs &o) {
    if (!a.summaryJson.empty()) o.summaryFile.reset(new AtomicOutputFile(a.summaryJson));
    // The page, --summary and --summary-json all draw on one Report. Without any of them it stays
    // null, and the later uses of it depend on the same three conditions.
    if (!o.reportFile && !a.summary && !o.summaryFile) return;
    ReportOptions ro;
    // A Report made for its summary figures alone has no page to put audio in.
    ro.audio = o.reportFile ? plan.reportAudio : ReportAudio::none;
    if (o.reportFile && plan.reportAudio == ReportAudio::link)
        ro.audioHref = relativeHref(a.audioFile, a.report);
    // The page can link to the features only when they go to a file of their own, not to standard
    // output.
    if (o.reportFile && o.featuresFile)
        ro.dataLinks.push_back({plan.format, relativeHref(a.outFile, a.report)});
    const std::string inputName = a.audioFile.empty()
                                      ? "signal " + a.signal
                                      : std::filesystem::path(a.audioFile).filename().string();
    o.report.reset(
        new Report(ro, inputName, source.sampleRate(), source.channels(), source.frames()));
    for (size_t i = 0; i < runs.size(); ++i) {
        // The parameters are passed as the run has them now, so distributeParams must have
        // finished before this.
        runs[i].sinks.push_back(o.report->pluginSink(i, runs[i].options.parameters));
    }
    // Reading the audio serves the page's waveform, spectrogram and playback, so a run that wants
    // just the summary is spared it.
    if (o.reportFile) {
        Report *r = o.report.get();
        o.readers.push_back([r](AudioSource &s) { r->readAudio(s); });
    }
}

// Made before the run, so that a path that cannot be written costs no processing. Each
// replaces its target only when committed after a successful run. With --format none
// there are no features to write, and a file named by -o is left as it is.
void makeOutputs(const RunArgs &a, const RunPlan &plan, const AudioSource &source,
                 std::vector<PluginRun> &runs, RunOutputs &o) {
    if (!a.outFile.empty() && plan.format != "none")
        o.featuresFile.reset(new AtomicOutputFile(a.outFile));
    if (!a.plot.empty()) o.plotFile.reset(new AtomicOutputFile(a.plot));
    if (!a.report.empty()) o.reportFile.reset(new AtomicOutputFile(a.report));
    addFeatureSinks(a, plan, runs, o);
    // One plugin writing straight to its files commits them in the run's last sink, before the
    // plugin's cleanup, so that a plugin that exits there loses nothing. Otherwise (several
    // plugins, or a report or summary written after the run) all are committed together once
    // every one is written; an exit during a plugin's cleanup then fails the run.
    o.commitInRun = !plan.several && !o.reportFile;
    for (AtomicOutputFile *f : {o.featuresFile.get(), o.plotFile.get()})
        if (f) o.files.push_back(f);
    if (o.commitInRun) {
        // Goes on the run's list after the sinks that write these files, since their content must
        // be complete before they are renamed into place.
        o.sinks.push_back(makeCommitSink(o.files));
        runs[0].sinks.push_back(o.sinks.back().get());
    }
    addReport(a, plan, source, runs, o);
}

// Puts several plugins' features, each in a temporary file, together in one document.
void assembleFeatures(const RunPlan &plan, RunOutputs &o) {
    const std::string &format = plan.format;
    // Each piece is already a JSON document of its own, so joining takes just the frame around
    // them and a comma between two: {"plugins": [ first , second ]}. The comma is written before
    // every piece but the first, which leaves none at the end.
    if (format == "json") std::fputs("{\"plugins\": [\n", o.out);
    for (size_t i = 0; i < o.pieces.size(); ++i) {
        std::FILE *piece = o.pieces[i].f;
        // The piece has just been written, and its position is at the end. C streams also need a
        // repositioning between writing and reading.
        std::rewind(piece);
        if (format == "csv") {
            copyCsvWithPlugin(piece, o.out, plan.identifiers[i]);
        } else {
            if (format == "json" && i) std::fputs(",\n", o.out);
            if (format == "table")
                std::fprintf(o.out, "%s== %s ==\n", i ? "\n" : "", plan.identifiers[i].c_str());
            copyAll(piece, o.out);
        }
        if (std::ferror(piece)) {
            throw HostError(ErrorKind::Io, "cannot read back the features of " + plan.names[i]);
        }
    }
    if (format == "json") std::fputs("]}\n", o.out);
}

// Writes the report and the summary file after the run, and commits what is left.
void finishOutputs(const AudioSource &source, const std::vector<RunInfo> &infos, RunOutputs &o) {
    // The page is written after the run because it needs every plugin's features. A report turns
    // commitInRun off, so adding the file to the list here is sure to be followed by the commitAll
    // below.
    if (o.reportFile) {
        o.report->write(o.reportFile->stream());
        o.files.push_back(o.reportFile.get());
    }
    if (o.summaryFile) {
        nlohmann::json doc;
        // Based on the frames the first run took in, as the plugins share one input: 441000 frames
        // at 44100 Hz give 10.0. A rate of 0 gives 0 rather than a division by zero.
        doc["duration"] =
            source.sampleRate() ? double(infos[0].inputFrames) / source.sampleRate() : 0.0;
        doc["summary"] = nlohmann::json::array();
        // Since the target is an array, each pair becomes a two-element array, not an object
        // entry. That keeps the order of the figures and allows two of them to share a label.
        for (const auto &s : o.report->summary()) doc["summary"].push_back({s.first, s.second});
        std::fputs((doc.dump(2) + "\n").c_str(), o.summaryFile->stream());
        // With commitInRun the other files are already in place, committed by the run's sink, so
        // the summary is committed alone. Otherwise it joins the rest and appears together with
        // them.
        if (o.commitInRun)
            o.summaryFile->commit();
        else
            o.files.push_back(o.summaryFile.get());
    }
    if (!o.commitInRun) commitAll(o.files);
}

void printSummary(const RunArgs &a, const RunPlan &plan, const AudioSource &source,
                  const std::vector<RunInfo> &infos, const RunOutputs &o) {
    // Beside features on standard output, the summary goes to standard error.
    std::FILE *to = (plan.format != "none" && !o.featuresFile) ? stderr : stdout;
    const std::string what = a.audioFile.empty() ? "signal " + a.signal : a.audioFile;
    const double seconds =
        source.sampleRate() ? double(infos[0].inputFrames) / source.sampleRate() : 0;
    std::fprintf(to, "%s: %.1f s, %u Hz, %u channel%s\n", what.c_str(), seconds,
                 source.sampleRate(), source.channels(), source.channels() == 1 ? "" : "s");
    std::string line = "plugins:";
    // The infos are in the order of the runs, and so of the identifiers.
    for (size_t i = 0; i < infos.size(); ++i) {
        line += (i ? ", " : " ") + plan.identifiers[i] + " (" +
                std::to_string(infos[i].outputs.size()) + " outputs)";
    }
    // The report exists here, as addReport makes one whenever --summary is given.
    std::fprintf(to, "%s\n%s", line.c_str(), summaryText(o.report->summary()).c_str());
    std::fflush(to);
}

// The order of the steps carries the rules. Checks on the options alone come first, ahead of
// reading the input or scanning libraries. The source is opened before the outputs are
// distributed, as describing them needs its sample rate. Output files are made after the last
// check, so a refused run leaves no trace. The arguments are not const because checkInputs may
// move the input's name.
int doRun(RunArgs &a) {
    RunPlan plan;
    plan.names = checkInputs(a);
    plan.several = plan.names.size() > 1;
    plan.format = chooseFormat(a);
    checkOutputPaths(a, plan);
    const std::unique_ptr<AudioSource> source = openSource(a);

    PluginCatalog catalog(catalogOptions({}, a.rescan, a.scanTimeout));
    std::vector<PluginRun> runs = makeRuns(a, catalog, plan);
    distributeOutputs(a, plan, *source, runs);
    distributeParams(a, plan, runs);
    checkRuns(plan, runs);

    std::unique_ptr<Progress> progress = watchRuns(*source, runs);
    RunOutputs o;
    makeOutputs(a, plan, *source, runs, o);

    const std::vector<RunInfo> infos = runPlugins(runs, *source, o.readers);
    // Ends the progress display now, which clears its line before features or the summary are
    // printed. The callback in the first run still points at it and must not be called after this.
    progress.reset();

    if (plan.several && plan.format != "none") assembleFeatures(plan, o);
    // Output to a full disk or a closed pipe may fail only when the buffer is flushed, so the
    // flush is forced and the error flag read. Doing this before finishOutputs means that features
    // lost on standard output stop the run before a report is put in place.
    if (!o.featuresFile && plan.format != "none" &&
        (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        throw HostError(ErrorKind::Io, "cannot write standard output");
    }
    finishOutputs(*source, infos, o);
    if (a.summary) printSummary(a, plan, *source, infos, o);
    return 0;
}

struct ConformArgs {
    std::string file, plugin, writeInput;
    long long rate = 0, step = 0, block = 0, channels = 1;
    double duration = 16, tolerance = 0;
    bool reference = false;
};

// Every setting is checked before either mode starts, so writing the reference input and checking
// a host's output accept the same configurations. The result is 0 when everything passed, and 1
// when a check failed or a problem was reported.
int doConform(const ConformArgs &a) {
    ConformConfig c;
    if (a.plugin == "mirl-test-plugin-freq")
        c.frequencyDomain = true;
    else if (a.plugin != "mirl-test-plugin") {
        throw UsageError("conform checks the test plugin: --plugin mirl-test-plugin or "
                         "mirl-test-plugin-freq, not \"" +
                         a.plugin + "\"");
    }
    c.sampleRate = checkSize(a.rate, "sample rate", "--rate");
    c.stepSize = checkSize(a.step, "step size", "--step");
    c.blockSize = checkSize(a.block, "block size", "--block");
    if (a.channels < 1 || a.channels > 10) {
        throw UsageError("channel count " + std::to_string(a.channels) +
                         " is not allowed (the test plugin takes 1 to 10 channels)");
    }
    c.channels = static_cast<uint32_t>(a.channels);
    // A power of two has a single bit set, so clearing its lowest bit leaves nothing: 1024 & 1023
    // is 0, while 1536 & 1535 is 1024. The size 1 would pass that test and is excluded by the
    // first comparison.
    if (c.frequencyDomain && (c.blockSize < 2 || (c.blockSize & (c.blockSize - 1)) != 0)) {
        throw UsageError("block size " + std::to_string(c.blockSize) +
                         " is not a power of two; the frequency-domain plugin needs one");
    }
    // The plugin's frame counts are 32-bit, and a day of input is more than any check needs.
    if (!(a.duration >= 0) || a.duration > 86400 ||
        a.duration * c.sampleRate > std::numeric_limits<int32_t>::max()) {
        // NaN ends up here too, because the lower bound is tested as a negation. The frame limit
        // is often the tighter one: at 44100 Hz, 86400 s would be 3810240000 frames, so the
        // longest accepted input is about 48695 s.
        throw UsageError("--duration must be 0 to 86400 seconds and under 2^31 frames");
    }
    c.duration = a.duration;
    if (!(a.tolerance >= 0) || a.tolerance > 1) {
        throw UsageError("--tolerance must be 0 to 1 seconds");
    }
    // Turned into whole nanoseconds by rounding; a plain cast would cut off the fraction and could
    // lose one when the product falls just below an integer. A tolerance of 0.001 s becomes
    // 1000000.
    c.tolerance = static_cast<Nanoseconds>(std::llround(a.tolerance * 1e9));
    c.referenceInput = a.reference;

    // A mode of its own: it writes the input and stops, so no FILE is needed. Giving both is
    // refused rather than ignoring one of them.
    if (!a.writeInput.empty()) {
        if (!a.file.empty()) throw UsageError("give either FILE or --write-input, not both");
        writeReferenceInput(a.writeInput, c);
        return 0;
    }
    if (a.file.empty()) throw UsageError("no FILE to check (or --write-input FILE.wav)");
    std::ifstream in(a.file, std::ios::binary);
    if (!in) throw HostError(ErrorKind::BadInput, "cannot read " + a.file);
    const ConformResult r = checkConformance(readHostOutput(in, a.file), c);
    for (const std::string &p : r.problems) std::cout << p << '\n';
    std::cout << r.passed << " passed, " << r.failed << " failed" << std::endl;
    // Problems count by themselves: output that gives rise to one fails the command even when no
    // single check did.
    return r.failed == 0 && r.problems.empty() ? 0 : 1;
}

const char *const rescanHelp = "Scan every plugin library again instead of trusting the scan cache";
const char *const timeoutHelp =
    "Seconds one library's scan may take before it is skipped as hanging (default 30)";

struct ListArgs {
    bool asJson = false;
    std::vector<std::string> libraries;
    bool rescan = false;
    double scanTimeout = 30;
};

CLI::App *addListCommand(CLI::App &app, ListArgs &la) {
    CLI::App *list = app.add_subcommand("list", "List every plugin library found, its plugins, "
                                                "parameters and outputs");
    list->add_flag("--json", la.asJson, "Write the list as JSON");
    list->add_option("LIBRARY", la.libraries, "Library files to list besides the search path");
    list->add_flag("--rescan", la.rescan, rescanHelp);
    list->add_option("--scan-timeout", la.scanTimeout, timeoutHelp);
    return list;
}

int doList(const ListArgs &la) {
    PluginCatalog catalog(catalogOptions(la.libraries, la.rescan, la.scanTimeout));
    // Not an error: the hint goes to standard error, and the listing below still runs. With
    // --json, standard output therefore holds a valid document with an empty list of libraries.
    if (catalog.libraries().empty()) {
        std::cerr << "mirl-host: no plugin libraries found in " << describePluginSearchPath()
                  << "; set MIRL_PATH to the directories of plugin libraries" << std::endl;
    }
    if (la.asJson)
        listJson(std::cout, catalog.libraries());
    else
        listText(std::cout, catalog.libraries());
    // The flush brings out a write error that buffering would hide, and the stream's state then
    // decides the exit status.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

CLI::App *addRunCommand(CLI::App &app, RunArgs &a) {
    CLI::App *run = app.add_subcommand(
        "run", "Run one or several plugins on an audio file or a built-in signal");
    run->footer(examples);
    // CLI11 fills positional arguments in the order they are added, so PLUGIN must stay before
    // AUDIO_FILE. checkInputs relies on this when a lone positional turns out to be the input.
    run->add_option("PLUGIN", a.plugin,
                    "IDENTIFIER or LIBRARY:IDENTIFIER; several separated by commas run in one "
                    "pass over the input");
    run->add_option("AUDIO_FILE", a.audioFile, "Audio file (WAV, FLAC, Ogg, ...)");
    // One value per occurrence, so that the audio file after a repeatable option stays a
    // positional argument.
    run->add_option("--plugin", a.plugins, "Another plugin to run in the same pass (repeatable)")
        ->allow_extra_args(false);
    run->add_option("--skip-output", a.skipOutputs, "[PLUGIN:]OUTPUT not to write (repeatable)")
        ->allow_extra_args(false);
    run->add_option("--output", a.outputs, "[PLUGIN:]OUTPUT to write (repeatable; default all)")
        ->allow_extra_args(false);
    run->add_option("--step", a.steps,
                    "[PLUGIN:]N, the step size in frames (default: the plugin's, else 1024; "
                    "with --block alone, the block size, or half of it in the frequency domain)")
        ->allow_extra_args(false);
    run->add_option("--block", a.blocks,
                    "[PLUGIN:]N, the block size in frames (default: the plugin's, else 1024 in "
                    "the time domain, 2048 in the frequency domain)")
        ->allow_extra_args(false);
    run->add_option("--param", a.params, "Parameter setting [PLUGIN:]ID=VALUE (repeatable)")
        ->allow_extra_args(false);
    // No default is set, so an empty string reaches chooseFormat and means that the user left the
    // choice open.
    run->add_option("--format", a.format,
                    "table, csv, json, labels, or none (default: none with only --plot or "
                    "--report, else table on a terminal, else csv)")
        ->check(CLI::IsMember({"table", "csv", "json", "labels", "none"}));
    run->add_option("-o", a.outFile, "Write the features to FILE instead of standard output");
    run->add_option("--plot", a.plot, "Draw the features into FILE.png or FILE.svg");
    run->add_option("--report", a.report,
                    "Write an interactive page FILE.html: waveform, spectrogram and every "
                    "output on one time axis, with playback");
    run->add_option("--report-audio", a.reportAudio,
                    "embed (default: the input as Ogg Vorbis inside the page), link (the page "
                    "plays the input file itself) or none")
        ->check(CLI::IsMember({"embed", "link", "none"}));
    run->add_flag("--summary", a.summary,
                  "Print what was analysed and the example plugins' main figures");
    run->add_option("--split", a.split, "Also write one csv per output with a header row into DIR");
    run->add_option("--summary-json", a.summaryJson,
                    "Write the duration and the summary figures to FILE.json, for scripts");
    run->add_option("--signal", a.signal, "Built-in input: sine:HZ, impulse, noise or silence");
    run->add_option("--duration", a.duration, "Signal length in seconds (default 10)");
    run->add_option("--rate", a.rate, "Signal sample rate in Hz (default 44100)");
    run->add_option("--channels", a.channels, "Signal channel count (default 1)");
    run->add_flag("--rescan", a.rescan, rescanHelp);
    run->add_option("--scan-timeout", a.scanTimeout, timeoutHelp);
    return run;
}

CLI::App *addConformCommand(CLI::App &app, ConformArgs &ca) {
    CLI::App *conform = app.add_subcommand(
        "conform", "Check another host's output of the test plugin: every feature where a "
                   "correct host puts it");
    conform->footer(R"(Examples:
  mirl-host conform --write-input ref.wav --plugin mirl-test-plugin --rate 44100 --step 512 --block 1024
  other-host ... ref.wav > out.csv
  mirl-host conform out.csv --plugin mirl-test-plugin --rate 44100 --step 512 --block 1024 --reference

FILE is mirl-host json or csv, or any csv with the columns output, time in seconds, duration
(empty when none), label, values... and an optional header line.)");
    conform->add_option("FILE", ca.file, "The other host's output (json or csv)");
    // Required for --write-input as well as for a check, like the rate, step and block size: the
    // reference input is made for one configuration.
    conform->add_option("--plugin", ca.plugin, "mirl-test-plugin or mirl-test-plugin-freq")
        ->required();
    conform->add_option("--rate", ca.rate, "Sample rate the host ran at, in Hz")->required();
    conform->add_option("--step", ca.step, "Step size in frames")->required();
    conform->add_option("--block", ca.block, "Block size in frames")->required();
    conform->add_option("--channels", ca.channels, "Channels the plugin got (default 1)");
    conform->add_option("--duration", ca.duration, "Seconds of input (default 16)");
    conform->add_option("--tolerance", ca.tolerance,
                        "Accepted time difference in seconds, for hosts that print fewer "
                        "than nine decimals (default 0: exact)");
    conform->add_flag("--reference", ca.reference,
                      "The host analysed the reference input of --write-input: check the "
                      "input-derived values too");
    conform->add_option("--write-input", ca.writeInput,
                        "Write the reference input for the configuration to FILE.wav and stop");
    return conform;
}

// Batch's options, and those that are checked here before they become BatchOptions.
struct BatchArgs {
    BatchOptions bo;
    // Kept as text because doBatch has to interpret them. An empty shard or mergeDir means not
    // given; allowFailures can be empty although the option was given, so its count is asked
    // instead.
    std::string shard, allowFailures, mergeDir;
};

// The options that select the work and how its results are written.
void addBatchInputOptions(CLI::App *batch, BatchOptions &bo) {
    batch->add_option("INPUTS", bo.inputs, "Audio files, directories (recursed) or glob patterns");
    batch->add_option("--files-from", bo.filesFrom,
                      "A file listing inputs, one per line (- for stdin)");
    batch->add_option("--root", bo.root, "Mirror input paths relative to this directory");
    batch->add_option("--plugin", bo.plugins, "Plugin to run (repeatable; required)")
        ->allow_extra_args(false);
    batch->add_option("--out-dir", bo.outDir, "Directory of the outputs (required)");
    // Unlike in run, one size holds for all plugins of the batch; there is no PLUGIN: prefix here.
    batch->add_option("--step", bo.step, "Step size in frames (default: as for run)");
    batch->add_option("--block", bo.block, "Block size in frames (default: as for run)");
    batch->add_option("--param", bo.params, "[PLUGIN:]ID=VALUE (repeatable)")
        ->allow_extra_args(false);
    batch->add_option("--output", bo.outputs, "[PLUGIN:]OUTPUT to write (repeatable; default all)")
        ->allow_extra_args(false);
    batch->add_option("--skip-output", bo.skipOutputs, "[PLUGIN:]OUTPUT not to write (repeatable)")
        ->allow_extra_args(false);
    batch
        ->add_option("--format", bo.format,
                     "csv (default), json, table, labels, or none (with --store)")
        ->check(CLI::IsMember({"table", "csv", "json", "labels", "none"}));
    batch->add_option("--store", bo.store,
                      "Also record every input, run and feature in this SQLite corpus store "
                      "(see mirl-host store)");
}

CLI::App *addBatchCommand(CLI::App &app, BatchArgs &ba) {
    BatchOptions &bo = ba.bo;
    CLI::App *batch = app.add_subcommand(
        "batch", "Run plugins over many audio files, one worker process per file, resumably");
    batch->footer(R"(Examples:
  mirl-host batch corpus/ --plugin loudness --plugin onsets --out-dir features/ --jobs 8
  mirl-host batch --files-from list.txt --root /data --plugin pitch --out-dir out/ --shard 3/16
  mirl-host batch 'corpus/*.flac' --plugin mirl-test-plugin --param mirl-test-plugin:produce_output=0 --out-dir out/

Each (file, plugin) is written to DIR/RELATIVE_PATH.IDENTIFIER.EXT, where RELATIVE_PATH is the
file's path below the directory argument it was found in (a file argument: its name; with
--root: below ROOT), beside a record RELATIVE_PATH.IDENTIFIER.EXT.batch.json. A run again skips
what is complete and up to date. --param and --output take an optional plugin name ending at
the last ':' before '=' and apply to every plugin without one.)");
    addBatchInputOptions(batch, bo);
    batch->add_option("--jobs", bo.jobs, "Worker processes (default: the cores available)");
    batch->add_option("--timeout", bo.timeout,
                      "Seconds per file and plugin before the worker is "
                      "killed (default 3600; 0: none)");
    batch->add_option("--shard", ba.shard, "Do only shard I of N (0-based), e.g. for a job array");
    batch->add_flag("--dry-run", bo.dryRun, "Print what would be done, do nothing");
    batch->add_flag("--force", bo.force, "Redo outputs that are up to date");
    batch->add_flag("--verify", bo.verify,
                    "Take an output as up to date by a hash of its input's bytes, not its mtime");
    // Takes no value or one. Given bare, it leaves the string empty, which doBatch reads as
    // allowing failures without setting a number; "=3" sets the number to 3.
    batch
        ->add_option("--allow-failures", ba.allowFailures,
                     "Exit 0 when every failure also failed in the run before, or =N: when "
                     "there are at most N")
        ->expected(0, 1)
        ->default_str("");
    batch->add_option("--progress-every", bo.progressInterval,
                      "Seconds between progress lines when standard error is not a terminal "
                      "(default 60; 0: none)");
    batch->add_option("--merge-failures", ba.mergeDir,
                      "Merge the shards' failures-I-of-N.json in DIR into DIR/failures.json "
                      "and stop");
    batch->add_option("--split", bo.split,
                      "Also write one csv per output with a header row into "
                      "DIR/RELATIVE_PATH.IDENTIFIER/");
    batch->add_flag("--report", bo.report,
                    "Also write DIR/RELATIVE_PATH.report.html per input (every plugin in one "
                    "pass) and DIR/index.html, a table of every file");
    return batch;
}

int doBatch(BatchArgs &ba, const CLI::App &batch) {
    BatchOptions &bo = ba.bo;
    // -1 is the batch's "unset"; given by the user it is a negative size like any other.
    if ((batch.count("--step") && bo.step == -1) || (batch.count("--block") && bo.block == -1)) {
        throw UsageError("step and block sizes must be 1 to 2147483647");
    }
    // Merging is a separate job that ends the command, so the options that describe a batch's work
    // are not looked at any further.
    if (!ba.mergeDir.empty()) return mergeFailures(ba.mergeDir);
    if (batch.count("--allow-failures")) {
        bo.allowFailures = true;
        if (!ba.allowFailures.empty()) {
            const std::string &given = ba.allowFailures;
            char *end = nullptr;
            errno = 0;
            // `end` equal to the start means that no digits were read, and anything left at `end`
            // is trailing text; both are refused, as are negative and overflowing counts. Zero is
            // accepted, so =0 differs from the bare option.
            const long long n = std::strtoll(given.c_str(), &end, 10);
            if (*end || end == given.c_str() || n < 0 || errno == ERANGE) {
                throw UsageError("--allow-failures=" + given +
                                 " is not a count (use --allow-failures or "
                                 "--allow-failures=N with N >= 0)");
            }
            bo.allowedFailures = n;
        }
    }
    // Without --shard the index and count keep the defaults of BatchOptions. With 3/16 the batch
    // does shard 3 of 16, counted from 0.
    if (!ba.shard.empty()) {
        const auto s = parseShard(ba.shard);
        bo.shardIndex = s.first;
        bo.shardCount = s.second;
    }
    return runBatch(bo);
}

// Every subcommand's options, and which of them was given.
struct Commands {
    // CLI11 keeps references to these fields and writes into them while parsing, so the object
    // must exist before the options are added and stay in place until the parse is over.
    ListArgs list;
    RunArgs run;
    ConformArgs conform;
    BatchArgs batch;
    StoreArgs store;
    // Owned by the CLI11 application object, so they are valid only as long as it lives.
    CLI::App *listApp = nullptr, *runApp = nullptr, *conformApp = nullptr, *batchApp = nullptr,
             *storeApp = nullptr;
};

int dispatch(Commands &c) {
    // An App converts to true when its subcommand was parsed. Exactly one is required, so when the
    // other four are false it must be run, which needs no test of its own.
    if (*c.listApp) return doList(c.list);
    if (*c.conformApp) return doConform(c.conform);
    if (*c.storeApp) return doStore(c.store);
    if (*c.batchApp) return doBatch(c.batch, *c.batchApp);
    return doRun(c.run);
}

// Runs the chosen subcommand; a failure becomes one line on standard error and its exit
// status.
int runCommand(Commands &c) {
    // The order of the handlers matters: bad_alloc is itself a std::exception and would lose its
    // special message if the general handler came first. HostError stands ahead of both because it
    // carries its own exit status; the other two go on to the 1 at the end.
    try {
        return dispatch(c);
    } catch (const HostError &e) {
        std::cerr << "mirl-host: " << e.what() << std::endl;
        return e.exitStatus();
    } catch (const std::bad_alloc &) {
        // Sizes the user chose are checked before the run; what is left is a plugin's or the
        // machine's doing, so say what was under way rather than guess at a cause.
        const RunArgs &a = c.run;
        // The subcommand tells what was under way. For run, the names are rebuilt from the
        // arguments: "loudness" with --plugin chroma gives "loudness,chroma", and the comma is
        // left out when either part is missing. Just the first --plugin is named.
        if (*c.listApp)
            std::cerr << "mirl-host: out of memory while listing plugins" << std::endl;
        else if (*c.runApp)
            std::cerr << "mirl-host: out of memory while running \"" << a.plugin
                      << (a.plugin.empty() || a.plugins.empty() ? "" : ",")
                      << (a.plugins.empty() ? "" : a.plugins[0]) << "\"" << std::endl;
        else
            std::cerr << "mirl-host: out of memory" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "mirl-host: " << e.what() << std::endl;
    }
    return 1;
}

} // namespace

int hostMain(int argc, char **argv) {
    // A batch's worker (host/src/batch/Worker.h): its jobs come on a pipe, not as arguments.
    if (argc == 2 && std::string(argv[1]) == "__batch-worker") return batch::workerMain();
    CLI::App app{"mirl-host: runs Mirl feature-extraction plugins on audio and places their "
                 "features in time.",
                 "mirl-host"};
    app.footer(examples);
    // Exactly one subcommand: none or two is a parse error. dispatch depends on this.
    app.require_subcommand(1);

    Commands c;
    c.listApp = addListCommand(app, c.list);
    c.runApp = addRunCommand(app, c.run);
    c.conformApp = addConformCommand(app, c.conform);
    c.batchApp = addBatchCommand(app, c.batch);
    c.storeApp = addStoreCommand(app, c.store);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // A request for help arrives as an exception as well. exit prints the text and returns
        // success, so this handler must come before the one for parse errors, the base class.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // A command line that cannot be parsed gives one line and status 2, which tells it apart
        // from the 1 that runCommand returns for a general failure.
        std::cerr << "mirl-host: " << e.what() << " (see mirl-host --help)" << std::endl;
        return 2;
    }
    // The counts are meaningful only after the parse, and checkInputs needs them, so they are
    // copied between the two.
    c.run.durationGiven = c.runApp->count("--duration") > 0;
    c.run.rateGiven = c.runApp->count("--rate") > 0;
    c.run.channelsGiven = c.runApp->count("--channels") > 0;
    return runCommand(c);
}

} // namespace MirlHost
