#ifndef MIRL_TESTS_FUZZ_FLAT_CALLS_H
#define MIRL_TESTS_FUZZ_FLAT_CALLS_H

// Reads a byte string as a sequence of calls on a plugin library's flat interface and makes
// them, as a host would that keeps the contract in adapter/mirl.h but otherwise does anything:
// entry lookups with any version and index, instances at any rate, several at once, initialise
// with any sizes, parameters and programs by any index and value, process with any timestamp
// and block contents, remaining features, reset, output records made and released in any order,
// cleanup. It passes only handles the library gave it (and the null and descriptor pointers the
// header says are ignored), and processes only with buffers of the size of the last accepted
// initialise, or of one 512-frame channel before any.
//
// Every result is checked against what the header promises of any library; a Target adds what
// it knows of its own plugins. A broken promise prints one line and aborts, so that a fuzzer
// reports the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter/mirl.h"

namespace flat_fuzz {

// Prints "check failed: <what>" and the call that broke it, then aborts.
[[noreturn]] void fail(const std::string &what);

#define FLAT_CHECK(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond)) ::flat_fuzz::fail(std::string(what) + " [" #cond "]");                        \
    } while (0)

// The bytes still to be read; reads past the end give zeros, so every byte string is a valid
// sequence of calls.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : m_data(data), m_left(size) {}
    bool empty() const { return m_left == 0; }
    uint8_t byte();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    float f32();
    // One of the n values of table, or, one time in n + 1, any 32-bit value.
    uint32_t pick(const uint32_t *table, std::size_t n);
    int32_t pick(const int32_t *table, std::size_t n);
    float pick(const float *table, std::size_t n);
    // A number in [0, n).
    unsigned below(unsigned n) { return n ? byte() % n : 0; }

private:
    const uint8_t *m_data;
    std::size_t m_left;
};

// What the harness keeps of one output of an instance, copied from its output record.
struct OutputInfo {
    std::string identifier;
    bool hasFixedBinCount;
    uint32_t binCount;
    int32_t sampleType;
    bool hasDuration;
};

// One feature as the host read it from a list.
struct FeatureCopy {
    int32_t hasTimestamp, sec, nsec;
    std::vector<float> values;
    bool hasLabel;
    std::string label;
    int32_t hasDuration, durationSec, durationNsec;
};

// A result deep-copied when it was returned: the lists of the outputs the instance had then.
struct ResultCopy {
    bool null = true;
    std::vector<std::vector<FeatureCopy>> lists;
};

// One live instance as the host knows it.
struct Instance {
    const MirlPluginDescriptor *descriptor;
    MirlPluginHandle handle;
    float rate;
    // The sizes of the last accepted initialise; none yet when accepted is false.
    bool accepted = false;
    uint32_t channels = 0, step = 0, block = 0;
    // Whether process may be called: the buffers the accepted sizes need were not too large.
    bool processable = true;
    std::vector<std::vector<float>> buffers;
    int32_t lastSec = 0, lastNsec = 0; // the timestamp of the last process call
    uint64_t frames = 0;               // frames passed so far, for running timestamps
    ResultCopy last;                   // the last process or remaining-features result
};

class Target {
public:
    virtual ~Target() = default;

    // Reads whatever the target configures per input (fake plugins' scripts, for instance).
    virtual void begin(Input &) {}
    // The library's entry point.
    virtual const MirlPluginDescriptor *lookup(uint32_t version, uint32_t index) = 0;
    // Called after every lookup; the checks for what the target knows of its plugins.
    virtual void looked(uint32_t, uint32_t, const MirlPluginDescriptor *) {}
    virtual void instantiated(const MirlPluginDescriptor *, float, MirlPluginHandle) {}
    virtual void initialised(Instance &, uint32_t, uint32_t, uint32_t, int32_t) {}
    virtual void wasReset(Instance &) {}
    virtual void parameterRead(Instance &, int32_t, float) {}
    virtual void parameterSet(Instance &, int32_t, float) {}
    virtual void programRead(Instance &, int32_t) {}
    virtual void programSelected(Instance &, uint32_t) {}
    virtual void sizesRead(Instance &, uint32_t, uint32_t, uint32_t, uint32_t) {}
    // The instance's outputs, read afresh: the count and one record each.
    virtual void outputsRead(Instance &, const std::vector<const MirlOutputDescriptor *> &) {}
    // Before and after a process (remaining false) or remaining-features call. outputs are
    // the instance's outputs at the time, as reported after the call.
    virtual void aboutToProcess(Instance &, bool) {}
    virtual void processed(Instance &, bool, const MirlFeatureList *,
                           const std::vector<OutputInfo> &) {}
    virtual void cleanedUp(MirlPluginHandle) {}
    // After every instance and record of the input has been given back.
    virtual void end() {}
    // Whether the plugins keep their own promises (bin counts, timestamps on variable-rate
    // features, durations only where declared); false for scripted plugins that break them.
    virtual bool pluginsKeepPromises() const { return true; }
};

// Runs one input against the target, at most 1000 operations. Returns the number of flat
// calls made.
std::size_t run(Target &target, const uint8_t *data, std::size_t size);

// Flat calls made by run() since the process started.
uint64_t callsMade();

// True when MIRL_FUZZ_VERBOSE is set: the library's diagnostics stay on standard error.
// Otherwise run() silences std::cerr while it drives the library.
bool verbose();

} // namespace flat_fuzz

#endif
