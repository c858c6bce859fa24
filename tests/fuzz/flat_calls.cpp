/*
 * Turns the bytes of one fuzz input into a bounded sequence of calls on the plugin interface and
 * aborts at the first broken promise. run() builds an Input and a Harness; the harness draws
 * weighted operations until the bytes or the operation limit run out, then releases what it still
 * holds. Each operation makes its calls through a descriptor, checks the general rules itself and
 * reports to the Target, which can check more. Results are copied when they arrive, so that
 * verify() can later tell whether the library's memory changed. The call counter and the operation
 * name are shared by the whole process.
 */
#include "flat_calls.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <streambuf>

namespace flat_fuzz {

namespace {

// Limits of what the harness asks for or believes, so that one input stays small and fast.
const std::size_t maxOperations = 1000;
const std::size_t maxInstances = 4;
const std::size_t maxHeldRecords = 16;
// Buffers for process: at most this many floats in all channels together.
const uint64_t maxBufferFloats = 1 << 13;
// Beyond these a count in a result is taken as garbage rather than read.
const uint32_t maxOutputs = 4096;
const uint32_t maxFeatures = 1 << 16;
const uint32_t maxValues = 1 << 16;
// One channel of this many frames before any initialise was accepted, as the adapter tests use.
const uint32_t defaultBlock = 512;

// Runs on over all inputs and is never reset; run() reports the difference for one input. It is
// unsynchronised, so the harness belongs on one thread.
uint64_t calls = 0;
// The operation under way, named when a check fails.
const char *currentOperation = "none";

// Discards output while reporting success. Returning end-of-file or a short count would put the
// stream using it into an error state.
class NullBuffer : public std::streambuf {
protected:
    // The end-of-file argument is answered with 0, because returning it unchanged would signal
    // failure.
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// Read once during start-up, so changing the environment later has no effect.
const bool tracing = std::getenv("MIRL_FUZZ_TRACE") != nullptr;

// Counts one flat call and names it for failures (and, with MIRL_FUZZ_TRACE, on standard error).
void call(const char *operation) {
    currentOperation = operation;
    ++calls;
    if (tracing) std::fprintf(stderr, "flat_fuzz: %s\n", operation);
}

// Exactly equal, NaN payloads included.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool isFlag(int32_t v) { return v == 0 || v == 1; }

// Both signs are allowed, and the sign is not compared with that of the seconds: -999999999
// passes, 1000000000 does not.
bool isNormalised(int32_t nsec) { return nsec > -1000000000 && nsec < 1000000000; }

// The default of 512 frames gives 512 floats in the time domain and 2 * (256 + 1) = 514 in the
// frequency domain. An odd block rounds down first: 3 gives 2 * (1 + 1) = 4.
std::size_t floatsPerChannel(const Instance &inst) {
    const uint32_t block = inst.accepted ? inst.block : defaultBlock;
    // Frequency-domain input: block / 2 + 1 complex bins as float pairs.
    if (inst.descriptor->inputDomain == mirlFrequencyDomain)
        return 2 * (static_cast<std::size_t>(block) / 2 + 1);
    return block;
}

// Fresh buffers of exactly the size the instance reads, so that a read past the end is caught.
void sizeBuffers(Instance &inst) {
    // Until an initialise is accepted the instance has no shape of its own, so one channel of the
    // default block stands in.
    const uint32_t channels = inst.accepted ? inst.channels : 1;
    const uint64_t perChannel = floatsPerChannel(inst);
    // The channel test comes first and keeps the 64-bit product from overflowing. Two channels of
    // 4096 frames just fit in the time domain (8192 floats), but not in the frequency domain (2 *
    // 4098 = 8196).
    inst.processable = channels <= 64 && perChannel * channels <= maxBufferFloats;
    inst.buffers.clear();
    // The buffers stay empty here, and process() returns before making a call for such an
    // instance.
    if (!inst.processable) return;
    // Each channel gets an allocation of its own, so an overrun in one does not simply land in the
    // next.
    for (uint32_t c = 0; c < channels; ++c) inst.buffers.emplace_back(perChannel, 0.0f);
}

// A small generator for noise blocks: cheap, and the same on every run.
uint32_t nextRandom(uint32_t &state) {
    // An xorshift step: a state of zero would stay zero for good, so the caller must start from a
    // nonzero value.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Every field of a descriptor and of its parameter records in one string, functions as
// addresses, so that two readings can be compared.
std::string descriptorText(const MirlPluginDescriptor &d) {
    // Strings go in by content rather than by address, so text altered in place behind the same
    // pointer is noticed. Parameter pointers and texts are followed here, so lookup() checks them
    // first.
    std::string t;
    auto add = [&t](const void *field, std::size_t size) {
        // The separator keeps neighbouring fields apart: "ab" then "c" would otherwise read the
        // same as "a" then "bc".
        t.append(static_cast<const char *>(field), size);
        t += '|';
    };
    auto text = [&t](const char *s) {
        t += s ? s : "(null)";
        t += '|';
    };
    add(&d.mirlApiVersion, sizeof d.mirlApiVersion);
    text(d.identifier);
    text(d.name);
    text(d.description);
    text(d.maker);
    add(&d.pluginVersion, sizeof d.pluginVersion);
    text(d.copyright);
    add(&d.parameterCount, sizeof d.parameterCount);
    for (uint32_t i = 0; i < d.parameterCount; ++i) {
        const MirlParameterDescriptor &p = *d.parameters[i];
        text(p.identifier);
        text(p.name);
        text(p.description);
        text(p.unit);
        // Copies five fields as one span starting at minValue: three floats, an int32_t and a
        // float, 20 bytes with 4-byte floats. This relies on their lying next to each other in
        // that order, so a change to the record must be followed here.
        add(&p.minValue, 3 * sizeof(float) + sizeof(int32_t) + sizeof(float));
        if (p.valueNames)
            for (const char *const *n = p.valueNames; *n; ++n) text(*n);
    }
    add(&d.programCount, sizeof d.programCount);
    for (uint32_t i = 0; i < d.programCount; ++i) text(d.programs[i]);
    add(&d.inputDomain, sizeof d.inputDomain);
    // The eighteen function pointers, instantiate to releaseFeatureSet.
    add(&d.instantiate, reinterpret_cast<const char *>(&d.releaseFeatureSet) -
                            reinterpret_cast<const char *>(&d.instantiate) +
                            sizeof d.releaseFeatureSet);
    return t;
}

// Used for constant blocks and for parameter values. Input::pick() can also pass over the table
// and take an arbitrary float from the input.
const float specialFloats[] = {0.0f,
                               1.0f,
                               -1.0f,
                               0.5f,
                               1e-6f,
                               9.99e-7f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               -0.0f};

// Overwrites the samples in place and never changes a buffer's size. Modes take different numbers
// of input bytes, so changing one shifts the meaning of everything after it in a saved input.
void fillBuffers(Instance &inst, Input &in) {
    const unsigned mode = in.below(6);
    switch (mode) {
    case 0: // as the last block left them
        return;
    case 1:
        for (auto &b : inst.buffers) std::fill(b.begin(), b.end(), 0.0f);
        return;
    case 2: {
        const float v = in.pick(specialFloats, sizeof specialFloats / sizeof *specialFloats);
        for (auto &b : inst.buffers) std::fill(b.begin(), b.end(), v);
        return;
    }
    case 3: {
        // Up to 16 floats from the input, repeated over every channel.
        float pattern[16];
        // At least 1, so the modulo below is never by zero, and only the pattern entries just
        // filled are read.
        const unsigned n = 1 + in.below(16);
        for (unsigned i = 0; i < n; ++i) pattern[i] = in.f32();
        for (auto &b : inst.buffers)
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern[i % n];
        return;
    }
    case 4: {
        // Setting the lowest bit rules out the zero state in which nextRandom() would stick.
        uint32_t state = in.u32() | 1;
        // Maps 32 bits onto -1 to 1: 0x80000000 gives 1 - 1 = 0. The state runs on from channel to
        // channel, so the channels differ.
        for (auto &b : inst.buffers)
            for (float &x : b) x = static_cast<float>(nextRandom(state)) / 2147483648.0f - 1.0f;
        return;
    }
    default: {
        // A single 1 in silence, at the same place in each channel: 1000 in a channel of 512
        // floats lands on 1000 % 512 = 488.
        const uint32_t at = in.u32();
        for (auto &b : inst.buffers) {
            std::fill(b.begin(), b.end(), 0.0f);
            // A block of 0 frames gives empty time-domain channels, for which the modulo would
            // divide by zero.
            if (!b.empty()) b[at % b.size()] = 1.0f;
        }
        return;
    }
    }
}

// The block timestamp: mostly running on from the frames passed, at times anything at all.
void nextTimestamp(Instance &inst, Input &in, int32_t &sec, int32_t &nsec) {
    // The ends of the range, nanoseconds of more than a second, and seconds and nanoseconds of
    // opposite sign.
    static const int32_t edges[][2] = {{2147483647, 999999999},
                                       {-2147483647 - 1, -999999999},
                                       {0, 1500000000},
                                       {-1, 250000000},
                                       {1, -1500000000},
                                       {2147483647, 2147483647},
                                       {-2147483647 - 1, -2147483647 - 1},
                                       {0, -1}};
    // Modes 0, 1 and 2 all follow the running clock, which makes it three choices out of five.
    const unsigned mode = in.below(5);
    if (mode == 3) {
        sec = in.i32();
        nsec = in.i32();
    } else if (mode == 4) {
        const auto &e = edges[in.below(sizeof edges / sizeof *edges)];
        sec = e[0];
        nsec = e[1];
    } else {
        const double rate = inst.rate;
        // A rate below 1, negative or NaN fails the comparison and is replaced by 48000, so the
        // division cannot blow up on it.
        double seconds = static_cast<double>(inst.frames) / (rate >= 1.0 ? rate : 48000.0);
        // Written as a negation so that NaN is caught too. The cap lies below 2147483647, which
        // keeps the conversion to int32_t defined.
        if (!(seconds < 2e9)) seconds = 2e9;
        sec = static_cast<int32_t>(seconds);
        // For example, 512 frames at 48000 are 0.0106666... seconds, giving sec 0 and nsec
        // 10666666.
        nsec = static_cast<int32_t>((seconds - sec) * 1e9);
        if (nsec > 999999999) nsec = 999999999;
    }
    // Advances in every mode, so the clock carries on correctly after a block that was given an
    // odd timestamp. An accepted step of 0 leaves it standing.
    inst.frames += inst.accepted ? inst.step : defaultBlock;
}

// Drives one input against one target. An instance is known by its index, its slot, which is
// shared by m_instances, m_outputs, m_outputsKnown and m_lastLists; adding or removing must touch
// all four. Methods that take an Instance recover the slot by pointer subtraction, so they must be
// given an element of m_instances and not a copy.
class Harness {
public:
    Harness(Target &target, Input &in) : m_target(target), m_in(in) {}

    void run();

private:
    enum Operation {
        Lookup,
        Instantiate,
        InstantiateOther,
        Cleanup,
        Initialise,
        Reset,
        GetParameter,
        SetParameter,
        GetProgram,
        SelectProgram,
        Sizes,
        OutputCount,
        OutputRecord,
        ReleaseRecord,
        Process,
        Remaining,
        ReleaseSet,
        Verify,
        NotLive,
        OperationCount
    };

    void step(Operation op);
    const MirlPluginDescriptor *lookup(uint32_t version, uint32_t index);
    const MirlPluginDescriptor *someDescriptor();
    Instance *someInstance();
    void instantiate();
    void instantiateOther();
    void cleanup(std::size_t i);
    void initialise(Instance &inst);
    void outputRecord(Instance &inst);
    void process(Instance &inst, bool remaining);
    void notLive();
    void verify(const Instance &inst);
    void fetchOutputs(Instance &inst);
    void checkRecord(const MirlOutputDescriptor *r);
    void checkResult(Instance &inst, const MirlFeatureList *lists);
    void finish();

    Target &m_target;
    Input &m_in;
    // Distinct descriptors in the order first seen, compared by address; the entries are not
    // owned.
    std::vector<const MirlPluginDescriptor *> m_descriptors;
    // What each descriptor said when first seen, as descriptorText gives it.
    std::vector<std::string> m_descriptorTexts;
    std::vector<Instance> m_instances;
    // Records still owed a release. They are not tied to a slot, because they may outlive their
    // instance.
    std::vector<MirlOutputDescriptor *> m_records;
    // The outputs of each instance, known since its last initialise, parameter or program
    // change; parallel to m_instances.
    std::vector<std::vector<OutputInfo>> m_outputs;
    std::vector<bool> m_outputsKnown;
    // The pointer and output count of each instance's last result, for verify().
    std::vector<const MirlFeatureList *> m_lastLists;
};

// Checks each pointer before following it, then either compares the descriptor with its first
// reading or stores it as new. A null answer is acceptable for any version and index, and has to
// be given for version 0.
const MirlPluginDescriptor *Harness::lookup(uint32_t version, uint32_t index) {
    call("mirlGetPluginDescriptor");
    const MirlPluginDescriptor *d = m_target.lookup(version, index);
    if (version == 0) FLAT_CHECK(d == nullptr, "host version 0 is refused");
    if (d) {
        // The descriptor must state this header's version even when another host version was asked
        // for.
        FLAT_CHECK(d->mirlApiVersion == MIRL_API_VERSION, "descriptor version");
        FLAT_CHECK(d->identifier && d->name && d->description && d->maker && d->copyright,
                   "descriptor texts");
        if (d->parameterCount == 0) FLAT_CHECK(d->parameters == nullptr, "no parameters array");
        for (uint32_t i = 0; i < d->parameterCount; ++i) {
            const MirlParameterDescriptor *p = d->parameters[i];
            FLAT_CHECK(p && p->identifier && p->name && p->description && p->unit,
                       "parameter record");
            FLAT_CHECK(isFlag(p->isQuantized), "parameter quantized flag");
            if (p->valueNames) {
                FLAT_CHECK(p->isQuantized, "value names only for a quantized parameter");
                // The length is thrown away; walking to the terminator makes the program touch
                // each byte, so a bad pointer or a missing end can show itself.
                for (const char *const *n = p->valueNames; *n; ++n) (void)std::strlen(*n);
            }
        }
        if (d->programCount == 0) FLAT_CHECK(d->programs == nullptr, "no programs array");
        for (uint32_t i = 0; i < d->programCount; ++i) FLAT_CHECK(d->programs[i], "program name");
        FLAT_CHECK(d->inputDomain == mirlTimeDomain || d->inputDomain == mirlFrequencyDomain,
                   "input domain");
        bool known = false;
        for (std::size_t i = 0; i < m_descriptors.size(); ++i) {
            if (m_descriptors[i] != d) continue;
            known = true;
            // The text of the first sighting stays the reference for the whole input, so a slow
            // drift over several lookups is caught as well.
            FLAT_CHECK(m_descriptorTexts[i] == descriptorText(*d), "a descriptor stays unchanged");
        }
        if (!known) {
            m_descriptors.push_back(d);
            m_descriptorTexts.push_back(descriptorText(*d));
        }
    }
    // The target hears of refused lookups too, with d null.
    m_target.looked(version, index, d);
    return d;
}

// Looks one up on demand, so that operations drawn before any lookup still have something to work
// on. It can still return null, and callers must test for that.
const MirlPluginDescriptor *Harness::someDescriptor() {
    if (m_descriptors.empty()) lookup(MIRL_API_VERSION, m_in.below(2));
    if (m_descriptors.empty()) return nullptr;
    return m_descriptors[m_in.below(static_cast<unsigned>(m_descriptors.size()))];
}

// The pointer goes into m_instances, so it is good only until an instance is added or removed.
Instance *Harness::someInstance() {
    if (m_instances.empty()) return nullptr;
    return &m_instances[m_in.below(static_cast<unsigned>(m_instances.size()))];
}

// Does nothing once the limit of live instances is reached. A null handle is a permitted answer
// for any rate; whether it was the right one is left to the target.
void Harness::instantiate() {
    if (m_instances.size() >= maxInstances) return;
    const MirlPluginDescriptor *d = someDescriptor();
    if (!d) return;
    static const float rates[] = {48000.0f,
                                  44100.0f,
                                  0.0f,
                                  -44100.0f,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  1e30f,
                                  4294967296.0f,
                                  1.0f,
                                  0.5f,
                                  8000.0f,
                                  std::numeric_limits<float>::denorm_min()};
    const float rate = m_in.pick(rates, sizeof rates / sizeof *rates);
    call("instantiate");
    MirlPluginHandle h = d->instantiate(d, rate);
    m_target.instantiated(d, rate, h);
    if (!h) return;
    for (const Instance &other : m_instances)
        FLAT_CHECK(other.handle != h, "a new handle differs from every live one");
    // notLive() passes a descriptor's address as a handle that names no instance, which only works
    // if no real handle can equal one.
    for (const auto *k : m_descriptors)
        FLAT_CHECK(static_cast<const void *>(k) != h, "a handle is not a descriptor");
    Instance inst;
    inst.descriptor = d;
    inst.handle = h;
    inst.rate = rate;
    // Gives the instance its default one-channel shape, so process can be tried before any
    // initialise.
    sizeBuffers(inst);
    m_instances.push_back(std::move(inst));
    // The parallel vectors grow together with m_instances, which keeps the slots aligned.
    m_outputs.emplace_back();
    m_outputsKnown.push_back(false);
    m_lastLists.push_back(nullptr);
}

// Passes a pointer that is not a descriptor from the library and requires null back. Nothing is
// stored, as no instance may result.
void Harness::instantiateOther() {
    const MirlPluginDescriptor *d = someDescriptor();
    if (!d) return;
    call("instantiate with another pointer");
    if (!m_instances.empty() && m_in.below(2)) {
        // A live handle where the descriptor belongs: refused without a word.
        const Instance *inst = someInstance();
        FLAT_CHECK(d->instantiate(static_cast<const MirlPluginDescriptor *>(inst->handle),
                                  48000.0f) == nullptr,
                   "instantiate with a handle in place of the descriptor");
    } else {
        // A copy of the descriptor is not the descriptor the library handed out.
        MirlPluginDescriptor copy = *d;
        // The copy has the same contents and differs only in its address, so it can be refused
        // only by comparing pointers.
        FLAT_CHECK(d->instantiate(&copy, 48000.0f) == nullptr,
                   "instantiate with a pointer the library never gave");
    }
}

// Erases the slot from all parallel vectors, which moves later slots down by one. Records held in
// m_records are left alone and released afterwards.
void Harness::cleanup(std::size_t i) {
    call("cleanup");
    // Copied out first, because the target is told of the handle after the instance entry is gone.
    const MirlPluginHandle h = m_instances[i].handle;
    m_instances[i].descriptor->cleanup(h);
    m_instances.erase(m_instances.begin() + static_cast<std::ptrdiff_t>(i));
    m_outputs.erase(m_outputs.begin() + static_cast<std::ptrdiff_t>(i));
    m_outputsKnown.erase(m_outputsKnown.begin() + static_cast<std::ptrdiff_t>(i));
    m_lastLists.erase(m_lastLists.begin() + static_cast<std::ptrdiff_t>(i));
    m_target.cleanedUp(h);
}

// Offers shapes that range from ordinary to absurd and accepts either answer, as long as it is 0
// or 1.
void Harness::initialise(Instance &inst) {
    static const uint32_t channelCounts[] = {1, 2, 0, 3, 10, 11, 0xffffffffu, 4, 64, 65};
    static const uint32_t steps[] = {512, 256,  1024,        0,           1,
                                     64,  4096, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    static const uint32_t blocks[] = {512, 1024, 2048, 0,    1,           2,    3,
                                      64,  100,  4096, 8192, 0xffffffffu, 16384};
    const uint32_t c = m_in.pick(channelCounts, sizeof channelCounts / sizeof *channelCounts);
    const uint32_t s = m_in.pick(steps, sizeof steps / sizeof *steps);
    const uint32_t b = m_in.pick(blocks, sizeof blocks / sizeof *blocks);
    call("initialise");
    const int32_t result = inst.descriptor->initialise(inst.handle, c, s, b);
    FLAT_CHECK(isFlag(result), "initialise gives 0 or 1");
    // Called before the instance is updated, so the target still sees the previous shape in inst
    // and the new one in the arguments.
    m_target.initialised(inst, c, s, b, result);
    // A refusal leaves the last accepted shape and its buffers in force for later process calls.
    if (result) {
        inst.accepted = true;
        inst.channels = c;
        inst.step = s;
        inst.block = b;
        // The old buffers fit the old shape; keeping them could make the plugin read past their
        // end.
        sizeBuffers(inst);
    }
    // Cleared after a refusal as well, so the outputs are read afresh before the next result is
    // checked.
    m_outputsKnown[static_cast<std::size_t>(&inst - m_instances.data())] = false;
}

void Harness::checkRecord(const MirlOutputDescriptor *r) {
    FLAT_CHECK(r->identifier && r->name && r->description && r->unit, "output record texts");
    FLAT_CHECK(isFlag(r->hasFixedBinCount), "output fixed bin count flag");
    // A fixed count above zero needs the array, though single names in it may be null. A fixed
    // count of zero must come without an array, just like a variable one.
    if (r->hasFixedBinCount && r->binCount > 0) {
        FLAT_CHECK(r->binNames, "bin names of a fixed-bin output");
        for (uint32_t i = 0; i < r->binCount; ++i)
            if (r->binNames[i]) (void)std::strlen(r->binNames[i]);
    } else {
        FLAT_CHECK(r->binNames == nullptr, "no bin names without fixed bins");
    }
    FLAT_CHECK(isFlag(r->hasKnownExtents), "output extents flag");
    FLAT_CHECK(isFlag(r->isQuantized), "output quantized flag");
    FLAT_CHECK(r->sampleType == mirlOneSamplePerStep || r->sampleType == mirlFixedSampleRate ||
                   r->sampleType == mirlVariableSampleRate,
               "output sample type");
    FLAT_CHECK(isFlag(r->hasDuration), "output duration flag");
}

// Reads all output records, shows them to the target, releases them and keeps a summary that
// checkResult() compares features against.
void Harness::fetchOutputs(Instance &inst) {
    const std::size_t slot = static_cast<std::size_t>(&inst - m_instances.data());
    call("getOutputCount");
    const uint32_t n = inst.descriptor->getOutputCount(inst.handle);
    // Checked before the loop, so a garbage count cannot cause a flood of calls.
    FLAT_CHECK(n <= maxOutputs, "output count");
    std::vector<const MirlOutputDescriptor *> records;
    std::vector<OutputInfo> infos;
    for (uint32_t i = 0; i < n; ++i) {
        call("getOutputDescriptor");
        MirlOutputDescriptor *r = inst.descriptor->getOutputDescriptor(inst.handle, i);
        FLAT_CHECK(r, "a record for every output below the count");
        checkRecord(r);
        records.push_back(r);
        infos.push_back(OutputInfo{r->identifier, r->hasFixedBinCount == 1, r->binCount,
                                   static_cast<int32_t>(r->sampleType), r->hasDuration == 1});
    }
    call("getOutputDescriptor at the count");
    // The count itself is the first index out of range, where an off-by-one error would show.
    FLAT_CHECK(inst.descriptor->getOutputDescriptor(inst.handle, n) == nullptr,
               "no record at the output count");
    m_target.outputsRead(inst, records);
    // Released only now, since outputsRead() is handed the records themselves.
    for (const MirlOutputDescriptor *r : records) {
        call("releaseOutputDescriptor");
        inst.descriptor->releaseOutputDescriptor(const_cast<MirlOutputDescriptor *>(r));
    }
    m_outputs[slot] = std::move(infos);
    // Set last, after the summary is in place; it stays set until initialise, setParameter or
    // selectProgram clears it.
    m_outputsKnown[slot] = true;
}

// Asks for one record at an index chosen without regard to the count, so both sides of the limit
// are tried.
void Harness::outputRecord(Instance &inst) {
    static const uint32_t indices[] = {0, 1, 2, 8, 9, 10, 11, 0xffffffffu};
    const uint32_t index = m_in.pick(indices, sizeof indices / sizeof *indices);
    call("getOutputCount");
    const uint32_t n = inst.descriptor->getOutputCount(inst.handle);
    call("getOutputDescriptor");
    MirlOutputDescriptor *r = inst.descriptor->getOutputDescriptor(inst.handle, index);
    if (index >= n) {
        FLAT_CHECK(r == nullptr, "no record at or past the count");
        return;
    }
    FLAT_CHECK(r, "a record below the count");
    checkRecord(r);
    // The input is consulted only while there is room, so a full list means an immediate release.
    if (m_records.size() < maxHeldRecords && m_in.below(2)) {
        // Kept, to be released later, possibly after the instance is gone.
        m_records.push_back(r);
    } else {
        call("releaseOutputDescriptor");
        inst.descriptor->releaseOutputDescriptor(r);
    }
}

// Checks a fresh result and copies it deeply into inst.last. Counts are tested before they bound a
// loop or a copy, and pointers before they are followed.
void Harness::checkResult(Instance &inst, const MirlFeatureList *lists) {
    const std::size_t slot = static_cast<std::size_t>(&inst - m_instances.data());
    call("getOutputCount after process");
    // The result is read with one list per output, so its length comes from this count. This call,
    // and fetchOutputs() if the outputs are unknown, come before the result is read, so the result
    // has to survive them.
    const uint32_t n = inst.descriptor->getOutputCount(inst.handle);
    if (!m_outputsKnown[slot]) fetchOutputs(inst);
    const std::vector<OutputInfo> &outputs = m_outputs[slot];
    FLAT_CHECK(n == outputs.size(), "output count matches the records");
    currentOperation = "reading a result";

    ResultCopy copy;
    // A null result is recorded as such and has no lists; it is not a failure here.
    copy.null = lists == nullptr;
    if (lists) {
        // Whether features agree with their output's declaration is checked only for targets that
        // vouch for their plugins; the structural checks below apply to any target.
        const bool promises = m_target.pluginsKeepPromises();
        copy.lists.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            const MirlFeatureList &l = lists[i];
            const uint32_t k = l.featureCount;
            FLAT_CHECK(k <= maxFeatures, "feature count");
            // An empty list may have any features pointer, as it is never followed.
            if (k == 0) continue;
            FLAT_CHECK(l.features, "slots of a list with features");
            const OutputInfo &o = outputs[i];
            for (uint32_t j = 0; j < k; ++j) {
                const MirlFeature &v1 = l.features[j].version1;
                // A list of k features has 2k slots: the first k hold the version 1 parts, the
                // next k the version 2 parts. With k = 3, feature 1 is in slots 1 and 4.
                const MirlFeatureV2 &v2 = l.features[k + j].version2;
                FeatureCopy f;
                f.hasTimestamp = v1.hasTimestamp;
                f.sec = v1.sec;
                f.nsec = v1.nsec;
                FLAT_CHECK(isFlag(v1.hasTimestamp), "timestamp flag");
                // Without the flag the time fields carry no promise, yet they are copied all the
                // same and must stay unchanged.
                if (v1.hasTimestamp) FLAT_CHECK(isNormalised(v1.nsec), "timestamp normalised");
                FLAT_CHECK(v1.valueCount <= maxValues, "value count");
                if (v1.valueCount > 0) {
                    FLAT_CHECK(v1.values, "values of a feature with values");
                    f.values.assign(v1.values, v1.values + v1.valueCount);
                }
                f.hasLabel = v1.label != nullptr;
                if (v1.label) {
                    f.label = v1.label;
                    FLAT_CHECK(!f.label.empty(), "an empty label is given as null");
                }
                f.hasDuration = v2.hasDuration;
                f.durationSec = v2.durationSec;
                f.durationNsec = v2.durationNsec;
                FLAT_CHECK(isFlag(v2.hasDuration), "duration flag");
                if (v2.hasDuration)
                    FLAT_CHECK(isNormalised(v2.durationNsec), "duration normalised");
                if (promises) {
                    if (o.hasFixedBinCount)
                        FLAT_CHECK(v1.valueCount == o.binCount, "values match the bin count");
                    if (o.sampleType == mirlVariableSampleRate)
                        FLAT_CHECK(v1.hasTimestamp, "variable-rate features carry a time");
                    if (!o.hasDuration)
                        FLAT_CHECK(!v2.hasDuration, "durations only where the output has them");
                }
                copy.lists[i].push_back(std::move(f));
            }
        }
    }
    // The copy and the library's pointer are stored as a pair; verify() would compare unrelated
    // results if only one were replaced.
    inst.last = std::move(copy);
    m_lastLists[slot] = lists;
}

// Shared by process and getRemainingFeatures, whose results have the same form and go through the
// same checks.
void Harness::process(Instance &inst, bool remaining) {
    const std::size_t slot = static_cast<std::size_t>(&inst - m_instances.data());
    std::vector<const float *> pointers;
    if (!remaining) {
        // No call is made if the accepted shape is too large for the harness to supply with
        // buffers.
        if (!inst.processable) return;
        fillBuffers(inst, m_in);
        // The timestamp is kept in the instance, where the target can read it in aboutToProcess()
        // and processed().
        nextTimestamp(inst, m_in, inst.lastSec, inst.lastNsec);
        for (const auto &b : inst.buffers) pointers.push_back(b.data());
    }
    // The target's chance to look at the instance before the call, with buffers and timestamp
    // already final.
    m_target.aboutToProcess(inst, remaining);
    call(remaining ? "getRemainingFeatures" : "process");
    const MirlFeatureList *lists =
        remaining
            ? inst.descriptor->getRemainingFeatures(inst.handle)
            : inst.descriptor->process(inst.handle, pointers.data(), inst.lastSec, inst.lastNsec);
    checkResult(inst, lists);
    // The output summary is certain to be current here, because checkResult() fetched it if it was
    // not.
    m_target.processed(inst, remaining, lists, m_outputs[slot]);
}

// Reads the last result again through the library's own pointer and compares it with the copy.
// Only checkResult() replaces that pointer, so the result is also expected to outlast calls such
// as reset or setParameter that came in between.
void Harness::verify(const Instance &inst) {
    const std::size_t slot = static_cast<std::size_t>(&inst - m_instances.data());
    const MirlFeatureList *lists = m_lastLists[slot];
    currentOperation = "re-reading the last result";
    // Null means either that nothing was processed yet or that the last result was null.
    if (!lists) return;
    const ResultCopy &copy = inst.last;
    for (std::size_t i = 0; i < copy.lists.size(); ++i) {
        const auto &want = copy.lists[i];
        // Has to come first, since the count both bounds the loop and locates the version 2 slots.
        FLAT_CHECK(lists[i].featureCount == want.size(), "a result stays unchanged: count");
        const uint32_t k = lists[i].featureCount;
        for (uint32_t j = 0; j < k; ++j) {
            const MirlFeature &v1 = lists[i].features[j].version1;
            const MirlFeatureV2 &v2 = lists[i].features[k + j].version2;
            const FeatureCopy &f = want[j];
            // The value count is compared here, before the loop below uses it to index the copy.
            bool same = v1.hasTimestamp == f.hasTimestamp && v1.sec == f.sec && v1.nsec == f.nsec &&
                        v1.valueCount == f.values.size() && (v1.label != nullptr) == f.hasLabel &&
                        v2.hasDuration == f.hasDuration && v2.durationSec == f.durationSec &&
                        v2.durationNsec == f.durationNsec;
            // Compared by bits: with ordinary equality an unchanged NaN would look like a change,
            // and 0.0 turning into -0.0 would not.
            for (uint32_t v = 0; same && v < v1.valueCount; ++v)
                same = sameBits(v1.values[v], f.values[v]);
            if (same && v1.label) same = f.label == v1.label;
            FLAT_CHECK(same, "a result stays unchanged until the instance's next call");
        }
    }
}

// Calls functions with a handle that names no instance and expects the neutral answer: 0 or null.
// Where nothing is returned, coming back at all is the test.
void Harness::notLive() {
    const MirlPluginDescriptor *d = someDescriptor();
    if (!d) return;
    // Null, or the descriptor's own address: neither names an instance.
    const bool useNull = m_in.below(2) == 0;
    MirlPluginHandle h = useNull ? nullptr : const_cast<MirlPluginDescriptor *>(d);
    // 514 floats, enough for one default block in either input domain.
    const float sample[defaultBlock + 2] = {};
    const float *buffers[1] = {sample};
    call(useNull ? "a call with a null handle" : "a call with a descriptor handle");
    // Cases 10 to 13 can be drawn only with the null handle; the descriptor handle stops at case
    // 9.
    switch (m_in.below(useNull ? 14 : 10)) {
    case 0:
        FLAT_CHECK(d->initialise(h, 1, 512, 512) == 0, "initialise of no instance");
        break;
    case 1:
        FLAT_CHECK(sameBits(d->getParameter(h, 0), 0.0f), "parameter of no instance");
        break;
    case 2:
        d->setParameter(h, 0, 1.0f);
        break;
    case 3:
        FLAT_CHECK(d->getCurrentProgram(h) == 0, "program of no instance");
        break;
    case 4:
        d->selectProgram(h, 0);
        break;
    case 5:
        FLAT_CHECK(d->getOutputCount(h) == 0, "output count of no instance");
        break;
    case 6:
        FLAT_CHECK(d->getOutputDescriptor(h, 0) == nullptr, "output record of no instance");
        break;
    case 7:
        FLAT_CHECK(d->process(h, buffers, 0, 0) == nullptr, "process of no instance");
        break;
    case 8:
        FLAT_CHECK(d->getRemainingFeatures(h) == nullptr, "remaining features of no instance");
        break;
    case 9:
        d->cleanup(h);
        break;
    // Only null is promised to be ignored by the calls that go straight to the instance.
    case 10:
        d->reset(h);
        break;
    case 11:
        FLAT_CHECK(d->getPreferredStepSize(h) == 0, "preferred step of null");
        break;
    case 12:
        FLAT_CHECK(d->getPreferredBlockSize(h) == 0, "preferred block of null");
        break;
    default:
        FLAT_CHECK(d->getMinChannelCount(h) == 0 && d->getMaxChannelCount(h) == 0,
                   "channel counts of null");
        break;
    }
}

// Works in two stages: the first switch handles operations that need no live instance, and the
// rest then share one randomly chosen instance. With none alive, they do nothing.
void Harness::step(Operation op) {
    Instance *inst = nullptr;
    switch (op) {
    case Lookup: {
        static const uint32_t versions[] = {MIRL_API_VERSION, 1, 0, 3, 0xffffffffu};
        static const uint32_t indices[] = {0, 1, 2, 3, 0xffffffffu};
        const uint32_t version = m_in.pick(versions, sizeof versions / sizeof *versions);
        const uint32_t index = m_in.pick(indices, sizeof indices / sizeof *indices);
        lookup(version, index);
        return;
    }
    case Instantiate:
        instantiate();
        return;
    case InstantiateOther:
        instantiateOther();
        return;
    case NotLive:
        notLive();
        return;
    case ReleaseRecord:
        if (m_records.empty()) {
            if (m_descriptors.empty()) return;
            call("releaseOutputDescriptor of null");
            m_descriptors[0]->releaseOutputDescriptor(nullptr);
        } else {
            const std::size_t i = m_in.below(static_cast<unsigned>(m_records.size()));
            call("releaseOutputDescriptor");
            // Any descriptor's release function has to accept any record, as the one it came from
            // is not remembered. A held record implies that at least one descriptor was seen.
            m_descriptors[0]->releaseOutputDescriptor(m_records[i]);
            m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    default:
        break;
    }

    inst = someInstance();
    if (!inst) return;
    const MirlPluginDescriptor *d = inst->descriptor;
    const std::size_t slot = static_cast<std::size_t>(inst - m_instances.data());
    switch (op) {
    case Cleanup:
        cleanup(slot);
        return;
    case Initialise:
        initialise(*inst);
        return;
    case Reset:
        call("reset");
        d->reset(inst->handle);
        m_target.wasReset(*inst);
        return;
    case GetParameter:
    case SetParameter: {
        // Built for each call because it contains parameterCount, the first index out of range.
        const int32_t indices[] = {0,
                                   1,
                                   2,
                                   -1,
                                   static_cast<int32_t>(d->parameterCount),
                                   std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()};
        const int32_t index = m_in.pick(indices, sizeof indices / sizeof *indices);
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        const bool inRange = index >= 0 && static_cast<uint32_t>(index) < d->parameterCount;
        if (op == GetParameter) {
            call("getParameter");
            const float v = d->getParameter(inst->handle, index);
            // Compared by bits, so -0.0 does not count as 0.
            if (!inRange) FLAT_CHECK(sameBits(v, 0.0f), "an unknown parameter reads 0");
            m_target.parameterRead(*inst, index, v);
        } else {
            call("setParameter");
            const float v = m_in.pick(specialFloats, sizeof specialFloats / sizeof *specialFloats);
            d->setParameter(inst->handle, index, v);
            m_target.parameterSet(*inst, index, v);
            // A parameter may change the outputs. The summary is dropped even if the index was out
            // of range, which costs only another fetch.
            m_outputsKnown[slot] = false;
        }
        return;
    }
    case GetProgram: {
        call("getCurrentProgram");
        const int32_t p = d->getCurrentProgram(inst->handle);
        // 0 is accepted even from a plugin without programs, where it is not a valid index.
        FLAT_CHECK(p == 0 || (p > 0 && static_cast<uint32_t>(p) < d->programCount),
                   "the current program is listed, or 0");
        m_target.programRead(*inst, p);
        return;
    }
    case SelectProgram: {
        const uint32_t indices[] = {0, 1, 2, d->programCount, 0xffffffffu};
        const uint32_t index = m_in.pick(indices, sizeof indices / sizeof *indices);
        call("selectProgram");
        d->selectProgram(inst->handle, index);
        m_target.programSelected(*inst, index);
        m_outputsKnown[slot] = false;
        return;
    }
    case Sizes: {
        // All four are named before any is made, because the order in which the arguments below
        // are evaluated is not fixed. A failure here is therefore reported under the last name.
        call("getPreferredStepSize");
        call("getPreferredBlockSize");
        call("getMinChannelCount");
        call("getMaxChannelCount");
        m_target.sizesRead(
            *inst, d->getPreferredStepSize(inst->handle), d->getPreferredBlockSize(inst->handle),
            d->getMinChannelCount(inst->handle), d->getMaxChannelCount(inst->handle));
        return;
    }
    case OutputCount:
        fetchOutputs(*inst);
        return;
    case OutputRecord:
        outputRecord(*inst);
        return;
    case Process:
        process(*inst, false);
        return;
    case Remaining:
        process(*inst, true);
        return;
    case ReleaseSet:
        // Does nothing, and the last result stays as it was.
        call("releaseFeatureSet");
        // The pointer may be null if the instance has no result yet.
        d->releaseFeatureSet(const_cast<MirlFeatureList *>(m_lastLists[slot]));
        verify(*inst);
        return;
    case Verify:
        for (const Instance &i : m_instances) verify(i);
        return;
    default:
        return;
    }
}

// Compares results first, as cleanup() discards them, then releases the held records while the
// remaining instances are still alive. Instances go from the last slot down, so no slot moves, and
// the target's end() sees nothing left.
void Harness::finish() {
    for (const Instance &i : m_instances) verify(i);
    for (MirlOutputDescriptor *r : m_records) {
        call("releaseOutputDescriptor at the end");
        m_descriptors[0]->releaseOutputDescriptor(r);
    }
    m_records.clear();
    while (!m_instances.empty()) cleanup(m_instances.size() - 1);
    currentOperation = "end of input";
    m_target.end();
}

// Process fills 6 of the 33 table entries. The table's order and length decide what each input
// byte means, so editing it changes what saved inputs do.
void Harness::run() {
    // Process, the heart of a host's work, comes up most often.
    static const Operation weighted[] = {
        Lookup,       Lookup,       Instantiate,  Instantiate,   Instantiate,   InstantiateOther,
        Cleanup,      Cleanup,      Initialise,   Initialise,    Initialise,    Reset,
        GetParameter, SetParameter, SetParameter, GetProgram,    SelectProgram, Sizes,
        OutputCount,  OutputRecord, OutputRecord, ReleaseRecord, Process,       Process,
        Process,      Process,      Process,      Process,       Remaining,     Remaining,
        ReleaseSet,   Verify,       NotLive};
    m_target.begin(m_in);
    // An operation that starts on the last bytes still completes, with zeros for what is missing.
    // An empty input makes no step but still runs begin() and finish().
    for (std::size_t n = 0; n < maxOperations && !m_in.empty(); ++n)
        step(weighted[m_in.below(sizeof weighted / sizeof *weighted)]);
    finish();
}

} // namespace

// Does not return: the abort is what a fuzzer or a test runner registers as a crash. The message
// goes out through stdio, so the silenced std::cerr does not hide it.
void fail(const std::string &what) {
    std::fprintf(stderr, "flat_fuzz: check failed during %s: %s\n", currentOperation, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Past the end it yields zeros instead of failing, so callers need no checks and an input gives
// the same run each time.
uint8_t Input::byte() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_data++;
}

// Lowest byte first, whatever the machine: the bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
uint32_t Input::u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
}

// Copies the bits rather than converting the number, so NaNs, infinities and denormals can all
// come out.
float Input::f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One byte chooses among the n entries and one extra choice, a raw value from the input. With n =
// 5, bytes 0 to 4 take the table, 5 takes a raw value and 6 starts over at entry 0. An exhausted
// input takes entry 0.
uint32_t Input::pick(const uint32_t *table, std::size_t n) {
    const std::size_t i = byte() % (n + 1);
    return i < n ? table[i] : u32();
}

int32_t Input::pick(const int32_t *table, std::size_t n) {
    const std::size_t i = byte() % (n + 1);
    return i < n ? table[i] : i32();
}

float Input::pick(const float *table, std::size_t n) {
    const std::size_t i = byte() % (n + 1);
    return i < n ? table[i] : f32();
}

// Runs one input and returns how many flat calls it made. Unless verbose, std::cerr is silenced
// for the duration and then given its old buffer back.
std::size_t run(Target &target, const uint8_t *data, std::size_t size) {
    // Static, so the buffer outlives any single run that std::cerr points to it.
    static NullBuffer nothing;
    const uint64_t before = calls;
    std::streambuf *saved = nullptr;
    if (!verbose()) saved = std::cerr.rdbuf(&nothing);
    Input in(data, size);
    Harness(target, in).run();
    if (saved) std::cerr.rdbuf(saved);
    return static_cast<std::size_t>(calls - before);
}

uint64_t callsMade() { return calls; }

// The environment is read at the first call and the answer kept from then on.
bool verbose() {
    static const bool on = std::getenv("MIRL_FUZZ_VERBOSE") != nullptr;
    return on;
}

} // namespace flat_fuzz
