/*
 * Defines the store command line and carries it out. addStoreCommand() binds the options to fields
 * of StoreArgs, so that object must stay alive through parsing; doStore() then checks which
 * subcommand was parsed and runs it on a CorpusStore. The subcommands share the store field, which
 * is the target for merge and the source for the other two.
 */
#include "host/src/Store.h"

#include <iostream>

#include "host/lib/AtomicOutputFile.h"
#include "host/lib/CorpusStore.h"
#include "host/lib/Error.h"

namespace MirlHost {

CLI::App *addStoreCommand(CLI::App &app, StoreArgs &a) {
    CLI::App *store = app.add_subcommand("store", "Read, export and merge batch's corpus stores");
    // Exactly one subcommand is required, which lets doStore() treat export as what remains after
    // merge and summary.
    store->require_subcommand(1);
    store->footer(R"(Examples:
  mirl-host store summary corpus.sqlite
  mirl-host store export corpus.sqlite --output loudness:integrated --csv integrated.csv
  mirl-host store merge corpus.sqlite shard-0.sqlite shard-1.sqlite)");

    a.summary = store->add_subcommand("summary", "Inputs, failures and features per output");
    a.summary->add_option("STORE", a.store, "The store")->required();

    a.exportCsv = store->add_subcommand(
        "export", "One output over the corpus as a csv with a header, one row per feature");
    a.exportCsv->add_option("STORE", a.store, "The store")->required();
    a.exportCsv->add_option("--output", a.output, "[PLUGIN:]OUTPUT to export")->required();
    a.exportCsv->add_option("--csv", a.csv, "Where to write it (default -, standard output)");

    a.merge = store->add_subcommand("merge",
                                    "Add the stores of shards to one store (created if missing)");
    a.merge->add_option("OUT", a.store, "The store to merge into")->required();
    a.merge->add_option("SHARDS", a.shards, "The shards' stores")->required();
    return store;
}

namespace {

// Opening for reading is the test, so a file that exists but cannot be opened is also reported as
// missing.
void requireExisting(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw HostError(ErrorKind::NotFound, "no store " + path);
    std::fclose(f);
}

} // namespace

int doStore(const StoreArgs &a) {
    if (*a.merge) {
        // Checks every shard before the target is opened, so a mistyped last name stops the
        // command before anything is merged.
        for (const std::string &shard : a.shards) requireExisting(shard);
        CorpusStore out(a.store);
        for (const std::string &shard : a.shards) out.merge(shard);
        std::cerr << "mirl-host: merged " << a.shards.size() << " store"
                  << (a.shards.size() == 1 ? "" : "s") << " into " << a.store << std::endl;
        return 0;
    }
    requireExisting(a.store);
    CorpusStore store(a.store);
    if (*a.summary) {
        const StoreSummary s = store.summary();
        std::cout << a.store << ": " << s.inputs << " inputs, " << s.done << " done, " << s.failed
                  << " failed, " << s.skipped << " skipped\n";
        for (const StoreSummary::Failure &f : s.failures) {
            std::cout << "  " << f.status << ": " << f.path
                      << (f.plugin.empty() ? "" : " (" + f.plugin + ")") << ": " << f.reason
                      << '\n';
        }
        for (const StoreSummary::OutputCount &o : s.outputs) {
            std::cout << "  " << o.plugin << ':' << o.output << ": " << o.features
                      << " features in " << o.files << " file" << (o.files == 1 ? "" : "s") << '\n';
        }
        // The flush comes first so that a failed write, such as to a full disk, shows in the
        // stream state and gives exit code 1.
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    AtomicOutputFile out(a.csv);
    store.exportCsv(a.output, out.stream());
    // Not reached when exportCsv() throws, so a partial csv is not committed.
    out.commit();
    return 0;
}

} // namespace MirlHost
