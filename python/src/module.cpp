// The C++ half of the Python module `mirl`: discovery, the run loop and feature placement are
// the host-support library's, exactly as mirl-host uses them; this file only turns numpy
// arrays into an audio source and placed features into numpy arrays. The Python half
// (mirl/__init__.py) gives the results their class and the pandas conversion.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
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
    PyErr_SetString(type ? type : PyExc_RuntimeError, e.what());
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

// Call with g_catalogMutex held.
PluginCatalog &catalog() {
    std::string key;
    for (const std::string &dir : pluginSearchPath()) key += dir + '\n';
    std::unique_ptr<PluginCatalog> &c = g_catalogs[key];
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

// Finding a plugin may scan libraries in probe processes and wait on them, so the GIL is let go
// first; g_catalogMutex is never held while the GIL is being taken.
PluginCatalog::Found findPlugin(const std::string &name) {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> guard(g_catalogMutex);
    return catalog().find(name);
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

// numpy arrays allocated once at their final size and filled in place.
py::dict resultOf(const RunOutput &output, Collected &c) {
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
    py::list labels;
    for (const std::string &l : c.labels) {
        // Labels come from plugins and need not be valid UTF-8.
        labels.append(py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "replace")));
    }
    py::dict r;
    r["times"] = times;
    r["times_ns"] = timesNs;
    r["durations"] = durations;
    r["values"] = values;
    r["labels"] = labels;
    r["descriptor"] = descriptorDict(output.info);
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

py::dict runOn(const std::string &plugin, AudioSource &source, RunOptions options) {
    const PluginCatalog::Found found = findPlugin(plugin);
    const std::shared_ptr<LibraryLock> lock = lockFor(found.library->path());
    std::vector<std::string> warnings;
    options.warn = [&](const std::string &w) { warnings.push_back(w); };
    CollectingSink sink;
    // Rethrown once the GIL is held again; HostErrors become Python exceptions of their kind.
    std::exception_ptr error;
    {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> serial(lock->mutex, std::defer_lock);
        if (!lock->threadsafe) serial.lock();
        try {
            runPlugin(found.descriptor, found.library->path(), source, options, {&sink});
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    py::module_ warningsModule = py::module_::import("warnings");
    for (const std::string &w : warnings)
        warningsModule.attr("warn")(w, py::module_::import("builtins").attr("RuntimeWarning"), 3);

    py::dict results;
    const RunInfo &run = sink.run();
    for (size_t i = 0; i < run.outputs.size(); ++i) {
        results[py::str(run.outputs[i].info.identifier)] =
            resultOf(run.outputs[i], sink.outputs()[i]);
    }
    py::dict info;
    info["library"] = run.library;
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
    std::vector<PluginCatalog::Found> found;
    for (const std::string &p : plugins) found.push_back(findPlugin(p));
    std::map<std::string, std::shared_ptr<LibraryLock>> locks; // ordered: no lock-order cycle
    std::map<std::string, int> uses;
    for (const auto &f : found) {
        locks[f.library->path()] = lockFor(f.library->path());
        ++uses[f.library->path()];
    }
    bool together = true;
    for (const auto &l : locks) together = together && (l.second->threadsafe || uses[l.first] == 1);
    std::unique_ptr<AudioSource> first = openAudioFile(path);
    std::vector<std::string> warnings;
    std::vector<CollectingSink> sinks(found.size());
    // Rethrown once the GIL is held again; HostErrors become Python exceptions of their kind.
    std::exception_ptr error;
    {
        py::gil_scoped_release released;
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto &l : locks) {
            if (!l.second->threadsafe) held.emplace_back(l.second->mutex);
        }
        std::mutex warningsMutex;
        try {
            std::vector<PluginRun> runs(found.size());
            for (size_t i = 0; i < found.size(); ++i) {
                runs[i].descriptor = found[i].descriptor;
                runs[i].library = found[i].library->path();
                runs[i].options = options;
                runs[i].options.warn = [&](const std::string &w) {
                    std::lock_guard<std::mutex> guard(warningsMutex);
                    warnings.push_back(w);
                };
                runs[i].sinks = {&sinks[i]};
            }
            if (together) {
                runPlugins(runs, *first, {});
            } else {
                for (size_t i = 0; i < runs.size(); ++i) {
                    if (i) first = openAudioFile(path);
                    runPlugins({runs[i]}, *first, {});
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    py::module_ warningsModule = py::module_::import("warnings");
    for (const std::string &w : warnings)
        warningsModule.attr("warn")(w, py::module_::import("builtins").attr("RuntimeWarning"), 3);
    py::list all;
    for (CollectingSink &sink : sinks) {
        py::dict results;
        const RunInfo &run = sink.run();
        for (size_t i = 0; i < run.outputs.size(); ++i) {
            results[py::str(run.outputs[i].info.identifier)] =
                resultOf(run.outputs[i], sink.outputs()[i]);
        }
        py::dict info;
        info["library"] = run.library;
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
            py::array_t<float, py::array::c_style | py::array::forcecast> samples;
            try {
                samples =
                    py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(audio);
            } catch (const py::error_already_set &) {
                samples = {};
            }
            if (!samples) throw py::value_error("audio must be an array of numbers");
            ArraySource source(samples, checkRate(rate));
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
                for (const auto &d : dirs) o.directories.push_back(py::str(d));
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
                    e["library"] = lib.path;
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
            const PluginCatalog::Found found = findPlugin(plugin);
            lockFor(found.library->path())->threadsafe = threadsafe;
            return found.library->path();
        },
        py::arg("plugin"), py::arg("threadsafe"));
}
