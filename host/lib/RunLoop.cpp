/*
 * Runs plugins over audio, either one on the calling thread or several on threads that share one
 * decoded source. runPlugin checks the user's settings, then creates an instance, sets it up,
 * picks the outputs and tells the sinks. Blocks then go from the reader, through SpectrumMaker
 * when the plugin wants spectra, to process, and Collector passes what comes back to the sinks.
 * Collector and the sinks see the same RunInfo by reference, so its output list must stay
 * unchanged once Collector exists. Errors leave as exceptions, which runPlugins holds back until
 * its threads have ended.
 */
#include "host/lib/RunLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "host/lib/BlockSizes.h"
#include "host/lib/Error.h"
#include "host/lib/Limits.h"
#include "host/lib/ScopedInstance.h"
#include "host/lib/SharedSource.h"
#include "plugin-model/FFT.h"

namespace MirlHost {

namespace {

// Turns a null text field into an empty string, since building a std::string from a null pointer
// is undefined.
std::string str(const char *s) { return s ? s : ""; }

// Stream formatting drops trailing zeros, so messages show 0.5 where std::to_string would give
// 0.500000.
std::string formatNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

} // namespace

namespace {

// Turns the user's text into a value the descriptor allows, or throws BadArgument. A number is
// tried before a value name, so a name that itself reads as a number is taken as the number. Both
// ways then pass the same range and step checks.
float parseParameterValue(const MirlParameterDescriptor &p, const std::string &text) {
    const std::string id = str(p.identifier);
    float value;
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end test turns down "12abc";
    // isfinite turns down "nan" and "inf", which strtod accepts. Empty text needs its own test,
    // because there the end test would succeed with a value of 0.
    if (!text.empty() && *end == '\0' && std::isfinite(parsed)) {
        value = static_cast<float>(parsed);
    } else if (p.isQuantized && p.valueNames) {
        // A quantized parameter's value may also be given by name.
        bool found = false;
        // A null entry ends the names; there is no count.
        for (uint32_t i = 0; p.valueNames[i]; ++i) {
            if (text == p.valueNames[i]) {
                // The name's position counts steps up from the minimum: with minValue 1 and
                // quantizeStep 0.5, the third name has i = 2 and gives 2.
                value = p.minValue + static_cast<float>(i) * p.quantizeStep;
                found = true;
                break;
            }
        }
        if (!found) {
            throw HostError(ErrorKind::BadArgument,
                            "parameter \"" + id + "\": \"" + text +
                                "\" is neither a number nor one of its value names");
        }
    } else {
        throw HostError(ErrorKind::BadArgument,
                        "parameter \"" + id + "\": \"" + text + "\" is not a number");
    }

    // Both limits themselves are allowed. The check uses the value after rounding to float, as
    // that is what the plugin will get.
    if (value < p.minValue || value > p.maxValue) {
        throw HostError(ErrorKind::BadArgument, "parameter \"" + id + "\" value " +
                                                    formatNumber(value) + " is out of range (" +
                                                    formatNumber(p.minValue) + " to " +
                                                    formatNumber(p.maxValue) + ")");
    }
    if (p.isQuantized && p.quantizeStep > 0) {
        // Steps count from minValue, not from zero: with a minimum of 1 and a step of 0.5, 2.5
        // gives 3 and passes, while 2.6 gives 3.2 and is refused. The small tolerance is for steps
        // such as 0.1, which floats hold inexactly.
        const double steps = (static_cast<double>(value) - p.minValue) / p.quantizeStep;
        if (std::fabs(steps - std::round(steps)) > 1e-4) {
            throw HostError(ErrorKind::BadArgument, "parameter \"" + id + "\" value " +
                                                        formatNumber(value) + " is not a step of " +
                                                        formatNumber(p.quantizeStep) + " from " +
                                                        formatNumber(p.minValue));
        }
    }
    return value;
}

// Hann-windows one block and transforms it with the SDK's FFT into blockSize / 2 + 1
// interleaved (re, im) bins, as a frequency-domain plugin expects.
class SpectrumMaker {
public:
    // m_storage has room for three padded arrays plus one spare line, because moving the start up
    // to a line boundary can use up to seven doubles. Each spectrum has blockSize + 2 floats: a
    // block of 8 gives 5 bins of two floats, so 10.
    SpectrumMaker(uint32_t channels, uint32_t blockSize)
        : m_n(blockSize), m_window(blockSize), m_storage(3 * strideOf(blockSize) + kLine),
          m_spectra(channels, std::vector<float>(blockSize + 2)), m_pointers(channels) {
        // The FFT runs fastest on arrays that start on a cache line: from a few thousand
        // points, up to a third less time than at a std::vector's offsets.
        void *at = m_storage.data();
        size_t room = m_storage.size() * sizeof(double);
        // align moves the pointer up to the next line boundary inside m_storage. The other two
        // arrays follow at whole lines from there, so they are aligned too.
        m_re = static_cast<double *>(std::align(kLine * sizeof(double), sizeof(double), at, room));
        m_reOut = m_re + strideOf(blockSize);
        m_imOut = m_reOut + strideOf(blockSize);
        for (uint32_t i = 0; i < m_n; ++i) {
            // Dividing by m_n rather than m_n - 1 makes the window periodic: a block of 4 gets the
            // weights 0, 0.5, 1, 0.5.
            m_window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / m_n);
        }
        // The inner vectors are not resized after this, so the pointers stay valid as long as the
        // object lives.
        for (uint32_t c = 0; c < channels; ++c) m_pointers[c] = m_spectra[c].data();
    }
    SpectrumMaker(const SpectrumMaker &) = delete; // the arrays point into m_storage
    SpectrumMaker &operator=(const SpectrumMaker &) = delete;

    // Takes and returns one pointer per channel. The result lives in m_spectra and is overwritten
    // by the next call, so it has to be used before then. The channels take turns with the same
    // three work arrays, so one object must not serve two threads at a time.
    const float *const *transform(const float *const *input) {
        for (size_t c = 0; c < m_spectra.size(); ++c) {
            for (uint32_t i = 0; i < m_n; ++i) m_re[i] = input[c][i] * m_window[i];
            _MirlPlugin::Mirl::FFT::forward(m_n, m_re, nullptr, m_reOut, m_imOut);
            float *out = m_spectra[c].data();
            // The samples are real, so the bins above m_n / 2 mirror those below and are left out.
            // Both ends are included: a block of 1024 gives bins 0 to 512, written as floats 0 to
            // 1025.
            for (uint32_t k = 0; k <= m_n / 2; ++k) {
                out[2 * k] = static_cast<float>(m_reOut[k]);
                out[2 * k + 1] = static_cast<float>(m_imOut[k]);
            }
        }
        return m_pointers.data();
    }

private:
    static constexpr size_t kLine = 8; // doubles in a 64-byte cache line
    // Rounds up to a whole number of lines, counted in doubles: 10 becomes 16, and 16 stays 16.
    static size_t strideOf(uint32_t n) { return (size_t(n) + kLine - 1) / kLine * kLine; }

    uint32_t m_n;
    std::vector<double> m_window;
    std::vector<double> m_storage;    // the three arrays below, each on a line
    double *m_re, *m_reOut, *m_imOut; // in m_storage

    std::vector<std::vector<float>> m_spectra;
    std::vector<const float *> m_pointers;
};

// The user's parameter settings as (index, value), checked against the descriptor before any
// instance exists.
std::vector<std::pair<int32_t, float>> parameterValuesOf(const MirlPluginDescriptor *d,
                                                         const RunOptions &options) {
    const std::string id = str(d->identifier);
    std::vector<std::pair<int32_t, float>> values;
    // The user's order is kept, and a parameter given twice yields two entries, which runPlugin
    // passes to the plugin in that order.
    for (const auto &pv : options.parameters) {
        int32_t index = -1;
        for (uint32_t i = 0; i < d->parameterCount; ++i) {
            if (pv.first == d->parameters[i]->identifier) index = static_cast<int32_t>(i);
        }
        if (index < 0) {
            std::string names;
            for (uint32_t i = 0; i < d->parameterCount; ++i) {
                names += (names.empty() ? "" : ", ") + std::string(d->parameters[i]->identifier);
            }
            throw HostError(ErrorKind::NotFound,
                            "no parameter \"" + pv.first + "\" in plugin \"" + id +
                                "\"; available: " + (names.empty() ? "none" : names));
        }
        values.push_back({index, parseParameterValue(*d->parameters[index], pv.second)});
    }
    return values;
}

// The step and block of the run, by the host policy, within the limits.
BlockSizes sizesOf(const MirlPluginDescriptor *d, MirlPluginHandle h, const RunOptions &options) {
    const BlockSizes sizes =
        chooseBlockSizes(d->inputDomain, d->getPreferredStepSize(h), d->getPreferredBlockSize(h),
                         options.stepSize, options.blockSize);
    const uint32_t block = sizes.block;
    // runPlugin has already refused a user's blockSize above the limit, so the error here is
    // charged to the plugin.
    if (block > maxBlockSize) {
        throw HostError(ErrorKind::PluginBroken,
                        "plugin \"" + str(d->identifier) + "\" prefers a block of " +
                            std::to_string(block) + " frames, above the limit of " +
                            std::to_string(maxBlockSize) +
                            " (give a block size, e.g. --block 4096)");
    }
    // A power of two has a single bit set, so 2048 & 2047 is 0, while 1536 & 1535 is 1024. That
    // test alone would let 0 and 1 through, hence the lower bound of 2.
    if (d->inputDomain == mirlFrequencyDomain && (block < 2 || (block & (block - 1)) != 0)) {
        // The user's block is theirs to change; a preferred one is the plugin's fault.
        throw HostError(options.blockSize ? ErrorKind::BadArgument : ErrorKind::PluginBroken,
                        "block size " + std::to_string(block) +
                            " is not a power of two; "
                            "frequency-domain plugins need one (use --block N, e.g. 2048)");
    }
    return sizes;
}

// Initialises the instance with the source's channel count brought into the plugin's range,
// and warns about channels it leaves out or mixes down. Returns the channel count.
uint32_t initialiseFor(const MirlPluginDescriptor *d, MirlPluginHandle h, uint32_t sourceChannels,
                       const BlockSizes &sizes,
                       const std::function<void(const std::string &)> &warn) {
    const std::string id = str(d->identifier);
    const uint32_t minChannels = d->getMinChannelCount(h);
    const uint32_t maxChannels = d->getMaxChannelCount(h);
    uint32_t channels = sourceChannels;
    // Moves the count to the nearest one the plugin takes: with a range of 1 to 2, six channels
    // become 2; with a minimum of 2, one channel becomes 2. The reader is later built with this
    // count, not the source's.
    if (channels < minChannels) channels = minChannels;
    if (channels > maxChannels) channels = maxChannels;
    if (!d->initialise(h, channels, sizes.step, sizes.block)) {
        throw HostError(ErrorKind::PluginRefused,
                        "plugin \"" + id + "\" refused " + std::to_string(channels) +
                            " channels, step " + std::to_string(sizes.step) + ", block " +
                            std::to_string(sizes.block) + " (it takes " +
                            std::to_string(minChannels) + " to " + std::to_string(maxChannels) +
                            " channels)");
    }
    // Warnings wait until the plugin has accepted the setup, so a refused run gives just the
    // error. Raising the count gives no warning, since no input is lost.
    if (sourceChannels > channels && channels == 1) {
        warn("the input has " + std::to_string(sourceChannels) + " channels and plugin \"" + id +
             "\" takes one; mixing them down to mono (the mean of all channels)");
    } else if (sourceChannels > channels) {
        // Channels are counted from 1 for the user: six channels into a plugin that takes two are
        // reported as leaving out 3 to 6, and three channels as leaving out 3.
        warn("the input has " + std::to_string(sourceChannels) + " channels and plugin \"" + id +
             "\" takes at most " + std::to_string(channels) + "; using channels 1 to " +
             std::to_string(channels) + " and leaving out " + std::to_string(channels + 1) +
             (sourceChannels > channels + 1 ? " to " + std::to_string(sourceChannels) : ""));
    }
    return channels;
}

// The positions of the outputs asked for (all when none is named), each once, in the order
// asked for.
std::vector<uint32_t> selectOutputs(const std::vector<OutputInfo> &outputs,
                                    const RunOptions &options, const std::string &id,
                                    const std::function<void(const std::string &)> &warn) {
    // Holds positions in the plugin's own output list. Their order here becomes the numbering that
    // the sinks see.
    std::vector<uint32_t> selected;
    auto outputNames = [&] {
        std::string names;
        for (const auto &o : outputs) names += (names.empty() ? "" : ", ") + o.identifier;
        return names.empty() ? std::string("none") : names;
    };
    // Names to skip are checked even when outputs are named as well, so a misspelt one is reported
    // instead of being ignored.
    for (const std::string &skip : options.skipOutputs) {
        bool found = false;
        for (const OutputInfo &o : outputs) found = found || o.identifier == skip;
        if (!found) {
            throw HostError(ErrorKind::NotFound, "no output \"" + skip + "\" in plugin \"" + id +
                                                     "\"; available: " + outputNames());
        }
    }
    if (options.outputs.empty()) {
        // Large grids are set aside rather than dropped at once, because leaving them out depends
        // on whether anything else remains.
        std::vector<uint32_t> large;
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            const auto &skip = options.skipOutputs;
            if (std::find(skip.begin(), skip.end(), outputs[i].identifier) != skip.end()) continue;
            (options.leaveOutLargeGrids && isLargeGrid(outputs[i]) ? large : selected).push_back(i);
        }
        // When only large grids remain they are written after all, without a warning: a plugin
        // whose one output is a spectrum of 1025 bins would otherwise give nothing.
        if (selected.empty()) {
            selected = large;
        } else if (!large.empty()) {
            std::string names;
            for (uint32_t i : large)
                names += (names.empty() ? "\"" : ", \"") + outputs[i].identifier + "\"";
            warn("leaving out " + names + " of plugin \"" + id + "\" (grids of more than " +
                 std::to_string(maxDefaultGridBins) +
                 " bins are written only when named: add --output ID for each)");
        }
        if (selected.empty())
            throw HostError(ErrorKind::BadArgument,
                            "--skip-output leaves plugin \"" + id + "\" no output");
    }
    // The result follows the order of the names, and repeats are dropped: "b", "a", "b" gives b,
    // then a. Without that, a sink would get the same features twice.
    for (const std::string &want : options.outputs) {
        bool found = false;
        for (uint32_t i = 0; i < outputs.size() && !found; ++i) {
            if (outputs[i].identifier == want) {
                found = true;
                bool already = false;
                for (uint32_t s : selected) already = already || s == i;
                if (!already) selected.push_back(i);
            }
        }
        if (!found) {
            throw HostError(ErrorKind::NotFound, "no output \"" + want + "\" in plugin \"" + id +
                                                     "\"; available: " + outputNames());
        }
    }
    return selected;
}

// Places each selected output's features of one call and hands them to the sinks.
class Collector {
public:
    // Keeps references to id, run and sinks, so all three must outlive it. The placers are made in
    // the order of run.outputs, so one index serves both.
    Collector(const std::string &id, const RunInfo &run, uint32_t outputCount,
              const std::vector<FeatureSink *> &sinks,
              std::function<void(const std::string &)> warn)
        : m_id(id), m_run(run), m_outputCount(outputCount), m_sinks(sinks),
          m_warn(std::move(warn)) {
        for (const RunOutput &o : run.outputs) {
            OutputTiming timing;
            timing.sampleType = o.info.sampleType;
            timing.sampleRate = o.info.sampleRate;
            timing.hasDuration = o.info.hasDuration;
            m_placers.emplace_back(timing);
        }
    }

    // Two numberings meet here: s is the position in the selection, used by placers and sinks, and
    // output.index the position in the plugin's own lists. With outputs 2 and 0 selected, s = 0
    // reads lists[2]. Null lists count as a call without features.
    void collect(const MirlFeatureList *lists, Nanoseconds blockTime) {
        if (!lists) return;
        for (size_t s = 0; s < m_placers.size(); ++s) {
            const RunOutput &output = m_run.outputs[s];
            if (output.index >= m_outputCount) continue;
            m_placed.clear();
            // Only the placing is wrapped, so a HostError from a sink or a warning callback keeps
            // its own kind and text.
            try {
                m_placers[s].place(lists[output.index], blockTime, m_placed);
            } catch (const HostError &e) {
                throw HostError(ErrorKind::PluginBroken,
                                "plugin \"" + m_id + "\" is broken: output \"" +
                                    output.info.identifier + "\", " + e.what());
            }
            // Called after placing and before the sinks, so a warning comes ahead of the features
            // it concerns.
            warnOnce(s);
            for (const PlacedFeature &f : m_placed) {
                for (FeatureSink *sink : m_sinks) sink->add(s, f);
            }
        }
    }

private:
    void warnOnce(size_t s) {
        const OutputInfo &info = m_run.outputs[s].info;
        if (m_placers[s].takeMissingTimestampWarning()) {
            m_warn("output \"" + info.identifier +
                   "\" has variable-rate features without a timestamp; placing them at "
                   "their block's time");
        }
        if (m_placers[s].takeNoGridWarning()) {
            m_warn("output \"" + info.identifier + "\" has a fixed sample rate of " +
                   formatNumber(info.sampleRate) +
                   " Hz, which gives no grid (it must be above 0 and at most " +
                   formatNumber(maxGridSampleRate) +
                   " Hz); placing its features like variable-rate ones");
        }
    }

    const std::string &m_id;
    const RunInfo &m_run;
    uint32_t m_outputCount;
    const std::vector<FeatureSink *> &m_sinks;
    std::function<void(const std::string &)> m_warn;
    std::vector<OutputPlacer> m_placers;
    // Reused for every list, so that a block's features cost no allocation beyond their own.
    std::vector<PlacedFeature> m_placed;
};

} // namespace

RunInfo runPlugin(const MirlPluginDescriptor *d, const std::string &library, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks) {
    const std::string id = str(d->identifier);
    // Runs on the thread of this run, so a callback shared by several runs of runPlugins can be
    // called from several threads at once.
    const std::function<void(const std::string &)> warn = [&](const std::string &message) {
        if (options.warn)
            options.warn(message);
        else
            std::cerr << "warning: " << message << std::endl;
    };
    RunInfo result;
    result.library = library;
    result.pluginIdentifier = id;
    result.pluginName = str(d->name);
    result.inputDomain = d->inputDomain;
    result.sampleRate = source.sampleRate();
    result.expectedFrames = source.frames();

    // Checked before the instance exists, like the parameters below, so a mistake in these
    // settings costs no instantiation.
    if (options.blockSize > maxBlockSize) {
        throw HostError(ErrorKind::BadArgument,
                        describeLimitProblem("block size", options.blockSize, maxBlockSize) +
                            " frames (use --block N with N <= " + std::to_string(maxBlockSize) +
                            ")");
    }
    const std::vector<std::pair<int32_t, float>> parameterValues = parameterValuesOf(d, options);
    ScopedInstance instance(d, d->instantiate(d, static_cast<float>(source.sampleRate())));
    if (!instance.get()) {
        throw HostError(ErrorKind::PluginRefused, "plugin \"" + id + "\" returned no instance at " +
                                                      std::to_string(source.sampleRate()) + " Hz");
    }
    const MirlPluginHandle h = instance.get();
    // Parameters go in before the sizes are asked for, so a preferred step or block that depends
    // on a parameter reflects the user's values.
    for (const auto &pv : parameterValues) d->setParameter(h, pv.first, pv.second);

    const BlockSizes sizes = sizesOf(d, h, options);
    const uint32_t channels = initialiseFor(d, h, source.channels(), sizes, warn);
    result.channels = channels;
    result.stepSize = sizes.step;
    result.blockSize = sizes.block;

    // Asked for only after initialise, so a descriptor that depends on the channel count or block
    // size, such as a spectrum's bin count, is the one for this run.
    const std::vector<OutputInfo> outputs = fetchOutputs(d, h);
    for (uint32_t i : selectOutputs(outputs, options, id, warn)) {
        RunOutput r;
        r.index = i;
        r.info = outputs[i];
        result.outputs.push_back(std::move(r));
    }
    for (FeatureSink *sink : sinks) sink->begin(result);

    // The count is that of all the plugin's outputs, not of the selection, because the returned
    // lists are indexed by the plugin's own positions.
    Collector collector(id, result, static_cast<uint32_t>(outputs.size()), sinks, warn);
    BlockReader reader(source, channels, sizes.step, sizes.block);
    // Stays null for time-domain plugins, which get the reader's samples directly.
    std::unique_ptr<SpectrumMaker> spectra;
    if (d->inputDomain == mirlFrequencyDomain)
        spectra.reset(new SpectrumMaker(channels, sizes.block));
    const uint32_t rate = source.sampleRate();
    int64_t nextStart = 0;
    while (reader.next()) {
        // Each time is worked out from the frame number rather than by adding up steps, so
        // rounding errors do not pile up.
        const Nanoseconds t = frameToNanoseconds(reader.blockStart(), rate);
        const float *const *input =
            spectra ? spectra->transform(reader.channels()) : reader.channels();
        // The time is split into whole seconds and the nanoseconds left over: frame 66150 at 44100
        // Hz is 1500000000 ns, passed as 1 and 500000000.
        const MirlFeatureList *lists = d->process(h, input, static_cast<int32_t>(t / 1000000000),
                                                  static_cast<int32_t>(t % 1000000000));
        collector.collect(lists, t);
        ++result.blocks;
        // With a step of 512 and a last block at frame 1024, the remaining features get the time
        // of frame 1536. For an input without blocks it stays 0.
        nextStart = reader.blockStart() + sizes.step;
        if (options.progress) options.progress(reader.framesRead());
    }
    result.inputFrames = reader.framesRead();
    // Features that come at the end are placed as though in the block after the last one.
    collector.collect(d->getRemainingFeatures(h), frameToNanoseconds(nextStart, rate));
    for (FeatureSink *sink : sinks) sink->finish(result);
    return result;
}

std::vector<RunInfo> runPlugins(const std::vector<PluginRun> &runs, AudioSource &source,
                                const std::vector<std::function<void(AudioSource &)>> &readers) {
    if (runs.size() == 1 && readers.empty()) {
        return {
            runPlugin(runs[0].descriptor, runs[0].library, source, runs[0].options, runs[0].sinks)};
    }
    // Plugins come first in the numbering and readers after them: with two runs and one reader, i
    // = 2 is readers[0].
    const size_t total = runs.size() + readers.size();
    SharedSource shared(source, total);
    // Every view exists before any thread starts: one that never starts releases its place
    // when its view goes, rather than holding the others back for ever.
    std::vector<std::unique_ptr<AudioSource>> views;
    for (size_t i = 0; i < total; ++i) views.push_back(shared.reader(i));
    // Sized before the threads start, so no element moves. Each thread writes just its own
    // element, and the joins make the results visible here without a lock.
    std::vector<RunInfo> results(runs.size());
    std::vector<std::exception_ptr> failures(total);
    std::vector<std::thread> threads;
    // An exception that left a thread's function would end the program, so a failure is stored and
    // rethrown after the joins.
    auto work = [&](size_t i, AudioSource *view) {
        try {
            if (i < runs.size()) {
                const PluginRun &r = runs[i];
                results[i] = runPlugin(r.descriptor, r.library, *view, r.options, r.sinks);
            } else {
                readers[i - runs.size()](*view);
            }
        } catch (...) {
            failures[i] = std::current_exception();
        }
        // Deleting the view here, after success and failure alike, gives up this thread's place in
        // the shared source at once. Otherwise a run that stopped early would hold the others
        // back.
        delete view;
    };
    try {
        for (size_t i = 0; i < total; ++i) {
            threads.emplace_back(work, i, views[i].get());
            // Ownership passes only once the thread exists, so a failed start leaves the view in
            // views. release just drops the pointer and does not touch the view, which the thread
            // may already have deleted.
            views[i].release();
        }
    } catch (...) {
        // Views without a thread have to go before the joins, or the started threads could wait
        // for them for ever. The joins are needed because the threads use locals of this function.
        views.clear();
        for (std::thread &t : threads) t.join();
        throw;
    }
    for (std::thread &t : threads) t.join();
    for (const std::exception_ptr &f : failures) {
        if (f) std::rethrow_exception(f);
    }
    return results;
}

} // namespace MirlHost
