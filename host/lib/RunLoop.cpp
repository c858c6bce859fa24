#include "host/lib/RunLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "host/lib/BlockSizes.h"
#include "host/lib/Error.h"
#include "host/lib/Limits.h"
#include "host/lib/ScopedInstance.h"
#include "plugin-model/FFT.h"

namespace MirlHost {

namespace {

std::string str(const char *s) { return s ? s : ""; }

std::string formatNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

} // namespace

namespace {

float parseParameterValue(const MirlParameterDescriptor &p, const std::string &text) {
    const std::string id = str(p.identifier);
    float value;
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0' && std::isfinite(parsed)) {
        value = static_cast<float>(parsed);
    } else if (p.isQuantized && p.valueNames) {
        // A quantized parameter's value may also be given by name.
        bool found = false;
        for (uint32_t i = 0; p.valueNames[i]; ++i) {
            if (text == p.valueNames[i]) {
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

    if (value < p.minValue || value > p.maxValue) {
        throw HostError(ErrorKind::BadArgument, "parameter \"" + id + "\" value " +
                                                    formatNumber(value) + " is out of range (" +
                                                    formatNumber(p.minValue) + " to " +
                                                    formatNumber(p.maxValue) + ")");
    }
    if (p.isQuantized && p.quantizeStep > 0) {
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
    SpectrumMaker(uint32_t channels, uint32_t blockSize)
        : m_n(blockSize), m_window(blockSize), m_re(blockSize), m_reOut(blockSize),
          m_imOut(blockSize), m_spectra(channels, std::vector<float>(blockSize + 2)),
          m_pointers(channels) {
        for (uint32_t i = 0; i < m_n; ++i) {
            m_window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / m_n);
        }
        for (uint32_t c = 0; c < channels; ++c) m_pointers[c] = m_spectra[c].data();
    }

    const float *const *transform(const float *const *input) {
        for (size_t c = 0; c < m_spectra.size(); ++c) {
            for (uint32_t i = 0; i < m_n; ++i) m_re[i] = input[c][i] * m_window[i];
            _MirlPlugin::Mirl::FFT::forward(m_n, m_re.data(), nullptr, m_reOut.data(),
                                            m_imOut.data());
            float *out = m_spectra[c].data();
            for (uint32_t k = 0; k <= m_n / 2; ++k) {
                out[2 * k] = static_cast<float>(m_reOut[k]);
                out[2 * k + 1] = static_cast<float>(m_imOut[k]);
            }
        }
        return m_pointers.data();
    }

private:
    uint32_t m_n;
    std::vector<double> m_window, m_re, m_reOut, m_imOut;
    std::vector<std::vector<float>> m_spectra;
    std::vector<const float *> m_pointers;
};

} // namespace

RunInfo runPlugin(const MirlPluginDescriptor *d, const std::string &library, AudioSource &source,
                  const RunOptions &options, const std::vector<FeatureSink *> &sinks) {
    const std::string id = str(d->identifier);
    auto warn = [&](const std::string &message) {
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

    if (options.blockSize > maxBlockSize) {
        throw HostError(ErrorKind::BadArgument,
                        describeLimitProblem("block size", options.blockSize, maxBlockSize) +
                            " frames (use --block N with N <= " + std::to_string(maxBlockSize) +
                            ")");
    }
    // Check what the user asked for against the descriptor before any instance exists.
    std::vector<std::pair<int32_t, float>> parameterValues;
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
        parameterValues.push_back({index, parseParameterValue(*d->parameters[index], pv.second)});
    }
    ScopedInstance instance(d, d->instantiate(d, static_cast<float>(source.sampleRate())));
    if (!instance.get()) {
        throw HostError(ErrorKind::PluginRefused, "plugin \"" + id + "\" returned no instance at " +
                                                      std::to_string(source.sampleRate()) + " Hz");
    }
    const MirlPluginHandle h = instance.get();
    for (const auto &pv : parameterValues) d->setParameter(h, pv.first, pv.second);

    const BlockSizes sizes =
        chooseBlockSizes(d->inputDomain, d->getPreferredStepSize(h), d->getPreferredBlockSize(h),
                         options.stepSize, options.blockSize);
    const uint32_t block = sizes.block, step = sizes.step;
    if (block > maxBlockSize) {
        throw HostError(ErrorKind::PluginBroken,
                        "plugin \"" + id + "\" prefers a block of " + std::to_string(block) +
                            " frames, above the limit of " + std::to_string(maxBlockSize) +
                            " (give a block size, e.g. --block 4096)");
    }
    if (d->inputDomain == mirlFrequencyDomain && (block < 2 || (block & (block - 1)) != 0)) {
        // The user's block is theirs to change; a preferred one is the plugin's fault.
        throw HostError(options.blockSize ? ErrorKind::BadArgument : ErrorKind::PluginBroken,
                        "block size " + std::to_string(block) +
                            " is not a power of two; "
                            "frequency-domain plugins need one (use --block N, e.g. 2048)");
    }

    const uint32_t minChannels = d->getMinChannelCount(h);
    const uint32_t maxChannels = d->getMaxChannelCount(h);
    const uint32_t sourceChannels = source.channels();
    uint32_t channels = sourceChannels;
    if (channels < minChannels) channels = minChannels;
    if (channels > maxChannels) channels = maxChannels;
    if (!d->initialise(h, channels, step, block)) {
        throw HostError(ErrorKind::PluginRefused,
                        "plugin \"" + id + "\" refused " + std::to_string(channels) +
                            " channels, step " + std::to_string(step) + ", block " +
                            std::to_string(block) + " (it takes " + std::to_string(minChannels) +
                            " to " + std::to_string(maxChannels) + " channels)");
    }
    if (sourceChannels > channels && channels == 1) {
        warn("the input has " + std::to_string(sourceChannels) + " channels and plugin \"" + id +
             "\" takes one; mixing them down to mono (the mean of all channels)");
    } else if (sourceChannels > channels) {
        warn("the input has " + std::to_string(sourceChannels) + " channels and plugin \"" + id +
             "\" takes at most " + std::to_string(channels) + "; using channels 1 to " +
             std::to_string(channels) + " and leaving out " + std::to_string(channels + 1) +
             (sourceChannels > channels + 1 ? " to " + std::to_string(sourceChannels) : ""));
    }
    result.channels = channels;
    result.stepSize = step;
    result.blockSize = block;

    const std::vector<OutputInfo> outputs = fetchOutputs(d, h);
    std::vector<uint32_t> selected;
    if (options.outputs.empty()) {
        for (uint32_t i = 0; i < outputs.size(); ++i) selected.push_back(i);
    }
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
            std::string names;
            for (const auto &o : outputs) names += (names.empty() ? "" : ", ") + o.identifier;
            throw HostError(ErrorKind::NotFound,
                            "no output \"" + want + "\" in plugin \"" + id +
                                "\"; available: " + (names.empty() ? "none" : names));
        }
    }

    std::vector<OutputPlacer> placers;
    for (uint32_t i : selected) {
        RunOutput r;
        r.index = i;
        r.info = outputs[i];
        result.outputs.push_back(std::move(r));
        OutputTiming timing;
        timing.sampleType = outputs[i].sampleType;
        timing.sampleRate = outputs[i].sampleRate;
        timing.hasDuration = outputs[i].hasDuration;
        placers.emplace_back(timing);
    }
    for (FeatureSink *sink : sinks) sink->begin(result);

    const uint32_t outputCount = static_cast<uint32_t>(outputs.size());
    // Reused for every list, so that a block's features cost no allocation beyond their own.
    std::vector<PlacedFeature> placed;
    auto collect = [&](const MirlFeatureList *lists, Nanoseconds blockTime) {
        if (!lists) return;
        for (size_t s = 0; s < placers.size(); ++s) {
            const uint32_t i = result.outputs[s].index;
            if (i >= outputCount) continue;
            placed.clear();
            try {
                placers[s].place(lists[i], blockTime, placed);
            } catch (const HostError &e) {
                throw HostError(ErrorKind::PluginBroken,
                                "plugin \"" + id + "\" is broken: output \"" +
                                    result.outputs[s].info.identifier + "\", " + e.what());
            }
            if (placers[s].takeMissingTimestampWarning()) {
                warn("output \"" + result.outputs[s].info.identifier +
                     "\" has variable-rate features without a timestamp; placing them at "
                     "their block's time");
            }
            if (placers[s].takeNoGridWarning()) {
                warn("output \"" + result.outputs[s].info.identifier +
                     "\" has a fixed sample rate of " +
                     formatNumber(result.outputs[s].info.sampleRate) +
                     " Hz, which gives no grid (it must be above 0 and at most " +
                     formatNumber(maxGridSampleRate) +
                     " Hz); placing its features like variable-rate ones");
            }
            for (const PlacedFeature &f : placed) {
                for (FeatureSink *sink : sinks) sink->add(s, f);
            }
        }
    };

    BlockReader reader(source, channels, step, block);
    std::unique_ptr<SpectrumMaker> spectra;
    if (d->inputDomain == mirlFrequencyDomain) spectra.reset(new SpectrumMaker(channels, block));
    const uint32_t rate = source.sampleRate();
    int64_t nextStart = 0;
    while (reader.next()) {
        const Nanoseconds t = frameToNanoseconds(reader.blockStart(), rate);
        const float *const *input =
            spectra ? spectra->transform(reader.channels()) : reader.channels();
        const MirlFeatureList *lists = d->process(h, input, static_cast<int32_t>(t / 1000000000),
                                                  static_cast<int32_t>(t % 1000000000));
        collect(lists, t);
        ++result.blocks;
        nextStart = reader.blockStart() + step;
        if (options.progress) options.progress(reader.framesRead());
    }
    result.inputFrames = reader.framesRead();
    // Features that come at the end are placed as though in the block after the last one.
    collect(d->getRemainingFeatures(h), frameToNanoseconds(nextStart, rate));
    for (FeatureSink *sink : sinks) sink->finish(result);
    return result;
}

} // namespace MirlHost
