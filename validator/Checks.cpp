/*
 * Runs a table of checks against a plugin library and turns each one into an Outcome. A check gets
 * a Context with the library path, plugin index and seed. If it runs plugin code, it opens the
 * library for itself, takes a descriptor, creates an Instance, initialises it and drives it
 * through a Runner before looking at the captured features. Problems travel as exceptions: require
 * and fail throw TestFailure, TestSkip stops a check that cannot apply, and a plain return is a
 * pass. runTest catches these and turns a pass that left warnings into a Warning.
 */
#include "validator/Checks.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "host/lib/Limits.h"
#include "validator/Driver.h"
#include "validator/ElfSymbols.h"
#include "validator/Resources.h"

namespace MirlValidate {

namespace {

// Ceiling for the count in pluginCount, so that an entry point that answers every index cannot
// keep it looping. A count equal to this value means that no null was seen at indices 0 to 4095.
const uint32_t maxPluginsPerLibrary = 4096;
const char *const entryPointName = "mirlGetPluginDescriptor";

[[noreturn]] void fail(const std::string &why) { throw TestFailure(why); }
// The caller builds the message before the call, even when the condition holds, so every
// expression in it must be valid in the passing case too. Checks that guard against null or a bad
// index therefore come before the ones whose messages use the value.
void require(bool condition, const std::string &why) {
    if (!condition) fail(why);
}

// Takes null because failure messages are built from raw descriptor pointers, and making a
// std::string from null is undefined.
std::string quoted(const char *text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

// Lists the first `limit` parts and counts the rest: seven parts with the default limit give five
// texts and then "; and 2 more". An empty list gives an empty string.
std::string joined(const std::vector<std::string> &parts, size_t limit = 5) {
    std::string out;
    for (size_t i = 0; i < parts.size() && i < limit; ++i) out += (i ? "; " : "") + parts[i];
    if (parts.size() > limit) out += "; and " + std::to_string(parts.size() - limit) + " more";
    return out;
}

// Compares against plain character ranges rather than the isalnum family, so the locale has no say
// in the result. Null and the empty string are both refused.
bool wellFormedIdentifier(const char *id) {
    if (!id || !*id) return false;
    for (const char *p = id; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Counts up to the first null answer, so the result is also the first index past the last plugin.
// Plugins behind a gap in the indices are not counted.
uint32_t pluginCount(const MirlHost::PluginLibrary &library) {
    uint32_t n = 0;
    while (n < maxPluginsPerLibrary && library.entryPoint()(MIRL_API_VERSION, n)) ++n;
    return n;
}

// The index is not checked here: o must be below outputs.size().
std::string outputName(const std::vector<OutputInfo> &outputs, uint32_t o) {
    return "output " + std::to_string(o) + " \"" + outputs[o].identifier + "\"";
}

// A negative call number marks a feature that came from the end of the stream rather than from a
// process call.
std::string whenOf(const CapturedFeature &f) {
    return f.call < 0 ? "the remaining features" : "block " + std::to_string(f.call);
}

// One finished run: what the instance said about its outputs and everything it produced.
struct RunResult {
    Signal signal = Signal::Music;
    Config config;
    std::vector<OutputInfo> outputs;
    std::vector<CapturedFeature> features;
    // Filled in the order of the runner's placers and read by output number in outputsTimestamps,
    // so it needs one entry for each output.
    std::vector<uint64_t> missingByOutput;
};

// The result owns its vectors, so it can be read after the runner and the instance are gone. The
// runner is declared after the instance and is therefore destroyed first. finish comes before the
// features are read, so that those from the end of the stream are among them.
RunResult runOnce(const MirlPluginDescriptor *d, float rate, const Config &config, Signal signal,
                  uint64_t seed, uint32_t blocks) {
    Instance instance(d, rate);
    initialiseOrFail(instance, config);
    Runner runner(instance, config, signal, seed);
    runner.process(blocks);
    runner.finish();
    RunResult r;
    r.signal = signal;
    r.config = config;
    r.outputs = runner.outputs();
    r.features = runner.features();
    for (const auto &p : runner.placers()) r.missingByOutput.push_back(p.missingTimestampCount());
    return r;
}

// The runs every output check reads: the fewest channels, and the most (up to 16) when the
// plugin takes more, so that bin counts that follow the channel count are seen.
std::vector<RunResult> standardRuns(const Context &ctx, const MirlPluginDescriptor *d) {
    std::vector<RunResult> runs;
    Config config;
    uint32_t maxChannels = 1;
    {
        // The probe lives in a scope of its own, so it is cleaned up before the instances under
        // test are made.
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
        maxChannels = std::min<uint32_t>(16, d->getMaxChannelCount(probe.handle()));
    }
    runs.push_back(runOnce(d, 44100.0f, config, Signal::Music, ctx.seed, 64));
    // A plugin taking 1 to 32 channels runs with 1 and then 16. One that takes exactly 2 gets a
    // single run, and so does one whose fewest is 20, because the cap of 16 is not above 20.
    if (maxChannels > config.channels) {
        config.channels = maxChannels;
        runs.push_back(runOnce(d, 44100.0f, config, Signal::Music, ctx.seed, 16));
    }
    return runs;
}

// Seconds of each contract signal; enough for onsets, several bursts and a whole sweep.
const double contractSeconds = 4.0;
// Samples of block data one contract run may make, so that a plugin asking for huge blocks
// with a tiny step gets a shorter run rather than one that takes minutes.
const uint64_t contractSampleBudget = uint64_t(1) << 23;

// For the output-contract checks: each contract signal at the fewest channels, then at the
// most (up to 16) when the plugin takes more, so that bin counts that follow the channel count
// are seen. One run at a time is kept, so long runs of wide outputs cost little memory.
template <typename Check>
void forEachContractRun(const Context &ctx, const MirlPluginDescriptor *d, Check check) {
    Config config;
    uint32_t maxChannels = 1;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
        maxChannels = std::min<uint32_t>(16, d->getMaxChannelCount(probe.handle()));
    }
    // The list holds its own copy of the first configuration, so changing config.channels below
    // does not alter it.
    std::vector<Config> configs = {config};
    if (maxChannels > config.channels) {
        config.channels = maxChannels;
        configs.push_back(config);
    }
    for (const Config &c : configs) {
        // Blocks needed to advance through the whole signal, rounded up. With a step of 1024 this
        // is 176400 / 1024 = 172.3, so 173 blocks. Step size, block size and channel count must
        // all be non-zero in this and the next line.
        const uint64_t wanted = uint64_t(std::ceil(contractSeconds * 44100.0 / c.stepSize));
        // The block size is widened before the multiplication so that the product cannot wrap at
        // 32 bits. A block of 16384 samples on 16 channels leaves 8388608 / 262144 = 32 blocks,
        // whatever the step asks for.
        const uint64_t affordable = contractSampleBudget / (uint64_t(c.blockSize) * c.channels);
        // At least two blocks run even when the budget allows fewer, so a second process call,
        // with whatever state the first one left, is still seen.
        const uint32_t blocks = uint32_t(std::max<uint64_t>(2, std::min(wanted, affordable)));
        for (Signal s : contractSignals()) {
            noteProgress(std::string(signalName(s)) + " input, " + std::to_string(c.channels) +
                         " channel(s)");
            // The result is a temporary that ends with this statement, so the check must not keep
            // references into it. A check that throws ends the remaining signals and
            // configurations as well.
            check(runOnce(d, 44100.0f, c, s, ctx.seed, blocks));
        }
    }
}

// " (full-scale noise input, 2 channel(s))", for the end of a message.
std::string runName(const RunResult &r) {
    return std::string(" (") + signalName(r.signal) + " input, " +
           std::to_string(r.config.channels) + " channel(s))";
}

// Describes the first NaN or infinite value in capture order and stops there; an empty string
// means that none was found. It reads only the outputs and features of the result, so a caller may
// leave the other fields at their defaults.
std::string nonFiniteProblem(const RunResult &r, const char *signal) {
    for (const CapturedFeature &f : r.features) {
        for (size_t v = 0; v < f.values.size(); ++v) {
            if (std::isfinite(f.values[v])) continue;
            std::ostringstream s;
            s << outputName(r.outputs, f.output) << " gave " << f.values[v] << " (value " << v
              << " of a feature in " << whenOf(f) << ") for " << signal << " input";
            return s.str();
        }
    }
    return "";
}

// ---- library ----

void libraryLoad(const Context &ctx, Outcome &out) {
    auto library = openLibrary(ctx.libraryPath);
    const uint32_t n = pluginCount(*library);
    // The count reaches the ceiling only when every index below it was answered, so this test has
    // to come before the list is built.
    require(n < maxPluginsPerLibrary, "the entry point never returned null (asked up to index " +
                                          std::to_string(maxPluginsPerLibrary) + ")");
    require(n > 0, "the library offers no plugins: index 0 gives null");
    for (uint32_t i = 0; i < n; ++i) {
        const MirlPluginDescriptor *d = library->entryPoint()(MIRL_API_VERSION, i);
        // A null or empty identifier is recorded by index, such as "#3", rather than left out.
        // Positions in out.plugins therefore stay equal to plugin indices.
        out.plugins.push_back(d->identifier && *d->identifier ? d->identifier
                                                              : "#" + std::to_string(i));
    }
}

void libraryExports(const Context &ctx, Outcome &) {
    std::vector<std::string> names;
    std::string error;
    // require takes its message by reference, so it sees the text that the read has put into
    // `error`, although both are arguments of the same call.
    require(readExportedSymbols(ctx.libraryPath, names, error), error);
    require(std::find(names.begin(), names.end(), entryPointName) != names.end(),
            std::string("does not export ") + entryPointName);
    // Gathered in full before failing, so that the message can give the total as well as the first
    // five names.
    std::vector<std::string> extra;
    for (const std::string &n : names)
        if (n != entryPointName) extra.push_back(n);
    require(extra.empty(), std::to_string(extra.size()) + " exported symbol(s) besides " +
                               entryPointName + ": " + joined(extra) +
                               " (hide them, e.g. with a linker version script)");
}

void libraryEntryRefusals(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlGetPluginDescriptorFunction entry = library->entryPoint();
    const uint32_t n = pluginCount(*library);
    // Only indices that the current version answers are tried, so a null here can come only from
    // the version being refused.
    for (uint32_t i = 0; i < n; ++i)
        require(entry(0, i) == nullptr,
                "host API version 0 was answered with a descriptor for index " + std::to_string(i));
    // With three plugins these are 3, 4, 103 and 4294967295. The last one reads as -1 when taken
    // as signed, so it finds an entry point whose bounds test is a signed "index < count".
    const uint32_t past[] = {n, n + 1, n + 100, 0xffffffffu};
    for (uint32_t index : past)
        require(entry(MIRL_API_VERSION, index) == nullptr,
                "index " + std::to_string(index) + " past the last plugin (" + std::to_string(n) +
                    " offered) was answered with a descriptor");
}

void libraryStablePointers(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlGetPluginDescriptorFunction entry = library->entryPoint();
    const uint32_t n = pluginCount(*library);
    // Addresses are compared, not contents: an equal descriptor at a new address fails too.
    std::vector<const MirlPluginDescriptor *> first;
    for (uint32_t i = 0; i < n; ++i) first.push_back(entry(MIRL_API_VERSION, i));
    // Asking in the other order catches a library that reuses one buffer for all indices.
    for (uint32_t i = n; i-- > 0;)
        require(entry(MIRL_API_VERSION, i) == first[i],
                "index " + std::to_string(i) + " gave a different pointer the second time");
}

// ---- descriptor ----

void descriptorApiVersion(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    // The descriptor checks take the raw descriptor because its fields are what is being tested.
    // The later checks go through usableDescriptor and then follow parameter pointers and call
    // functions with no null checks of their own.
    const MirlPluginDescriptor *d = rawDescriptor(*library, ctx.pluginIndex);
    require(d->mirlApiVersion == MIRL_API_VERSION,
            "mirlApiVersion is " + std::to_string(d->mirlApiVersion) + ", expected " +
                std::to_string(MIRL_API_VERSION));
}

void descriptorStrings(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = rawDescriptor(*library, ctx.pluginIndex);
    // Problems are gathered rather than thrown one by one, so a single run shows several of them;
    // joined prints the first five and counts the rest.
    std::vector<std::string> problems;
    const struct {
        const char *text;
        const char *field;
    } fields[] = {
        {d->identifier, "identifier"}, {d->name, "name"},           {d->description, "description"},
        {d->maker, "maker"},           {d->copyright, "copyright"},
    };
    for (const auto &f : fields)
        if (!f.text) problems.push_back(std::string(f.field) + " is null");
    // The count is judged before the array is touched, because a wild count would send the loop
    // below past the end of the array. Only a plausible count with a non-null array, or a count of
    // zero, reaches that loop.
    const std::string tooMany = MirlHost::describeLimitProblem("parameterCount", d->parameterCount,
                                                               MirlHost::maxParameters);
    if (!tooMany.empty()) {
        problems.push_back(tooMany);
    } else if (d->parameterCount > 0 && !d->parameters) {
        problems.push_back("parameters is null for " + std::to_string(d->parameterCount) +
                           " parameters");
    } else {
        for (uint32_t i = 0; i < d->parameterCount; ++i) {
            const MirlParameterDescriptor *p = d->parameters[i];
            const std::string which = "parameter " + std::to_string(i);
            // With no parameter there are no strings to look at, so the null entry is noted and
            // the walk goes on to the next one.
            if (!p) {
                problems.push_back(which + " is null");
                continue;
            }
            const struct {
                const char *text;
                const char *field;
            } pf[] = {
                {p->identifier, "identifier"},
                {p->name, "name"},
                {p->description, "description"},
                {p->unit, "unit"},
            };
            for (const auto &f : pf)
                if (!f.text) problems.push_back(which + " " + f.field + " is null");
        }
    }
    // A null array is accepted when the count is zero, since the loop in the other branch then
    // makes no pass.
    if (d->programCount > 0 && !d->programs) {
        problems.push_back("programs is null for " + std::to_string(d->programCount) + " programs");
    } else {
        for (uint32_t i = 0; i < d->programCount; ++i)
            if (!d->programs[i]) problems.push_back("program " + std::to_string(i) + " is null");
    }
    require(problems.empty(), joined(problems));
}

void descriptorFunctions(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = rawDescriptor(*library, ctx.pluginIndex);
    const std::vector<std::string> missing = MirlHost::nullDescriptorFunctions(*d);
    // The limit is raised to 18 so that every missing function is named, where the default would
    // stop after five.
    require(missing.empty(), "null function pointer(s): " + joined(missing, 18));
    // The domain is taken as a plain integer, so a value outside the enum can be compared and
    // printed.
    const int32_t domain = MirlHost::rawInputDomain(*d);
    require(domain == mirlTimeDomain || domain == mirlFrequencyDomain,
            "inputDomain is " + std::to_string(domain) + ", neither 0 nor 1");
}

void descriptorIdentifier(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = rawDescriptor(*library, ctx.pluginIndex);
    require(d->identifier != nullptr, "identifier is null");
    require(wellFormedIdentifier(d->identifier),
            "identifier " + quoted(d->identifier) +
                " is empty or has characters other than letters, digits, '-' and '_'");
    // Every other plugin in the library is compared with this one, so a shared identifier is
    // reported for both of its owners when each is tested.
    const uint32_t n = pluginCount(*library);
    for (uint32_t i = 0; i < n; ++i) {
        if (i == ctx.pluginIndex) continue;
        // Another plugin's null identifier is passed over because strcmp must not be given null;
        // it fails this check when that plugin is the one under test.
        const MirlPluginDescriptor *other = library->entryPoint()(MIRL_API_VERSION, i);
        require(!other->identifier || std::strcmp(other->identifier, d->identifier) != 0,
                "identifier " + quoted(d->identifier) + " is also used by plugin index " +
                    std::to_string(i));
    }
}

// ---- parameters ----

// Number of values a quantized parameter takes, or 0 when its range and step make no sense.
uint64_t quantizedSteps(const MirlParameterDescriptor &p) {
    // The comparisons are written so that NaN fails them: a NaN step, minimum or maximum ends here
    // with 0.
    if (!(p.quantizeStep > 0) || !std::isfinite(p.quantizeStep) || !(p.maxValue >= p.minValue))
        return 0;
    // Rounding absorbs the error of a float step. From 0 to 1 in steps of 0.1f the quotient is
    // just below 10, and cutting it off would lose a value; rounded it is 10, which gives 11
    // values with both ends counted.
    const double steps = std::round((double(p.maxValue) - p.minValue) / p.quantizeStep);
    // The bound keeps the conversion to an integer in range. An infinite or NaN quotient fails the
    // comparison as well and gives 0.
    return steps < 1e9 ? uint64_t(steps) + 1 : 0;
}

void parametersRanges(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    std::vector<std::string> problems;
    std::set<std::string> identifiers;
    for (uint32_t i = 0; i < d->parameterCount; ++i) {
        const MirlParameterDescriptor &p = *d->parameters[i];
        std::ostringstream which;
        which << "parameter \"" << p.identifier << "\"";
        std::ostringstream s;
        // insert reports whether the identifier is new. A repeated one is noted, and its range is
        // still checked below.
        if (!identifiers.insert(p.identifier).second)
            problems.push_back(which.str() + " appears twice");
        // This comes first because comparisons with NaN are false, which would make the range
        // messages below misleading. Nothing further can be said about such a parameter, so the
        // loop moves on.
        if (!std::isfinite(p.minValue) || !std::isfinite(p.maxValue) ||
            !std::isfinite(p.defaultValue)) {
            s << which.str() << ": range " << p.minValue << " to " << p.maxValue << ", default "
              << p.defaultValue << " is not finite";
            problems.push_back(s.str());
            continue;
        }
        // With the ends the wrong way round no default could lie inside, so the remaining checks
        // are skipped to keep one mistake from giving several messages.
        if (!(p.minValue <= p.maxValue)) {
            s << which.str() << ": minimum " << p.minValue << " above maximum " << p.maxValue;
            problems.push_back(s.str());
            continue;
        }
        // There is no early exit here: the step and the value names do not depend on the default
        // and are still worth checking.
        if (!(p.minValue <= p.defaultValue && p.defaultValue <= p.maxValue)) {
            s << which.str() << ": default " << p.defaultValue << " outside its range "
              << p.minValue << " to " << p.maxValue;
            problems.push_back(s.str());
        }
        // Without a usable step there is no number of values to hold the names against, hence the
        // early exit.
        if (p.isQuantized && !(p.quantizeStep > 0 && std::isfinite(p.quantizeStep))) {
            std::ostringstream q;
            q << which.str() << ": quantized with step " << p.quantizeStep;
            problems.push_back(q.str());
            continue;
        }
        if (p.valueNames) {
            if (!p.isQuantized) {
                problems.push_back(which.str() + " has value names but is not quantized");
                continue;
            }
            // The names end with a null pointer, and the walk gives up after a million. A range of
            // 0 to 2 in steps of 1 needs exactly three names before the null.
            uint64_t names = 0;
            while (names < 1000000 && p.valueNames[names]) ++names;
            const uint64_t steps = quantizedSteps(p);
            if (names != steps)
                problems.push_back(which.str() + " has " + std::to_string(names) +
                                   " value names for " + std::to_string(steps) +
                                   " quantized values");
        }
    }
    require(problems.empty(), joined(problems));
}

void parametersSetGet(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    if (d->parameterCount == 0) throw TestSkip("the plugin has no parameters");
    // The instance is left uninitialised while the parameters are set, and is initialised once at
    // the end with the defaults back in place.
    Instance instance(d, 44100.0f);
    for (uint32_t i = 0; i < d->parameterCount; ++i) {
        const MirlParameterDescriptor &p = *d->parameters[i];
        // Values the descriptor itself calls valid; a default outside the range is the
        // ranges test's finding, and setting it proves nothing here.
        if (!std::isfinite(p.minValue) || !std::isfinite(p.maxValue) || !(p.minValue <= p.maxValue))
            continue;
        // Both ends are tried for each parameter with a usable range. For a quantized one they
        // turn up again among its steps, which costs only a repeated set and get.
        std::vector<float> values = {p.minValue, p.maxValue};
        if (p.minValue <= p.defaultValue && p.defaultValue <= p.maxValue)
            values.push_back(p.defaultValue);
        if (p.isQuantized) {
            // At most the first 1000 steps are tried, which bounds the time spent on a finely
            // divided range. An unusable step gives 0 here, and then only the values above are
            // set.
            const uint64_t steps = std::min<uint64_t>(quantizedSteps(p), 1000);
            // The product is taken in double so that errors do not build up over many steps. The
            // clamp matters when the step does not divide the range: 0 to 1 in steps of 0.375
            // counts as four values, and the last, 1.125, is set as 1.
            for (uint64_t k = 0; k < steps; ++k)
                values.push_back(
                    std::min(p.maxValue, float(p.minValue + k * double(p.quantizeStep))));
        }
        // The tolerance grows with the range but does not drop below 1e-5: a range of 0 to 20000
        // allows 0.2, a range of 0 to 0.5 allows 0.00001.
        const double tolerance = 1e-5 * std::max(1.0, double(p.maxValue) - p.minValue);
        for (float v : values) {
            std::ostringstream step;
            step << "parameter \"" << p.identifier << "\" at " << v;
            noteProgress(step.str());
            d->setParameter(instance.handle(), int32_t(i), v);
            const float got = d->getParameter(instance.handle(), int32_t(i));
            // Written as a negated "within tolerance" so that a NaN read back counts as a failure.
            if (!(std::fabs(double(got) - v) <= tolerance)) {
                std::ostringstream s;
                s << "parameter \"" << p.identifier << "\" set to " << v << " reads back " << got;
                fail(s.str());
            }
            // The result is not used. The call puts the plugin's output functions to work with
            // this value in place, since the outputs may depend on the parameters.
            queryOutputs(instance);
        }
        // Puts the default back so that the next parameter is tried with this one in its usual
        // state.
        d->setParameter(instance.handle(), int32_t(i), p.defaultValue);
    }
    // A plugin that has been through all those settings must still initialise and describe its
    // outputs.
    initialiseOrFail(instance, defaultConfig(instance));
    queryOutputs(instance);
}

// ---- configuration ----

void configurationSampleRates(const Context &ctx, Outcome &out) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    const float rates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 44123.45f};
    for (float rate : rates) {
        std::ostringstream name;
        name << rate << " Hz";
        noteProgress(name.str());
        // tryCreate hands back null when the plugin refuses the rate, so a refusal can be judged
        // here by which rate it was.
        auto instance = Instance::tryCreate(d, rate);
        if (!instance) {
            // Refusing an unusual rate is the plugin's right; refusing the two everyday ones
            // leaves a host nothing to run it at.
            if (rate == 44100.0f || rate == 48000.0f) fail("instantiate refused " + name.str());
            out.warnings.push_back("instantiate refused " + name.str());
            continue;
        }
        // Asked again at each rate, because the plugin may prefer other block and step sizes at
        // another rate.
        const Config config = defaultConfig(*instance);
        if (!d->initialise(instance->handle(), config.channels, config.stepSize, config.blockSize))
            fail("initialise refused the default configuration at " + name.str());
        // A short run at each accepted rate. Its features are not examined; what is tested is that
        // the calls go through.
        Runner runner(*instance, config, Signal::Music, ctx.seed);
        runner.process(4);
        runner.finish();
    }
}

void configurationChannels(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    uint32_t minChannels, maxChannels;
    Config config;
    {
        Instance probe(d, 44100.0f);
        minChannels = d->getMinChannelCount(probe.handle());
        maxChannels = d->getMaxChannelCount(probe.handle());
        config = defaultConfig(probe);
    }
    require(minChannels <= maxChannels, "minimum channel count " + std::to_string(minChannels) +
                                            " above maximum " + std::to_string(maxChannels));
    // Up to 16 counts are taken from each end of the range, and the set merges any overlap. A
    // range of 1 to 100 gives 1 to 16 and 85 to 100; a range of 1 to 4 gives the same four from
    // both loops and keeps them once.
    std::set<uint32_t> accepted;
    for (uint32_t c = minChannels; c <= maxChannels && c - minChannels < 16; ++c)
        accepted.insert(c);
    for (uint32_t c = maxChannels; c >= minChannels && maxChannels - c < 16; --c) {
        accepted.insert(c);
        // Decrementing an unsigned zero wraps to 4294967295, which still passes both loop
        // conditions for a range such as 0 to 2, so the loop has to be left by hand.
        if (c == 0) break;
    }
    for (uint32_t c : accepted) {
        if (c == 0 || c > 64) continue; // nothing to feed / more buffers than worth making
        noteProgress(std::to_string(c) + " channel(s)");
        Instance instance(d, 44100.0f);
        // Only the channel count changes; step and block stay at the defaults, so a refusal can be
        // put down to the channels.
        config.channels = c;
        initialiseOrFail(instance, config);
        Runner runner(instance, config, Signal::Music, ctx.seed);
        runner.process(2);
        runner.finish();
    }
    // The nearest counts outside the range: a range of 1 to 2 gives 0 and 3. The two tests leave
    // out an end that has no neighbour, where subtracting from 0 or adding to the largest value
    // would wrap round.
    std::vector<uint32_t> refused;
    if (minChannels > 0) refused.push_back(minChannels - 1);
    if (maxChannels < 0xffffffffu) refused.push_back(maxChannels + 1);
    for (uint32_t c : refused) {
        // A new instance for each refused count, so that the refusal is the first initialise it
        // sees and the accepted one the second.
        Instance instance(d, 44100.0f);
        require(!d->initialise(instance.handle(), c, config.stepSize, config.blockSize),
                "initialise accepted " + std::to_string(c) + " channel(s), outside the declared " +
                    std::to_string(minChannels) + " to " + std::to_string(maxChannels));
        // A refused initialise leaves the instance usable.
        config.channels = std::max<uint32_t>(1, minChannels);
        require(d->initialise(instance.handle(), config.channels, config.stepSize,
                              config.blockSize) != 0,
                "initialise refused " + std::to_string(config.channels) +
                    " channel(s) after refusing " + std::to_string(c));
    }
}

// ---- outputs ----

void outputsIdentifiers(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    for (const RunResult &r : standardRuns(ctx, d)) {
        // Begun anew for each run: identifiers must differ within one configuration, while the
        // same output is expected to come back under its name in the next run.
        std::set<std::string> seen;
        for (uint32_t o = 0; o < r.outputs.size(); ++o) {
            const OutputInfo &info = r.outputs[o];
            // Null has a flag of its own because the captured std::string cannot hold it. It is
            // tested first, so that the next check reports only empty or malformed text.
            require(!info.identifierNull, "output " + std::to_string(o) + " has a null identifier");
            require(wellFormedIdentifier(info.identifier.c_str()),
                    outputName(r.outputs, o) +
                        " is empty or has characters other than letters, digits, '-' and '_'");
            require(seen.insert(info.identifier).second,
                    outputName(r.outputs, o) + " repeats an earlier output's identifier");
        }
    }
}

void outputsBinCounts(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    forEachContractRun(ctx, d, [](const RunResult &r) {
        for (const CapturedFeature &f : r.features) {
            const OutputInfo &info = r.outputs[f.output];
            // This applies to outputs without a fixed bin count too, so it stands before the line
            // that lets those through.
            require(!f.implausibleValueCount, outputName(r.outputs, f.output) + ": a feature in " +
                                                  whenOf(f) + " has an implausible value count " +
                                                  std::to_string(f.valueCount) + runName(r));
            // An output that declares no fixed bin count may vary from feature to feature. For the
            // others, 12 declared bins and a feature of 11 values is a failure.
            if (!info.hasFixedBinCount || f.valueCount == info.binCount) continue;
            fail(outputName(r.outputs, f.output) + " declares " + std::to_string(info.binCount) +
                 " bin(s) but a feature in " + whenOf(f) + " has " + std::to_string(f.valueCount) +
                 " value(s)" + runName(r));
        }
    });
}

void outputsFixedRate(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    for (const RunResult &r : standardRuns(ctx, d)) {
        for (uint32_t o = 0; o < r.outputs.size(); ++o) {
            const OutputInfo &info = r.outputs[o];
            // The raw integer is tested against the first and last known types, so that an unknown
            // value is reported as it came from the plugin.
            require(info.rawSampleType >= mirlOneSamplePerStep &&
                        info.rawSampleType <= mirlVariableSampleRate,
                    outputName(r.outputs, o) + " has the unknown sample type " +
                        std::to_string(info.rawSampleType));
            // The rate is held to a rule only for fixed-rate outputs; for the other two types it
            // is not looked at.
            if (info.sampleType != mirlFixedSampleRate) continue;
            std::ostringstream s;
            s << outputName(r.outputs, o) << " is fixed-rate with a sample rate of "
              << info.sampleRate;
            // A NaN rate fails the first comparison and an infinite one the second.
            require(info.sampleRate > 0 && std::isfinite(info.sampleRate), s.str());
        }
    }
}

void outputsTimestamps(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    forEachContractRun(ctx, d, [](const RunResult &r) {
        for (uint32_t o = 0; o < r.outputs.size(); ++o) {
            // The runner's placers did the counting while features arrived; here the count only
            // has to be zero for every output. A single missing timestamp is enough to fail.
            require(r.missingByOutput[o] == 0, outputName(r.outputs, o) + " is variable-rate but " +
                                                   std::to_string(r.missingByOutput[o]) +
                                                   " of its features have no timestamp" +
                                                   runName(r));
        }
    });
}

void outputsDurations(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    forEachContractRun(ctx, d, [](const RunResult &r) {
        for (const CapturedFeature &f : r.features) {
            const OutputInfo &info = r.outputs[f.output];
            // The rule runs one way: an output that declares durations may still send features
            // without one.
            require(!f.hasDuration || info.hasDuration,
                    outputName(r.outputs, f.output) + " declares no durations but a feature in " +
                        whenOf(f) + " carries one" + runName(r));
            // Seconds and nanoseconds are tested separately, so -1 s with 500000000 ns fails on
            // the seconds even though the nanoseconds are positive.
            require(!f.hasDuration || (f.durationSec >= 0 && f.durationNsec >= 0),
                    outputName(r.outputs, f.output) + " has a negative duration in " + whenOf(f) +
                        runName(r));
        }
    });
}

void outputsFiniteValues(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    forEachContractRun(ctx, d, [](const RunResult &r) {
        const std::string problem = nonFiniteProblem(r, signalName(r.signal));
        require(problem.empty(),
                problem + " (" + std::to_string(r.config.channels) + " channel(s))");
    });
}

// ---- processing ----

void processingBlockSizes(const Context &ctx, Outcome &out) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    // Only the channel count is taken from the probe; the step and block sizes come from the lists
    // below.
    uint32_t channels;
    {
        Instance probe(d, 44100.0f);
        channels = defaultConfig(probe).channels;
    }
    std::vector<Config> configs;
    const uint32_t sizes[] = {1,   2,    3,    5,    16,   100,  255,  256,
                              441, 1000, 1024, 2048, 4095, 4096, 8192, 16384};
    for (uint32_t b : sizes) {
        // The order is channels, step, block. Size 1 gives only this entry, size 5 adds a step of
        // 2, and size 16 gives steps of 16, 8 and 5. With the six random pairs that makes 49
        // configurations.
        configs.push_back({channels, b, b});
        if (b >= 2) configs.push_back({channels, b / 2, b});
        // A quarter plus one, so the step does not divide the block evenly: 256 gives a step of
        // 65, and the overlap shifts against the block from call to call.
        if (b >= 16) configs.push_back({channels, b / 4 + 1, b});
    }
    // A new size per run, from the seed: the report prints the seed so a failure replays.
    std::mt19937_64 random(ctx.seed);
    for (int i = 0; i < 6; ++i) {
        // The generator's sequence is fixed by the C++ standard, while that of the library's
        // distributions is not. Using the remainder directly lets the same seed give the same
        // sizes with any standard library.
        const uint32_t b = 1 + uint32_t(random() % 16384);
        // Drawn from 1 to b, so the step is at least one sample and does not exceed the block.
        const uint32_t step = 1 + uint32_t(random() % b);
        configs.push_back({channels, step, b});
    }
    uint32_t refused = 0;
    for (const Config &c : configs) {
        noteProgress("block " + std::to_string(c.blockSize) + ", step " +
                     std::to_string(c.stepSize));
        Instance instance(d, 44100.0f);
        // Refusing a size is allowed; only what an accepted size does is checked.
        if (!d->initialise(instance.handle(), c.channels, c.stepSize, c.blockSize)) {
            ++refused;
            continue;
        }
        Runner runner(instance, c, Signal::Noise, ctx.seed);
        // Aims at about 32768 samples of block data per channel, held between 3 and 48 blocks: a
        // block of 1 gets 48, one of 4096 gets 8, and one of 16384 would get 2 and is raised to 3.
        runner.process(std::min<uint32_t>(48, std::max<uint32_t>(3, 32768 / c.blockSize)));
        runner.finish();
        // Only the two fields that nonFiniteProblem reads are filled in.
        RunResult r;
        r.outputs = runner.outputs();
        r.features = runner.features();
        const std::string problem = nonFiniteProblem(r, signalName(Signal::Noise));
        require(problem.empty(), problem + " with block " + std::to_string(c.blockSize) +
                                     ", step " + std::to_string(c.stepSize));
    }
    // If every size was refused, no block was processed and a pass would mean nothing. Some
    // refusals alone lead to a warning.
    require(refused < configs.size(), "initialise refused every block size tried");
    if (refused > 0)
        out.warnings.push_back("initialise refused " + std::to_string(refused) + " of " +
                               std::to_string(configs.size()) + " block and step sizes");
}

void processingNonFiniteInput(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Config config;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
    }
    // Denormals are finite numbers, so they go on to the value check below, while NaN and infinity
    // stop after the run itself.
    for (Signal s : {Signal::NotANumber, Signal::Infinity, Signal::Denormal}) {
        noteProgress(std::string(signalName(s)) + " input");
        const RunResult r = runOnce(d, 44100.0f, config, s, ctx.seed, 16);
        if (signalIsNonFinite(s)) continue; // surviving it is all we ask
        const std::string problem = nonFiniteProblem(r, signalName(s));
        require(problem.empty(), problem);
    }
}

// Seconds for the fastest of several equal rounds of `blocks` blocks of `signal`.
double fastestRound(const MirlPluginDescriptor *d, const Config &config, Signal signal,
                    uint64_t seed, uint32_t blocks, int rounds) {
    Instance instance(d, 44100.0f);
    initialiseOrFail(instance, config);
    // Larger than any time a round could take, so the first round replaces it.
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        Runner runner(instance, config, signal, seed);
        // Features are not kept, so storing them does not add to the time measured.
        runner.setCapture(false);
        runner.processRepeated(2); // warm the instance's buffers before the clock starts
        const auto start = std::chrono::steady_clock::now();
        runner.processRepeated(blocks);
        const auto stop = std::chrono::steady_clock::now();
        // Ending the stream and resetting happen after the clock has stopped. The reset lets the
        // next round start from the beginning without a second initialise.
        runner.finish();
        d->reset(instance.handle());
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    return best;
}

void processingDenormalSpeed(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Config config;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
    }
    const double allowed = 10.0;
    // Grow the round until normal input takes long enough for the clock to be trusted.
    uint32_t blocks = 16;
    double normal = fastestRound(d, config, Signal::Quiet, ctx.seed, blocks, 1);
    while (normal < 0.02 && blocks < 8192) {
        blocks *= 2;
        normal = fastestRound(d, config, Signal::Quiet, ctx.seed, blocks, 1);
    }
    if (normal < 0.002) return; // too fast to measure: no slowdown worth reporting
    // Alternate the two so that a burst of load on the machine hits both alike.
    double bestNormal = normal, bestDenormal = 1e300;
    // Up to four denormal rounds are made, and the first best time within the allowance ends the
    // check as a pass. With a normal round of 0.02 s the limit is 0.2 s, so a single slow round
    // caused by the machine does not fail the plugin.
    for (int i = 0; i < 4; ++i) {
        bestDenormal =
            std::min(bestDenormal, fastestRound(d, config, Signal::Denormal, ctx.seed, blocks, 1));
        if (bestDenormal <= allowed * bestNormal) return;
        bestNormal =
            std::min(bestNormal, fastestRound(d, config, Signal::Quiet, ctx.seed, blocks, 1));
        if (bestDenormal <= allowed * bestNormal) return;
    }
    std::ostringstream s;
    // Three significant digits: a ratio of 12.3456 is printed as 12.3.
    s.precision(3);
    s << "denormal input is " << bestDenormal / bestNormal << "x slower than normal input ("
      << allowed << "x allowed; " << blocks << " blocks of " << config.blockSize << ")";
    fail(s.str());
}

// ---- lifecycle ----

void lifecycleReset(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Instance instance(d, 44100.0f);
    const Config config = defaultConfig(instance);
    initialiseOrFail(instance, config);
    // Both runs use the same instance without initialising it again, so the reset between them is
    // all that can clear what the first run left behind.
    std::vector<CapturedFeature> runs[2];
    for (auto &run : runs) {
        // A new runner with the same seed starts the signal over, so both runs hear the same
        // input.
        Runner runner(instance, config, Signal::Music, ctx.seed);
        runner.process(24);
        runner.finish();
        // The features are stored outside the loop body because the runner goes away at the end of
        // each pass.
        run = runner.features();
        d->reset(instance.handle());
    }
    const std::string difference = describeDifference(runs[1], runs[0]);
    require(difference.empty(), "the run after reset differs from the first: " + difference);
}

void lifecycleInterleaved(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Config config;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
    }
    // The two instances get different signals, so that state leaking from one into the other
    // changes the features instead of going unnoticed.
    const Signal signals[2] = {Signal::Music, Signal::Noise};
    const uint32_t blocks = 24;
    std::vector<CapturedFeature> alone[2];
    // The references come from instances that run by themselves. The seed offset i must match the
    // seeds given to the interleaved runners below, or the inputs would differ.
    for (int i = 0; i < 2; ++i)
        alone[i] = runOnce(d, 44100.0f, config, signals[i], ctx.seed + i, blocks).features;

    Instance a(d, 44100.0f), b(d, 44100.0f);
    initialiseOrFail(a, config);
    initialiseOrFail(b, config);
    Runner ra(a, config, signals[0], ctx.seed), rb(b, config, signals[1], ctx.seed + 1);
    // Turns change after every block, so anything the two instances share is overwritten by the
    // other one between two calls.
    for (uint32_t k = 0; k < blocks; ++k) {
        ra.process(1);
        rb.process(1);
    }
    ra.finish();
    rb.finish();
    // describeDifference gives an empty string when the two lists agree, and the second argument
    // is the reference.
    std::string difference = describeDifference(ra.features(), alone[0]);
    require(difference.empty(), "first instance, interleaved against alone: " + difference);
    difference = describeDifference(rb.features(), alone[1]);
    require(difference.empty(), "second instance, interleaved against alone: " + difference);
}

// Takes three instances to different depths, namely created, initialised, and asked about its
// outputs, and lets each scope end there. Nothing is compared; the test is that cleanup copes with
// each state.
void lifecycleCleanupUnused(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    { Instance bare(d, 44100.0f); }
    {
        Instance initialised(d, 44100.0f);
        initialiseOrFail(initialised, defaultConfig(initialised));
    }
    {
        Instance queried(d, 44100.0f);
        initialiseOrFail(queried, defaultConfig(queried));
        queryOutputs(queried);
    }
}

void lifecycleRemainingTwice(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    {
        Instance instance(d, 44100.0f);
        const Config config = defaultConfig(instance);
        initialiseOrFail(instance, config);
        Runner runner(instance, config, Signal::Music, ctx.seed);
        runner.process(8);
        runner.finish();
        // The second call asks for the end of the stream again after it was already given. The
        // features of neither call are compared.
        runner.finish();
    }
    {
        // The end of a stream with no blocks at all.
        Instance instance(d, 44100.0f);
        const Config config = defaultConfig(instance);
        initialiseOrFail(instance, config);
        Runner runner(instance, config, Signal::Music, ctx.seed);
        runner.finish();
        runner.finish();
    }
}

void lifecycleManyInstances(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    const int count = 100;
    // Runners work on the instances they were built with, so the instances must outlive them.
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<std::unique_ptr<Runner>> runners;
    Config config;
    for (int i = 0; i < count; ++i) {
        instances.emplace_back(new Instance(d, 44100.0f));
        // Asked once, from the first instance, and used for all: equal configurations are what
        // makes the features comparable later.
        if (i == 0) config = defaultConfig(*instances[0]);
        initialiseOrFail(*instances[i], config);
    }
    for (int i = 0; i < count; ++i)
        runners.emplace_back(new Runner(*instances[i], config, Signal::Music, ctx.seed));
    // Each pass gives one block to every instance before any gets its next, so between two blocks
    // of one instance the other 99 have run.
    for (int block = 0; block < 3; ++block)
        for (auto &r : runners) r->process(1);
    for (auto &r : runners) r->finish();
    // Instance 0 is the reference, so the comparison starts at 1.
    for (int i = 1; i < count; ++i) {
        const std::string difference =
            describeDifference(runners[i]->features(), runners[0]->features());
        require(difference.empty(),
                "instance " + std::to_string(i) +
                    " of 100, fed the same blocks, differs from the first: " + difference);
    }
    // The runners go first, since the instances they refer to are freed next.
    runners.clear();
    // Clean up in an order other than creation, as a host closing documents would.
    for (int i = 0; i < count; i += 2) instances[i].reset();
    // The even-numbered entries are already null, so this frees the 50 that remain.
    instances.clear();
}

// One instance's whole life on a thread of its own: lookup, instantiate, initialise, blocks of
// one repeated buffer (so the plugin, not the making of the signal, fills the time), the end of
// the stream and cleanup.
std::vector<CapturedFeature> runRepeated(const MirlHost::PluginLibrary &library, uint32_t index,
                                         const Config &config, Signal signal, uint64_t seed,
                                         uint32_t blocks) {
    // The lookup goes through the entry point here rather than in the caller, so that in
    // lifecycleThreads the entry point is called from both threads as well.
    const MirlPluginDescriptor *d = rawDescriptor(library, index);
    Instance instance(d, 44100.0f);
    initialiseOrFail(instance, config);
    Runner runner(instance, config, signal, seed);
    runner.processRepeated(blocks);
    runner.finish();
    return runner.features();
}

// Counts the processors this process may run on rather than those the machine has: a process
// pinned to one core of eight gets 1.
int usableProcessors() {
    cpu_set_t set;
    // The call can fail, for instance on a machine with more processors than cpu_set_t has room
    // for. The fallback may itself be 0 when the number is unknown, and the caller then skips the
    // check.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

void lifecycleThreads(const Context &ctx, Outcome &) {
    if (usableProcessors() < 2)
        throw TestSkip("only one processor available: two threads cannot run at the same time");
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Config config;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
    }
    const Signal signals[2] = {Signal::Music, Signal::Noise};
    const uint32_t blocks = 256;
    std::vector<CapturedFeature> alone[2];
    // The references are made one after the other by the same function that the threads run, with
    // the same seeds, so being at work together is the only difference.
    for (int i = 0; i < 2; ++i)
        alone[i] = runRepeated(*library, ctx.pluginIndex, config, signals[i], ctx.seed + i, blocks);

    // Shared state shows only when calls really overlap, which the scheduler need not allow in
    // any one round: rounds go on for a quarter of a second (at least four, at most 1000).
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The order of the tests matters: the first four rounds run however long they take, and after
    // that the clock decides. A round of 1 ms thus gives about 250 rounds, one of 100 ms gives
    // four.
    for (int round = 0; round < 1000 && (round < 4 || spent() < 0.25); ++round) {
        noteProgress("round " + std::to_string(round + 1));
        // Fresh in each round. Each thread writes only to the element with its own number, so no
        // lock is needed.
        std::vector<CapturedFeature> together[2];
        std::exception_ptr errors[2];
        std::atomic<int> waiting{2};
        auto body = [&](int i) {
            // An exception that left a thread's function would end the whole process, and one
            // thrown on the calling thread would destroy `second` while it is still joinable, with
            // the same result. Both are therefore stored and thrown again after the join.
            try {
                // Both start at once, so that their calls overlap from the first.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                together[i] = runRepeated(*library, ctx.pluginIndex, config, signals[i],
                                          ctx.seed + i, blocks);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        };
        // The calling thread takes the first instance itself. Each side lowers the counter before
        // it waits, so neither can wait forever once both have started.
        std::thread second(body, 1);
        body(0);
        // The join has to come before the results and errors are read, because it is what makes
        // the other thread's writes visible here.
        second.join();
        for (int i = 0; i < 2; ++i) {
            // Looked at before the features, since a body that threw has left its list empty and
            // would only show up as a difference.
            if (errors[i]) std::rethrow_exception(errors[i]);
            const std::string difference = describeDifference(together[i], alone[i]);
            require(difference.empty(), std::string(i == 0 ? "first" : "second") +
                                            " instance, run on two threads at once against " +
                                            "alone (round " + std::to_string(round + 1) +
                                            "): " + difference);
        }
    }
}

// ---- resources ----

void resourcesMemoryGrowth(const Context &ctx, Outcome &) {
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Config config;
    {
        Instance probe(d, 44100.0f);
        config = defaultConfig(probe);
    }
    const uint32_t blocks = 100;
    auto oneRun = [&] {
        // Each run finds its plugin again through the entry point, as a host that scans its
        // libraries does, so that memory the entry point takes counts too.
        pluginCount(*library);
        const MirlPluginDescriptor *again = rawDescriptor(*library, ctx.pluginIndex);
        // The instance below is made from d, so this also ensures that the descriptor just looked
        // up is the one being used.
        require(again == d, "the entry point gave a different descriptor for plugin index " +
                                std::to_string(ctx.pluginIndex));
        Instance instance(d, 44100.0f);
        initialiseOrFail(instance, config);
        Runner runner(instance, config, Signal::Music, ctx.seed);
        // Kept features would count as growth of the process and hide what the plugin itself holds
        // on to.
        runner.setCapture(false);
        runner.process(blocks);
        runner.finish();
    };
    // Warm-up runs let allocators, caches and the plugin's own first-use storage settle.
    for (int i = 0; i < 3; ++i) oneRun();
    // Read after the warm-up runs, so what they allocated once and kept is part of the baseline. A
    // negative value means that no reading is available.
    const int64_t before = memoryInUse();
    if (before < 0) throw TestSkip("cannot read the process's memory use");
    const int runs = 12;
    for (int i = 0; i < runs; ++i) oneRun();
    // May be negative when memory was given back in the meantime, which passes.
    const int64_t growth = memoryInUse() - before;
    // Generous against allocator noise; a leak of 8 KiB per block crosses it within these
    // 1200 blocks. Smaller leaks are the heap checkers' business.
    const int64_t bound = 8 << 20;
    // A leak of 8 KiB per block adds up to 9600 KiB against the 8192 KiB allowed and fails; at 6
    // KiB per block it is 7200 KiB and passes.
    require(growth <= bound, std::string(memoryMeasureName()) + " grew by " +
                                 std::to_string(growth >> 10) + " KiB over " +
                                 std::to_string(runs) + " runs of " + std::to_string(blocks) +
                                 " blocks (" + std::to_string(bound >> 10) + " KiB allowed)");
}

// Looks at what the library file imports, not at what it calls while running. An unreadable file
// counts as "no", so it gets no allowance.
bool usesOperatorNew(const std::string &path) {
    std::vector<std::string> imported;
    std::string error;
    if (!readImportedSymbols(path, imported, error)) return false;
    // These are the mangled names of plain operator new and new[], with a size of unsigned long
    // (m) or unsigned int (j). The match is exact, so the aligned and nothrow forms are not
    // recognised.
    for (const std::string &name : imported)
        if (name == "_Znwm" || name == "_Znam" || name == "_Znwj" || name == "_Znaj") return true;
    return false;
}

void resourcesProcessAllocations(const Context &ctx, Outcome &out) {
    if (!allocationCountingAvailable())
        throw TestSkip("this build of mirl-validate cannot count heap allocations");
    auto library = openLibrary(ctx.libraryPath);
    const MirlPluginDescriptor *d = usableDescriptor(*library, ctx.pluginIndex);
    Instance instance(d, 44100.0f);
    const Config config = defaultConfig(instance);
    initialiseOrFail(instance, config);
    Runner runner(instance, config, Signal::Music, ctx.seed);
    runner.setCapture(false);
    // The warm-up blocks run before counting begins, so buffers that the plugin makes on first use
    // are not held against it.
    runner.process(32);
    const uint32_t blocks = 64;
    // Switched on for the same 64 blocks as the allocation counter, so that the allowance and the
    // count cover the same calls.
    runner.setCountReturnPath(true);
    // The counter is read before and after and only the difference is used, so whatever it held
    // earlier does not matter.
    const uint64_t before = allocationCount();
    setAllocationCounting(true);
    runner.process(blocks);
    // Counting stops before finish, so allocations made at the end of the stream are left out.
    setAllocationCounting(false);
    const uint64_t count = allocationCount() - before;
    runner.setCountReturnPath(false);
    runner.finish();
    // What returning the features through the SDK costs is the SDK's, not the plugin's. A
    // library that never calls operator new cannot be building a Plugin::FeatureSet: a plain
    // C plugin gets no allowance.
    const uint64_t allowed = usesOperatorNew(ctx.libraryPath) ? runner.returnPathAllowance() : 0;
    // The comparison also keeps the unsigned subtraction below from wrapping. With 100 counted and
    // 64 allowed the warning speaks of 36. Excess allocations lead to a warning and not to a
    // failure.
    if (count > allowed) {
        out.warnings.push_back(std::to_string(count - allowed) + " heap allocation(s) in " +
                               std::to_string(blocks) + " process calls after warm-up" +
                               (allowed ? ", beyond the " + std::to_string(allowed) +
                                              " that returning their features through the SDK takes"
                                        : ""));
    }
}

} // namespace

// statusFromName compares against these texts, so they must differ from one another, and changing
// one changes what is accepted when a status is read back.
const char *statusName(Status status) {
    switch (status) {
    case Status::Passed:
        return "PASSED";
    case Status::Failed:
        return "FAILED";
    case Status::Crashed:
        return "CRASHED";
    case Status::Timeout:
        return "TIMEOUT";
    case Status::Skipped:
        return "SKIPPED";
    case Status::Warning:
        return "WARNING";
    case Status::OutOfMemory:
        return "OUT OF MEMORY";
    }
    // Reached only by a value outside the enumerators handled above. With no default case, a
    // compiler that warns about unhandled enumerators can point out a newly added status.
    return "?";
}

bool statusFromName(const std::string &name, Status &status) {
    // A new status has to be added to this list as well, or its name would be written by
    // statusName and not recognised here.
    for (Status s : {Status::Passed, Status::Failed, Status::Crashed, Status::Timeout,
                     Status::Skipped, Status::Warning, Status::OutOfMemory}) {
        if (name == statusName(s)) {
            status = s;
            return true;
        }
    }
    // An unknown name leaves the caller's status as it was.
    return false;
}

const std::vector<TestCase> &allTests() {
    // Built on the first call and kept until the program ends, so the reference and pointers to
    // its entries stay valid. The check functions are local to this source file, so one that is
    // not entered here cannot be run from outside.
    static const std::vector<TestCase> tests = {
        {"library-load", "the library loads with RTLD_NOW and offers at least one plugin", 1,
         Scope::Library, libraryLoad},
        {"library-exports", "the library exports mirlGetPluginDescriptor and nothing else", 4,
         Scope::Library, libraryExports},
        {"library-entry-refusals",
         "the entry point refuses host version 0 and every index past the last plugin", 1,
         Scope::Library, libraryEntryRefusals},
        {"library-stable-pointers", "asking for the same index twice gives the same descriptor", 2,
         Scope::Library, libraryStablePointers},
        {"descriptor-api-version", "the descriptor implements interface version 2", 1,
         Scope::Plugin, descriptorApiVersion},
        {"descriptor-strings", "no descriptor, parameter or program string is null", 1,
         Scope::Plugin, descriptorStrings},
        {"descriptor-functions", "all 18 functions are set and the input domain is known", 1,
         Scope::Plugin, descriptorFunctions},
        {"descriptor-identifier",
         "the identifier is letters, digits, '-' and '_', unique in the library", 2, Scope::Plugin,
         descriptorIdentifier},
        {"parameters-ranges",
         "min <= default <= max, positive quantize steps, value names one per step", 2,
         Scope::Plugin, parametersRanges},
        {"parameters-set-get", "each parameter set to min, max, default and every step reads back",
         4, Scope::Plugin, parametersSetGet},
        {"configuration-sample-rates",
         "instances run at 8000 to 192000 Hz and at the fractional 44123.45 Hz", 4, Scope::Plugin,
         configurationSampleRates},
        {"configuration-channels",
         "initialise accepts the declared channel range and refuses counts outside it", 3,
         Scope::Plugin, configurationChannels},
        {"outputs-identifiers", "output identifiers are well formed and unique", 2, Scope::Plugin,
         outputsIdentifiers},
        {"outputs-bin-counts",
         "every feature of a fixed-bin output has binCount values; no count is implausible", 1,
         Scope::Plugin, outputsBinCounts},
        {"outputs-fixed-rate",
         "every output has a known sample type, fixed-rate ones a positive rate", 2, Scope::Plugin,
         outputsFixedRate},
        {"outputs-timestamps", "every feature of a variable-rate output has a timestamp", 1,
         Scope::Plugin, outputsTimestamps},
        {"outputs-durations", "only outputs that declare durations carry them", 3, Scope::Plugin,
         outputsDurations},
        {"outputs-finite-values", "every contract signal gives finite values", 3, Scope::Plugin,
         outputsFiniteValues},
        {"processing-block-sizes",
         "block sizes 1 to 16384, steps below the block, and seeded random sizes", 4, Scope::Plugin,
         processingBlockSizes},
        {"processing-non-finite-input",
         "NaN, infinite and denormal input: no crash, no NaN out for denormals", 5, Scope::Plugin,
         processingNonFiniteInput},
        {"processing-denormal-speed", "denormal input is at most 10x slower than normal input", 8,
         Scope::Plugin, processingDenormalSpeed},
        {"lifecycle-reset", "a run after reset gives the same features as the first", 5,
         Scope::Plugin, lifecycleReset},
        {"lifecycle-interleaved",
         "two instances processed in turn give the same features as each alone", 5, Scope::Plugin,
         lifecycleInterleaved},
        {"lifecycle-cleanup-unused", "instances cleaned up without any process call", 3,
         Scope::Plugin, lifecycleCleanupUnused},
        {"lifecycle-remaining-twice", "getRemainingFeatures twice, and with no block before it", 3,
         Scope::Plugin, lifecycleRemainingTwice},
        {"lifecycle-many-instances", "a hundred instances alive and processing at once", 6,
         Scope::Plugin, lifecycleManyInstances},
        {"lifecycle-threads",
         "two instances on two threads at once give the same features as each alone", 6,
         Scope::Plugin, lifecycleThreads},
        {"resources-memory-growth", "repeated lookups and runs do not grow the process's memory", 5,
         Scope::Plugin, resourcesMemoryGrowth},
        {"resources-process-allocations",
         "heap allocations inside process after warm-up (warning only)", 10, Scope::Plugin,
         resourcesProcessAllocations},
    };
    return tests;
}

Outcome runTest(const TestCase &test, const Context &context) {
    // Nothing below sets Passed, so a new Outcome has to start with that status.
    Outcome out;
    // The two test exceptions are caught ahead of std::exception so that a skip or a plain failure
    // is not taken for an unexpected one. The Outcome is filled by reference, so plugins and
    // warnings noted before a throw are kept. Crashed, Timeout and OutOfMemory are not set here.
    try {
        test.run(context, out);
    } catch (const TestFailure &e) {
        out.status = Status::Failed;
        out.reason = e.what();
    } catch (const TestSkip &e) {
        out.status = Status::Skipped;
        out.reason = e.what();
    } catch (const std::exception &e) {
        out.status = Status::Failed;
        out.reason = std::string("unexpected exception: ") + e.what();
    } catch (...) {
        out.status = Status::Failed;
        out.reason = "unexpected exception of unknown type";
    }
    // Only a pass is turned into a warning. A failed or skipped check keeps its own reason, and
    // its warnings stay in the list beside it.
    if (out.status == Status::Passed && !out.warnings.empty()) {
        out.status = Status::Warning;
        out.reason = joined(out.warnings);
    }
    return out;
}

} // namespace MirlValidate
