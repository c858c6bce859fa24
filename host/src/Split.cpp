/*
 * Writes each output of a run to its own csv in two passes, because the column count may be known
 * only after the last row. begin() opens a temporary file per output, add() appends formatted rows
 * to it and tracks the widest, and finish() writes the header, copies the rows back with padding
 * and commits the files. The calls must come in that order.
 */
#include "host/src/Split.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/Error.h"
#include "host/src/Writers.h"

namespace MirlHost {

namespace {

// Works in integers so that no nanosecond digit is lost. Adding 1 before negating keeps the most
// negative value from overflowing: -1500000000 gives 1499999999 + 1, printed as -1.500000000.
std::string secondsText(Nanoseconds t) {
    char buf[40];
    const char *sign = t < 0 ? "-" : "";
    const uint64_t a = t < 0 ? static_cast<uint64_t>(-(t + 1)) + 1 : static_cast<uint64_t>(t);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, a / 1000000000,
                  a % 1000000000);
    return buf;
}

// Owns one output's temporary file, which tmpfile() has removed once it is closed; width is the
// number of value columns needed so far.
struct Spool {
    std::FILE *rows = nullptr;
    size_t width = 0;
    ~Spool() {
        if (rows) std::fclose(rows);
    }
};

class SplitSink : public FeatureSink {
public:
    SplitSink(const std::string &directory, const std::string &prefix)
        : m_directory(directory), m_prefix(prefix) {}

    void begin(const RunInfo &run) override {
        // Kept because finish() takes the output names from here and ignores its own argument.
        m_run = run;
        m_spools.clear();
        m_spools.resize(run.outputs.size());
        for (size_t i = 0; i < run.outputs.size(); ++i) {
            m_spools[i].reset(new Spool);
            m_spools[i]->rows = std::tmpfile();
            if (!m_spools[i]->rows)
                throw HostError(ErrorKind::Io, "cannot make a temporary file for --split");
            const OutputInfo &o = run.outputs[i].info;
            // A fixed bin count gives even an output without rows its full header; otherwise the
            // width starts at 0 and add() raises it.
            m_spools[i]->width = o.hasFixedBinCount ? o.binCount : 0;
        }
    }

    void add(size_t output, const PlacedFeature &f) override {
        Spool &s = *m_spools[output];
        std::string row = secondsText(f.time) + "," +
                          (f.hasDuration ? secondsText(f.duration) : "") + "," + csvField(f.label);
        char buf[32];
        for (float v : f.values) {
            // Nine significant digits are enough to read back the same float.
            std::snprintf(buf, sizeof buf, ",%.9g", static_cast<double>(v));
            row += buf;
        }
        row += '\n';
        // The number of values goes first, so that finish() can pad the row.
        const uint32_t n = static_cast<uint32_t>(f.values.size());
        std::fwrite(&n, sizeof n, 1, s.rows);
        // The byte length, line break included, lets finish() read a row whole without searching
        // for its end, which a line break inside a label would confuse.
        const uint32_t size = static_cast<uint32_t>(row.size());
        std::fwrite(&size, sizeof size, 1, s.rows);
        std::fwrite(row.data(), 1, row.size(), s.rows);
        if (f.values.size() > s.width) s.width = f.values.size();
    }

    void finish(const RunInfo &) override {
        std::error_code ec;
        std::filesystem::create_directories(m_directory, ec);
        if (ec)
            throw HostError(ErrorKind::Io,
                            "cannot make --split directory " + m_directory + ": " + ec.message());
        // All made first, committed together: a failure leaves none of this run's files.
        std::vector<std::unique_ptr<AtomicOutputFile>> files;
        try {
            for (size_t i = 0; i < m_spools.size(); ++i) {
                const OutputInfo &o = m_run.outputs[i].info;
                Spool &s = *m_spools[i];
                files.emplace_back(new AtomicOutputFile(
                    (std::filesystem::path(m_directory) / (m_prefix + o.identifier + ".csv"))
                        .string()));
                std::FILE *out = files.back()->stream();
                std::fputs((splitHeader(o, s.width) + "\n").c_str(), out);
                // Switching a stream from writing to reading needs a reposition, and this one goes
                // back to the first row.
                std::rewind(s.rows);
                uint32_t n, size;
                std::string row;
                while (std::fread(&n, sizeof n, 1, s.rows) == 1 &&
                       std::fread(&size, sizeof size, 1, s.rows) == 1) {
                    row.resize(size);
                    if (std::fread(&row[0], 1, size, s.rows) != size) break;
                    row.pop_back(); // the line break, put back after the padding
                    std::fwrite(row.data(), 1, row.size(), out);
                    // A row with 2 values in a file 5 wide gets 3 commas, so its field count
                    // matches the header.
                    for (size_t k = n; k < s.width; ++k) std::fputc(',', out);
                    std::fputc('\n', out);
                }
                if (std::ferror(s.rows))
                    throw HostError(ErrorKind::Io, "cannot read back the --split rows");
            }
            // Comes after the loop over all outputs, so an exception in that loop commits nothing.
            for (auto &f : files) f->commit();
        } catch (const OutputFileError &e) {
            throw;
        }
    }

private:
    std::string m_directory, m_prefix;
    RunInfo m_run;
    std::vector<std::unique_ptr<Spool>> m_spools;
};

} // namespace

// Uses the descriptor's name where there is a non-empty one. With width 3 and only "low" given,
// the value columns are low, bin 1 and bin 2, counted from 0.
std::string splitHeader(const OutputInfo &info, size_t width) {
    std::string header = "time,duration,label";
    for (size_t b = 0; b < width; ++b) {
        std::string name = b < info.binNames.size() ? info.binNames[b] : "";
        if (name.empty()) name = width == 1 ? "value" : "bin " + std::to_string(b);
        header += "," + csvField(name);
    }
    return header;
}

std::unique_ptr<FeatureSink> makeSplitSink(const std::string &directory,
                                           const std::string &prefix) {
    return std::unique_ptr<FeatureSink>(new SplitSink(directory, prefix));
}

} // namespace MirlHost
