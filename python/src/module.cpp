// The C++ half of the Python module `mirl`: discovery, the run loop and feature placement are
// the host-support library's, exactly as mirl-host uses them; this file only turns numpy
// arrays into an audio source and placed features into numpy arrays. The Python half
// (mirl/__init__.py) gives the results their class and the pandas conversion.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/lib/AudioSources.h"
#include "host/lib/Descriptions.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/PluginSummary.h"
#include "host/lib/RunLoop.h"

namespace py = pybind11;
using namespace MirlHost;

namespace {

// ---- Errors ---------------------------------------------------------------------------------

// A host error becomes the built-in exception its kind names (host/lib/Error.h), with the
// host's message.
void setPythonError(const HostError &e) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *type =
        builtins ? PyDict_GetItemString(builtins, traitsOf(e.kind()).pythonException) : nullptr;
    // Messages may quote file names, which are bytes: shown with replacement characters.
    const std::string message = e.what();
    PyObject *text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return; // the decoding error stands
    PyErr_SetObject(type ? type : PyExc_RuntimeError, text);
    Py_DECREF(text);
}

// A path as os.fsdecode gives it: bytes that are not UTF-8 come back as surrogates, so that the
// str opens the same file again.
py::object pathObject(const std::string &path) {
    PyObject *o =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// ---- Libraries and their locks --------------------------------------------------------------

// One catalogue per search path, made on first use and kept: a library, once opened, stays
// loaded for the life of the process (its descriptors may be in use on other threads), and
// opening one runs its static construction, which must happen once however many threads ask.
// Keyed by the search path, so that a change of MIRL_PATH is seen by the next call.
std::mutex g_catalogMutex;
std::map<std::string, std::unique_ptr<PluginCatalog>> g_catalogs;

CatalogOptions catalogOptions() {
    CatalogOptions o;
    o.programName = "mirl";
    return o;
}

std::string searchPathKey() {
    std::string key;
    for (const std::string &dir : pluginSearchPath()) key += dir + '\n';
    return key;
}

// Call with g_catalogMutex held.
PluginCatalog &catalog(const std::string &searchPath = searchPathKey()) {
    std::unique_ptr<PluginCatalog> &c = g_catalogs[searchPath];
    if (!c) c.reset(new PluginCatalog(catalogOptions()));
    return *c;
}

struct LibraryLock {
    std::mutex mutex;
    std::atomic<bool> threadsafe{false};
};
// Keyed by library path. A library is serialised unless it was loaded with threadsafe=True:
// many libraries predate the contract that lets different instances run at once.
std::map<std::string, std::shared_ptr<LibraryLock>> g_locks;

std::shared_ptr<LibraryLock> lockFor(const std::string &library) {
    std::lock_guard<std::mutex> guard(g_catalogMutex);
    auto &l = g_locks[library];
    if (!l) l = std::make_shared<LibraryLock>();
    return l;
}

// A plugin as first found under a search path and name, kept for the life of the process (its
// library stays open anyway): later calls with the same name skip the catalogue, the library's
// reopening and its lock lookup. Never removed, so pointers to it stay valid without a lock.
struct FoundPlugin {
    PluginCatalog::Found found;
    std::string libraryPath;
    std::shared_ptr<LibraryLock> lock;
    // The descriptor dicts last made for this plugin's outputs, reused while an output's
    // description is unchanged (it may depend on parameters and sizes). Touched only with the
    // GIL held; the references are never released, as the cache outlives the interpreter.
    std::vector<std::pair<OutputInfo, PyObject *>> descriptors;
};
std::mutex g_foundMutex; // guards g_found only; never held while scanning
std::unordered_map<std::string, std::unique_ptr<FoundPlugin>> g_found;

// Finding a plugin the first time may scan libraries in probe processes and wait on them, so
// the GIL is let go first; g_catalogMutex is never held while the GIL is being taken.
FoundPlugin &findPlugin(const std::string &name) {
    const std::string searchPath = searchPathKey();
    const std::string key = searchPath + '\0' + name;
    {
        std::lock_guard<std::mutex> guard(g_foundMutex);
        auto it = g_found.find(key);
        if (it != g_found.end()) return *it->second;
    }
    std::unique_ptr<FoundPlugin> plugin(new FoundPlugin);
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(g_catalogMutex);
        plugin->found = catalog(searchPath).find(name);
    }
    plugin->libraryPath = plugin->found.library->path();
    plugin->lock = lockFor(plugin->libraryPath);
    std::lock_guard<std::mutex> guard(g_foundMutex);
    // Another thread may have found it meanwhile: the catalogue gave it the same library.
    std::unique_ptr<FoundPlugin> &slot = g_found[key];
    if (!slot) slot = std::move(plugin);
    return *slot;
}

// ---- Input ----------------------------------------------------------------------------------

// A numpy array as the run loop's audio source: rows are channels. The array is a float32,
// C-ordered view (converted once if it was not) kept alive by this object.
class ArraySource : public AudioSource {
public:
    ArraySource(py::array_t<float, py::array::c_style | py::array::forcecast> samples,
                uint32_t rate)
        : m_samples(std::move(samples)), m_rate(rate) {
        if (m_samples.ndim() == 1) {
            m_channels = 1;
            m_frames = m_samples.shape(0);
        } else if (m_samples.ndim() == 2) {
            m_channels = static_cast<uint32_t>(m_samples.shape(0));
            m_frames = m_samples.shape(1);
        } else {
            throw py::value_error("audio must be 1-D (mono) or 2-D (channels x frames), not " +
                                  std::to_string(m_samples.ndim()) + "-D");
        }
        if (m_channels == 0) throw py::value_error("audio has no channels");
        if (m_samples.ndim() == 2 && m_channels > 4096) {
            throw py::value_error("audio has " + std::to_string(m_channels) +
                                  " channels; give it as channels x frames");
        }
        m_data = m_samples.data();
    }

    uint32_t channels() const override { return m_channels; }
    uint32_t sampleRate() const override { return m_rate; }
    int64_t frames() const override { return m_frames; }

    int64_t read(float *out, int64_t count) override {
        const int64_t n = std::min(count, m_frames - m_position);
        if (m_channels == 1) {
            std::memcpy(out, m_data + m_position, static_cast<size_t>(n) * sizeof(float));
        } else {
            for (uint32_t c = 0; c < m_channels; ++c) {
                const float *in = m_data + c * m_frames + m_position;
                for (int64_t i = 0; i < n; ++i) out[i * m_channels + c] = in[i];
            }
        }
        m_position += n;
        return n;
    }

    int64_t skip(int64_t count) override {
        const int64_t n = std::min(count, m_frames - m_position);
        m_position += n;
        return n;
    }

private:
    py::array_t<float, py::array::c_style | py::array::forcecast> m_samples;
    const float *m_data = nullptr;
    uint32_t m_rate, m_channels = 0;
    int64_t m_frames = 0, m_position = 0;
};

using Samples = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Audio as float32. Integer arrays are PCM and are scaled to [-1, 1) as libsndfile reads PCM
// files: signed by 2^(bits-1), uint8 (8-bit WAV) about its midpoint 128. Wider or other
// unsigned integers have no such reading and are refused rather than guessed at.
Samples samplesOf(const py::object &audio) {
    float offset = 0, scale = 1;
    if (py::isinstance<py::array>(audio)) {
        const py::dtype type = py::reinterpret_borrow<py::array>(audio).dtype();
        const char kind = type.kind();
        const size_t bytes = static_cast<size_t>(type.itemsize());
        if (kind == 'i' && bytes <= 4) {
            scale = std::ldexp(1.0f, -static_cast<int>(8 * bytes - 1));
        } else if (kind == 'u' && bytes == 1) {
            offset = -128;
            scale = 1.0f / 128;
        } else if (kind == 'i' || kind == 'u' || kind == 'b') {
            throw py::type_error(
                "audio of dtype " +
                py::str(static_cast<const py::handle &>(type)).cast<std::string>() +
                " is not taken: give floats, or int8, uint8, int16 or int32 "
                "PCM samples (scaled to [-1, 1) as in a PCM file)");
        }
    }
    Samples samples;
    try {
        samples = Samples::ensure(audio);
    } catch (const py::error_already_set &) {
        samples = {};
    }
    if (!samples) throw py::value_error("audio must be an array of numbers");
    if (scale != 1) {
        // A fresh float32 copy, as the dtype differed: scaled in place. Both steps are exact
        // but the int32 to float32 rounding, which libsndfile makes too.
        float *x = samples.mutable_data();
        for (py::ssize_t i = 0, n = samples.size(); i < n; ++i) x[i] = (x[i] + offset) * scale;
    }
    return samples;
}

uint32_t checkRate(double rate) {
    if (!(rate >= 1) || rate > std::numeric_limits<int32_t>::max() || rate != std::floor(rate)) {
        std::ostringstream s;
        s << "sample rate " << rate << " is not allowed (a whole number of Hz, at least 1)";
        throw py::value_error(s.str());
    }
    return static_cast<uint32_t>(rate);
}

uint32_t checkSize(const py::object &value, const char *what) {
    if (value.is_none()) return 0;
    long long v = 0;
    try {
        v = value.cast<long long>();
    } catch (const py::cast_error &) {
        throw py::value_error(std::string(what) + " must be a whole number of frames");
    }
    if (v <= 0 || v > std::numeric_limits<int32_t>::max()) {
        throw py::value_error(std::string(what) + " " + std::to_string(v) +
                              " is not allowed (it must be 1 to 2147483647)");
    }
    return static_cast<uint32_t>(v);
}

// ---- Output ---------------------------------------------------------------------------------

struct Collected {
    std::vector<int64_t> times;
    std::vector<double> durations; // NaN where a feature has none
    std::vector<float> values;     // every feature's values, one after the other
    std::vector<uint32_t> counts;
    std::vector<std::string> labels;
};

class CollectingSink : public FeatureSink {
public:
    void begin(const RunInfo &run) override {
        m_run = run;
        m_outputs.assign(run.outputs.size(), Collected());
    }
    void add(size_t output, const PlacedFeature &f) override {
        Collected &c = m_outputs[output];
        c.times.push_back(f.time);
        c.durations.push_back(f.hasDuration ? static_cast<double>(f.duration) / 1e9
                                            : std::numeric_limits<double>::quiet_NaN());
        c.values.insert(c.values.end(), f.values.begin(), f.values.end());
        c.counts.push_back(static_cast<uint32_t>(f.values.size()));
        c.labels.push_back(f.label);
    }
    void finish(const RunInfo &run) override { m_run = run; }

    const RunInfo &run() const { return m_run; }
    std::vector<Collected> &outputs() { return m_outputs; }

private:
    RunInfo m_run;
    std::vector<Collected> m_outputs;
};

// Text from plugins need not be valid UTF-8.
py::str pyText(const std::string &text) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A description (host/lib/Descriptions.h) as a dict, each field under the snake_case of its
// one name.
py::dict descriptionDict(const Description &description) {
    py::dict d;
    for (const Field &f : description) {
        const std::string key = snakeCase(f.name);
        switch (f.value.type) {
        case FieldValue::Type::Bool:
            d[key.c_str()] = f.value.boolean;
            break;
        case FieldValue::Type::Integer:
            d[key.c_str()] = f.value.integer;
            break;
        case FieldValue::Type::Number:
            d[key.c_str()] = f.value.number;
            break;
        case FieldValue::Type::Text:
            d[key.c_str()] = pyText(f.value.text);
            break;
        case FieldValue::Type::Texts: {
            py::list l;
            for (const std::string &t : f.value.texts) l.append(pyText(t));
            d[key.c_str()] = l;
            break;
        }
        }
    }
    return d;
}

py::dict descriptorDict(const OutputInfo &o) { return descriptionDict(describeOutput(o)); }

// Every field descriptorDict reads: a field added to one belongs in the other.
bool sameOutput(const OutputInfo &a, const OutputInfo &b) {
    return a.identifier == b.identifier && a.name == b.name && a.description == b.description &&
           a.unit == b.unit && a.hasFixedBinCount == b.hasFixedBinCount &&
           a.binCount == b.binCount && a.binNames == b.binNames &&
           a.hasKnownExtents == b.hasKnownExtents && a.minValue == b.minValue &&
           a.maxValue == b.maxValue && a.isQuantized == b.isQuantized &&
           a.quantizeStep == b.quantizeStep && a.sampleType == b.sampleType &&
           a.sampleRate == b.sampleRate && a.hasDuration == b.hasDuration;
}

// The descriptor dict of output `output.index` of a plugin, built once while the output's
// description stays the same. Each result gets its own copy (bin_names too), so that changing
// one changes no other.
py::dict cachedDescriptor(FoundPlugin &plugin, const RunOutput &output) {
    auto &cache = plugin.descriptors;
    if (cache.size() <= output.index) cache.resize(output.index + 1, {OutputInfo(), nullptr});
    auto &slot = cache[output.index];
    if (!slot.second || !sameOutput(slot.first, output.info)) {
        Py_XDECREF(slot.second);
        slot.first = output.info;
        slot.second = descriptorDict(output.info).release().ptr();
    }
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(slot.second));
    if (!copy) throw py::error_already_set();
    PyObject *names = PySequence_List(PyDict_GetItemString(slot.second, "bin_names"));
    if (!names) throw py::error_already_set();
    copy["bin_names"] = py::reinterpret_steal<py::list>(names);
    return copy;
}

// numpy arrays allocated once at their final size and filled in place.
py::dict resultOf(const RunOutput &output, Collected &c, py::dict descriptor) {
    const size_t n = c.times.size();
    py::array_t<int64_t> timesNs(n);
    py::array_t<double> times(n), durations(n);
    std::memcpy(timesNs.mutable_data(), c.times.data(), n * sizeof(int64_t));
    std::memcpy(durations.mutable_data(), c.durations.data(), n * sizeof(double));
    double *t = times.mutable_data();
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<double>(c.times[i]) / 1e9;

    bool uniform = true;
    for (uint32_t k : c.counts) uniform = uniform && k == (n ? c.counts[0] : 0);
    py::object values;
    if (uniform) {
        const size_t bins =
            n ? c.counts[0] : (output.info.hasFixedBinCount ? output.info.binCount : 0);
        py::array_t<float> grid({n, bins});
        if (!c.values.empty()) {
            std::memcpy(grid.mutable_data(), c.values.data(), c.values.size() * sizeof(float));
        }
        values = grid;
    } else {
        py::list rows;
        size_t at = 0;
        for (uint32_t k : c.counts) {
            py::array_t<float> row(k);
            std::memcpy(row.mutable_data(), c.values.data() + at, k * sizeof(float));
            at += k;
            rows.append(row);
        }
        values = rows;
    }
    // Made at its final size; most features have no label, and share one empty str.
    py::list labels(n);
    const py::str empty("");
    for (size_t i = 0; i < n; ++i) {
        const std::string &l = c.labels[i];
        PyObject *label = empty.ptr();
        if (l.empty()) {
            Py_INCREF(label);
        } else {
            // Labels come from plugins and need not be valid UTF-8.
            label = PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "replace");
            if (!label) throw py::error_already_set();
        }
        PyList_SET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(i), label);
    }
    py::dict r;
    r["times"] = times;
    r["times_ns"] = timesNs;
    r["durations"] = durations;
    r["values"] = values;
    r["labels"] = labels;
    r["descriptor"] = std::move(descriptor);
    return r;
}

RunOptions optionsOf(const py::object &step, const py::object &block, const py::object &params,
                     const py::object &outputs) {
    RunOptions o;
    o.stepSize = checkSize(step, "step");
    o.blockSize = checkSize(block, "block");
    if (!params.is_none()) {
        for (const auto &item : params.cast<py::dict>()) {
            const std::string name = py::str(item.first);
            // Numbers go as Python writes them (exact for a float); names of quantized values
            // as they are.
            const std::string value = py::isinstance<py::str>(item.second)
                                          ? item.second.cast<std::string>()
                                          : std::string(py::repr(item.second));
            o.parameters.push_back({name, value});
        }
    }
    if (py::isinstance<py::str>(outputs)) {
        o.outputs.push_back(outputs.cast<std::string>());
    } else if (!outputs.is_none()) {
        for (const auto &item : outputs) o.outputs.push_back(py::str(item));
    }
    return o;
}

// Lets signals reach Python during a run that has let go of the GIL. From the progress call
// after each block (the clock read every 8th), at most every 50 ms, it takes the GIL and runs the
// pending signal handlers (only the main thread has any); an exception one raises,
// KeyboardInterrupt for Ctrl-C, is kept and the run stopped, which cleans up the instance. runOn
// raises it again.
class SignalPoll {
public:
    SignalPoll() : m_mainThread(PyThread_get_thread_ident() == g_mainThread) {}
    ~SignalPoll() {
        if (m_type || m_value || m_traceback) {
            py::gil_scoped_acquire gil;
            Py_XDECREF(m_type);
            Py_XDECREF(m_value);
            Py_XDECREF(m_traceback);
        }
    }
    SignalPoll(const SignalPoll &) = delete; // holds references to the exception

    struct Stop {};

    void operator()() {
        if (!m_mainThread || ++m_calls % 8 != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < m_next) return;
        m_next = now + std::chrono::milliseconds(50);
        this->now();
    }

    // Without the GIL: takes it, runs the pending handlers, throws Stop if one raised.
    void now() {
        if (!m_mainThread) return;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return;
        PyErr_Fetch(&m_type, &m_value, &m_traceback);
        throw Stop();
    }

    // With the GIL held: the exception becomes the current one again.
    [[noreturn]] void raise() {
        PyErr_Restore(m_type, m_value, m_traceback);
        m_type = m_value = m_traceback = nullptr;
        throw py::error_already_set();
    }

    static unsigned long g_mainThread;

private:
    bool m_mainThread;
    uint32_t m_calls = 0;
    std::chrono::steady_clock::time_point m_next = std::chrono::steady_clock::now();
    PyObject *m_type = nullptr, *m_value = nullptr, *m_traceback = nullptr;
};
unsigned long SignalPoll::g_mainThread = 0;

py::dict runOn(const std::string &name, AudioSource &source, RunOptions options) {
    FoundPlugin &plugin = findPlugin(name);
    std::vector<std::string> warnings;
    options.warn = [&](const std::string &w) { warnings.push_back(w); };
    SignalPoll poll;
    options.progress = [&](int64_t) { poll(); };
    CollectingSink sink;
    // Rethrown once the GIL is held again; HostErrors become Python exceptions of their kind.
    std::exception_ptr error;
    bool stopped = false;
    {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> serial(plugin.lock->mutex, std::defer_lock);
        if (!plugin.lock->threadsafe) serial.lock();
        try {
            runPlugin(plugin.found.descriptor, plugin.libraryPath, source, options, {&sink});
        } catch (const SignalPoll::Stop &) {
            stopped = true;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (stopped) poll.raise();
    if (error) std::rethrow_exception(error);
    if (!warnings.empty()) {
        py::object warn = py::module_::import("warnings").attr("warn");
        for (const std::string &w : warnings) warn(w, py::handle(PyExc_RuntimeWarning), 3);
    }

    py::dict results;
    const RunInfo &run = sink.run();
    for (size_t i = 0; i < run.outputs.size(); ++i) {
        results[py::str(run.outputs[i].info.identifier)] =
            resultOf(run.outputs[i], sink.outputs()[i], cachedDescriptor(plugin, run.outputs[i]));
    }
    py::dict info;
    info["library"] = pathObject(run.library);
    info["plugin"] = run.pluginIdentifier;
    info["sample_rate"] = run.sampleRate;
    info["channels"] = run.channels;
    info["step"] = run.stepSize;
    info["block"] = run.blockSize;
    info["frames"] = run.inputFrames;
    info["blocks"] = run.blocks;
    py::dict out;
    out["outputs"] = results;
    out["run"] = info;
    return out;
}

// Several plugins over one file decoded once, each on its own thread (runPlugins). A library
// that is not threadsafe and serves two of them runs them one after the other instead.
py::list runManyOn(const std::vector<std::string> &plugins, const std::string &path,
                   const RunOptions &options) {
    std::vector<FoundPlugin *> found;
    for (const std::string &p : plugins) found.push_back(&findPlugin(p));
    std::map<std::string, std::shared_ptr<LibraryLock>> locks; // ordered: no lock-order cycle
    std::map<std::string, int> uses;
    for (const FoundPlugin *f : found) {
        locks[f->libraryPath] = f->lock;
        ++uses[f->libraryPath];
    }
    bool together = true;
    for (const auto &l : locks) together = together && (l.second->threadsafe || uses[l.first] == 1);
    std::unique_ptr<AudioSource> first = openAudioFile(path);
    std::vector<std::string> warnings;
    std::vector<CollectingSink> sinks(found.size());
    // Rethrown once the GIL is held again; HostErrors become Python exceptions of their kind.
    std::exception_ptr error;
    // The plugins run on threads of their own, where no signal handler runs: this thread
    // waits for them, looks for signals as runOn's poll does, and on one stops every run at
    // its next block.
    SignalPoll poll;
    std::atomic<bool> stop{false};
    bool stopped = false;
    {
        py::gil_scoped_release released;
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto &l : locks) {
            if (!l.second->threadsafe) held.emplace_back(l.second->mutex);
        }
        std::mutex warningsMutex;
        std::vector<PluginRun> runs(found.size());
        for (size_t i = 0; i < found.size(); ++i) {
            runs[i].descriptor = found[i]->found.descriptor;
            runs[i].library = found[i]->libraryPath;
            runs[i].options = options;
            runs[i].options.warn = [&](const std::string &w) {
                std::lock_guard<std::mutex> guard(warningsMutex);
                warnings.push_back(w);
            };
            runs[i].options.progress = [&](int64_t) {
                if (stop.load(std::memory_order_relaxed)) throw SignalPoll::Stop();
            };
            runs[i].sinks = {&sinks[i]};
        }
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread worker([&] {
            try {
                if (together) {
                    runPlugins(runs, *first, {});
                } else {
                    for (size_t i = 0; i < runs.size(); ++i) {
                        if (i) first = openAudioFile(path);
                        runPlugins({runs[i]}, *first, {});
                    }
                }
            } catch (const SignalPoll::Stop &) {
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(doneMutex);
            done = true;
            doneChanged.notify_all();
        });
        std::unique_lock<std::mutex> waiting(doneMutex);
        while (
            !doneChanged.wait_for(waiting, std::chrono::milliseconds(50), [&] { return done; })) {
            if (stopped) continue;
            waiting.unlock();
            try {
                poll.now();
            } catch (const SignalPoll::Stop &) {
                stopped = true;
                stop = true;
            }
            waiting.lock();
        }
        waiting.unlock();
        worker.join();
    }
    if (stopped) poll.raise();
    if (error) std::rethrow_exception(error);
    if (!warnings.empty()) {
        py::object warn = py::module_::import("warnings").attr("warn");
        for (const std::string &w : warnings) warn(w, py::handle(PyExc_RuntimeWarning), 3);
    }
    py::list all;
    for (size_t k = 0; k < sinks.size(); ++k) {
        CollectingSink &sink = sinks[k];
        py::dict results;
        const RunInfo &run = sink.run();
        for (size_t i = 0; i < run.outputs.size(); ++i) {
            results[py::str(run.outputs[i].info.identifier)] = resultOf(
                run.outputs[i], sink.outputs()[i], cachedDescriptor(*found[k], run.outputs[i]));
        }
        py::dict info;
        info["library"] = pathObject(run.library);
        info["plugin"] = run.pluginIdentifier;
        info["sample_rate"] = run.sampleRate;
        info["channels"] = run.channels;
        info["step"] = run.stepSize;
        info["block"] = run.blockSize;
        info["frames"] = run.inputFrames;
        info["blocks"] = run.blocks;
        py::dict out;
        out["outputs"] = results;
        out["run"] = info;
        all.append(out);
    }
    return all;
}

} // namespace

PYBIND11_MODULE(_mirl, m) {
    m.doc() = "Mirl plugins on numpy arrays; use the package mirl rather than this module.";
    // Signal handlers run on the main thread only; imported there, as a rule.
    SignalPoll::g_mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HostError &e) {
            setPythonError(e);
        }
    });

    m.def(
        "run",
        [](const std::string &plugin, py::object audio, double rate, py::object step,
           py::object block, py::object params, py::object outputs) {
            ArraySource source(samplesOf(audio), checkRate(rate));
            return runOn(plugin, source, optionsOf(step, block, params, outputs));
        },
        py::arg("plugin"), py::arg("audio"), py::arg("rate"), py::arg("step") = py::none(),
        py::arg("block") = py::none(), py::arg("params") = py::none(),
        py::arg("outputs") = py::none());

    m.def(
        "run_file",
        [](const std::string &plugin, const std::string &path, py::object step, py::object block,
           py::object params, py::object outputs) {
            std::unique_ptr<AudioSource> source = openAudioFile(path);
            return runOn(plugin, *source, optionsOf(step, block, params, outputs));
        },
        py::arg("plugin"), py::arg("path"), py::arg("step") = py::none(),
        py::arg("block") = py::none(), py::arg("params") = py::none(),
        py::arg("outputs") = py::none());

    m.def(
        "run_file_many",
        [](const std::vector<std::string> &plugins, const std::string &path, py::object step,
           py::object block, py::object params, py::object outputs) {
            return runManyOn(plugins, path, optionsOf(step, block, params, outputs));
        },
        py::arg("plugins"), py::arg("path"), py::arg("step") = py::none(),
        py::arg("block") = py::none(), py::arg("params") = py::none(),
        py::arg("outputs") = py::none());

    m.def(
        "plugins",
        [](py::object dirs) {
            // Scanning spawns probe processes and may wait on them: not with the GIL held.
            std::vector<LibraryInfo> libraries;
            CatalogOptions o = catalogOptions();
            if (!dirs.is_none()) {
                o.useDirectories = true;
                for (const auto &d : dirs) o.directories.push_back(d.cast<std::string>());
            }
            {
                py::gil_scoped_release released;
                std::lock_guard<std::mutex> guard(g_catalogMutex);
                if (!o.useDirectories) {
                    libraries = catalog().libraries();
                } else {
                    PluginCatalog listed(o);
                    libraries = listed.libraries();
                }
            }
            py::list all;
            for (const LibraryInfo &lib : libraries) {
                for (const PluginSummary &p : lib.plugins) {
                    py::dict e;
                    e["library"] = pathObject(lib.path);
                    e.attr("update")(descriptionDict(describePlugin(p)));
                    py::list params;
                    for (const ParameterInfo &q : p.parameters) {
                        params.append(descriptionDict(describeParameter(q)));
                    }
                    e["parameters"] = params;
                    py::list outs;
                    for (const OutputInfo &o : p.outputs) outs.append(descriptorDict(o));
                    e["outputs"] = outs;
                    all.append(e);
                }
            }
            return all;
        },
        py::arg("dirs") = py::none());

    m.def(
        "set_threadsafe",
        [](const std::string &plugin, bool threadsafe) {
            FoundPlugin &found = findPlugin(plugin);
            found.lock->threadsafe = threadsafe;
            return pathObject(found.libraryPath);
        },
        py::arg("plugin"), py::arg("threadsafe"));
}
