#include "host/src/Batch.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "host/lib/CorpusStore.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/src/BatchReport.h"
#include "host/src/batch/Inputs.h"
#include "host/src/batch/Jobs.h"
#include "host/src/batch/Plugins.h"
#include "host/src/batch/Pool.h"
#include "host/src/batch/Progress.h"
#include "host/src/batch/Records.h"
#include "host/src/batch/Scratch.h"

namespace MirlHost {

using namespace batch;

namespace {

void checkOptions(const BatchOptions &o) {
    if (o.plugins.empty()) throw UsageError("no plugin: give --plugin ID (repeatable)");
    if (o.outDir.empty()) throw UsageError("no output directory: give --out-dir DIR");
    if (o.inputs.empty() && o.filesFrom.empty()) {
        throw UsageError("no input: give files, directories or --files-from LIST");
    }
    for (long long size : {o.step, o.block}) {
        if (size != -1 && (size <= 0 || size > 2147483647)) {
            throw UsageError("step and block sizes must be 1 to 2147483647");
        }
    }
    if (!(o.timeout >= 0) || o.timeout > 1e7)
        throw UsageError("--timeout must be 0 to 1e7 seconds");
    if (!(o.progressInterval >= 0) || o.progressInterval > 1e7)
        throw UsageError("--progress-every must be 0 to 1e7 seconds");
    if (o.format == "none" && o.store.empty())
        throw UsageError("--format none writes nothing: give --store FILE to keep the features");
}

std::string failureListName(const BatchOptions &o) {
    // Shards of one batch share the directory, so each keeps a list of its own.
    return o.shardCount > 1 ? "failures-" + std::to_string(o.shardIndex) + "-of-" +
                                  std::to_string(o.shardCount) + ".json"
                            : "failures.json";
}

// Where the output of (input, plugin) goes, and its record: names too long for the file
// system are shortened with a hash (fitName), so that every output has its record.
Job jobFor(const Input &in, const PluginInfo &p, const fs::path &outDir, const std::string &ext) {
    const fs::path relative(in.relative);
    const fs::path dir = (outDir / relative).parent_path();
    const std::string output =
        fitName(relative.filename().string() + "." + p.identifier, "." + ext);
    Job j{&in,
          &p,
          (dir / output).string(),
          (dir / fitName(output, ".batch.json")).string(),
          "",
          "",
          (dir / fitName(output, ".page.json")).string(),
          ""};
    return j;
}

// How a plugin runs over the corpus, as the store keeps it: everything that changes its
// features. Parameters as a JSON object in identifier order, so that the same options always
// give the same text.
StoreRun storeRunOf(const PluginInfo &p, const BatchOptions &o) {
    json params = json::object();
    for (const std::string &setting : p.params) {
        const auto eq = setting.find('=');
        params[setting.substr(0, eq)] = eq == std::string::npos ? "" : setting.substr(eq + 1);
    }
    return {p.identifier, p.libraryPath, p.version, params.dump(), o.step, o.block};
}

// Every failure and every file passed over, in the store beside the features, so that the
// store alone says what became of each input.
void recordInStore(CorpusStore &store, const StoreLink &link, const std::vector<Input> &inputs,
                   const std::vector<PluginInfo> &plugins, const std::vector<Failure> &failures,
                   const InputSet &set, const BatchOptions &o) {
    std::map<std::string, const Input *> byRelative;
    for (const Input &in : inputs) byRelative[in.relative] = &in;
    auto inputOf = [&](const std::string &relative) {
        const auto it = byRelative.find(relative);
        if (it != byRelative.end()) return storeInputOf(*it->second, 0, 0, -1);
        StoreInput in;
        in.path = relative;
        return in;
    };
    for (const Failure &f : failures) {
        for (const PluginInfo &p : plugins) {
            if (p.name == f.plugin)
                store.recordFailure(inputOf(f.relative), link.runs.at(&p), f.reason);
        }
    }
    for (const Unusable &u : set.unusable()) {
        if (u.failed || shardOf(u.relative, o.shardCount) != o.shardIndex) continue;
        store.recordFailure(inputOf(u.relative), 0, u.reason, "skipped");
    }
}

// Opened, and each plugin's run recorded, before anything runs, so that a store holding runs
// of other options is refused up front. A dry run only reads one that exists.
std::unique_ptr<CorpusStore> openStore(const BatchOptions &o,
                                       const std::vector<PluginInfo> &plugins, StoreLink &link) {
    std::unique_ptr<CorpusStore> store;
    if (!o.store.empty() && (!o.dryRun || access(o.store.c_str(), F_OK) == 0)) {
        store.reset(new CorpusStore(o.store));
        link.store = store.get();
        for (const PluginInfo &p : plugins) link.runs[&p] = store->run(storeRunOf(p, o));
    }
    return store;
}

// Every (input, plugin) of this shard.
std::vector<Job> jobsOf(const std::vector<Input> &inputs, const std::vector<PluginInfo> &plugins,
                        const fs::path &outDir, const std::string &ext, const BatchOptions &o) {
    std::vector<Job> jobs;
    for (const Input &in : inputs) {
        if (shardOf(in.relative, o.shardCount) != o.shardIndex) continue;
        for (const PluginInfo &p : plugins) jobs.push_back(jobFor(in, p, outDir, ext));
    }
    return jobs;
}

// The inputs of this shard that cannot run: failed for every plugin, or passed over.
void sortUnusable(const InputSet &set, const std::vector<PluginInfo> &plugins,
                  const BatchOptions &o, std::vector<Failure> &failures,
                  std::vector<Skipped> &skipped) {
    for (const Unusable &u : set.unusable()) {
        if (shardOf(u.relative, o.shardCount) != o.shardIndex) continue;
        if (!u.failed) {
            skipped.push_back({u.path, u.reason});
            continue;
        }
        for (const PluginInfo &p : plugins)
            failures.push_back({u.path, u.relative, p.name, u.reason});
    }
}

// The jobs left to run, and how much of the corpus is already up to date.
struct Plan {
    std::vector<size_t> todo;
    size_t current = 0;
    double todoSeconds = 0;
};

Plan planJobs(const std::vector<Job> &jobs, const BatchOptions &o, CorpusStore *store,
              const StoreLink &link) {
    Plan plan;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job &j = jobs[i];
        bool upToDateNow = !o.force && (o.format == "none" || upToDate(j, o));
        // With a store, what it lacks is to do as well, even where the output file is there.
        if (upToDateNow && !o.store.empty()) {
            upToDateNow =
                store && store->upToDate(storeInputOf(*j.input, 0, 0, -1), link.runs.at(j.plugin));
        }
        // A report needs the job's part of the page, which a batch without --report left out.
        if (upToDateNow && o.report) upToDateNow = access(j.part.c_str(), R_OK) == 0;
        if (o.dryRun) {
            std::cout << (upToDateNow ? "skip (up to date)  " : "run  ")
                      << displayName(j.input->path) << "  " << j.plugin->name << "  -> "
                      << displayName(j.output) << '\n';
        }
        if (upToDateNow) {
            ++plan.current;
        } else {
            plan.todo.push_back(i);
            plan.todoSeconds += j.input->seconds;
        }
    }
    return plan;
}

void printDryRun(const std::vector<Failure> &failures, const std::vector<Skipped> &skipped,
                 const Plan &plan, unsigned workers) {
    for (const Failure &f : failures)
        std::cout << "fail  " << displayName(f.file) << "  " << f.plugin << ": " << f.reason
                  << '\n';
    for (const Skipped &s : skipped)
        std::cout << "pass over  " << displayName(s.file) << ": " << s.reason << '\n';
    std::cout << plan.todo.size() << " to run, " << plan.current << " up to date, " << workers
              << (workers == 1 ? " worker" : " workers") << std::endl;
}

// Each job to run writes into a temporary of the scratch directory, moved into place when done.
void assignTemporaries(std::vector<Job> &jobs, const Plan &plan, Scratch &scratch,
                       const fs::path &outDir, bool withStore, bool withReport) {
    for (size_t i : plan.todo) {
        Job &j = jobs[i];
        j.temporary = scratch.temporaryFor(fs::path(j.output).parent_path(), hex(fnv1a(j.output)));
        if (withStore) j.spool = scratch.temporaryFor(outDir, hex(fnv1a(j.output)) + "-features");
        if (withReport)
            j.partTemporary =
                scratch.temporaryFor(fs::path(j.part).parent_path(), hex(fnv1a(j.part)));
    }
}

// What the report knows of each file of this shard: its plugins' parts, outputs and
// failures, the files that failed before any job ran among them.
std::vector<BatchReportFile> reportFiles(const BatchOptions &o, const std::vector<Job> &jobs,
                                         const Plan &plan, const std::vector<Failure> &failures,
                                         const InputSet &set,
                                         const std::vector<PluginInfo> &plugins) {
    std::map<std::pair<std::string, std::string>, std::string> failed; // (relative, name)
    for (const Failure &f : failures) failed[{f.relative, f.plugin}] = f.reason;
    std::vector<bool> ran(jobs.size(), false);
    for (size_t i : plan.todo) ran[i] = true;
    std::vector<BatchReportFile> files;
    std::map<const Input *, size_t> fileOf;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job &j = jobs[i];
        auto it = fileOf.find(j.input);
        if (it == fileOf.end()) {
            it = fileOf.emplace(j.input, files.size()).first;
            BatchReportFile f;
            f.path = j.input->path;
            f.relative = j.input->relative;
            f.seconds = j.input->seconds;
            files.push_back(f);
        }
        BatchReportFile &f = files[it->second];
        f.ran = f.ran || ran[i];
        const auto why = failed.find({j.input->relative, j.plugin->name});
        const std::string split =
            o.split.empty()
                ? ""
                : (fs::absolute(o.split) / (j.input->relative + "." + j.plugin->identifier))
                      .lexically_normal()
                      .string();
        f.plugins.push_back({j.plugin->identifier, j.part, o.format == "none" ? "" : j.output,
                             split, why == failed.end() ? "" : why->second});
    }
    for (const Unusable &u : set.unusable()) {
        if (!u.failed || shardOf(u.relative, o.shardCount) != o.shardIndex) continue;
        BatchReportFile f;
        f.path = u.path;
        f.relative = u.relative;
        for (const PluginInfo &p : plugins)
            f.plugins.push_back({p.identifier, "", "", "", u.reason});
        files.push_back(f);
    }
    return files;
}

// The report pages of this shard's inputs; a page that cannot be written is a failure.
std::map<std::string, std::string> writePages(const BatchOptions &o,
                                              const std::vector<BatchReportFile> &files,
                                              std::vector<Failure> &failures) {
    std::map<std::string, std::string> pageFailures;
    for (const auto &f :
         writeBatchPages(files, o.outDir, o.jobs ? o.jobs : availableCores(), selfExecutable())) {
        pageFailures[f.first] = f.second;
        for (const BatchReportFile &file : files) {
            if (file.relative == f.first)
                failures.push_back({file.path, f.first, "report", f.second});
        }
    }
    return pageFailures;
}

// Marks the failures an earlier batch listed too, says each on stderr, and counts the old ones.
size_t reportFailures(std::vector<Failure> &failures,
                      const std::set<std::pair<std::string, std::string>> &known) {
    size_t old = 0;
    for (Failure &f : failures) {
        f.old = known.count({f.relative, f.plugin}) > 0;
        old += f.old;
        std::cerr << "mirl-host: failed: " << displayName(f.file) << " with " << f.plugin << ": "
                  << displayName(f.reason) << '\n';
    }
    return old;
}

void printSummary(size_t completed, size_t current, size_t failed, size_t old, size_t skipped,
                  Clock::time_point started, const fs::path &failuresPath) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::cerr << "mirl-host: batch: " << completed << " done, " << current << " up to date, "
              << failed << " failed";
    if (old) std::cerr << " (" << old << " of them failed before too)";
    char tail[64];
    std::snprintf(tail, sizeof tail, ", %zu passed over, in %.1f s", skipped, elapsed);
    std::cerr << tail;
    if (failed || skipped) std::cerr << " (listed in " << displayName(failuresPath.string()) << ")";
    std::cerr << std::endl;
}

int exitStatus(const BatchOptions &o, size_t failed, size_t old) {
    if (failed == 0) return 0;
    if (o.allowFailures) {
        const bool fewEnough =
            o.allowedFailures >= 0 && static_cast<long long>(failed) <= o.allowedFailures;
        if (old == failed || fewEnough) return 0;
    }
    return 1;
}

} // namespace

int runBatch(const BatchOptions &o) {
    checkOptions(o);
    InputSet set(o.root, o.outDir, o.verify);
    for (const std::string &arg : o.inputs) set.addArgument(arg);
    if (!o.filesFrom.empty()) {
        for (const std::string &arg : readList(o.filesFrom)) set.addArgument(arg);
    }
    const std::vector<Input> inputs = set.take();
    // Kept for the whole batch: it holds the plugins' libraries open for the workers.
    PluginCatalog catalog;
    const std::vector<PluginInfo> plugins = resolvePlugins(o, catalog);
    StoreLink link;
    std::unique_ptr<CorpusStore> store = openStore(o, plugins, link);

    const std::string ext = extensionOf(o.format);
    // Absolute, so that the journal of temporaries names them wherever a later batch runs.
    const fs::path outDir = fs::absolute(o.outDir).lexically_normal();
    std::vector<Job> jobs = jobsOf(inputs, plugins, outDir, ext, o);
    std::vector<Failure> failures;
    std::vector<Skipped> skipped;
    sortUnusable(set, plugins, o, failures, skipped);

    const Plan plan = planJobs(jobs, o, store.get(), link);
    const unsigned workers = std::max(
        1u, std::min<unsigned>(o.jobs ? o.jobs : availableCores(),
                               static_cast<unsigned>(std::max<size_t>(1, plan.todo.size()))));
    if (o.dryRun) {
        printDryRun(failures, skipped, plan, workers);
        return 0;
    }

    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) throw HostError("cannot make --out-dir " + displayName(o.outDir) + ": " + ec.message());
    const fs::path failuresPath = outDir / failureListName(o);
    const auto known = readFailureList(failuresPath.string());
    // Removes what batches killed earlier left, but nothing of those still running.
    Scratch scratch(outDir / ".mirl-tmp");
    assignTemporaries(jobs, plan, scratch, outDir, store != nullptr, o.report);

    const auto started = Clock::now();
    size_t completed = 0;
    if (!plan.todo.empty()) {
        StopSignals signals;
        Progress progress(plan.todo.size(), plan.todoSeconds, o.progressInterval);
        WorkerPool pool(o, workers, scratch, jobs);
        if (store) pool.useStore(&link);
        std::vector<Failure> ran = pool.run(plan.todo, progress, completed);
        progress.clear();
        failures.insert(failures.end(), ran.begin(), ran.end());
    }
    scratch.remove();

    std::vector<BatchReportFile> files;
    std::map<std::string, std::string> pageFailures;
    if (o.report) {
        files = reportFiles(o, jobs, plan, failures, set, plugins);
        pageFailures = writePages(o, files, failures);
    }
    const size_t old = reportFailures(failures, known);
    if (store) recordInStore(*store, link, inputs, plugins, failures, set, o);
    // After the store has every failure: the index from the store, else from the parts.
    if (o.report)
        writeBatchIndex(store ? indexRowsFromStore(*store, pageFailures, o.outDir)
                              : indexRowsFromParts(files, pageFailures, o.outDir),
                        o.outDir, o.shardIndex, o.shardCount);
    writeAtomically(failuresPath.string(), failureListText(failures, skipped));
    printSummary(completed, plan.current, failures.size(), old, skipped.size(), started,
                 failuresPath);
    return exitStatus(o, failures.size(), old);
}

int mergeFailures(const std::string &dirName) {
    const fs::path dir(dirName);
    glob_t g{};
    const std::string pattern = (dir / "failures-*-of-*.json").string();
    std::vector<std::string> names;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        names.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    if (names.empty()) throw UsageError("no failures-I-of-N.json in " + displayName(dirName));
    std::map<unsigned, std::set<unsigned>> shards; // N -> the I found
    json all = {{"failures", json::array()}, {"skipped", json::array()}};
    for (const std::string &name : names) {
        unsigned i = 0, n = 0;
        char end = 0;
        const std::string base = fs::path(name).filename().string();
        if (std::sscanf(base.c_str(), "failures-%u-of-%u.jso%c", &i, &n, &end) != 3 || end != 'n' ||
            i >= n) {
            continue;
        }
        std::ifstream in(name);
        json list = json::parse(in, nullptr, false);
        if (list.is_array()) list = {{"failures", list}, {"skipped", json::array()}};
        if (!list.is_object())
            throw HostError("cannot read " + displayName(name) + " as a failure list");
        for (const char *key : {"failures", "skipped"}) {
            if (list.contains(key) && list[key].is_array()) {
                for (const json &e : list[key]) all[key].push_back(e);
            }
        }
        shards[n].insert(i);
    }
    if (shards.size() != 1) {
        throw UsageError("the failure lists in " + displayName(dirName) +
                         " come from batches of different shard counts; remove the old ones");
    }
    const unsigned n = shards.begin()->first;
    std::string missing;
    for (unsigned i = 0; i < n; ++i) {
        if (!shards.begin()->second.count(i))
            missing += (missing.empty() ? "" : ", ") + std::to_string(i);
    }
    auto byFile = [](const json &a, const json &b) {
        return std::make_pair(a.value("file", ""), a.value("plugin", "")) <
               std::make_pair(b.value("file", ""), b.value("plugin", ""));
    };
    for (const char *key : {"failures", "skipped"}) {
        std::vector<json> items(all[key].begin(), all[key].end());
        std::sort(items.begin(), items.end(), byFile);
        all[key] = items;
    }
    const std::string target = (dir / "failures.json").string();
    writeAtomically(target, all.dump(2) + "\n");
    std::cerr << "mirl-host: batch: merged " << shards.begin()->second.size() << " of " << n
              << " shards' failure lists into " << displayName(target) << ": "
              << all["failures"].size() << " failed, " << all["skipped"].size() << " passed over";
    if (!missing.empty()) std::cerr << "; no list from shard " << missing;
    std::cerr << std::endl;
    // Shards run with --report left each its index's rows: one index.html for all of them.
    const std::vector<unsigned> indexed = mergeShardIndexes(dirName, n);
    if (!indexed.empty()) {
        std::string without;
        for (unsigned i = 0; i < n; ++i) {
            if (std::find(indexed.begin(), indexed.end(), i) == indexed.end())
                without += (without.empty() ? "" : ", ") + std::to_string(i);
        }
        std::cerr << "mirl-host: batch: merged " << indexed.size() << " of " << n
                  << " shards' report indexes into " << displayName((dir / "index.html").string());
        if (!without.empty()) std::cerr << "; no index from shard " << without;
        std::cerr << std::endl;
        if (!without.empty()) return 1;
    }
    return missing.empty() ? 0 : 1;
}

} // namespace MirlHost
