#include "host/src/Batch.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "host/lib/AtomicOutputFile.h"
#include "host/src/Error.h"
#include "host/src/batch/Inputs.h"
#include "host/src/batch/Jobs.h"
#include "host/src/batch/Plugins.h"
#include "host/src/batch/Pool.h"
#include "host/src/batch/Progress.h"
#include "host/src/batch/Records.h"
#include "host/src/batch/Scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace MirlHost {

using namespace batch;

std::pair<std::string, std::string> splitPluginPrefix(const std::string &text) {
    const auto eq = text.find('=');
    const std::string head = eq == std::string::npos ? text : text.substr(0, eq);
    const auto colon = head.rfind(':');
    if (colon == std::string::npos) return {"", text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

int runBatch(const BatchOptions &o) {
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

    InputSet set(o.root, o.outDir);
    for (const std::string &arg : o.inputs) set.addArgument(arg);
    if (!o.filesFrom.empty()) {
        for (const std::string &arg : readList(o.filesFrom)) set.addArgument(arg);
    }
    const std::vector<Input> inputs = set.take();
    const std::vector<PluginInfo> plugins = resolvePlugins(o);

    const std::string ext = extensionOf(o.format);
    const fs::path outDir(o.outDir);
    const fs::path temporaries = outDir / ".mirl-tmp";
    std::vector<Job> jobs;
    for (const Input &in : inputs) {
        if (shardOf(in.relative, o.shardCount) != o.shardIndex) continue;
        for (const PluginInfo &p : plugins) {
            const std::string name = in.relative + "." + p.identifier + "." + ext;
            // The temporary's name; its directory is known once the batch runs.
            Job j{&in, &p, (outDir / name).string(), (outDir / name).string() + ".batch.json",
                  hex(fnv1a(name))};
            jobs.push_back(std::move(j));
        }
    }

    std::vector<const Job *> todo;
    size_t skipped = 0;
    double todoSeconds = 0;
    for (const Job &j : jobs) {
        const bool current = !o.force && upToDate(j, o);
        if (o.dryRun) {
            std::cout << (current ? "skip (up to date)  " : "run  ") << j.input->path << "  "
                      << j.plugin->name << "  -> " << j.output << '\n';
        }
        if (current) {
            ++skipped;
        } else {
            todo.push_back(&j);
            todoSeconds += j.input->seconds;
        }
    }
    if (o.dryRun) {
        std::cout << todo.size() << " to run, " << skipped << " up to date" << std::endl;
        return 0;
    }

    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) throw HostError("cannot make --out-dir " + o.outDir + ": " + ec.message());
    // Removes what batches killed earlier left, but nothing of those still running.
    Scratch scratch(temporaries);
    for (Job &j : jobs) j.temporary = (scratch.dir() / j.temporary).string();

    const auto started = Clock::now();
    std::vector<Failure> failures;
    size_t completed = 0;
    if (!todo.empty()) {
        StopSignals signals;
        const unsigned workers =
            std::max(1u, std::min<unsigned>(o.jobs ? o.jobs : availableCores(),
                                            static_cast<unsigned>(todo.size())));
        Progress progress(todo.size(), todoSeconds);
        WorkerPool pool(o, workers, scratch);
        failures = pool.run(todo, progress, completed);
        progress.clear();
    }
    scratch.remove();

    std::sort(failures.begin(), failures.end(), [](const Failure &a, const Failure &b) {
        return std::tie(a.file, a.plugin) < std::tie(b.file, b.plugin);
    });
    json list = json::array();
    for (const Failure &f : failures) {
        list.push_back({{"file", f.file}, {"plugin", f.plugin}, {"reason", f.reason}});
        std::cerr << "mirl-host: failed: " << f.file << " with " << f.plugin << ": " << f.reason
                  << '\n';
    }
    // Shards of one batch share the directory, so each keeps a list of its own.
    const std::string failuresName = o.shardCount > 1
                                         ? "failures-" + std::to_string(o.shardIndex) + "-of-" +
                                               std::to_string(o.shardCount) + ".json"
                                         : "failures.json";
    writeAtomically((outDir / failuresName).string(), list.dump(2) + "\n");

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "mirl-host: batch: %zu done, %zu up to date, %zu failed, in %.1f s", completed,
                  skipped, failures.size(), elapsed);
    std::cerr << summary;
    if (!failures.empty()) std::cerr << " (listed in " << (outDir / failuresName).string() << ")";
    std::cerr << std::endl;
    return failures.empty() ? 0 : 1;
}

} // namespace MirlHost
