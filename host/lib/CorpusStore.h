#ifndef MIRL_HOST_CORPUSSTORE_H
#define MIRL_HOST_CORPUSSTORE_H

// A batch's results for a whole corpus in one SQLite file: which inputs there were and how each
// went, how each plugin was run, the outputs it described and every feature, so that a corpus
// is one query away. The schema is written down in docs/store.md; every change to it raises
// `schemaVersion`, and a store of another version is refused on open, never half-read.
//
// One writer at a time (the batch's orchestrator), and a CorpusStore object is used by one thread
// at a time; readers may read while it writes (WAL).
// What one file gives one plugin is written in one transaction, so a store never holds half of
// it, and a batch killed at any point leaves a store that a rerun completes.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/FeaturePlacement.h"
#include "host/lib/RunLoop.h"

struct sqlite3;

namespace MirlHost {

// One input file, as the batch found and decoded it. `path` is the file's path relative to the
// batch's root, as bytes: names need not be UTF-8.
struct StoreInput {
    std::string path;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    double duration = 0; // seconds
    double rate = 0;     // Hz
    int64_t channels = 0;
    int64_t frames = 0; // frames decoded
};

// How one plugin was run over the corpus: everything that changes its features. A store holds
// one run per plugin identifier; writing another for the same plugin is refused.
struct StoreRun {
    std::string plugin;  // identifier
    std::string library; // the library's path
    int64_t pluginVersion = 0;
    std::string parameters; // canonical JSON object, identifier to value
    int64_t step = 0, block = 0;
};

// One output as its plugin described it. Outputs whose bin count follows the channel count are
// recorded once per shape they took.
struct StoreOutput {
    std::string identifier, name, unit;
    std::string sampleType; // "OneSamplePerStep", "FixedSampleRate" or "VariableSampleRate"
    int64_t binCount = 0;
    std::vector<std::string> binNames;
};

struct StoreSummary {
    int64_t inputs = 0, done = 0, failed = 0, skipped = 0;
    struct Failure {
        std::string path, plugin, reason;
        std::string status; // "failed" or "skipped"
    };
    std::vector<Failure> failures;
    struct OutputCount {
        std::string plugin, output;
        int64_t files = 0, features = 0;
    };
    std::vector<OutputCount> outputs;
};

// What a store holds of one input, read back a file at a time (forEachFile).
struct StoreFileResults {
    StoreInput input;
    std::string status, reason; // the input's, as summary() counts them
    struct Result {
        std::string plugin, status, reason;
    };
    std::vector<Result> results; // each run's, in the order the runs were recorded
    struct Output {
        std::string plugin;
        StoreOutput output;
        std::vector<PlacedFeature> features; // in the order they were written
    };
    std::vector<Output> outputs; // of the runs done, those asked for
};

class CorpusStore {
public:
    static constexpr int schemaVersion = 2;

    // Opens the store at `path`, creating it (and its schema) when it does not exist. Throws
    // HostError naming the file when it is not a store, or one of another schema version.
    explicit CorpusStore(const std::string &path);
    ~CorpusStore();
    CorpusStore(const CorpusStore &) = delete; // owns the connection and its statements
    CorpusStore &operator=(const CorpusStore &) = delete;

    const std::string &path() const { return m_path; }

    // The id of `run`, recording it the first time. Throws HostError when the store already
    // holds a run of the same plugin with another version, library or options.
    int64_t run(const StoreRun &run);

    // True when the store holds a successful result of `run` for this input at this size and
    // modification time.
    bool upToDate(const StoreInput &input, int64_t run);

    // What one input gives one run, written whole or not at all: outputs and features are
    // added, then commit() makes them visible together with the input's record. Dropping a
    // writer without commit leaves the store as it was. One writer at a time per store.
    class FileWriter {
    public:
        ~FileWriter();
        FileWriter(FileWriter &&other) noexcept;
        FileWriter(const FileWriter &) = delete;
        FileWriter &operator=(const FileWriter &) = delete;
        // Returns the handle to add this output's features under.
        int64_t output(const StoreOutput &output);
        void add(int64_t output, const PlacedFeature &feature);
        void commit();

    private:
        friend class CorpusStore;
        FileWriter(CorpusStore &store, int64_t input, int64_t run);
        CorpusStore *m_store;
        int64_t m_input, m_run;
        bool m_open = true;
    };
    FileWriter begin(const StoreInput &input, int64_t run);

    // Commits a spool written by StoreSpoolSink as what `input` gives `run` (begin, every
    // output and feature, commit). Throws HostError, changing nothing, when the spool is
    // incomplete or damaged.
    void commitSpool(const StoreInput &input, int64_t run, const std::string &spoolPath);
    // Commits several spools in one transaction, each whole or not at all (the cost of a
    // commit is then shared). Returns, for each, an empty string or why it was not committed.
    struct SpoolCommit {
        StoreInput input;
        int64_t run = 0;
        std::string path;
    };
    std::vector<std::string> commitSpools(const std::vector<SpoolCommit> &spools);

    // Records that `run` failed on this input (status "failed"), or that the input was passed
    // over (status "skipped", with run 0), replacing any earlier result of it. An input without
    // rate and frames keeps those that a run recorded of the same file (same size and time).
    void recordFailure(const StoreInput &input, int64_t run, const std::string &reason,
                       const std::string &status = "failed");

    // Adds everything of another store (a shard's) to this one, in one transaction. Throws
    // HostError, changing nothing, when the two disagree on how a plugin was run.
    void merge(const std::string &shardPath);

    StoreSummary summary();

    // One tidy table of one output over the corpus: a header (path, time, duration, label,
    // then the bin names) and a row per feature, ordered by path and time. `output` is
    // "PLUGIN:OUTPUT", or "OUTPUT" when only one plugin has it.
    void exportCsv(const std::string &output, std::FILE *out);

    // Every input in path order, with what each run gave it and the features it has of the
    // outputs asked for as (plugin, output identifier), an empty plugin meaning any plugin's.
    // Meant for small outputs (a batch index's figures): a file's features are held at once.
    void forEachFile(const std::vector<std::pair<std::string, std::string>> &outputs,
                     const std::function<void(const StoreFileResults &)> &each);

private:
    friend class FileWriter;
    struct Statements;
    struct PendingFeatures;
    struct ParsedSpool;
    // A shard's row ids of runs, outputs and inputs, mapped to ours while it is merged.
    struct ShardIds;
    int64_t inputId(const StoreInput &input);
    void mergeRuns(const std::string &shardPath, ShardIds &ids);
    void mergeOutputs(ShardIds &ids);
    void mergeInputs(ShardIds &ids);
    void mergeResults(const ShardIds &ids);
    void mergeFeatures(const ShardIds &ids);
    void exec(const char *sql);
    int64_t startFile(const StoreInput &input, int64_t run);
    void finishFile(int64_t input);
    int64_t outputId(int64_t run, const StoreOutput &output);
    std::unique_ptr<ParsedSpool> parseSpool(const std::string &path);
    void writeSpool(ParsedSpool &spool, const StoreInput &input, int64_t run);
    void queueFeature(int64_t output, int64_t time, int64_t seq, bool hasDuration, int64_t duration,
                      const char *label, size_t labelSize, const void *values, size_t valueCount);
    void flushFeatures();

    std::string m_path;
    sqlite3 *m_db = nullptr;
    std::unique_ptr<Statements> m_st;
    std::unique_ptr<PendingFeatures> m_pending;
};

// A run's features on their way from a batch worker to the store, which only the orchestrator
// writes: a sink that spools the outputs and features of one run to a file, read back whole by
// CorpusStore::commitSpool. A spool without its end mark (the worker died) is refused.
class StoreSpoolSink : public FeatureSink {
public:
    // Creates (truncates) the spool file; throws HostError when it cannot.
    explicit StoreSpoolSink(const std::string &path);
    ~StoreSpoolSink() override;
    StoreSpoolSink(const StoreSpoolSink &) = delete; // owns the open file
    StoreSpoolSink &operator=(const StoreSpoolSink &) = delete;
    void begin(const RunInfo &run) override;
    void add(size_t output, const PlacedFeature &feature) override;
    void finish(const RunInfo &run) override;

private:
    std::string m_path;
    std::FILE *m_file = nullptr;
};

// The output's sample type as the store names it.
std::string storeSampleType(MirlSampleType type);

} // namespace MirlHost

#endif
