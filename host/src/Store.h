#ifndef MIRL_HOST_SRC_STORE_H
#define MIRL_HOST_SRC_STORE_H

// `mirl-host store`: reading and merging the corpus stores that batch writes.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace MirlHost {

struct StoreArgs {
    CLI::App *merge = nullptr, *summary = nullptr, *exportCsv = nullptr;
    std::string store;
    std::vector<std::string> shards;
    std::string output, csv = "-";
};

// Adds "store" and its subcommands to the command line; returns the "store" command.
CLI::App *addStoreCommand(CLI::App &app, StoreArgs &args);

// Runs the subcommand that was given; throws HostError or UsageError.
int doStore(const StoreArgs &args);

} // namespace MirlHost

#endif
