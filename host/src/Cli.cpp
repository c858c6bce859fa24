#include "host/src/Cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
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
#include "host/src/Writers.h"

namespace MirlHost {

namespace {

const char *const examples = R"(Examples:
  mirl-host list
  mirl-host run mirl-test-plugin recording.wav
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

std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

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
            if (!d.outputsError.empty()) {
                out << "      outputs unavailable: " << d.outputsError << '\n';
                continue;
            }
            for (const OutputInfo &o : d.outputs) {
                out << "      output " << o.identifier << " (" << o.name << "): ";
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
    json all = json::array();
    for (const LibraryInfo &lib : libraries) {
        json jl;
        jl["path"] = lib.path;
        jl["name"] = lib.name();
        jl["plugins"] = json::array();
        for (const PluginSummary &d : lib.plugins) {
            json jp = descriptionJson(describePlugin(d));
            jp["parameters"] = json::array();
            for (const ParameterInfo &q : d.parameters) {
                jp["parameters"].push_back(descriptionJson(describeParameter(q)));
            }
            if (d.outputsError.empty()) {
                json outputs = json::array();
                for (const OutputInfo &o : d.outputs) outputs.push_back(outputDescriptorJson(o));
                jp["outputs"] = outputs;
            } else {
                jp["outputs"] = nullptr;
                jp["outputsError"] = d.outputsError;
            }
            jl["plugins"].push_back(jp);
        }
        all.push_back(jl);
    }
    json doc;
    doc["libraries"] = all;
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

// Fraction done and speed, redrawn in place at most four times a second.
class Progress {
public:
    Progress(int64_t totalFrames, uint32_t sampleRate)
        : m_total(totalFrames), m_rate(sampleRate), m_start(Clock::now()), m_last(m_start) {}

    void update(int64_t frames) {
        const auto now = Clock::now();
        // Short runs finish before anything is drawn.
        if (now - m_start < std::chrono::milliseconds(500)) return;
        if (now - m_last < std::chrono::milliseconds(250)) return;
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        const double speed = (double(frames) / m_rate) / elapsed;
        std::fprintf(stderr, "\rmirl-host: %5.1f%% done, %.1fx real time ",
                     100.0 * double(frames) / double(m_total), speed);
        std::fflush(stderr);
        m_drawn = true;
    }

    ~Progress() {
        if (m_drawn) std::fprintf(stderr, "\r%60s\r", "");
    }

private:
    using Clock = std::chrono::steady_clock;
    int64_t m_total;
    uint32_t m_rate;
    Clock::time_point m_start, m_last;
    bool m_drawn = false;
};

struct RunArgs {
    std::string plugin, audioFile, signal, format, outFile, plot;
    std::vector<std::string> outputs, params;
    // Read only when given: every value, -1 included, is checked.
    long long step = 0, block = 0;
    double duration = 10;
    long long rate = 44100, channels = 1;
    bool stepGiven = false, blockGiven = false;
    // Plugin discovery, shared with list.
    bool rescan = false;
    double scanTimeout = 30;
    bool durationGiven = false, rateGiven = false, channelsGiven = false;
};

// More would make the signal's read buffer (65536 frames of every channel) absurd; audio
// files hold far fewer.
const long long maxSignalChannels = 1024;

uint32_t checkSize(long long value, const char *what, const char *option) {
    if (value <= 0 || value > std::numeric_limits<int32_t>::max()) {
        throw HostError(ErrorKind::BadArgument, std::string(what) + " " + std::to_string(value) +
                                                    " is not allowed (use " + option +
                                                    " N with N > 0)");
    }
    return static_cast<uint32_t>(value);
}

CatalogOptions catalogOptions(const std::vector<std::string> &extra, bool rescan, double timeout) {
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

void checkInputArgs(const RunArgs &a) {
    if (!a.audioFile.empty() && !a.signal.empty()) {
        throw UsageError("give either AUDIO_FILE or --signal, not both");
    }
    if (a.audioFile.empty() && a.signal.empty()) {
        throw HostError(ErrorKind::BadArgument,
                        "no input: give AUDIO_FILE or --signal sine:HZ|impulse|noise|silence");
    }
    if (!a.audioFile.empty() && (a.durationGiven || a.rateGiven || a.channelsGiven)) {
        throw UsageError("--duration, --rate and --channels go with --signal, not with a file");
    }
}

RunOptions runOptionsOf(const RunArgs &a) {
    RunOptions options;
    if (a.stepGiven) options.stepSize = checkSize(a.step, "step size", "--step");
    if (a.blockGiven) options.blockSize = checkSize(a.block, "block size", "--block");
    options.outputs = a.outputs;
    for (const std::string &p : a.params) {
        const auto eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw HostError(ErrorKind::BadArgument,
                            "bad parameter \"" + p + "\" (use --param ID=VALUE)");
        }
        options.parameters.push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
    return options;
}

std::unique_ptr<AudioSource> openInput(const RunArgs &a) {
    if (!a.audioFile.empty()) return openAudioFile(a.audioFile);
    const uint32_t rate = checkSize(a.rate, "sample rate", "--rate");
    const uint32_t channels = checkSize(a.channels, "channel count", "--channels");
    if (a.channels > maxSignalChannels) {
        throw HostError(ErrorKind::BadArgument,
                        "channel count " + std::to_string(a.channels) + " is above the limit of " +
                            std::to_string(maxSignalChannels) + " (use --channels N with N <= " +
                            std::to_string(maxSignalChannels) + ")");
    }
    return makeSignal(a.signal, a.duration, rate, channels);
}

int doRun(RunArgs &a) {
    checkInputArgs(a);
    RunOptions options = runOptionsOf(a);

    std::string format = a.format;
    if (format.empty()) {
        // Tables are for people; a pipe or a file gets rows a program can read.
        format = (a.outFile.empty() && isatty(STDOUT_FILENO)) ? "table" : "csv";
    }
    if (format == "labels" && options.outputs.size() != 1) {
        throw HostError(ErrorKind::BadArgument,
                        "the labels format writes one output; name it with --output ID");
    }

    if (!a.plot.empty()) checkPlotPath(a.plot);
    // Nothing is opened for writing before this: an output that is the input, or another
    // output, would destroy it.
    std::vector<std::string> outputPaths;
    if (!a.outFile.empty()) outputPaths.push_back(a.outFile);
    if (!a.plot.empty()) outputPaths.push_back(a.plot);
    const std::string conflict = findOutputConflict(a.audioFile, outputPaths);
    if (!conflict.empty()) throw UsageError(conflict);

    std::unique_ptr<AudioSource> source = openInput(a);

    PluginCatalog catalog(catalogOptions({}, a.rescan, a.scanTimeout));
    const PluginCatalog::Found plugin = catalog.find(a.plugin);

    std::unique_ptr<Progress> progress;
    if (isatty(STDERR_FILENO) && source->frames() > 0) {
        progress.reset(new Progress(source->frames(), source->sampleRate()));
        Progress *p = progress.get();
        options.progress = [p](int64_t frames) { p->update(frames); };
    }
    options.warn = [](const std::string &message) {
        std::cerr << "mirl-host: warning: " << message << std::endl;
    };
    // Made before the run, so that a path that cannot be written costs no processing. Each
    // replaces its target only when committed after a successful run. With --format none
    // there are no features to write, and a file named by -o is left as it is.
    std::unique_ptr<AtomicOutputFile> featuresFile, plotFile;
    if (!a.outFile.empty() && format != "none") featuresFile.reset(new AtomicOutputFile(a.outFile));
    if (!a.plot.empty()) plotFile.reset(new AtomicOutputFile(a.plot));

    std::FILE *out = featuresFile ? featuresFile->stream() : stdout;
    std::vector<std::unique_ptr<FeatureSink>> sinks;
    if (format != "none") sinks.push_back(makeFormatSink(format, out));
    if (plotFile) sinks.push_back(makePlotSink(a.plot, plotFile->stream()));
    std::vector<FeatureSink *> sinkPointers;
    for (const auto &s : sinks) sinkPointers.push_back(s.get());

    runPlugin(plugin.descriptor, plugin.library->path(), *source, options, sinkPointers);
    progress.reset();

    if (featuresFile) {
        featuresFile->commit();
    } else if (format != "none" && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        throw HostError(ErrorKind::Io, "cannot write standard output");
    }
    if (plotFile) plotFile->commit();
    return 0;
}

struct ConformArgs {
    std::string file, plugin, writeInput;
    long long rate = 0, step = 0, block = 0, channels = 1;
    double duration = 16, tolerance = 0;
    bool reference = false;
};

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
    if (c.frequencyDomain && (c.blockSize < 2 || (c.blockSize & (c.blockSize - 1)) != 0)) {
        throw UsageError("block size " + std::to_string(c.blockSize) +
                         " is not a power of two; the frequency-domain plugin needs one");
    }
    // The plugin's frame counts are 32-bit, and a day of input is more than any check needs.
    if (!(a.duration >= 0) || a.duration > 86400 ||
        a.duration * c.sampleRate > std::numeric_limits<int32_t>::max()) {
        throw UsageError("--duration must be 0 to 86400 seconds and under 2^31 frames");
    }
    c.duration = a.duration;
    if (!(a.tolerance >= 0) || a.tolerance > 1) {
        throw UsageError("--tolerance must be 0 to 1 seconds");
    }
    c.tolerance = static_cast<Nanoseconds>(std::llround(a.tolerance * 1e9));
    c.referenceInput = a.reference;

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
    return r.failed == 0 && r.problems.empty() ? 0 : 1;
}

const char *const rescanHelp = "Scan every plugin library again instead of trusting the scan cache";
const char *const timeoutHelp =
    "Seconds one library's scan may take before it is skipped as hanging (default 30)";

struct ListArgs {
    bool json = false, rescan = false;
    std::vector<std::string> libraries;
    double scanTimeout = 30;
};

CLI::App *addList(CLI::App &app, ListArgs &l) {
    CLI::App *list = app.add_subcommand("list", "List every plugin library found, its plugins, "
                                                "parameters and outputs");
    list->add_flag("--json", l.json, "Write the list as JSON");
    list->add_option("LIBRARY", l.libraries, "Library files to list besides the search path");
    list->add_flag("--rescan", l.rescan, rescanHelp);
    list->add_option("--scan-timeout", l.scanTimeout, timeoutHelp);
    return list;
}

int doList(const ListArgs &l) {
    PluginCatalog catalog(catalogOptions(l.libraries, l.rescan, l.scanTimeout));
    if (catalog.libraries().empty()) {
        std::cerr << "mirl-host: no plugin libraries found in " << describePluginSearchPath()
                  << "; set MIRL_PATH to the directories of plugin libraries" << std::endl;
    }
    if (l.json)
        listJson(std::cout, catalog.libraries());
    else
        listText(std::cout, catalog.libraries());
    std::cout.flush();
    return std::cout ? 0 : 1;
}

CLI::App *addRun(CLI::App &app, RunArgs &a) {
    CLI::App *run = app.add_subcommand("run", "Run a plugin on an audio file or a built-in signal");
    run->footer(examples);
    run->add_option("PLUGIN", a.plugin, "IDENTIFIER or LIBRARY:IDENTIFIER")->required();
    run->add_option("AUDIO_FILE", a.audioFile, "Audio file (WAV, FLAC, Ogg, ...)");
    // One value per occurrence, so that the audio file after a repeatable option stays a
    // positional argument.
    run->add_option("--output", a.outputs, "Output to write (repeatable; default all)")
        ->allow_extra_args(false);
    run->add_option("--step", a.step,
                    "Step size in frames (default: the plugin's, else 1024; with --block "
                    "alone, the block size, or half of it in the frequency domain)");
    run->add_option("--block", a.block,
                    "Block size in frames (default: the plugin's, else 1024 in the time "
                    "domain, 2048 in the frequency domain)");
    run->add_option("--param", a.params, "Parameter setting ID=VALUE (repeatable)")
        ->allow_extra_args(false);
    run->add_option("--format", a.format,
                    "table, csv, json, labels, or none to write only the plot (default: "
                    "table on a terminal, else csv)")
        ->check(CLI::IsMember({"table", "csv", "json", "labels", "none"}));
    run->add_option("-o", a.outFile, "Write the features to FILE instead of standard output");
    run->add_option("--plot", a.plot, "Draw the features into FILE.png or FILE.svg");
    run->add_option("--signal", a.signal, "Built-in input: sine:HZ, impulse, noise or silence");
    run->add_option("--duration", a.duration, "Signal length in seconds (default 10)");
    run->add_option("--rate", a.rate, "Signal sample rate in Hz (default 44100)");
    run->add_option("--channels", a.channels, "Signal channel count (default 1)");
    run->add_flag("--rescan", a.rescan, rescanHelp);
    run->add_option("--scan-timeout", a.scanTimeout, timeoutHelp);

    return run;
}

CLI::App *addConform(CLI::App &app, ConformArgs &ca) {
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

struct BatchArgs {
    BatchOptions options;
    std::string shard;
};

CLI::App *addBatch(CLI::App &app, BatchArgs &ba) {
    BatchOptions &bo = ba.options;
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
    batch->add_option("INPUTS", bo.inputs, "Audio files, directories (recursed) or glob patterns");
    batch->add_option("--files-from", bo.filesFrom,
                      "A file listing inputs, one per line (- for stdin)");
    batch->add_option("--root", bo.root, "Mirror input paths relative to this directory");
    batch->add_option("--plugin", bo.plugins, "Plugin to run (repeatable)")
        ->allow_extra_args(false)
        ->required();
    batch->add_option("--out-dir", bo.outDir, "Directory of the outputs")->required();
    batch->add_option("--step", bo.step, "Step size in frames (default: as for run)");
    batch->add_option("--block", bo.block, "Block size in frames (default: as for run)");
    batch->add_option("--param", bo.params, "[PLUGIN:]ID=VALUE (repeatable)")
        ->allow_extra_args(false);
    batch->add_option("--output", bo.outputs, "[PLUGIN:]OUTPUT to write (repeatable; default all)")
        ->allow_extra_args(false);
    batch->add_option("--format", bo.format, "csv (default), json, table or labels")
        ->check(CLI::IsMember({"table", "csv", "json", "labels"}));
    batch->add_option("--jobs", bo.jobs, "Worker processes (default: the cores available)");
    batch->add_option("--timeout", bo.timeout,
                      "Seconds per file and plugin before the worker is "
                      "killed (default 3600; 0: none)");
    batch->add_option("--shard", ba.shard, "Do only shard I of N (0-based), e.g. for a job array");
    batch->add_flag("--dry-run", bo.dryRun, "Print what would be done, do nothing");
    batch->add_flag("--force", bo.force, "Redo outputs that are up to date");

    return batch;
}

int doBatch(const CLI::App &batch, BatchArgs &ba) {
    BatchOptions &bo = ba.options;
    // -1 is the batch's "unset"; given by the user it is a negative size like any other.
    if ((batch.count("--step") && bo.step == -1) || (batch.count("--block") && bo.block == -1)) {
        throw UsageError("step and block sizes must be 1 to 2147483647");
    }
    if (!ba.shard.empty()) {
        const auto s = parseShard(ba.shard);
        bo.shardIndex = s.first;
        bo.shardCount = s.second;
    }
    return runBatch(bo);
}

} // namespace

int hostMain(int argc, char **argv) {
    CLI::App app{"mirl-host: runs Mirl feature-extraction plugins on audio and places their "
                 "features in time.",
                 "mirl-host"};
    app.footer(examples);
    app.require_subcommand(1);
    ListArgs l;
    RunArgs a;
    ConformArgs ca;
    BatchArgs ba;
    CLI::App *list = addList(app, l);
    CLI::App *run = addRun(app, a);
    CLI::App *conform = addConform(app, ca);
    CLI::App *batch = addBatch(app, ba);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "mirl-host: " << e.what() << " (see mirl-host --help)" << std::endl;
        return 2;
    }
    a.stepGiven = run->count("--step") > 0;
    a.blockGiven = run->count("--block") > 0;
    a.durationGiven = run->count("--duration") > 0;
    a.rateGiven = run->count("--rate") > 0;
    a.channelsGiven = run->count("--channels") > 0;

    try {
        if (*list) return doList(l);
        if (*conform) return doConform(ca);
        if (*batch) return doBatch(*batch, ba);
        return doRun(a);
    } catch (const HostError &e) {
        std::cerr << "mirl-host: " << e.what() << std::endl;
        return e.exitStatus();
    } catch (const std::bad_alloc &) {
        // Sizes the user chose are checked before the run; what is left is a plugin's or the
        // machine's doing, so say what was under way rather than guess at a cause.
        if (*list)
            std::cerr << "mirl-host: out of memory while listing plugins" << std::endl;
        else if (*run)
            std::cerr << "mirl-host: out of memory while running \"" << a.plugin << "\""
                      << std::endl;
        else
            std::cerr << "mirl-host: out of memory" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "mirl-host: " << e.what() << std::endl;
    }
    return 1;
}

} // namespace MirlHost
