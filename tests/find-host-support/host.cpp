// Runs one plugin, named as LIBRARY:IDENTIFIER, on a second of a built-in sine through the
// installed host-support library, and prints how many features each output gave.

#include <cstdio>
#include <map>

#include "host/lib/AudioSources.h"
#include "host/lib/Error.h"
#include "host/lib/PluginCatalog.h"
#include "host/lib/RunLoop.h"

namespace {

// The program looks up the named plugin in the catalog, runs it over the signal and turns the
// outcome into printed lines and an exit status. runPlugin is given the Counter sink, which
// tallies features by output index. main then walks the run's outputs with the same indices, so
// identifiers and counts line up.
class Counter : public MirlHost::FeatureSink {
public:
    void begin(const MirlHost::RunInfo &) override {}
    void add(size_t output, const MirlHost::PlacedFeature &) override { ++counts[output]; }
    void finish(const MirlHost::RunInfo &) override {}
    std::map<size_t, long> counts;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiny-host LIBRARY:IDENTIFIER\n");
        return 2;
    }
    try {
        MirlHost::PluginCatalog catalog;
        const MirlHost::PluginCatalog::Found found = catalog.find(argv[1]);
        auto source = MirlHost::makeSignal("sine:440", 1.0, 44100, 1);
        Counter counter;
        const MirlHost::RunInfo run = MirlHost::runPlugin(
            found.descriptor, found.library->path(), *source, MirlHost::RunOptions(), {&counter});
        long total = 0;
        for (size_t i = 0; i < run.outputs.size(); ++i) {
            // Indexing the map makes a zero entry for an output that gave nothing, so that output
            // still gets its line.
            std::printf("%s %ld\n", run.outputs[i].info.identifier.c_str(), counter.counts[i]);
            total += counter.counts[i];
        }
        // A run that ends without a single feature counts as a failure.
        return total > 0 ? 0 : 1;
    } catch (const MirlHost::HostError &e) {
        std::fprintf(stderr, "tiny-host: %s\n", e.what());
        return e.exitStatus();
    }
}
