// The benchmark program's entry point: runs every registered benchmark with Google Benchmark's
// usual flags, then, for each benchmark named "<op>/mirl/<arg>" that has an "<op>/fftw/<arg>"
// twin, prints the ratio of their times per iteration (above 1 means slower than FFTW).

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

// Mean real time per iteration in ns of each plain (non-aggregate) run, keyed by run name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const double ns = run.real_accumulated_time * 1e9 / double(run.iterations);
            Sum &sum = m_sums[run.run_name.str()];
            sum.total += ns;
            ++sum.count;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        // (op, numeric arg, arg) -> (mirl ns, fftw ns), so sizes come out in numeric order.
        std::map<std::tuple<std::string, long long, std::string>, std::pair<double, double>> rows;
        for (const auto &entry : m_sums) {
            const std::string &name = entry.first;
            const size_t first = name.find('/');
            const size_t second = first == std::string::npos ? first : name.find('/', first + 1);
            if (second == std::string::npos) continue;
            const std::string impl = name.substr(first + 1, second - first - 1);
            if (impl != "mirl" && impl != "fftw") continue;
            const std::string arg = name.substr(second + 1);
            auto &row = rows[{name.substr(0, first), std::strtoll(arg.c_str(), nullptr, 10), arg}];
            (impl == "mirl" ? row.first : row.second) = entry.second.total / entry.second.count;
        }
        bool header = false;
        for (const auto &row : rows) {
            if (row.second.first <= 0 || row.second.second <= 0) continue;
            if (!header) {
                std::printf("\n%-14s %8s %14s %14s %10s\n", "op", "n", "mirl ns", "fftw ns",
                            "mirl/fftw");
                header = true;
            }
            std::printf("%-14s %8s %14.1f %14.1f %10.2f\n", std::get<0>(row.first).c_str(),
                        std::get<2>(row.first).c_str(), row.second.first, row.second.second,
                        row.second.first / row.second.second);
        }
        std::fflush(stdout);
    }

private:
    struct Sum {
        double total = 0;
        long count = 0;
    };
    std::map<std::string, Sum> m_sums;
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
