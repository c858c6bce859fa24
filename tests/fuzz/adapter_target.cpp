// Fuzz target: the flat-call harness on the adapter itself, serving two of the adapter tests'
// scripted fake plugins. The first bytes of each input configure both plugins (metadata,
// parameters, programs, channel limits, outputs that may follow a parameter or the channel
// count or refuse with an exception, and the feature sets that process and
// getRemainingFeatures return); the rest is the sequence of calls. Since the harness knows
// what each plugin was told to do, every record and every list is compared with what the
// adapter should have made of it, field by field. After each input the adapters are destroyed
// and the registry must be gone.

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "../adapter_fakes.h"
#include "flat_calls.h"

namespace {

using adapter_test::FakeAdapter;
using adapter_test::FakeConfig;
using adapter_test::FakePlugin;
using adapter_test::Impl;
using adapter_test::Plugin;
using adapter_test::PluginBase;
using adapter_test::RealTime;
using flat_fuzz::Input;
using flat_fuzz::Instance;
using flat_fuzz::OutputInfo;

// Fuzz bytes become two scripted plugins, and what the adapter then reports about them is checked
// against a prediction made from the same script. configure fills a FakeConfig for each Fake, and
// FakeLibrary supplies the hooks that flat_fuzz::run works with. A hook predicts its result from
// the config, from the plugin's present state and from the counts kept per handle. ThrowingFake
// notes which operations threw, and a hook must ask for that note before it compares anything,
// since a throw changes the expected answer. Floats are compared by their bits because the scripts
// contain NaN, which is unequal to itself.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A null pointer fails even when the wanted text is empty, so a field set to "" has to arrive as
// an empty string and not as null.
bool sameText(const char *got, const std::string &want) {
    return got && std::strcmp(got, want.c_str()) == 0;
}

// NaN, infinity and the lowest finite float are here because they pass through a plain copy
// unchanged but upset comparisons and conversions to integer.
const float floats[] = {0.0f,
                        1.0f,
                        -1.0f,
                        0.5f,
                        100.0f,
                        std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::max()};
const std::size_t floatCount = sizeof floats / sizeof *floats;

float someFloat(Input &in) { return in.pick(floats, floatCount); }

RealTime someTime(Input &in) {
    static const int32_t secs[] = {
        0, 1, 2, -1, 10, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    static const int32_t nsecs[] = {0, 500000000, -1, 999999999, 1500000000, -1500000000};
    // The two picks are separate statements because C++ leaves the order of evaluating arguments
    // open, and the same input must give the same time under any compiler. Some nanosecond parts
    // exceed a second or oppose the sign of the seconds.
    const int32_t s = in.pick(secs, sizeof secs / sizeof *secs);
    const int32_t n = in.pick(nsecs, sizeof nsecs / sizeof *nsecs);
    return RealTime(s, n);
}

std::string someLabel(Input &in) {
    // Two of the five cases give an empty label, since that is the one the adapter has to report
    // as a null pointer.
    switch (in.below(5)) {
    case 0:
    case 1:
        return "";
    case 2:
        return "x";
    case 3:
        return "onset";
    default:
        return std::string(100, 'L');
    }
}

Plugin::FeatureSet someSet(Input &in) {
    // The negative and extreme keys belong to no output, and the small ones may lie past the last
    // one, so the adapter has to leave some of the lists out.
    static const int32_t indices[] = {0,
                                      1,
                                      2,
                                      3,
                                      4,
                                      5,
                                      6,
                                      -1,
                                      -2,
                                      std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max()};
    Plugin::FeatureSet set;
    const unsigned entries = in.below(5);
    for (unsigned e = 0; e < entries; ++e) {
        Plugin::FeatureList &list = set[in.pick(indices, sizeof indices / sizeof *indices)];
        // The same index can be picked twice, in which case set[] returns the list filled earlier.
        // Clearing it makes the later entry replace the earlier one.
        list.clear();
        const unsigned count = in.below(7);
        for (unsigned j = 0; j < count; ++j) {
            Plugin::Feature f;
            const uint8_t flags = in.byte();
            f.hasTimestamp = flags & 1;
            f.hasDuration = flags & 2;
            f.timestamp = someTime(in);
            f.duration = someTime(in);
            // Now and then far more values than any earlier feature in the slot.
            const unsigned values = (flags & 0x1c) == 0x1c ? 100 : in.below(6);
            // Only the first eight values are read from the input; later ones are their own index,
            // so a long feature uses up little of it. A flags byte of 0x1d sets hasTimestamp,
            // leaves hasDuration off and asks for 100 values: 0 to 7 from the input, then 8, 9 and
            // so on up to 99.
            for (unsigned v = 0; v < values; ++v) f.values.push_back(v < 8 ? in.f32() : v);
            f.label = someLabel(in);
            list.push_back(std::move(f));
        }
    }
    return set;
}

Plugin::OutputDescriptor someOutput(Input &in, unsigned i) {
    Plugin::OutputDescriptor o = adapter_test::output("o" + std::to_string(i));
    const uint8_t flags = in.byte();
    o.description = flags & 1 ? "" : "an output";
    o.unit = flags & 2 ? "" : "Hz";
    o.hasFixedBinCount = flags & 4;
    static const uint32_t bins[] = {0, 1, 2, 3, 10};
    o.binCount = bins[in.below(5)];
    // There may be fewer names than bins, as many, or one too many. With binCount 2 the count of
    // names runs from 0 to 3.
    const unsigned names = in.below(o.binCount + 2);
    // The second name of every three is empty, giving "b0", "", "b2", "b3", "". An empty name must
    // stay distinct from a bin that has no name at all.
    for (unsigned n = 0; n < names; ++n)
        o.binNames.push_back(n % 3 == 1 ? "" : "b" + std::to_string(n));
    o.hasKnownExtents = flags & 8;
    o.minValue = someFloat(in);
    o.maxValue = someFloat(in);
    o.isQuantized = flags & 16;
    o.quantizeStep = someFloat(in);
    o.sampleType = static_cast<Plugin::OutputDescriptor::SampleType>(in.below(3));
    o.sampleRate = someFloat(in);
    o.hasDuration = flags & 32;
    return o;
}

// How a fake's outputs depend on the instance: not at all, on parameter 0, on the channel
// count, or refusing with an exception while parameter 0 is above one half.
enum OutputMode { Fixed, FollowParameter, FollowChannels, Refusing };

// Both sides use this function: the fake calls it to describe its outputs, and expectedOutputs
// calls it to predict them. The answer depends only on the config, the mode and the plugin's
// present state, so the two agree as long as that state has not changed in between.
Plugin::OutputList outputsOf(const FakeConfig &config, OutputMode mode, const FakePlugin &p) {
    Plugin::OutputList list = config.fixedOutputs;
    // A fake without parameters is treated as if parameter 0 were zero, so it gains no outputs and
    // does not refuse.
    const float first = p.values.empty() ? 0.0f : p.values[0];
    switch (mode) {
    case Fixed:
        break;
    // The range is tested before the cast because converting NaN, infinity or a huge float to int
    // is undefined. A value of 1.0 adds one output, while 0.5, 100.0 and NaN add none.
    case FollowParameter: {
        // One more output per whole unit of the parameter, up to four.
        const int extra = first >= 1.0f && first <= 4.0f ? static_cast<int>(first) : 0;
        for (int i = 0; i < extra; ++i) list.push_back(adapter_test::output("extra"));
        break;
    }
    case FollowChannels:
        // A host may pass an enormous channel count, so anything above 16 becomes one bin.
        // binNames is left as it was, so a changed binCount can leave more or fewer names than
        // bins.
        for (auto &o : list)
            if (o.hasFixedBinCount) o.binCount = p.channels <= 16 ? p.channels : 1;
        break;
    case Refusing:
        // NaN fails this comparison, so it does not refuse; 0.5 itself does not either, while 1.0
        // does.
        if (first > 0.5f) throw std::runtime_error("outputs refused");
        break;
    }
    return list;
}

// The plugin calls a fake may be told to throw from.
enum Call {
    // Each enumerator is a bit position in the throw mask and an index into m_calls. CallCount has
    // to stay last, since it sizes both.
    CallInitialise,
    CallReset,
    CallGetParameter,
    CallSetParameter,
    CallGetProgram,
    CallSelectProgram,
    CallPreferredStep,
    CallPreferredBlock,
    CallMinChannels,
    CallMaxChannels,
    CallProcess,
    CallRemaining,
    CallCount
};

// A fake that throws from every third call of each operation in its mask, in turn a standard
// exception, something else, and std::bad_alloc; the adapter must turn each into the call's
// failure value. thrown collects the operations that threw since the harness last looked.
class ThrowingFake : public FakePlugin {
public:
    ThrowingFake(float rate, const FakeConfig &config, unsigned mask)
        : FakePlugin(rate, config), m_mask(mask) {}

    // Whether op threw since the last look; clears the record.
    bool threw(Call op) const { return thrownCalls() & (1u << op); }
    // The operations that threw since the last look, one bit each; clears the record.
    unsigned thrownCalls() const {
        const unsigned t = m_thrown;
        m_thrown = 0;
        return t;
    }

    bool initialise(unsigned int c, unsigned int s, unsigned int b) override {
        // Here and in the other overrides the throw comes before the base call, so a throwing call
        // leaves FakePlugin's state and counters untouched. The harness's checks that nothing was
        // set, selected or processed depend on this order.
        maybeThrow(CallInitialise);
        return FakePlugin::initialise(c, s, b);
    }
    void reset() override {
        maybeThrow(CallReset);
        FakePlugin::reset();
    }
    float getParameter(std::string id) const override {
        maybeThrow(CallGetParameter);
        return FakePlugin::getParameter(id);
    }
    void setParameter(std::string id, float value) override {
        maybeThrow(CallSetParameter);
        FakePlugin::setParameter(id, value);
    }
    std::string getCurrentProgram() const override {
        maybeThrow(CallGetProgram);
        return FakePlugin::getCurrentProgram();
    }
    void selectProgram(std::string name) override {
        maybeThrow(CallSelectProgram);
        FakePlugin::selectProgram(name);
    }
    unsigned int getPreferredStepSize() const override {
        maybeThrow(CallPreferredStep);
        return FakePlugin::getPreferredStepSize();
    }
    unsigned int getPreferredBlockSize() const override {
        maybeThrow(CallPreferredBlock);
        return FakePlugin::getPreferredBlockSize();
    }
    unsigned int getMinChannelCount() const override {
        maybeThrow(CallMinChannels);
        return FakePlugin::getMinChannelCount();
    }
    unsigned int getMaxChannelCount() const override {
        maybeThrow(CallMaxChannels);
        return FakePlugin::getMaxChannelCount();
    }
    FeatureSet process(const float *const *buffers, RealTime timestamp) override {
        maybeThrow(CallProcess);
        return FakePlugin::process(buffers, timestamp);
    }
    FeatureSet getRemainingFeatures() override {
        maybeThrow(CallRemaining);
        return FakePlugin::getRemainingFeatures();
    }

private:
    // Calls are counted from 0 for each operation and each instance, and only for operations in
    // the mask. Call 2 throws the standard exception, call 5 the int, call 8 std::bad_alloc, and
    // call 11 starts the round again; the calls between them succeed.
    void maybeThrow(Call op) const {
        if (!(m_mask & (1u << op))) return;
        const unsigned n = m_calls[op]++;
        if (n % 3 != 2) return;
        // Recorded before the switch, because each of its branches leaves by throwing.
        m_thrown |= 1u << op;
        switch (n / 3 % 3) {
        case 0:
            throw std::runtime_error("scripted failure");
        case 1:
            throw 7;
        default:
            throw std::bad_alloc();
        }
    }

    unsigned m_mask;
    // Mutable because const operations such as getParameter have to count their calls and record
    // their throws too.
    mutable unsigned m_calls[CallCount] = {};
    mutable unsigned m_thrown = 0;
};

class ThrowingAdapter : public FakeAdapter {
public:
    // Each fake copies the mask when it is constructed, so a later change reaches only the plugins
    // made after it.
    unsigned mask = 0;

protected:
    Plugin *createPlugin(float rate) override {
        // Attempts are counted before the refusal below, so created rises even when no plugin
        // comes back. FakeLibrary compares this number to see whether a lookup made a probe.
        ++created;
        rates.push_back(rate);
        if (createNothing) return nullptr;
        return new ThrowingFake(rate, config, mask);
    }
};

struct Fake {
    ThrowingAdapter adapter;
    OutputMode mode = Fixed;
    // Null until a lookup first succeeds. After that it is the pointer later lookups must return,
    // and the key by which fakeOf finds this fake.
    const MirlPluginDescriptor *descriptor = nullptr;
};

// Expects a fresh Fake: parameters, programs, outputs and the script are appended, so a second
// call would add to the first one's lists.
void configure(Fake &fake, unsigned index, Input &in) {
    FakeConfig &c = fake.adapter.config;
    const uint8_t flags = in.byte();
    // One flags byte makes several choices. The low four bits give API version 1 when they are 0xf
    // and a factory that makes nothing when they are 0xe, so the two do not coincide. Bit 4 picks
    // the domain and bits 5 and 6 the mode. For 0x5e that means no plugin, the frequency domain
    // and mode 2, FollowChannels.
    c.apiVersion = (flags & 0x0f) == 0x0f ? 1 : 2;
    fake.adapter.createNothing = (flags & 0x0f) == 0x0e;
    c.domain = flags & 0x10 ? Plugin::FrequencyDomain : Plugin::TimeDomain;
    fake.mode = static_cast<OutputMode>((flags >> 5) & 3);
    c.identifier = "fake-" + std::to_string(index);
    c.pluginVersion = in.i32();

    const unsigned parameters = in.below(4);
    for (unsigned i = 0; i < parameters; ++i) {
        PluginBase::ParameterDescriptor p;
        // The identifier carries the parameter's index because parameterSet rebuilds it to check
        // that a value went to the right parameter.
        p.identifier = "p" + std::to_string(i);
        p.name = "Parameter " + std::to_string(i);
        const uint8_t pf = in.byte();
        p.unit = pf & 1 ? "" : "dB";
        p.minValue = someFloat(in);
        p.maxValue = someFloat(in);
        p.defaultValue = someFloat(in);
        p.isQuantized = pf & 2;
        p.quantizeStep = someFloat(in);
        // Names are drawn whether or not the parameter is quantized, so that looked can also check
        // that an unquantized one reports none.
        const unsigned names = in.below(3);
        for (unsigned n = 0; n < names; ++n) p.valueNames.push_back("v" + std::to_string(n));
        c.parameters.push_back(p);
    }
    // The repeated "one" and the empty name test the mapping from a program's name back to its
    // index, which has to settle on the first match.
    static const char *const programNames[] = {"one", "two", "", "one"};
    const unsigned programs = in.below(4);
    for (unsigned i = 0; i < programs; ++i) c.programs.push_back(programNames[in.below(4)]);

    c.minChannels = in.below(3);
    // One below the minimum (nothing accepted; from 0 it wraps to "everything") up to two above.
    c.maxChannels = c.minChannels + in.below(4) - 1;
    static const uint32_t sizes[] = {0, 512, 1024, 0xffffffffu};
    c.preferredStep = in.pick(sizes, 4);
    c.preferredBlock = in.pick(sizes, 4);

    const unsigned outputs = in.below(6);
    for (unsigned i = 0; i < outputs; ++i) c.fixedOutputs.push_back(someOutput(in, i));
    // The lambda keeps a pointer to the config it is itself stored in. That holds because the Fake
    // lives on the heap and stays in place until its unique_ptr is reset, by which time its
    // plugins must be gone.
    const FakeConfig *config = &c;
    const OutputMode mode = fake.mode;
    c.outputs = [config, mode](const FakePlugin &p) { return outputsOf(*config, mode, p); };

    // Each process call that succeeds takes the next of these sets, up to six of them. Once they
    // run out the plugin is expected to return nothing.
    const unsigned sets = in.below(7);
    for (unsigned i = 0; i < sets; ++i) c.script.push_back(someSet(in));
    c.remaining = someSet(in);
    // Two bytes give 16 bits, cut down to the 12 operations of Call. A mask of zero makes a fake
    // that does not throw from any of them.
    fake.adapter.mask =
        (in.byte() | static_cast<unsigned>(in.byte()) << 8) & ((1u << CallCount) - 1);
}

// Hooks come in pairs that share a member: lookup leaves m_createdBefore for looked, and
// aboutToProcess leaves m_processCallsBefore for processed. instantiated enters a handle in
// m_handles and cleanedUp removes it, and the hooks in between rely on finding it there.
class FakeLibrary : public flat_fuzz::Target {
public:
    void begin(Input &in) override {
        for (unsigned i = 0; i < 2; ++i) {
            m_fakes[i].reset(new Fake);
            configure(*m_fakes[i], i, in);
        }
    }

    const MirlPluginDescriptor *lookup(uint32_t version, uint32_t index) override {
        // Saved before getDescriptor runs, because that call may create a probe plugin and looked
        // has to tell whether it did.
        if (index < 2) m_createdBefore = m_fakes[index]->adapter.created;
        if (version == 0 || index > 1) return nullptr;
        return m_fakes[index]->adapter.getDescriptor();
    }

    void looked(uint32_t version, uint32_t index, const MirlPluginDescriptor *d) override {
        if (version == 0 || index > 1) return;
        Fake &fake = *m_fakes[index];
        const FakeConfig &c = fake.adapter.config;
        // An adapter whose plugin reports API version 1, or whose factory returns null, has to
        // yield no descriptor, however often it is asked.
        const bool builds = c.apiVersion == 2 && !fake.adapter.createNothing;
        FLAT_CHECK((d != nullptr) == builds, "a descriptor exactly when the plugin can be made");
        if (!d) return;
        // From the second successful lookup on, only the pointer and the creation count are
        // checked; the full comparison of the records is made once.
        if (fake.descriptor) {
            FLAT_CHECK(d == fake.descriptor, "the same descriptor every time");
            FLAT_CHECK(fake.adapter.created == m_createdBefore, "no probe once built");
            return;
        }
        fake.descriptor = d;
        FLAT_CHECK(fake.adapter.created == m_createdBefore + 1, "one probe");
        // live counts the plugins of both fakes, and m_handles has one entry for each instance the
        // host still holds. If the two differ, the probe is still alive.
        FLAT_CHECK(FakePlugin::live == static_cast<int>(m_handles.size()), "probe deleted");
        FLAT_CHECK(sameText(d->identifier, c.identifier) && sameText(d->name, c.name) &&
                       sameText(d->description, c.description) && sameText(d->maker, c.maker) &&
                       sameText(d->copyright, c.copyright) && d->pluginVersion == c.pluginVersion,
                   "descriptor metadata");
        // The count is compared before the loop, which uses the record's own count to index the
        // config's list.
        FLAT_CHECK(d->parameterCount == c.parameters.size(), "parameter count");
        for (uint32_t i = 0; i < d->parameterCount; ++i) {
            const MirlParameterDescriptor &r = *d->parameters[i];
            const PluginBase::ParameterDescriptor &p = c.parameters[i];
            FLAT_CHECK(sameText(r.identifier, p.identifier) && sameText(r.name, p.name) &&
                           sameText(r.description, p.description) && sameText(r.unit, p.unit) &&
                           sameBits(r.minValue, p.minValue) && sameBits(r.maxValue, p.maxValue) &&
                           sameBits(r.defaultValue, p.defaultValue) &&
                           r.isQuantized == (p.isQuantized ? 1 : 0) &&
                           sameBits(r.quantizeStep, p.quantizeStep),
                       "parameter record");
            // The list ends with a null pointer, so the names v0 and v1 take three slots. A
            // quantized parameter without names is expected to have no list at all, just like one
            // that is not quantized.
            if (p.isQuantized && !p.valueNames.empty()) {
                FLAT_CHECK(r.valueNames, "value names of a quantized parameter");
                for (std::size_t n = 0; n < p.valueNames.size(); ++n)
                    FLAT_CHECK(sameText(r.valueNames[n], p.valueNames[n]), "value name");
                FLAT_CHECK(r.valueNames[p.valueNames.size()] == nullptr, "value names end");
            } else {
                FLAT_CHECK(r.valueNames == nullptr, "no value names");
            }
        }
        FLAT_CHECK(d->programCount == c.programs.size(), "program count");
        for (uint32_t i = 0; i < d->programCount; ++i)
            FLAT_CHECK(sameText(d->programs[i], c.programs[i]), "program name");
        FLAT_CHECK(d->inputDomain ==
                       (c.domain == Plugin::FrequencyDomain ? mirlFrequencyDomain : mirlTimeDomain),
                   "input domain");
    }

    void instantiated(const MirlPluginDescriptor *d, float rate, MirlPluginHandle h) override {
        Fake &fake = fakeOf(d);
        FLAT_CHECK((h != nullptr) == !fake.adapter.createNothing, "an instance unless refused");
        if (!h) return;
        FLAT_CHECK(sameBits(plugin(h).sampleRate(), rate), "the host's sample rate");
        // Assigning a whole Expect starts the counts at zero, even if the handle has the same
        // address as one used before.
        m_handles[h] = Expect{&fake};
    }

    void initialised(Instance &inst, uint32_t c, uint32_t s, uint32_t b, int32_t result) override {
        const FakeConfig &config = fake(inst).adapter.config;
        const FakePlugin &p = plugin(inst.handle);
        if (plugin(inst.handle).threw(CallInitialise)) {
            FLAT_CHECK(result == 0, "a throwing initialise gives 0");
            return;
        }
        // The expected answer is the range test, both ends included. With minChannels 2 and
        // maxChannels 1 every count is refused; with minChannels 0 and a wrapped maxChannels every
        // count is accepted.
        FLAT_CHECK(result == (c >= config.minChannels && c <= config.maxChannels ? 1 : 0),
                   "initialise gives the plugin's answer");
        // Checked after a refusal too: the plugin has to see the host's sizes whatever it answers.
        FLAT_CHECK(p.channels == c && p.step == s && p.block == b, "sizes passed on");
    }

    void wasReset(Instance &inst) override {
        int &resets = m_handles.at(inst.handle).resets;
        // The total runs over the instance's whole life, so a stray reset made during some other
        // call shows up here at the next one.
        if (!plugin(inst.handle).threw(CallReset)) ++resets;
        FLAT_CHECK(plugin(inst.handle).resets == resets, "reset reaches the plugin");
    }

    void parameterRead(Instance &inst, int32_t index, float value) override {
        const FakePlugin &p = plugin(inst.handle);
        if (plugin(inst.handle).threw(CallGetParameter)) {
            FLAT_CHECK(sameBits(value, 0.0f), "a throwing getParameter gives 0");
            return;
        }
        // For an index outside the parameters no value is predicted. The sign is tested first
        // because the comparison is made in an unsigned type.
        if (index >= 0 && static_cast<std::size_t>(index) < p.values.size())
            FLAT_CHECK(sameBits(value, p.values[static_cast<std::size_t>(index)]),
                       "the plugin's parameter value");
    }

    void parameterSet(Instance &inst, int32_t index, float value) override {
        const FakePlugin &p = plugin(inst.handle);
        std::size_t &calls = m_handles.at(inst.handle).setCalls;
        if (plugin(inst.handle).threw(CallSetParameter)) {
            FLAT_CHECK(p.setCalls.size() == calls, "a throwing setParameter sets nothing");
            return;
        }
        if (index >= 0 && static_cast<std::size_t>(index) < p.values.size()) {
            ++calls;
            FLAT_CHECK(sameBits(p.values[static_cast<std::size_t>(index)], value) &&
                           p.setCalls.back() == "p" + std::to_string(index),
                       "the value reaches its parameter");
        }
        // The comparison is made for invalid indices too, where calls has not moved, so a call
        // that wrongly reached the plugin is noticed.
        FLAT_CHECK(p.setCalls.size() == calls, "one plugin call per valid index");
    }

    void programRead(Instance &inst, int32_t program) override {
        const FakeConfig &config = fake(inst).adapter.config;
        const std::string &current = plugin(inst.handle).currentProgram;
        int32_t want = 0;
        if (plugin(inst.handle).threw(CallGetProgram)) {
            FLAT_CHECK(program == 0, "a throwing getCurrentProgram gives 0");
            return;
        }
        // The walk goes backwards so that the lowest match is assigned last and wins. With
        // programs "two", "one", "one" and "one" current, want becomes 2 and then 1. It stays 0
        // when no name matches or the list is empty.
        for (std::size_t i = config.programs.size(); i-- > 0;)
            if (config.programs[i] == current) want = static_cast<int32_t>(i);
        FLAT_CHECK(program == want, "the first program of the current name");
    }

    void programSelected(Instance &inst, uint32_t index) override {
        const FakeConfig &config = fake(inst).adapter.config;
        const FakePlugin &p = plugin(inst.handle);
        std::size_t &calls = m_handles.at(inst.handle).selectCalls;
        if (plugin(inst.handle).threw(CallSelectProgram)) {
            FLAT_CHECK(p.selected.size() == calls, "a throwing selectProgram selects nothing");
            return;
        }
        // An index past the last program must not reach the plugin, which the count below
        // confirms: calls stays as it was, and so must the plugin's own list.
        if (index < config.programs.size()) {
            ++calls;
            FLAT_CHECK(p.currentProgram == config.programs[index], "the program selected");
        }
        FLAT_CHECK(p.selected.size() == calls, "one plugin call per valid program");
    }

    void sizesRead(Instance &inst, uint32_t step, uint32_t block, uint32_t minChannels,
                   uint32_t maxChannels) override {
        const FakeConfig &c = fake(inst).adapter.config;
        // threw() clears the record, so it is read once for all four.
        const ThrowingFake &p = plugin(inst.handle);
        const unsigned thrown = p.thrownCalls();
        // Each value is judged by its own bit, since the mask may name just some of the four
        // operations, so one can be 0 while the others are genuine.
        auto want = [&](Call op, uint32_t value) { return thrown & (1u << op) ? 0u : value; };
        FLAT_CHECK(step == want(CallPreferredStep, c.preferredStep) &&
                       block == want(CallPreferredBlock, c.preferredBlock) &&
                       minChannels == want(CallMinChannels, c.minChannels) &&
                       maxChannels == want(CallMaxChannels, c.maxChannels),
                   "sizes and channel counts of the plugin, 0 where it threw");
    }

    void outputsRead(Instance &inst,
                     const std::vector<const MirlOutputDescriptor *> &records) override {
        Plugin::OutputList want;
        // The prediction is made from the plugin's state after the read. A plugin that refuses has
        // to look like one with no outputs.
        const bool refused = !expectedOutputs(inst, want);
        FLAT_CHECK(records.size() == (refused ? 0 : want.size()), "the plugin's output count");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const MirlOutputDescriptor &r = *records[i];
            const Plugin::OutputDescriptor &o = want[i];
            FLAT_CHECK(sameText(r.identifier, o.identifier) && sameText(r.name, o.name) &&
                           sameText(r.description, o.description) && sameText(r.unit, o.unit) &&
                           r.hasFixedBinCount == (o.hasFixedBinCount ? 1 : 0) &&
                           r.binCount == o.binCount &&
                           r.hasKnownExtents == (o.hasKnownExtents ? 1 : 0) &&
                           sameBits(r.minValue, o.minValue) && sameBits(r.maxValue, o.maxValue) &&
                           r.isQuantized == (o.isQuantized ? 1 : 0) &&
                           sameBits(r.quantizeStep, o.quantizeStep) &&
                           static_cast<int>(r.sampleType) == static_cast<int>(o.sampleType) &&
                           sameBits(r.sampleRate, o.sampleRate) &&
                           r.hasDuration == (o.hasDuration ? 1 : 0),
                       "output record fields");
            if (r.binNames) {
                // The loop runs over bins, not names: surplus names are dropped, and bins past the
                // last name are null. Three bins with the names "b0" and "" give "b0", an empty
                // string and null.
                for (uint32_t n = 0; n < r.binCount; ++n) {
                    if (n < o.binNames.size())
                        FLAT_CHECK(sameText(r.binNames[n], o.binNames[n]), "bin name");
                    else
                        FLAT_CHECK(r.binNames[n] == nullptr, "bin without a name");
                }
            }
        }
    }

    void aboutToProcess(Instance &inst, bool) override {
        // processed needs the count from before the call, both to see whether the plugin was
        // reached and to pick the set it returned.
        m_processCallsBefore = plugin(inst.handle).processCalls;
    }

    void processed(Instance &inst, bool remaining, const MirlFeatureList *lists,
                   const std::vector<OutputInfo> &outputs) override {
        const FakeConfig &config = fake(inst).adapter.config;
        const FakePlugin &p = plugin(inst.handle);
        Plugin::OutputList want;
        // The cases are taken in order: a throw, refused outputs, nothing for any output, and only
        // then a full comparison. The first three all expect a null result, but the first two also
        // require that process was not counted.
        if (plugin(inst.handle).threw(remaining ? CallRemaining : CallProcess)) {
            FLAT_CHECK(lists == nullptr, "no result from a throwing plugin");
            FLAT_CHECK(p.processCalls == m_processCallsBefore, "nothing processed");
            return;
        }
        if (!expectedOutputs(inst, want)) {
            // The outputs could not be loaded: nothing reaches the plugin.
            FLAT_CHECK(lists == nullptr, "no result without outputs");
            FLAT_CHECK(p.processCalls == m_processCallsBefore, "no process without outputs");
            return;
        }
        FLAT_CHECK(outputs.size() == want.size(), "the outputs the result is read by");
        // The first successful process call has n = 0 and returns script[0]. A throwing call is
        // not counted by the plugin, so the set it would have given goes to the next call instead.
        const std::size_t n = m_processCallsBefore;
        Plugin::FeatureSet set;
        if (remaining) {
            set = config.remaining;
        } else {
            FLAT_CHECK(p.processCalls == n + 1, "process reaches the plugin once");
            if (n < config.script.size()) set = config.script[n];
            checkTimestamp(p.timestamps.back(), inst.lastSec, inst.lastNsec);
        }
        const int count = static_cast<int>(want.size());
        bool anyListed = false;
        // A key within range is enough, even if its list is empty. With two outputs, a set holding
        // only keys -1 and 5 gives null, while one with an empty list at key 1 gives two lists of
        // zero features.
        for (const auto &entry : set)
            anyListed = anyListed || (entry.first >= 0 && entry.first < count);
        if (!anyListed) {
            FLAT_CHECK(lists == nullptr, "null when no feature list is for an output");
            return;
        }
        FLAT_CHECK(lists, "a result when some list is for an output");
        for (int i = 0; i < count; ++i) {
            const auto e = set.find(i);
            const Plugin::FeatureList empty;
            // An output the plugin did not mention still has its place in the result, with a count
            // of 0.
            const Plugin::FeatureList &fl = e == set.end() ? empty : e->second;
            const MirlFeatureList &l = lists[i];
            FLAT_CHECK(l.featureCount == fl.size(), "feature count of each output");
            const uint32_t k = l.featureCount;
            for (uint32_t j = 0; j < k; ++j) {
                const Plugin::Feature &f = fl[j];
                const MirlFeature &v1 = l.features[j].version1;
                // The version-2 records follow all the version-1 records in the same array. With k
                // = 3, feature 1 has its time, values and label in features[1] and its duration in
                // features[4].
                const MirlFeatureV2 &v2 = l.features[k + j].version2;
                bool same = v1.hasTimestamp == (f.hasTimestamp ? 1 : 0) &&
                            v1.sec == f.timestamp.sec && v1.nsec == f.timestamp.nsec &&
                            v1.valueCount == f.values.size();
                // The loop stops at the first mismatch and is not entered if the counts differ,
                // which keeps it from reading past the end of f.values.
                for (uint32_t v = 0; same && v < v1.valueCount; ++v)
                    same = sameBits(v1.values[v], f.values[v]);
                FLAT_CHECK(same, "version-1 record of the feature");
                // Unlike the descriptors' text fields, an empty label is reported as null and not
                // as an empty string.
                FLAT_CHECK(f.label.empty() ? v1.label == nullptr : sameText(v1.label, f.label),
                           "label of the feature");
                FLAT_CHECK(v2.hasDuration == (f.hasDuration ? 1 : 0) &&
                               v2.durationSec == f.duration.sec &&
                               v2.durationNsec == f.duration.nsec,
                           "version-2 record of the feature");
            }
        }
    }

    // The handle serves only as a key here; the plugin behind it is not touched.
    void cleanedUp(MirlPluginHandle h) override { m_handles.erase(h); }

    void end() override {
        // The plugins are counted while the adapters still exist, and the registry is examined
        // only after both fakes are destroyed, since it has to last as long as any adapter does.
        FLAT_CHECK(FakePlugin::live == 0, "every plugin deleted");
        for (auto &f : m_fakes) f.reset();
        FLAT_CHECK(Impl::m_adapterMap == nullptr, "no registry once every adapter is gone");
    }

    // These fakes may change their outputs between calls, throw, or return features for outputs
    // they do not have.
    bool pluginsKeepPromises() const override { return false; }

private:
    // What the harness expects of one instance beyond the plugin's own record.
    struct Expect {
        Fake *fake;
        // These totals leave out calls that threw, to match the plugin's own records, which such
        // calls do not reach.
        int resets = 0;
        std::size_t setCalls = 0, selectCalls = 0;
    };

    static ThrowingFake &plugin(MirlPluginHandle h) {
        // The downcast holds because createPlugin makes no other type than ThrowingFake. The
        // handle must still be live.
        return *static_cast<ThrowingFake *>(adapter_test::asPlugin(h));
    }

    Fake &fakeOf(const MirlPluginDescriptor *d) {
        // Works only after looked has stored the descriptor, so a lookup has to come before any
        // instance is made from it.
        for (auto &f : m_fakes)
            if (f->descriptor == d) return *f;
        flat_fuzz::fail("a descriptor of neither fake");
    }

    Fake &fake(const Instance &inst) { return *m_handles.at(inst.handle).fake; }

    // The outputs the plugin describes now; false when it refuses.
    bool expectedOutputs(const Instance &inst, Plugin::OutputList &list) {
        const Fake &f = fake(inst);
        // Only the exception that the Refusing mode throws is caught. The assignment is not
        // reached in that case, so list keeps what it held.
        try {
            list = outputsOf(f.adapter.config, f.mode, plugin(inst.handle));
            return true;
        } catch (const std::runtime_error &) {
            return false;
        }
    }

    // The plugin got the host's time normalised, its value kept unless it lies beyond the
    // representable range.
    static void checkTimestamp(const RealTime &t, int32_t sec, int32_t nsec) {
        FLAT_CHECK(t.nsec > -1000000000 && t.nsec < 1000000000, "block timestamp normalised");
        // The sums are made in 64 bits, where even the extremes fit. A time of -1 s and 1500000000
        // ns comes to 500000000 ns and must keep that value. The largest int32_t second with the
        // same nanoseconds is 500000001 ns beyond the largest time, so the limit is expected
        // instead.
        const int64_t given = int64_t(sec) * 1000000000 + nsec;
        const int64_t got = int64_t(t.sec) * 1000000000 + t.nsec;
        const int64_t largest =
            int64_t(std::numeric_limits<int32_t>::max()) * 1000000000 + 999999999;
        const int64_t smallest =
            int64_t(std::numeric_limits<int32_t>::min()) * 1000000000 - 999999999;
        if (given >= smallest && given <= largest)
            FLAT_CHECK(got == given, "block timestamp keeps its value");
        else
            FLAT_CHECK(got == (given > 0 ? largest : smallest), "block timestamp saturates");
    }

    std::unique_ptr<Fake> m_fakes[2];
    // Entries leave only through cleanedUp, so every instance has to be cleaned up before its
    // input ends; otherwise the probe check of the next input would count it.
    std::map<MirlPluginHandle, Expect> m_handles;
    int m_createdBefore = 0;
    std::size_t m_processCallsBefore = 0;
};

// One object serves every input the process runs, so begin replaces both fakes and end destroys
// them.
FakeLibrary library;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flat_fuzz::run(library, data, size);
    return 0;
}
