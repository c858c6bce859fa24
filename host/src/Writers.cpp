#include "host/src/Writers.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "host/lib/Error.h"

namespace MirlHost {

namespace {

// Nine decimals is every nanosecond of a time.
std::string seconds(Nanoseconds t) {
    char buf[40];
    const char *sign = t < 0 ? "-" : "";
    const uint64_t a = t < 0 ? static_cast<uint64_t>(-(t + 1)) + 1 : static_cast<uint64_t>(t);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, a / 1000000000,
                  a % 1000000000);
    return buf;
}

// Shorter, for people: milliseconds are what a reader can see.
std::string secondsShort(Nanoseconds t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", toSeconds(t));
    return buf;
}

// Enough digits that a float reads back as the same float.
std::string value(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string valueShort(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

} // namespace

std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

nlohmann::json descriptionJson(const Description &description) {
    nlohmann::json j = nlohmann::json::object();
    for (const Field &f : description) {
        switch (f.value.type) {
        case FieldValue::Type::Bool:
            j[f.name] = f.value.boolean;
            break;
        case FieldValue::Type::Integer:
            j[f.name] = f.value.integer;
            break;
        case FieldValue::Type::Number:
            j[f.name] = f.value.number;
            break;
        case FieldValue::Type::Text:
            j[f.name] = f.value.text;
            break;
        case FieldValue::Type::Texts:
            j[f.name] = f.value.texts;
            break;
        }
    }
    return j;
}

nlohmann::json outputDescriptorJson(const OutputInfo &i) {
    return descriptionJson(describeOutput(i));
}

namespace {

// Rows of one output on their way to the final file: an unnamed temporary file, removed by
// the system when closed, however the process ends.
class Spool {
public:
    Spool() {
        const char *env = std::getenv("TMPDIR");
        const std::string dir = env && *env ? env : "/tmp";
        std::string name = dir + "/mirl-host-spool.XXXXXX";
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) {
            throw HostError(ErrorKind::Io, "cannot create a temporary file in " + dir + ": " +
                                               std::strerror(errno) +
                                               " (set TMPDIR to a writable directory)");
        }
        unlink(name.c_str());
        m_file = fdopen(fd, "w+b");
        if (!m_file) {
            close(fd);
            throw HostError(ErrorKind::Io, "cannot open a temporary file in " + dir);
        }
    }
    ~Spool() { std::fclose(m_file); }
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    void write(const void *data, size_t size) { std::fwrite(data, 1, size, m_file); }
    void put(const std::string &text) { write(text.data(), text.size()); }

    // Ends writing: throws HostError when any write failed (a full disk), then reads from the
    // start.
    void rewindForReading() {
        if (std::fflush(m_file) != 0 || std::ferror(m_file)) {
            throw HostError(ErrorKind::Io, std::string("cannot write a temporary file: ") +
                                               std::strerror(errno ? errno : EIO));
        }
        std::rewind(m_file);
    }
    bool read(void *data, size_t size) { return std::fread(data, 1, size, m_file) == size; }

    void copyTo(std::FILE *out) {
        rewindForReading();
        char buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            std::fwrite(buffer, 1, n, out);
    }

private:
    std::FILE *m_file = nullptr;
};

// One spool per output, made when the output's first row comes, so that outputs without
// features cost no file.
class Spools {
public:
    void reset(size_t outputs) {
        m_spools.clear();
        m_spools.resize(outputs);
    }
    Spool &operator[](size_t output) {
        if (!m_spools[output]) m_spools[output].reset(new Spool);
        return *m_spools[output];
    }
    bool has(size_t output) const { return m_spools[output] != nullptr; }
    size_t size() const { return m_spools.size(); }
    void copyAllTo(std::FILE *out) {
        for (auto &s : m_spools) {
            if (s) s->copyTo(out);
        }
    }

private:
    std::vector<std::unique_ptr<Spool>> m_spools;
};

class CsvSink : public FeatureSink {
public:
    explicit CsvSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        for (const RunOutput &o : run.outputs) m_ids.push_back(csvField(o.info.identifier));
    }
    void add(size_t output, const PlacedFeature &f) override {
        std::string row = m_ids[output];
        row += ',';
        row += seconds(f.time);
        row += ',';
        if (f.hasDuration) row += seconds(f.duration);
        row += ',';
        row += csvField(f.label);
        for (float v : f.values) {
            row += ',';
            row += value(v);
        }
        row += '\n';
        m_spools[output].put(row);
    }
    void finish(const RunInfo &) override { m_spools.copyAllTo(m_out); }

private:
    std::FILE *m_out;
    std::vector<std::string> m_ids;
    Spools m_spools;
};

class LabelsSink : public FeatureSink {
public:
    explicit LabelsSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        if (run.outputs.size() != 1) {
            throw HostError(ErrorKind::BadArgument,
                            "the labels format writes one output; name it with --output ID");
        }
        m_spools.reset(1);
    }
    void add(size_t output, const PlacedFeature &f) override {
        const Nanoseconds end = f.hasDuration ? f.time + f.duration : f.time;
        std::string text = f.label;
        // An unlabelled feature is named by its values, so that its line still says something.
        if (text.empty()) {
            for (size_t v = 0; v < f.values.size(); ++v) {
                text += (v ? " " : "") + valueShort(f.values[v]);
            }
        }
        // Tabs and line breaks would split the row.
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
            ' ');
        m_spools[output].put(secondsShort(f.time) + '\t' + secondsShort(end) + '\t' + text + '\n');
    }
    void finish(const RunInfo &) override { m_spools.copyAllTo(m_out); }

private:
    std::FILE *m_out;
    Spools m_spools;
};

class JsonSink : public FeatureSink {
public:
    explicit JsonSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        m_counts.assign(run.outputs.size(), 0);
    }
    void add(size_t output, const PlacedFeature &f) override {
        using nlohmann::json;
        json jf;
        jf["time"] = toSeconds(f.time);
        // Exact, for readers that compare times to the nanosecond.
        jf["timeNs"] = f.time;
        if (f.hasDuration) {
            jf["duration"] = toSeconds(f.duration);
            jf["durationNs"] = f.duration;
        }
        // A NaN or an infinity has no JSON form; it is written as null.
        json values = json::array();
        for (float v : f.values) {
            if (std::isfinite(v))
                values.push_back(v);
            else
                values.push_back(nullptr);
        }
        jf["values"] = values;
        if (!f.label.empty()) jf["label"] = f.label;
        // Labels come from plugins and need not be valid UTF-8; replace rather than fail.
        const std::string text = jf.dump(2, ' ', false, json::error_handler_t::replace);
        // A feature sits four levels deep (document, outputs, output, features): every line is
        // indented by eight spaces, as the whole document's dump would indent it.
        std::string indented = m_counts[output]++ ? ",\n" + featureIndent : featureIndent;
        for (char c : text) {
            indented += c;
            if (c == '\n') indented += featureIndent;
        }
        m_spools[output].put(indented);
    }
    void finish(const RunInfo &run) override {
        using nlohmann::json;
        json doc;
        doc["library"] = run.library;
        doc["plugin"] = run.pluginIdentifier;
        doc["pluginName"] = run.pluginName;
        doc["inputDomain"] = run.inputDomain == mirlFrequencyDomain ? "frequency" : "time";
        doc["sampleRate"] = run.sampleRate;
        doc["channels"] = run.channels;
        doc["stepSize"] = run.stepSize;
        doc["blockSize"] = run.blockSize;
        doc["inputFrames"] = run.inputFrames;
        doc["outputs"] = json::array();
        for (size_t o = 0; o < run.outputs.size(); ++o) {
            json jo;
            jo["index"] = run.outputs[o].index;
            jo.update(outputDescriptorJson(run.outputs[o].info));
            // Stands in for the features until they are copied in from the spool below.
            jo["features"] = placeholder(o);
            doc["outputs"].push_back(std::move(jo));
        }
        const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
        size_t at = 0;
        for (size_t o = 0; o < run.outputs.size(); ++o) {
            // Inside a dumped string a quote is escaped, so the quoted key and value can only
            // be the placeholder itself.
            const std::string mark = "\"features\": \"" + placeholder(o) + "\"";
            const size_t found = text.find(mark, at);
            const size_t value = found + mark.size() - placeholder(o).size() - 2;
            std::fwrite(text.data() + at, 1, value - at, m_out);
            if (m_counts[o] == 0) {
                std::fputs("[]", m_out);
            } else {
                std::fputs("[\n", m_out);
                m_spools[o].copyTo(m_out);
                std::fputs("\n      ]", m_out);
            }
            at = found + mark.size();
        }
        std::fwrite(text.data() + at, 1, text.size() - at, m_out);
        std::fputc('\n', m_out);
    }

private:
    static std::string placeholder(size_t output) { return "@features " + std::to_string(output); }
    const std::string featureIndent = std::string(8, ' ');
    std::FILE *m_out;
    Spools m_spools;
    std::vector<uint64_t> m_counts;
};

class TableSink : public FeatureSink {
public:
    explicit TableSink(std::FILE *out) : m_out(out) {
        for (int c = 0; c < 5; ++c) m_width[c] = std::strlen(heads[c]);
    }
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        m_windows.assign(run.outputs.size(), Window());
        for (const RunOutput &o : run.outputs) m_ids.push_back(o.info.identifier);
    }
    void add(size_t output, const PlacedFeature &f) override {
        Row r;
        r.time = f.time;
        r.output = output;
        r.order = m_order++;
        r.cells[0] = secondsShort(f.time);
        r.cells[1] = f.hasDuration ? secondsShort(f.duration) : "";
        r.cells[2] = m_ids[output];
        for (size_t v = 0; v < f.values.size(); ++v) {
            r.cells[3] += (v ? " " : "") + valueShort(f.values[v]);
        }
        r.cells[4] = f.label;
        for (int c = 0; c < 4; ++c) m_width[c] = std::max(m_width[c], r.cells[c].size());
        Window &w = m_windows[output];
        w.push(std::move(r));
        if (w.size() > tableReorderWindow) spill(output);
    }
    void finish(const RunInfo &) override {
        for (size_t o = 0; o < m_windows.size(); ++o) {
            while (!m_windows[o].empty()) spill(o);
        }
        const std::string headCells[5] = {heads[0], heads[1], heads[2], heads[3], heads[4]};
        line(headCells);
        // Each output's spool is in time order: a merge of their heads is the whole table's.
        Window heads;
        for (size_t o = 0; o < m_spools.size(); ++o) {
            if (!m_spools.has(o)) continue;
            m_spools[o].rewindForReading();
            Row r;
            if (readRow(o, r)) heads.push(std::move(r));
        }
        while (!heads.empty()) {
            Row r = heads.top();
            heads.pop();
            line(r.cells);
            const size_t o = r.output;
            if (readRow(o, r)) heads.push(std::move(r));
        }
    }

private:
    static constexpr const char *heads[5] = {"time", "duration", "output", "values", "label"};

    struct Row {
        Nanoseconds time = 0;
        size_t output = 0;
        uint64_t order = 0;
        std::string cells[5];
    };
    // Earliest first; equal times in output order, then in the order they came.
    struct Later {
        bool operator()(const Row &a, const Row &b) const {
            if (a.time != b.time) return a.time > b.time;
            if (a.output != b.output) return a.output > b.output;
            return a.order > b.order;
        }
    };
    using Window = std::priority_queue<Row, std::vector<Row>, Later>;

    void spill(size_t output) {
        const Row &r = m_windows[output].top();
        Spool &s = m_spools[output];
        s.write(&r.time, sizeof r.time);
        for (int c : {0, 1, 3, 4}) {
            const uint64_t n = r.cells[c].size();
            s.write(&n, sizeof n);
            s.write(r.cells[c].data(), n);
        }
        m_windows[output].pop();
    }

    bool readRow(size_t output, Row &r) {
        Spool &s = m_spools[output];
        if (!s.read(&r.time, sizeof r.time)) return false;
        r.output = output;
        r.order = 0; // rows of one spool leave it in its order; no tie to break
        r.cells[2] = m_ids[output];
        for (int c : {0, 1, 3, 4}) {
            uint64_t n = 0;
            if (!s.read(&n, sizeof n)) return false;
            r.cells[c].resize(n);
            if (n && !s.read(&r.cells[c][0], n)) return false;
        }
        return true;
    }

    void line(const std::string *cells) {
        std::string text;
        for (int c = 0; c < 5; ++c) {
            std::string cell = cells[c];
            // Times and durations right-aligned, the rest left-aligned; the label runs on.
            if (c < 2)
                cell = std::string(m_width[c] - cell.size(), ' ') + cell;
            else if (c < 4)
                cell += std::string(m_width[c] - cell.size(), ' ');
            text += (c ? "  " : "") + cell;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), m_out);
    }

    std::FILE *m_out;
    std::vector<std::string> m_ids;
    std::vector<Window> m_windows;
    Spools m_spools;
    size_t m_width[5];
    uint64_t m_order = 0;
};

} // namespace

std::unique_ptr<FeatureSink> makeFormatSink(const std::string &format, std::FILE *out) {
    if (format == "table") return std::unique_ptr<FeatureSink>(new TableSink(out));
    if (format == "csv") return std::unique_ptr<FeatureSink>(new CsvSink(out));
    if (format == "json") return std::unique_ptr<FeatureSink>(new JsonSink(out));
    if (format == "labels") return std::unique_ptr<FeatureSink>(new LabelsSink(out));
    return nullptr;
}

} // namespace MirlHost
