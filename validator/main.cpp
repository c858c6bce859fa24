// mirl-validate: runs named conformance tests against a plugin library, each in a child
// process, and reports every result.

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>

#include <CLI/CLI.hpp>

#include "host/lib/AtomicOutputFile.h"
#include "validator/Checks.h"
#include "validator/Isolation.h"
#include "validator/Report.h"

using namespace MirlValidate;

namespace {

// A POSIX extended regular expression, compiled once; owns the compiled form.
class Pattern {
public:
    Pattern() = default;
    ~Pattern() {
        if (m_compiled) regfree(&m_regex);
    }
    Pattern(const Pattern &) = delete; // regex_t cannot be copied
    Pattern &operator=(const Pattern &) = delete;

    // False with the library's reason when the text is not a valid expression.
    bool compile(const std::string &text, std::string &error) {
        const int rc = regcomp(&m_regex, text.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char buffer[256];
            regerror(rc, &m_regex, buffer, sizeof buffer);
            error = buffer;
            return false;
        }
        m_compiled = true;
        return true;
    }
    bool matches(const char *text) const { return regexec(&m_regex, text, 0, nullptr, 0) == 0; }

private:
    regex_t m_regex;
    bool m_compiled = false;
};

// Exit statuses: 0 all passed (warnings and skips allowed), 1 a test failed, crashed or timed
// out, 2 the command line or the run itself was at fault.
const int exitFailed = 1;
const int exitUsage = 2;
// parseOptions' "go on".
const int proceed = -1;

// Of a child's address space beyond what it had when it started: room for any plugin's
// working set on a 2-core, 24 GB machine, with the validator and another job beside it.
const uint64_t defaultMemoryLimit = uint64_t(4) << 30;

struct Options {
    std::string library, pluginId, include, exclude, jsonPath, junitPath;
    int strictness = 5;
    uint64_t seed = 0;
    bool seedGiven = false;
    double timeout = 60.0;
    uint64_t memoryLimit = defaultMemoryLimit;
    bool listTests = false, inProcess = false;
};

// "4G", "512M", "65536K", "1000000" (bytes), or "0" for no limit; false for anything else.
bool parseBytes(const std::string &text, uint64_t &bytes) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(v >= 0)) return false;
    double scale = 1;
    const std::string unit = end;
    if (unit == "K" || unit == "k")
        scale = 1024.0;
    else if (unit == "M" || unit == "m")
        scale = 1024.0 * 1024;
    else if (unit == "G" || unit == "g")
        scale = 1024.0 * 1024 * 1024;
    else if (!unit.empty())
        return false;
    // Below a MiB no process starts; above 2^60 bytes nothing is limited.
    const double b = v * scale;
    if (b != 0 && (b < 1048576.0 || b > 1152921504606846976.0)) return false;
    bytes = uint64_t(b);
    return true;
}

int parseOptions(int argc, char **argv, Options &o) {
    CLI::App app{"Checks that a Mirl plugin library honours the plugin contract.", "mirl-validate"};
    app.add_option("LIBRARY", o.library, "Plugin library (.so) to validate")->type_name("LIBRARY");
    app.add_option("--plugin", o.pluginId, "Test only the plugin with this identifier")
        ->type_name("ID");
    app.add_option("--strictness", o.strictness, "1 (basic) to 10 (everything); default 5")
        ->check(CLI::Range(1, 10));
    app.add_option("--include", o.include,
                   "Run only tests whose name matches this extended regular expression")
        ->type_name("REGEX");
    app.add_option("--exclude", o.exclude, "Skip tests whose name matches this expression")
        ->type_name("REGEX");
    CLI::Option *seedOption =
        app.add_option("--seed", o.seed, "Seed for random signals and sizes (default: random)")
            ->type_name("N");
    app.add_option("--json", o.jsonPath, "Write the results as JSON to FILE")->type_name("FILE");
    app.add_option("--junit", o.junitPath, "Write the results as JUnit XML to FILE")
        ->type_name("FILE");
    app.add_flag("--list-tests", o.listTests, "List the tests and exit");
    app.add_flag("--in-process", o.inProcess,
                 "Run all tests in this process (for debugging; a crash ends the run)");
    app.add_option("--timeout", o.timeout,
                   "Seconds a test may take before it is killed; default 60")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                char *end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                // A day bounds the poll arithmetic and is longer than any test should take.
                if (end == text.c_str() || *end || !(v > 0 && v <= 86400))
                    return "timeout " + text +
                           " is not allowed (use a number of seconds above "
                           "0 and at most 86400)";
                return "";
            },
            ""));
    std::string memoryText;
    app.add_option("--memory-limit", memoryText,
                   "Address space a test's process may take beyond its start, as N, NK, NM or "
                   "NG bytes; 0 for none; default 4G")
        ->type_name("SIZE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exitUsage;
    }
    if (!memoryText.empty() && !parseBytes(memoryText, o.memoryLimit)) {
        std::cerr << "mirl-validate: memory limit \"" << memoryText
                  << "\" is not allowed (use --memory-limit SIZE, e.g. 4G or 512M, at least 1M; "
                     "0 for none)\n";
        return exitUsage;
    }
    o.seedGiven = seedOption->count() > 0;
    return proceed;
}

// Which tests a run takes: by strictness and the --include and --exclude expressions.
class Selection {
public:
    // False, having said why, for an expression that does not compile.
    bool compile(const Options &o) {
        m_strictness = o.strictness;
        const struct {
            const std::string &text;
            Pattern &pattern;
            bool &given;
            const char *option;
        } patterns[] = {{o.include, m_include, m_hasInclude, "--include"},
                        {o.exclude, m_exclude, m_hasExclude, "--exclude"}};
        for (const auto &p : patterns) {
            std::string error;
            p.given = !p.text.empty();
            if (p.given && !p.pattern.compile(p.text, error)) {
                std::cerr << "mirl-validate: bad regular expression \"" << p.text << "\" in "
                          << p.option << ": " << error << "\n";
                return false;
            }
        }
        return true;
    }
    bool operator()(const TestCase &t) const {
        if (t.strictness > m_strictness) return false;
        if (m_hasInclude && !m_include.matches(t.name)) return false;
        if (m_hasExclude && m_exclude.matches(t.name)) return false;
        return true;
    }

private:
    Pattern m_include, m_exclude;
    bool m_hasInclude = false, m_hasExclude = false;
    int m_strictness = 5;
};

void listTests() {
    for (const TestCase &t : allTests()) {
        std::printf("%-30s %2d  %s%s\n", t.name, t.strictness, t.description,
                    t.scope == Scope::Plugin ? " (per plugin)" : "");
    }
}

// The report files, made before any test runs: a path that cannot be written, or that would
// replace the library under test, is found at once rather than after every test. Each
// replaces its target only when the run is over.
struct Reports {
    std::unique_ptr<MirlHost::AtomicOutputFile> json, junit;
};

bool openReports(const Options &o, Reports &reports) {
    std::vector<std::string> paths;
    for (const std::string *p : {&o.jsonPath, &o.junitPath})
        if (!p->empty()) paths.push_back(*p);
    const std::string problem =
        MirlHost::checkOutputs({{o.library, "the library under test"}}, paths);
    if (!problem.empty()) {
        std::cerr << "mirl-validate: " << problem << "\n";
        return false;
    }
    try {
        if (!o.jsonPath.empty()) reports.json.reset(new MirlHost::AtomicOutputFile(o.jsonPath));
        if (!o.junitPath.empty()) reports.junit.reset(new MirlHost::AtomicOutputFile(o.junitPath));
    } catch (const MirlHost::OutputFileError &e) {
        std::cerr << "mirl-validate: " << e.what() << "\n";
        return false;
    }
    return true;
}

bool writeReports(Reports &reports, const RunInfo &info, const std::vector<Result> &results) {
    std::vector<MirlHost::AtomicOutputFile *> files;
    if (reports.json) {
        const std::string text = jsonReport(info, results);
        std::fwrite(text.data(), 1, text.size(), reports.json->stream());
        files.push_back(reports.json.get());
    }
    if (reports.junit) {
        const std::string text = junitReport(info, results);
        std::fwrite(text.data(), 1, text.size(), reports.junit->stream());
        files.push_back(reports.junit.get());
    }
    try {
        MirlHost::commitAll(files);
    } catch (const MirlHost::OutputFileError &e) {
        std::cerr << "mirl-validate: " << e.what() << "\n";
        return false;
    }
    return true;
}

uint64_t mixSeed(uint64_t seed, const std::string &name, uint32_t plugin) {
    // FNV-1a over the name, then a splitmix64 round: each test's seed depends only on the
    // run's seed, its name and its plugin, so a replay with --include sees the same numbers.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    uint64_t x = seed ^ h ^ (uint64_t(plugin) << 32);
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// One run of the selected tests over one library, results in the order they ran.
class Session {
public:
    Session(const Options &o, const Selection &selected) : m_o(o), m_selected(selected) {}

    // Runs everything; returns exitUsage for a --plugin that the library does not offer, else
    // 0 (the results tell the rest).
    int runAll() {
        // library-load tells us which plugins there are; it runs even when not selected, and
        // is reported then only if it fails, since nothing else can run.
        const std::vector<TestCase> &tests = allTests();
        const TestCase &load = tests.front();
        const Outcome loaded = run(load, 0, "", m_selected(load));
        const bool usable = loaded.status == Status::Passed || loaded.status == Status::Warning;
        if (!usable && !m_selected(load)) report({load.name, "", loaded, 0.0});

        std::vector<uint32_t> plugins;
        if (usable && !choosePlugins(loaded.plugins, plugins)) return exitUsage;
        for (size_t i = 1; i < tests.size(); ++i) {
            const TestCase &t = tests[i];
            if (t.scope != Scope::Library || !m_selected(t)) continue;
            if (usable) {
                run(t, 0, "", true);
            } else {
                Result r{t.name, "", Outcome(), 0.0};
                r.outcome.status = Status::Skipped;
                r.outcome.reason = "the library did not load";
                report(r);
            }
        }
        for (uint32_t p : plugins)
            for (const TestCase &t : tests)
                if (t.scope == Scope::Plugin && m_selected(t)) run(t, p, loaded.plugins[p], true);
        return 0;
    }

    const std::vector<Result> &results() const { return m_results; }

private:
    Outcome run(const TestCase &t, uint32_t plugin, const std::string &pluginName, bool shown) {
        Context ctx;
        ctx.libraryPath = m_o.library;
        ctx.pluginIndex = plugin;
        ctx.seed = mixSeed(m_o.seed, t.name, plugin);
        ctx.strictness = m_o.strictness;
        Result r;
        r.test = t.name;
        r.plugin = pluginName;
        r.outcome = m_o.inProcess ? runInProcess(t, ctx, r.seconds)
                                  : runIsolated(t, ctx, m_o.timeout, r.seconds, m_o.memoryLimit);
        if (shown) report(r);
        return r.outcome;
    }

    void report(const Result &r) {
        std::printf("%s\n", resultLine(r).c_str());
        std::fflush(stdout);
        m_results.push_back(r);
    }

    // The indices to test: all, or the one --plugin names. False, having said so, when the
    // library has no such plugin.
    bool choosePlugins(const std::vector<std::string> &offered, std::vector<uint32_t> &chosen) {
        for (uint32_t i = 0; i < offered.size(); ++i)
            if (m_o.pluginId.empty() || offered[i] == m_o.pluginId) chosen.push_back(i);
        if (m_o.pluginId.empty() || !chosen.empty()) return true;
        std::string available;
        for (const std::string &p : offered) available += (available.empty() ? "" : ", ") + p;
        std::cerr << "mirl-validate: no plugin \"" << m_o.pluginId << "\" in " << m_o.library
                  << "; available: " << available << "\n";
        return false;
    }

    const Options &m_o;
    const Selection &m_selected;
    std::vector<Result> m_results;
};

} // namespace

int main(int argc, char **argv) {
    // A test's child: runs its test and never returns.
    runChildIfAsked();
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    if (parsed != proceed) return parsed;
    Selection selected;
    if (!selected.compile(o)) return exitUsage;
    if (o.listTests) {
        listTests();
        return 0;
    }
    if (o.library.empty()) {
        std::cerr << "mirl-validate: no library given (usage: mirl-validate LIBRARY [options]; "
                     "--help for more)\n";
        return exitUsage;
    }
    // dlopen searches the library path for a bare file name, while the export test reads the
    // file itself: an absolute path makes both look at the file the user named.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(o.library, ec);
    if (!ec) o.library = absolute.lexically_normal().string();
    if (!o.seedGiven) o.seed = std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32);

    Reports reports;
    if (!openReports(o, reports)) return exitUsage;

    const RunInfo info{o.library, o.seed, o.strictness};
    std::printf("mirl-validate: %s, strictness %d, seed %llu (replay with --seed %llu)\n",
                o.library.c_str(), o.strictness, (unsigned long long)o.seed,
                (unsigned long long)o.seed);
    std::fflush(stdout);

    Session session(o, selected);
    if (session.runAll() != 0) return exitUsage;

    const Counts counts = countResults(session.results());
    std::printf("%s\n", summaryLine(counts).c_str());
    std::fflush(stdout);
    if (!writeReports(reports, info, session.results())) return exitUsage;
    return counts.failed > 0 ? exitFailed : 0;
}
