// mirl-validate: runs named conformance tests against a plugin library, each in a child
// process, and reports every result.

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include <CLI/CLI.hpp>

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

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Checks that a Mirl plugin library honours the plugin contract.", "mirl-validate"};
    std::string library, pluginId, include, exclude, jsonPath, junitPath;
    int strictness = 5;
    uint64_t seed = 0;
    double timeout = 60.0;
    bool listTests = false, inProcess = false;
    app.add_option("LIBRARY", library, "Plugin library (.so) to validate")->type_name("LIBRARY");
    app.add_option("--plugin", pluginId, "Test only the plugin with this identifier")
        ->type_name("ID");
    app.add_option("--strictness", strictness, "1 (basic) to 10 (everything); default 5")
        ->check(CLI::Range(1, 10));
    app.add_option("--include", include,
                   "Run only tests whose name matches this extended regular expression")
        ->type_name("REGEX");
    app.add_option("--exclude", exclude, "Skip tests whose name matches this expression")
        ->type_name("REGEX");
    CLI::Option *seedOption =
        app.add_option("--seed", seed, "Seed for random signals and sizes (default: random)")
            ->type_name("N");
    app.add_option("--json", jsonPath, "Write the results as JSON to FILE")->type_name("FILE");
    app.add_option("--junit", junitPath, "Write the results as JUnit XML to FILE")
        ->type_name("FILE");
    app.add_flag("--list-tests", listTests, "List the tests and exit");
    app.add_flag("--in-process", inProcess,
                 "Run all tests in this process (for debugging; a crash ends the run)");
    app.add_option("--timeout", timeout, "Seconds a test may take before it is killed; default 60")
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exitUsage;
    }

    Pattern includeRe, excludeRe;
    const struct {
        const std::string &text;
        Pattern &pattern;
        const char *option;
    } patterns[] = {{include, includeRe, "--include"}, {exclude, excludeRe, "--exclude"}};
    for (const auto &p : patterns) {
        std::string error;
        if (!p.text.empty() && !p.pattern.compile(p.text, error)) {
            std::cerr << "mirl-validate: bad regular expression \"" << p.text << "\" in "
                      << p.option << ": " << error << "\n";
            return exitUsage;
        }
    }
    auto selected = [&](const TestCase &t) {
        if (t.strictness > strictness) return false;
        if (!include.empty() && !includeRe.matches(t.name)) return false;
        if (!exclude.empty() && excludeRe.matches(t.name)) return false;
        return true;
    };

    if (listTests) {
        for (const TestCase &t : allTests()) {
            std::printf("%-30s %2d  %s%s\n", t.name, t.strictness, t.description,
                        t.scope == Scope::Plugin ? " (per plugin)" : "");
        }
        return 0;
    }
    if (library.empty()) {
        std::cerr << "mirl-validate: no library given (usage: mirl-validate LIBRARY [options]; "
                     "--help for more)\n";
        return exitUsage;
    }
    // dlopen searches the library path for a bare file name, while the export test reads the
    // file itself: an absolute path makes both look at the file the user named.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(library, ec);
    if (!ec) library = absolute.lexically_normal().string();
    if (!seedOption->count())
        seed = std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32);

    const RunInfo info{library, seed, strictness};
    std::printf("mirl-validate: %s, strictness %d, seed %llu (replay with --seed %llu)\n",
                library.c_str(), strictness, (unsigned long long)seed, (unsigned long long)seed);
    std::fflush(stdout);

    std::vector<Result> results;
    auto run = [&](const TestCase &t, uint32_t plugin, const std::string &pluginName, bool report) {
        Context ctx;
        ctx.libraryPath = library;
        ctx.pluginIndex = plugin;
        ctx.seed = mixSeed(seed, t.name, plugin);
        ctx.strictness = strictness;
        Result r;
        r.test = t.name;
        r.plugin = pluginName;
        r.outcome =
            inProcess ? runInProcess(t, ctx, r.seconds) : runIsolated(t, ctx, timeout, r.seconds);
        if (report) {
            std::printf("%s\n", resultLine(r).c_str());
            std::fflush(stdout);
            results.push_back(r);
        }
        return r.outcome;
    };

    // library-load tells us which plugins there are; it runs even when not selected, and is
    // reported then only if it fails, since nothing else can run.
    const std::vector<TestCase> &tests = allTests();
    const TestCase &load = tests.front();
    Outcome loaded = run(load, 0, "", selected(load));
    const bool usable = loaded.status == Status::Passed || loaded.status == Status::Warning;
    if (!usable && !selected(load)) {
        Result r{load.name, "", loaded, 0.0};
        std::printf("%s\n", resultLine(r).c_str());
        results.push_back(r);
    }

    std::vector<uint32_t> plugins;
    if (usable) {
        for (uint32_t i = 0; i < loaded.plugins.size(); ++i)
            if (pluginId.empty() || loaded.plugins[i] == pluginId) plugins.push_back(i);
        if (!pluginId.empty() && plugins.empty()) {
            std::string available;
            for (const std::string &p : loaded.plugins)
                available += (available.empty() ? "" : ", ") + p;
            std::cerr << "mirl-validate: no plugin \"" << pluginId << "\" in " << library
                      << "; available: " << available << "\n";
            return exitUsage;
        }
    }

    for (size_t i = 1; i < tests.size(); ++i) {
        const TestCase &t = tests[i];
        if (t.scope != Scope::Library || !selected(t)) continue;
        if (usable) {
            run(t, 0, "", true);
        } else {
            Result r{t.name, "", Outcome(), 0.0};
            r.outcome.status = Status::Skipped;
            r.outcome.reason = "the library did not load";
            std::printf("%s\n", resultLine(r).c_str());
            results.push_back(r);
        }
    }
    for (uint32_t p : plugins)
        for (const TestCase &t : tests)
            if (t.scope == Scope::Plugin && selected(t)) run(t, p, loaded.plugins[p], true);

    const Counts counts = countResults(results);
    std::printf("%s\n", summaryLine(counts).c_str());
    std::fflush(stdout);

    int status = counts.failed > 0 ? exitFailed : 0;
    std::string error;
    if (!jsonPath.empty() && !writeJson(jsonPath, info, results, error)) {
        std::cerr << "mirl-validate: " << error << "\n";
        status = exitUsage;
    }
    if (!junitPath.empty() && !writeJunit(junitPath, info, results, error)) {
        std::cerr << "mirl-validate: " << error << "\n";
        status = exitUsage;
    }
    return status;
}
