// The benchmark program's entry point: runs every registered benchmark with Google Benchmark's
// usual flags, then prints the FFT-versus-FFTW ratios (above 1 means slower than FFTW) as one
// table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Collects the runs that compare ours with FFTW (those with a "ratio" counter) and prints them
// as one table at the end, in numeric order of n.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto ratio = run.counters.find("ratio");
            if (ratio == run.counters.end()) continue;
            const std::string name = run.run_name.str();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const std::string op = name.substr(0, slash);
            const long long n = std::strtoll(name.c_str() + slash + 1, nullptr, 10);
            Row &row = m_rows[{op, n}];
            row.mirlNs = counter(run, "mirl_ns");
            row.fftwNs = counter(run, "fftw_ns");
            row.ratio = ratio->second.value;
            row.low = counter(run, "ratio_p10");
            row.high = counter(run, "ratio_p90");
            row.rounds = counter(run, "rounds");
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        if (m_rows.empty()) return;
        std::printf("\nours / FFTW, interleaved per round: median ratio and its 10th-90th "
                    "percentile range over the rounds\n");
        std::printf("%-12s %8s %12s %12s %8s %15s %7s\n", "op", "n", "mirl ns", "fftw ns", "ratio",
                    "range", "rounds");
        for (const auto &entry : m_rows) {
            const Row &r = entry.second;
            char range[40];
            std::snprintf(range, sizeof range, "%.2f-%.2f", r.low, r.high);
            std::printf("%-12s %8lld %12.1f %12.1f %8.2f %15s %7.0f\n",
                        std::get<0>(entry.first).c_str(), std::get<1>(entry.first), r.mirlNs,
                        r.fftwNs, r.ratio, range, r.rounds);
        }
        std::fflush(stdout);
    }

private:
    struct Row {
        double mirlNs = 0, fftwNs = 0, ratio = 0, low = 0, high = 0, rounds = 0;
    };

    static double counter(const Run &run, const char *key) {
        const auto it = run.counters.find(key);
        return it == run.counters.end() ? 0.0 : it->second.value;
    }

    std::map<std::tuple<std::string, long long>, Row> m_rows;
};

// The table is printed only under the console format; json or csv output stays machine-readable.
bool consoleFormatRequested(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *flag = "--benchmark_format=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            return std::strcmp(argv[i] + std::strlen(flag), "console") == 0;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const bool console = consoleFormatRequested(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!console) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    RecordingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                     : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
