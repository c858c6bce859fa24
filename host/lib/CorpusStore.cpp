/*
 * Keeps what feature-extraction runs give for a set of input files in one SQLite database, and
 * reads it back as totals, as CSV or file by file. Writing handles one input and one run inside a
 * transaction: startFile drops what the pair had before and marks it done, features queue in
 * m_pending and reach the table in multi-row inserts, and finishFile flushes the rest and derives
 * the input's status. Features come directly through a FileWriter, or from a spool that
 * StoreSpoolSink wrote and parseSpool checks whole beforehand; merge instead copies another
 * store's rows, translating their ids. Writers share one connection, its prepared statements and
 * one pending queue, so one file's writing must end before the next begins.
 */
#include "host/lib/CorpusStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "host/lib/Error.h"
#include "host/lib/Utf8.h"

namespace MirlHost {

namespace {

// The schema of version 2. Paths are kept twice: exactly, as bytes (the key), and as text for
// people and for queries. Feature values are float32 arrays in the machine's order, one per
// feature; for plain SQL the first value is also a REAL, and the view feature_bins gives every
// value of every feature as a row.
//
// Features are a table clustered by (input, output, time, seq), with no other index: what one
// file gives one run is then one range of keys, written in one sweep, one file's output and a
// time range of it are one range, and one output over the corpus is a range per file, which
// SQLite reaches by skipping from file to file (see shapeStatistics). Every further index would
// cost each feature another insert, and a third of the store's size.
const char *const schema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE inputs (
    id INTEGER PRIMARY KEY,
    path_bytes BLOB NOT NULL UNIQUE,
    path TEXT NOT NULL,
    size INTEGER, mtime_ns INTEGER,
    duration REAL, rate REAL, channels INTEGER, frames INTEGER,
    status TEXT NOT NULL,
    reason TEXT);
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    plugin TEXT NOT NULL UNIQUE,
    library TEXT NOT NULL,
    plugin_version INTEGER NOT NULL,
    parameters TEXT NOT NULL,
    step INTEGER NOT NULL, block INTEGER NOT NULL,
    created TEXT NOT NULL);
CREATE TABLE results (
    input INTEGER NOT NULL REFERENCES inputs(id),
    run INTEGER NOT NULL,
    status TEXT NOT NULL,
    reason TEXT,
    size INTEGER, mtime_ns INTEGER,
    finished TEXT NOT NULL,
    PRIMARY KEY (input, run));
CREATE TABLE outputs (
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL REFERENCES runs(id),
    identifier TEXT NOT NULL,
    name TEXT NOT NULL, unit TEXT NOT NULL, sample_type TEXT NOT NULL,
    bin_count INTEGER NOT NULL,
    bin_names TEXT NOT NULL,
    UNIQUE (run, identifier, bin_count, bin_names));
CREATE TABLE features (
    input INTEGER NOT NULL,
    output INTEGER NOT NULL,
    time_ns INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    duration_ns INTEGER,
    label TEXT,
    "values" BLOB NOT NULL,
    value REAL,
    PRIMARY KEY (input, output, time_ns, seq)) WITHOUT ROWID;
-- One row per value: bin counts from 0. The bins are numbered by json_each over an array of as
-- many zeros as the feature has values; each value is decoded from its four little-endian bytes
-- (sign, exponent, mantissa) with SQL's own functions, so that plain sqlite3 reads them.
CREATE VIEW feature_bins AS
SELECT f.input, f.output, f.time_ns, f.seq, j.key AS bin,
    (WITH b(h) AS MATERIALIZED (SELECT hex(substr(f."values", 4 * j.key + 1, 4))),
          w(u) AS MATERIALIZED (SELECT
              instr('123456789ABCDEF', substr(h, 1, 1)) * 16 +
              instr('123456789ABCDEF', substr(h, 2, 1)) +
              instr('123456789ABCDEF', substr(h, 3, 1)) * 4096 +
              instr('123456789ABCDEF', substr(h, 4, 1)) * 256 +
              instr('123456789ABCDEF', substr(h, 5, 1)) * 1048576 +
              instr('123456789ABCDEF', substr(h, 6, 1)) * 65536 +
              instr('123456789ABCDEF', substr(h, 7, 1)) * 268435456 +
              instr('123456789ABCDEF', substr(h, 8, 1)) * 16777216 FROM b)
     SELECT CASE WHEN e = 255 THEN CASE WHEN m = 0 THEN (1 - 2 * s) * 9e999 END
                 WHEN e = 0 THEN (1 - 2 * s) * m * 1.401298464324817e-45
                 ELSE (1 - 2 * s) * (m + 8388608) * pow(2, e - 150) END
     FROM (SELECT u >> 31 AS s, (u >> 23) & 255 AS e, u & 8388607 AS m FROM w)) AS value
FROM features f,
     json_each('[' || substr(replace(hex(zeroblob(length(f."values") / 4)), '00', ',0'), 2) ||
               ']') j;
)sql";

// What the query planner is told of the tables' shapes, in place of statistics that ANALYZE
// would gather: many features per file and per (file, output), few inputs. With it, SQLite
// finds one output over the corpus by skipping from file to file in the features' key rather
// than reading every feature; without statistics it would read the whole table. ANALYZE
// replaces these with measured ones, which serve as well.
const char *const shapeStatistics = R"sql(
ANALYZE sqlite_schema;
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
    ('features', 'features', '100000000 10000 1000 1 1'),
    ('inputs', 'sqlite_autoindex_inputs_1', '10000 1');
)sql";

// Features are inserted this many to a statement: for rows as small as most features, SQLite's
// cost per statement (the program's start, opening the table, its end) is a good part of an
// insert.
const int rowsPerInsert = 64;

// The current time in UTC, to the second. The fields have a fixed width and run from year to
// second, so comparing two of these texts also compares the times. gmtime_r fills the caller's
// struct instead of a buffer shared by the process.
std::string now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Strings as a JSON array, for bin names: the one structured column, read back by Python's json.
std::string jsonArray(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        // Taken as unsigned, because a byte from 0x80 up would be negative in a signed char and
        // fall under the test for control characters.
        for (unsigned char c : displayName(items[i])) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out + "]";
}

// Undoes jsonArray: each quoted string becomes one element, and what stands between strings is
// stepped over. Text without an opening bracket gives an empty list.
std::vector<std::string> parseJsonArray(const std::string &text) {
    // Only what jsonArray writes.
    std::vector<std::string> out;
    size_t i = text.find('[');
    if (i == std::string::npos) return out;
    for (++i; i < text.size();) {
        if (text[i] == '"') {
            std::string s;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // After a backslash the next character is taken as it is, so an escaped quote does
                // not end the string: the inner loop only tests for a quote at the start of a
                // round, and ++i has moved past that test.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    if (text[i] == 'u' && i + 4 < text.size()) {
                        s += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
                        i += 4;
                        continue;
                    }
                }
                s += text[i];
            }
            out.push_back(s);
        }
        // Passes a closing quote, a comma or the bracket, whichever i stands on.
        ++i;
    }
    return out;
}

// A CSV field as spreadsheets and pandas read it.
void csvField(std::string &out, const std::string &s) {
    // Text without a comma, quote or line break goes out bare. Otherwise it is quoted and its
    // quotes are doubled: a"b,c becomes "a""b,c".
    if (s.find_first_of(",\"\n\r") == std::string::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
}

// A prepared statement that is finalized with its scope. Binding calls chain and fill the
// parameters from left to right, so the order of the calls must match the order of the
// placeholders; reset() or start() begins again at the first. SQLite errors come out as HostError.
// It must be destroyed before its connection is closed.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr) != SQLITE_OK)
            throw HostError(std::string("store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_st); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Besides going back to the first parameter, this ends a read that stopped on a row. The
    // bindings are cleared too, so a parameter left unbound in the next round is NULL and not the
    // value of the last round.
    Statement &reset() {
        sqlite3_reset(m_st);
        sqlite3_clear_bindings(m_st);
        m_next = 1;
        return *this;
    }
    // Like reset() for a statement whose every parameter is bound again: leaves the old values
    // in place instead of clearing them first.
    Statement &start() {
        sqlite3_reset(m_st);
        m_next = 1;
        return *this;
    }
    // Bytes that stay put until the statement has run.
    Statement &text(const char *p, size_t n) {
        // SQLITE_STATIC makes SQLite keep the pointer and copy nothing. The bind(const std::string
        // &) overload copies instead, which is what allows it to take temporaries such as now().
        sqlite3_bind_text(m_st, m_next++, p, static_cast<int>(n), SQLITE_STATIC);
        return *this;
    }
    Statement &transientText(const std::string &v) {
        sqlite3_bind_text(m_st, m_next++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // The argument's type chooses the overload and with it the stored type. A plain int is
    // ambiguous between int64_t and double, so callers pass int64_t.
    Statement &bind(int64_t v) {
        sqlite3_bind_int64(m_st, m_next++, v);
        return *this;
    }
    Statement &bind(double v) {
        sqlite3_bind_double(m_st, m_next++, v);
        return *this;
    }
    Statement &bind(const std::string &v) {
        sqlite3_bind_text(m_st, m_next++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &blob(const void *data, size_t n, bool stays = false) {
        // SQLite binds a null pointer as NULL whatever the length, and an empty vector's data()
        // may be null. The "" makes an empty value a blob of length zero, which the NOT NULL
        // columns accept.
        sqlite3_bind_blob(m_st, m_next++, n ? data : "", static_cast<int>(n),
                          stays ? SQLITE_STATIC : SQLITE_TRANSIENT);
        return *this;
    }
    Statement &null() {
        sqlite3_bind_null(m_st, m_next++);
        return *this;
    }
    // True while there is a row.
    bool step() {
        // A row leaves the statement active until it is stepped to the end, reset or finalized.
        // Whatever is neither a row nor the end throws, including a lock that outlasted the busy
        // timeout.
        const int rc = sqlite3_step(m_st);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw HostError(std::string("store: ") + sqlite3_errmsg(m_db));
    }
    void run() {
        while (step()) {}
    }
    int64_t integer(int col) const { return sqlite3_column_int64(m_st, col); }
    double real(int col) const { return sqlite3_column_double(m_st, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_st, col) == SQLITE_NULL; }
    // Copies the column, since SQLite's pointer is valid only until the next step or reset. The
    // text is fetched before its size, so that the size counts the UTF-8 bytes just produced. NULL
    // reads as an empty string; isNull() tells the two apart.
    std::string text(int col) const {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_st, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_st, col))) : "";
    }
    std::string bytes(int col) const {
        // SQLite gives a null pointer for a blob of length zero as well as for NULL, and both
        // become an empty string here.
        const void *p = sqlite3_column_blob(m_st, col);
        return p ? std::string(static_cast<const char *>(p),
                               static_cast<size_t>(sqlite3_column_bytes(m_st, col)))
                 : "";
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_st = nullptr;
    // SQLite numbers parameters from 1.
    int m_next = 1;
};

} // namespace

// The statements that writing a file repeats, prepared once per connection so that a batch does
// not compile the same SQL for every input.
struct CorpusStore::Statements {
    // inputStatus derives an input's status from its results: none gives pending, otherwise one
    // skipped outweighs failed, and one failed outweighs done. With results done and failed, the
    // input is failed, and its reason joins the reasons of the results that are not done with ";
    // ". clearFeatures finds a run's features through its outputs, because a feature row names no
    // run.
    explicit Statements(sqlite3 *db)
        : findInput(db, "SELECT id FROM inputs WHERE path_bytes = ?"),
          addInput(db, "INSERT INTO inputs (path_bytes, path, size, mtime_ns, duration, rate, "
                       "channels, frames, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending')"),
          updateInput(db, "UPDATE inputs SET size = ?, mtime_ns = ?, duration = ?, rate = ?, "
                          "channels = ?, frames = ? WHERE id = ?"),
          // What a failure knows of a file (its size and time, a duration from its header) does
          // not replace what a run that decoded the same file recorded of it.
          touchInput(db,
                     "UPDATE inputs SET duration = CASE WHEN decoded THEN duration ELSE ?3 END, "
                     "rate = CASE WHEN decoded THEN rate ELSE ?4 END, "
                     "channels = CASE WHEN decoded THEN channels ELSE ?5 END, "
                     "frames = CASE WHEN decoded THEN frames ELSE ?6 END, "
                     "size = ?1, mtime_ns = ?2 FROM (SELECT size IS ?1 AND mtime_ns IS ?2 AND "
                     "rate > 0 AND frames >= 0 AS decoded FROM inputs WHERE id = ?7) "
                     "WHERE id = ?7"),
          inputStatus(db,
                      "UPDATE inputs SET status = (SELECT CASE WHEN count(*) = 0 THEN 'pending' "
                      "WHEN sum(status = 'skipped') > 0 THEN 'skipped' "
                      "WHEN sum(status = 'failed') > 0 THEN 'failed' ELSE 'done' END "
                      "FROM results WHERE input = ?1), reason = (SELECT group_concat(reason, '; ') "
                      "FROM results WHERE input = ?1 AND status != 'done') WHERE id = ?1"),
          clearFeatures(db, "DELETE FROM features WHERE input = ? AND output IN "
                            "(SELECT id FROM outputs WHERE run = ?)"),
          setResult(db, "INSERT OR REPLACE INTO results (input, run, status, reason, size, "
                        "mtime_ns, finished) VALUES (?, ?, ?, ?, ?, ?, ?)"),
          findOutput(db, "SELECT id FROM outputs WHERE run = ? AND identifier = ? AND "
                         "bin_count = ? AND bin_names = ?"),
          addOutput(db, "INSERT INTO outputs (run, identifier, name, unit, sample_type, "
                        "bin_count, bin_names) VALUES (?, ?, ?, ?, ?, ?, ?)"),
          upToDate(db, "SELECT 1 FROM results r JOIN inputs i ON i.id = r.input WHERE "
                       "i.path_bytes = ? AND r.run = ? AND r.status = 'done' AND r.size = ? "
                       "AND r.mtime_ns = ?") {}
    Statement findInput, addInput, updateInput, touchInput, inputStatus, clearFeatures, setResult,
        findOutput, addOutput, upToDate;
    // INSERT statements of 1 to rowsPerInsert features, prepared when first needed.
    std::unique_ptr<Statement> insertFeatures[rowsPerInsert + 1];
};

// Features on their way into one multi-row INSERT; their labels and values are copied into one
// arena, which stays put while a statement binds it.
struct CorpusStore::PendingFeatures {
    // Offsets rather than pointers: the arena may move when it grows, and an offset into it stays
    // right.
    struct Row {
        int64_t output, time, seq, duration;
        bool hasDuration;
        size_t label, labelSize, values, valueCount; // offsets and sizes in `arena`
    };
    std::vector<Row> rows;
    std::string arena;
    int64_t input = 0;
    // The number for the next feature that comes through FileWriter::add. It counts across all
    // outputs of the file, so features of one output at the same time still have different keys
    // and the order of arrival can be recovered. Features from a spool bring their own numbers.
    int64_t nextSeq = 0;
    // Clearing keeps the capacity of both buffers for the next rows. The input and the counter
    // stay, because this also runs between two inserts of the same file.
    void clear() {
        rows.clear();
        arena.clear();
    }
};

// Opens the store, or creates it when the database has no tables yet. The object is usable only
// after the schema version has matched; on any failure the connection is closed here, since the
// destructor does not run for an object whose constructor threw.
CorpusStore::CorpusStore(const std::string &path) : m_path(path) {
    // One thread at a time uses a store, so the connection needs no mutex of its own.
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still return a handle, which holds the message and has to be closed;
        // the message is copied before that. Without memory for a handle m_db is null, and closing
        // null does nothing.
        const std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw HostError(ErrorKind::Io, "cannot open the store " + path + ": " + why);
    }
    // Another process (a reader, a second batch by mistake) may hold a lock for a moment.
    sqlite3_busy_timeout(m_db, 60000);
    try {
        int64_t tableCount = 0;
        {
            // The first read of the file: SQLite tells here whether it is a database at all.
            sqlite3_stmt *st = nullptr;
            int rc = sqlite3_prepare_v2(
                m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) tableCount = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
            if (rc == SQLITE_NOTADB)
                throw HostError(ErrorKind::BadInput,
                                path + " is not an SQLite file, so not a corpus store");
            if (rc != SQLITE_ROW)
                throw HostError(ErrorKind::Io,
                                "cannot read the store " + path + ": " + sqlite3_errmsg(m_db));
        }
        // The journal mode is set before BEGIN because SQLite cannot switch to WAL within a
        // transaction. Schema, statistics and version are then committed together: a creation cut
        // short leaves no tables, and the next open starts it again.
        if (tableCount == 0) {
            exec("PRAGMA journal_mode = WAL");
            exec("BEGIN");
            exec(schema);
            // Comes after the schema because its rows describe those tables. Its ANALYZE creates
            // sqlite_stat1, the table that the INSERT then fills.
            exec(shapeStatistics);
            Statement meta(m_db, "INSERT INTO meta (key, value) VALUES (?, ?)");
            meta.reset().bind(std::string("schema_version")).bind(std::to_string(schemaVersion));
            meta.run();
            meta.reset().bind(std::string("created")).bind(now()).run();
            exec("COMMIT");
        } else {
            exec("PRAGMA journal_mode = WAL");
        }
        int version = -1;
        // A database without the meta table already fails when this query is prepared, and is
        // reported as not being a store. With the table but without the key, version stays -1 and
        // the comparison below refuses it.
        try {
            Statement v(m_db, "SELECT value FROM meta WHERE key = 'schema_version'");
            if (v.step()) version = std::atoi(v.text(0).c_str());
            v.reset();
        } catch (const HostError &) {
            throw HostError(ErrorKind::BadInput,
                            path + " is an SQLite file but not a corpus store");
        }
        // An older store is not converted: the batch that wrote it gives a new one again.
        if (version != schemaVersion) {
            throw HostError(ErrorKind::BadInput,
                            path + " is a store of schema version " + std::to_string(version) +
                                "; this mirl-host reads version " + std::to_string(schemaVersion) +
                                (version < schemaVersion
                                     ? " (run the batch again into a new store)"
                                     : " (read it with the newer mirl-host that wrote it)"));
        }
        // A commit is durable at the next checkpoint, not at once: a crash of the machine may
        // lose the last results, never a result's consistency, and a rerun redoes them.
        exec("PRAGMA synchronous = NORMAL");
        // Checkpoints every 64 MiB of log rather than 4: pages that each commit touches (the
        // tree's inner pages, the results) are then copied into the store far less often.
        exec("PRAGMA wal_autocheckpoint = 16384");
        // SQLite enforces foreign keys per connection and only when asked. The schema has them for
        // a result's input and an output's run. A result's run has none, which allows a result
        // with run 0 that belongs to no row of runs.
        exec("PRAGMA foreign_keys = ON");
        // Prepared only once the version has matched, because preparing fails when a table or
        // column named in the SQL does not exist.
        m_st = std::make_unique<Statements>(m_db);
        m_pending = std::make_unique<PendingFeatures>();
    } catch (...) {
        // Statements go before the connection: sqlite3_close refuses to close one that still has
        // unfinalized statements. The destructor keeps the same order.
        m_st.reset();
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

CorpusStore::~CorpusStore() {
    m_st.reset();
    if (m_db) sqlite3_close(m_db);
}

// Runs SQL without parameters or result rows. The text may hold several statements, as the schema
// does; SQLite stops at the first that fails.
void CorpusStore::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocated this message, so it is copied and then given back with sqlite3_free
        // before the throw.
        const std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw HostError(ErrorKind::Io, "store " + m_path + ": " + why);
    }
}

// The id of the plugin's run, added when the store has none. A store holds one run per plugin, so
// that its features all come from the same settings: plugin version, parameters, step and block
// must equal the recorded ones, while the library is not compared. A stored step/block of
// 1024/1024 against 512/1024 is refused, and the message names the first difference found.
int64_t CorpusStore::run(const StoreRun &r) {
    Statement find(m_db, "SELECT id, library, plugin_version, parameters, step, block FROM runs "
                         "WHERE plugin = ?");
    find.reset().bind(r.plugin);
    if (find.step()) {
        std::string differs;
        if (find.integer(2) != r.pluginVersion)
            differs = "plugin version " + std::to_string(find.integer(2)) + " against " +
                      std::to_string(r.pluginVersion);
        else if (find.text(3) != r.parameters)
            differs = "parameters " + find.text(3) + " against " + r.parameters;
        else if (find.integer(4) != r.step || find.integer(5) != r.block)
            differs = "step/block " + std::to_string(find.integer(4)) + "/" +
                      std::to_string(find.integer(5)) + " against " + std::to_string(r.step) + "/" +
                      std::to_string(r.block);
        if (!differs.empty()) {
            throw UsageError("the store " + m_path + " holds a run of " + r.plugin +
                             " with other options (" + differs +
                             "): use another store for these options");
        }
        return find.integer(0);
    }
    Statement add(m_db, "INSERT INTO runs (plugin, library, plugin_version, parameters, step, "
                        "block, created) VALUES (?, ?, ?, ?, ?, ?, ?)");
    add.reset()
        .bind(r.plugin)
        .bind(r.library)
        .bind(r.pluginVersion)
        .bind(r.parameters)
        .bind(r.step)
        .bind(r.block)
        .bind(now())
        .run();
    return sqlite3_last_insert_rowid(m_db);
}

// The id of the input with exactly these path bytes, added as pending when new. A known input has
// its record brought up to date: in full when rate > 0 and frames >= 0 show that it was decoded,
// else by touchInput, which protects what an earlier decode recorded. Both statements take their
// seven parameters in the same order, so a single chain of binds serves them.
int64_t CorpusStore::inputId(const StoreInput &in) {
    Statement &find = m_st->findInput;
    find.reset().blob(in.path.data(), in.path.size());
    if (find.step()) {
        const int64_t id = find.integer(0);
        // Ends the lookup before the update; a statement stopped on a row would keep its read
        // open.
        find.reset();
        // A run that failed before decoding (or a file passed over) knows no rate or frames.
        const bool decoded = in.rate > 0 && in.frames >= 0;
        (decoded ? m_st->updateInput : m_st->touchInput)
            .reset()
            .bind(in.size)
            .bind(in.mtimeNs)
            .bind(in.duration)
            .bind(in.rate)
            .bind(in.channels)
            .bind(in.frames)
            .bind(id)
            .run();
        return id;
    }
    find.reset();
    m_st->addInput.reset()
        .blob(in.path.data(), in.path.size())
        .bind(displayName(in.path))
        .bind(in.size)
        .bind(in.mtimeNs)
        .bind(in.duration)
        .bind(in.rate)
        .bind(in.channels)
        .bind(in.frames)
        .run();
    return sqlite3_last_insert_rowid(m_db);
}

// True when this run has a done result for the file at this size and modification time. The
// comparison uses the size and time stored with the result, not those of the input, which any run
// updates. Say run A handled a file of 100 bytes, the file grew to 120 and run B handled it: the
// input now says 120, A's result still says 100, and A is rightly told to run again.
bool CorpusStore::upToDate(const StoreInput &in, int64_t run) {
    Statement &q = m_st->upToDate;
    q.reset().blob(in.path.data(), in.path.size()).bind(run).bind(in.size).bind(in.mtimeNs);
    const bool found = q.step();
    q.reset();
    return found;
}

// The start of what one input gives one run, inside a transaction: the input's record, its
// earlier features of the run gone, its result marked done (visible only with the commit).
int64_t CorpusStore::startFile(const StoreInput &input, int64_t run) {
    const int64_t id = inputId(input);
    // Without this, features of an earlier run with the same output, time and number would collide
    // with the new ones on the primary key, and those past the end of a shorter new result would
    // remain.
    m_st->clearFeatures.reset().bind(id).bind(run).run();
    m_st->setResult.reset()
        .bind(id)
        .bind(run)
        .bind(std::string("done"))
        .null()
        .bind(input.size)
        .bind(input.mtimeNs)
        .bind(now())
        .run();
    // Rows left in the queue by a file that was given up must not be written under this input's
    // id.
    m_pending->clear();
    m_pending->input = id;
    m_pending->nextSeq = 0;
    return id;
}

// The last step before a commit. The queue still holds the rows that did not fill a whole
// statement, and the input's status can be derived only after startFile has stored this run's
// result.
void CorpusStore::finishFile(int64_t input) {
    flushFeatures();
    m_st->inputStatus.reset().bind(input).run();
}

// Opens the transaction that the returned FileWriter then owns: commit() keeps what was written,
// and destroying the writer without it rolls everything back, the input's earlier features and
// result reappearing.
CorpusStore::FileWriter CorpusStore::begin(const StoreInput &input, int64_t run) {
    // IMMEDIATE takes the write lock at once. Waiting for another writer then happens here, under
    // the busy timeout, and not halfway through the file when a read would have to turn into a
    // write.
    exec("BEGIN IMMEDIATE");
    try {
        return FileWriter(*this, startFile(input, run), run);
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

CorpusStore::FileWriter::FileWriter(CorpusStore &store, int64_t input, int64_t run)
    : m_store(&store), m_input(input), m_run(run) {}

// The transaction passes to the new object. The old one is marked closed, or its destructor would
// roll back what the new one is still writing.
CorpusStore::FileWriter::FileWriter(FileWriter &&o) noexcept
    : m_store(o.m_store), m_input(o.m_input), m_run(o.m_run), m_open(o.m_open) {
    o.m_open = false;
}

CorpusStore::FileWriter::~FileWriter() {
    if (!m_open) return;
    m_store->m_pending->clear();
    // Called directly rather than through exec(), which throws: this is a destructor, and ROLLBACK
    // fails when SQLite has already ended the transaction after an error of its own.
    sqlite3_exec(m_store->m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t CorpusStore::FileWriter::output(const StoreOutput &o) {
    return m_store->outputId(m_run, o);
}

// An output is identified by run, identifier, bin count and bin names together. The same
// identifier with 2 bins for one file and 6 for another therefore has two rows, and readers must
// be ready to meet several. A new row belongs to the open transaction and disappears with its
// rollback.
int64_t CorpusStore::outputId(int64_t run, const StoreOutput &o) {
    const std::string names = jsonArray(o.binNames);
    Statement &find = m_st->findOutput;
    find.reset().bind(run).bind(o.identifier).bind(o.binCount).bind(names);
    if (find.step()) {
        const int64_t id = find.integer(0);
        find.reset();
        return id;
    }
    find.reset();
    m_st->addOutput.reset()
        .bind(run)
        .bind(o.identifier)
        .bind(o.name)
        .bind(o.unit)
        .bind(o.sampleType)
        .bind(o.binCount)
        .bind(names)
        .run();
    return sqlite3_last_insert_rowid(m_db);
}

// The output is an id that output() returned, not an index. Label and values are copied into the
// queue, so the caller may reuse the feature afterwards.
void CorpusStore::FileWriter::add(int64_t output, const PlacedFeature &f) {
    m_store->queueFeature(output, f.time, m_store->m_pending->nextSeq++, f.hasDuration, f.duration,
                          f.label.data(), f.label.size(), f.values.data(), f.values.size());
}

// Copies one feature into the queue and writes the queue out when it is full. The row may thus
// reach the table only at a later call or in finishFile, and an SQLite error over it may surface
// there. Values are valueCount floats at any alignment, since they are handled as bytes.
void CorpusStore::queueFeature(int64_t output, int64_t time, int64_t seq, bool hasDuration,
                               int64_t duration, const char *label, size_t labelSize,
                               const void *values, size_t valueCount) {
    PendingFeatures &p = *m_pending;
    PendingFeatures::Row row{output,         time,      seq, duration,  hasDuration,
                             p.arena.size(), labelSize, 0,   valueCount};
    p.arena.append(label, labelSize);
    row.values = p.arena.size();
    p.arena.append(static_cast<const char *>(values), valueCount * sizeof(float));
    p.rows.push_back(row);
    if (p.rows.size() == rowsPerInsert) flushFeatures();
}

// Writes the queued rows with one INSERT and empties the queue; an empty queue does nothing. If
// the insert throws, the rows stay queued, and whoever rolls back or starts the next file clears
// them.
void CorpusStore::flushFeatures() {
    PendingFeatures &p = *m_pending;
    if (p.rows.empty()) return;
    // The slot number is the number of rows the statement takes. A file with 130 features runs the
    // 64-row statement twice and the 2-row statement once.
    std::unique_ptr<Statement> &insert = m_st->insertFeatures[p.rows.size()];
    if (!insert) {
        std::string sql = "INSERT INTO features (input, output, time_ns, seq, duration_ns, label, "
                          "\"values\", value) VALUES ";
        for (size_t i = 0; i < p.rows.size(); ++i)
            sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?)";
        insert = std::make_unique<Statement>(m_db, sql.c_str());
    }
    // Every parameter is bound again below, so the old bindings, which may point into memory the
    // arena has since left, are never read.
    Statement &s = insert->start();
    for (const PendingFeatures::Row &r : p.rows) {
        s.bind(p.input).bind(r.output).bind(r.time).bind(r.seq);
        if (r.hasDuration)
            s.bind(r.duration);
        else
            s.null();
        // An empty label is stored as NULL; readers get it back as an empty string.
        if (r.labelSize == 0)
            s.null();
        else
            s.text(p.arena.data() + r.label, r.labelSize);
        const char *bytes = p.arena.data() + r.values;
        // The arena is not touched until the statement has run, so SQLite may read the values in
        // place.
        s.blob(bytes, r.valueCount * sizeof(float), true);
        if (r.valueCount == 0) {
            s.null();
        } else {
            float first;
            // The values follow a label of any length in the arena, so they may not be aligned for
            // a float; memcpy reads them regardless.
            std::memcpy(&first, bytes, sizeof first);
            s.bind(static_cast<double>(first)); // NaN is stored as NULL
        }
    }
    s.run();
    p.clear();
}

void CorpusStore::FileWriter::commit() {
    m_store->finishFile(m_input);
    m_store->exec("COMMIT");
    // Set only after COMMIT has succeeded. If flushing or committing throws, the writer is still
    // open and its destructor rolls back.
    m_open = false;
}

// Stores why an input gave a run nothing, in a transaction of its own. It replaces an earlier
// result of the pair, a done one included, and removes its features. Because upToDate accepts only
// done results, the file is tried again next time. The status should be failed or skipped:
// inputStatus counts anything else as done.
void CorpusStore::recordFailure(const StoreInput &input, int64_t run, const std::string &reason,
                                const std::string &status) {
    exec("BEGIN IMMEDIATE");
    try {
        const int64_t id = inputId(input);
        m_st->clearFeatures.reset().bind(id).bind(run).run();
        m_st->setResult.reset()
            .bind(id)
            .bind(run)
            .bind(status)
            .bind(reason)
            .bind(input.size)
            .bind(input.mtimeNs)
            .bind(now())
            .run();
        m_st->inputStatus.reset().bind(id).run();
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

// Every store numbers its own rows, so a shard's ids mean nothing here. Each map leads from a
// shard's id to ours: when the shard's run 1 is our run 4, runs[1] is 4.
struct CorpusStore::ShardIds {
    std::map<int64_t, int64_t> runs, outputs, inputs;
};

// Runs by plugin: the shard's ids to ours, refusing any that disagree.
void CorpusStore::mergeRuns(const std::string &shardPath, ShardIds &ids) {
    Statement q(m_db, "SELECT id, plugin, library, plugin_version, parameters, step, "
                      "block FROM shard.runs");
    while (q.step()) {
        StoreRun r{q.text(1), q.text(2), q.integer(3), q.text(4), q.integer(5), q.integer(6)};
        try {
            // Using run() makes a merge obey the same rule as a batch: a plugin already present
            // must have the same settings, and a new one is added.
            ids.runs[q.integer(0)] = run(r);
        } catch (const HostError &e) {
            throw UsageError("cannot merge " + shardPath + ": " + e.what());
        }
    }
}

// Matches outputs by the same four properties as outputId, after the run has been translated. It
// needs the runs map filled, so mergeRuns comes first.
void CorpusStore::mergeOutputs(ShardIds &ids) {
    Statement q(m_db, "SELECT id, run, identifier, name, unit, sample_type, bin_count, "
                      "bin_names FROM shard.outputs");
    Statement find(m_db, "SELECT id FROM outputs WHERE run = ? AND identifier = ? AND "
                         "bin_count = ? AND bin_names = ?");
    Statement add(m_db, "INSERT INTO outputs (run, identifier, name, unit, sample_type, "
                        "bin_count, bin_names) VALUES (?, ?, ?, ?, ?, ?, ?)");
    while (q.step()) {
        // at() throws for an id that the shard uses but does not define, and merge then rolls back
        // everything taken from that shard.
        const int64_t run = ids.runs.at(q.integer(1));
        find.reset().bind(run).bind(q.text(2)).bind(q.integer(6)).bind(q.text(7));
        if (find.step()) {
            ids.outputs[q.integer(0)] = find.integer(0);
            continue;
        }
        add.reset()
            .bind(run)
            .bind(q.text(2))
            .bind(q.text(3))
            .bind(q.text(4))
            .bind(q.text(5))
            .bind(q.integer(6))
            .bind(q.text(7))
            .run();
        ids.outputs[q.integer(0)] = sqlite3_last_insert_rowid(m_db);
    }
}

void CorpusStore::mergeInputs(ShardIds &ids) {
    Statement q(m_db, "SELECT id, path_bytes, size, mtime_ns, duration, rate, channels, "
                      "frames FROM shard.inputs");
    while (q.step()) {
        StoreInput in{q.bytes(1), q.integer(2), q.integer(3), q.real(4),
                      q.real(5),  q.integer(6), q.integer(7)};
        // An input known here is updated under its existing id, and a new one is added as pending;
        // mergeResults settles its status if the shard has a result for it.
        ids.inputs[q.integer(0)] = inputId(in);
    }
}

// A shard's result replaces ours for the same input and run, features with it.
void CorpusStore::mergeResults(const ShardIds &ids) {
    Statement results(m_db, "SELECT input, run, status, reason, size, mtime_ns, finished "
                            "FROM shard.results");
    Statement setResult(m_db, "INSERT OR REPLACE INTO results (input, run, status, reason, "
                              "size, mtime_ns, finished) VALUES (?, ?, ?, ?, ?, ?, ?)");
    std::set<int64_t> touched;
    while (results.step()) {
        const int64_t input = ids.inputs.at(results.integer(0));
        const int64_t shardRun = results.integer(1);
        // Run 0 stands for no run and has no entry in the map, so it is kept as it is.
        const int64_t run = shardRun ? ids.runs.at(shardRun) : 0;
        m_st->clearFeatures.reset().bind(input).bind(run).run();
        setResult.reset().bind(input).bind(run).bind(results.text(2));
        if (results.isNull(3))
            setResult.null();
        else
            setResult.bind(results.text(3));
        setResult.bind(results.integer(4)).bind(results.integer(5)).bind(results.text(6)).run();
        // The status is derived once per input after the loop, when all of its results are in
        // place, however many runs the shard holds for it.
        touched.insert(input);
    }
    // Only after the loop above has cleared every pair the shard replaces; merging features
    // earlier would let a later clear delete them again.
    mergeFeatures(ids);
    for (int64_t input : touched) m_st->inputStatus.reset().bind(input).run();
}

// Copies the rows with input and output translated and the sequence number kept, so arrival order
// survives the merge. The blob and the first value are copied as stored, NULLs included.
void CorpusStore::mergeFeatures(const ShardIds &ids) {
    Statement features(m_db, "SELECT input, output, time_ns, seq, duration_ns, label, "
                             "\"values\", value FROM shard.features");
    Statement add(m_db, "INSERT INTO features (input, output, time_ns, seq, duration_ns, label, "
                        "\"values\", value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    while (features.step()) {
        add.reset()
            .bind(ids.inputs.at(features.integer(0)))
            .bind(ids.outputs.at(features.integer(1)))
            .bind(features.integer(2))
            .bind(features.integer(3));
        if (features.isNull(4))
            add.null();
        else
            add.bind(features.integer(4));
        if (features.isNull(5))
            add.null();
        else
            add.bind(features.text(5));
        const std::string values = features.bytes(6);
        add.blob(values.data(), values.size());
        if (features.isNull(7))
            add.null();
        else
            add.bind(features.real(7));
        add.run();
    }
}

// Takes everything from another store into this one, in one transaction: either the whole shard is
// merged or none of it.
void CorpusStore::merge(const std::string &shardPath) {
    // Opened on its own first, so that a shard of another schema version is refused by name.
    { CorpusStore check(shardPath); }
    Statement attach(m_db, "ATTACH DATABASE ? AS shard");
    attach.reset().bind(shardPath).run();
    struct Detach {
        CorpusStore *s;
        ~Detach() { sqlite3_exec(s->m_db, "DETACH DATABASE shard", nullptr, nullptr, nullptr); }
    };
    exec("BEGIN IMMEDIATE");
    try {
        Detach detach{this};
        ShardIds ids;
        // The order matters: outputs need the runs map, results need runs and inputs, and the
        // features merged with the results need inputs and outputs.
        mergeRuns(shardPath, ids);
        mergeOutputs(ids);
        mergeInputs(ids);
        mergeResults(ids);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Totals for a report, computed anew at each call. Inputs may exceed done, failed and skipped
// together, because pending ones are counted only in the first number.
StoreSummary CorpusStore::summary() {
    StoreSummary s;
    Statement counts(m_db, "SELECT count(*), sum(status = 'done'), sum(status = 'failed'), "
                           "sum(status = 'skipped') FROM inputs");
    // An aggregate without GROUP BY gives exactly one row, so the answer needs no test. In an
    // empty store the sums are NULL, which integer() reads as 0.
    counts.step();
    s.inputs = counts.integer(0);
    s.done = counts.integer(1);
    s.failed = counts.integer(2);
    s.skipped = counts.integer(3);
    // One entry per result, not per input: a file that failed under two plugins is listed twice.
    // The LEFT JOIN keeps results with run 0, whose plugin is then empty.
    Statement failures(m_db, "SELECT i.path, coalesce(r2.plugin, ''), coalesce(r.reason, ''), "
                             "r.status "
                             "FROM results r JOIN inputs i ON i.id = r.input LEFT JOIN runs r2 "
                             "ON r2.id = r.run WHERE r.status != 'done' ORDER BY i.path");
    while (failures.step())
        s.failures.push_back(
            {failures.text(0), failures.text(1), failures.text(2), failures.text(3)});
    // The counts cover inputs with at least one feature of the output. Shapes of the same
    // identifier share a group and are counted together.
    Statement outputs(m_db, "SELECT r.plugin, o.identifier, count(DISTINCT f.input), count(*) "
                            "FROM features f JOIN outputs o ON o.id = f.output JOIN runs r ON "
                            "r.id = o.run GROUP BY r.plugin, o.identifier "
                            "ORDER BY r.plugin, o.identifier");
    while (outputs.step())
        s.outputs.push_back(
            {outputs.text(0), outputs.text(1), outputs.integer(2), outputs.integer(3)});
    return s;
}

// Writes one output over all inputs, a line per feature in order of path, time and arrival. The
// caller opens the file and closes it.
void CorpusStore::exportCsv(const std::string &spec, std::FILE *file) {
    std::string out;
    // The part before the first colon is the plugin, the rest the output: p:o asks for output o of
    // plugin p, and o alone for output o of whichever single plugin has it.
    const size_t colon = spec.find(':');
    const std::string plugin = colon == std::string::npos ? "" : spec.substr(0, colon);
    const std::string output = colon == std::string::npos ? spec : spec.substr(colon + 1);
    Statement which(m_db, "SELECT DISTINCT r.plugin FROM outputs o JOIN runs r ON r.id = o.run "
                          "WHERE o.identifier = ?1 AND (?2 = '' OR r.plugin = ?2)");
    // An empty plugin lets the query match any; the numbered placeholder ?2 allows one bound value
    // to be used in both halves of that test.
    which.reset().bind(output).bind(plugin);
    std::vector<std::string> plugins;
    while (which.step()) plugins.push_back(which.text(0));
    if (plugins.empty())
        throw HostError(ErrorKind::NotFound,
                        "the store " + m_path + " has no output \"" + spec + "\"");
    if (plugins.size() > 1) {
        std::string list;
        for (const std::string &p : plugins) list += (list.empty() ? "" : ", ") + p + ":" + output;
        throw UsageError("output \"" + output + "\" is given by several plugins; name one of " +
                         list);
    }
    // The columns: the widest shape's bin names (per-channel outputs differ from file to file).
    Statement shapes(m_db,
                     "SELECT o.bin_count, o.bin_names FROM outputs o JOIN runs r ON r.id = "
                     "o.run WHERE o.identifier = ? AND r.plugin = ? ORDER BY o.bin_count DESC");
    shapes.reset().bind(output).bind(plugins[0]);
    int64_t bins = 0;
    std::vector<std::string> names;
    // Sorted by falling bin count, so the first row is the widest shape and no feature has more
    // values than there are columns.
    if (shapes.step()) {
        bins = shapes.integer(0);
        names = parseJsonArray(shapes.text(1));
    }
    out += "path,time,duration,label";
    for (int64_t b = 0; b < bins; ++b) {
        out += ',';
        // Bins without a name are numbered from 1 here: the first becomes bin1. The view
        // feature_bins counts them from 0.
        const std::string name = b < static_cast<int64_t>(names.size()) && !names[b].empty()
                                     ? names[b]
                                     : "bin" + std::to_string(b + 1);
        csvField(out, name);
    }
    out += '\n';
    Statement rows(m_db, "SELECT i.path, f.time_ns, f.duration_ns, f.label, f.\"values\" FROM "
                         "features f JOIN outputs o ON o.id = f.output JOIN runs r ON r.id = "
                         "o.run JOIN inputs i ON i.id = f.input WHERE o.identifier = ? AND "
                         "r.plugin = ? ORDER BY i.path, f.time_ns, f.seq");
    rows.reset().bind(output).bind(plugins[0]);
    char buf[64];
    // Nanoseconds as decimal seconds, in integers so that no digit is lost to rounding. The sign
    // is written apart from the digits because the whole seconds of -250000000 are 0, which has
    // none: the result is -0.250000000.
    auto seconds = [&](int64_t ns) {
        std::snprintf(buf, sizeof buf, "%s%lld.%09lld", ns < 0 ? "-" : "",
                      static_cast<long long>(std::llabs(ns) / 1000000000),
                      static_cast<long long>(std::llabs(ns) % 1000000000));
        return std::string(buf);
    };
    while (rows.step()) {
        csvField(out, rows.text(0));
        out += ',' + seconds(rows.integer(1)) + ',';
        if (!rows.isNull(2)) out += seconds(rows.integer(2));
        out += ',';
        csvField(out, rows.text(3));
        const std::string values = rows.bytes(4);
        const size_t n = values.size() / sizeof(float);
        for (int64_t b = 0; b < bins; ++b) {
            out += ',';
            // A feature narrower than the widest shape gets empty cells, after the comma already
            // written, so every line has the same number of columns.
            if (static_cast<size_t>(b) >= n) continue;
            float v;
            std::memcpy(&v, values.data() + b * sizeof(float), sizeof v);
            // Nine significant digits are enough to read back the same float32.
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
            out += buf;
        }
        out += '\n';
        // Written out in pieces of about 64 KiB, so that memory does not grow with the size of the
        // store; the rest follows after the loop.
        if (out.size() >= 1 << 16) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), file);
}

// Calls each() once per input, in the byte order of the paths, with every result of the input and
// the wanted outputs of its done runs. An entry of wanted is a plugin and an identifier, and an
// empty one matches all. Two entries that match the same output deliver it twice. Only one input's
// features are in memory at a time.
void CorpusStore::forEachFile(const std::vector<std::pair<std::string, std::string>> &wanted,
                              const std::function<void(const StoreFileResults &)> &each) {
    Statement inputs(m_db, "SELECT id, path_bytes, size, mtime_ns, duration, rate, channels, "
                           "frames, status, coalesce(reason, '') FROM inputs ORDER BY path_bytes");
    Statement results(m_db, "SELECT s.run, coalesce(r.plugin, ''), s.status, "
                            "coalesce(s.reason, '') FROM results s LEFT JOIN runs r ON r.id = "
                            "s.run WHERE s.input = ? ORDER BY s.run");
    Statement shapes(m_db, "SELECT id, identifier, name, unit, sample_type, bin_count, bin_names "
                           "FROM outputs WHERE run = ?1 AND (?2 = '' OR identifier = ?2) "
                           "ORDER BY id");
    // Sorted by sequence number, so features come back as they were added, interleaving aside,
    // even where their times run backwards.
    Statement features(m_db, "SELECT time_ns, duration_ns, coalesce(label, ''), \"values\" "
                             "FROM features WHERE input = ? AND output = ? ORDER BY seq");
    while (inputs.step()) {
        StoreFileResults file;
        const int64_t id = inputs.integer(0);
        file.input.path = inputs.bytes(1);
        file.input.size = inputs.integer(2);
        file.input.mtimeNs = inputs.integer(3);
        file.input.duration = inputs.real(4);
        file.input.rate = inputs.real(5);
        file.input.channels = inputs.integer(6);
        file.input.frames = inputs.integer(7);
        file.status = inputs.text(8);
        file.reason = inputs.text(9);
        std::vector<std::pair<int64_t, std::string>> done;
        results.reset().bind(id);
        while (results.step()) {
            file.results.push_back({results.text(1), results.text(2), results.text(3)});
            // Failed and skipped results are reported, but only done ones have features to look
            // up.
            if (results.text(2) == "done") done.push_back({results.integer(0), results.text(1)});
        }
        for (const auto &run : done) {
            for (const auto &w : wanted) {
                if (!w.first.empty() && w.first != run.second) continue;
                // One entry per identifier: the shape this input took, else the first.
                std::map<std::string, StoreFileResults::Output> found;
                shapes.reset().bind(run.first).bind(w.second);
                while (shapes.step()) {
                    StoreFileResults::Output o;
                    o.plugin = run.second;
                    o.output = {shapes.text(1), shapes.text(2),    shapes.text(3),
                                shapes.text(4), shapes.integer(5), parseJsonArray(shapes.text(6))};
                    features.reset().bind(id).bind(shapes.integer(0));
                    while (features.step()) {
                        PlacedFeature f;
                        f.time = features.integer(0);
                        // NULL means that the feature has no duration; without the flag it could
                        // not be told from a duration of 0.
                        f.hasDuration = !features.isNull(1);
                        f.duration = f.hasDuration ? features.integer(1) : 0;
                        f.label = features.text(2);
                        const std::string v = features.bytes(3);
                        f.values.resize(v.size() / sizeof(float));
                        if (!f.values.empty()) std::memcpy(f.values.data(), v.data(), v.size());
                        o.features.push_back(std::move(f));
                    }
                    auto it = found.find(o.output.identifier);
                    if (it == found.end())
                        found.emplace(o.output.identifier, std::move(o));
                    else if (it->second.features.empty())
                        it->second = std::move(o);
                }
                for (auto &kv : found) file.outputs.push_back(std::move(kv.second));
            }
        }
        // The query over inputs is still open during this call and continues after it returns.
        each(file);
    }
}

// ---- The spool ---------------------------------------------------------------------------
// "MIRLSPL1", then records, each a tag byte: 'O' an output (identifier, name, unit, sample type,
// bin count, bin names), 'F' a feature (output, time, duration or -1 with a flag, label,
// values), 'E' the end (frames read). Integers and floats in the machine's order: a spool
// never leaves the machine that wrote it.

namespace {

// Eight characters without a terminating zero, so the size of the array is exactly what is written
// and compared.
const char spoolMagic[8] = {'M', 'I', 'R', 'L', 'S', 'P', 'L', '1'};

// Appends the bytes of the value as they lie in memory. Callers name T explicitly, which fixes the
// width in the file whatever type the argument has; SpoolReader::get must read with the same T.
template <typename T>
void put(std::string &b, T v) {
    b.append(reinterpret_cast<const char *>(&v), sizeof v);
}
void putString(std::string &b, const std::string &s) {
    // The length comes first, in four bytes, and no terminator follows, so a string may contain
    // zeros. "ab" takes six bytes.
    put<uint32_t>(b, static_cast<uint32_t>(s.size()));
    b += s;
}

// Holds a spool in memory and reads it forwards from m_at, which never passes the end. Each read
// first checks that enough bytes remain, so a file cut short or a false length ends in bad() and
// not in a read past the data.
class SpoolReader {
public:
    explicit SpoolReader(const std::string &path) : m_path(path) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) throw HostError(ErrorKind::Io, "cannot read the features of " + path);
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) m_data.append(buf, n);
        std::fclose(f);
        // A file shorter than the mark compares unequal as well, so an empty one is refused here.
        if (m_data.compare(0, sizeof spoolMagic, spoolMagic, sizeof spoolMagic) != 0) bad();
        m_at = sizeof spoolMagic;
    }
    bool done() const { return m_at == m_data.size(); }
    size_t at() const { return m_at; }
    // Takes a position that at() gave. The reads rely on m_at lying within the data, because the
    // remaining size is a difference of unsigned numbers.
    void seek(size_t at) { m_at = at; }
    template <typename T>
    T get() {
        if (m_data.size() - m_at < sizeof(T)) bad();
        T v;
        std::memcpy(&v, m_data.data() + m_at, sizeof v);
        m_at += sizeof v;
        return v;
    }
    // The next n bytes, in place: valid while the reader lives.
    const char *bytes(size_t n) {
        // Compares with what remains rather than adding n to the position, since a huge n could
        // overflow the sum and pass the test.
        if (m_data.size() - m_at < n) bad();
        const char *p = m_data.data() + m_at;
        m_at += n;
        return p;
    }
    std::string string() {
        const uint32_t n = get<uint32_t>();
        if (m_data.size() - m_at < n) bad();
        std::string s = m_data.substr(m_at, n);
        m_at += n;
        return s;
    }
    [[noreturn]] void bad() const {
        throw HostError(ErrorKind::BadInput,
                        "the features of " + m_path + " are incomplete or damaged");
    }

private:
    std::string m_path, m_data;
    size_t m_at = 0;
};

} // namespace

std::string storeSampleType(MirlSampleType type) {
    // The switch is over an int, and any value but the two named ones, even one the enumeration
    // does not define, is stored as VariableSampleRate.
    switch (static_cast<int>(type)) {
    case mirlOneSamplePerStep:
        return "OneSamplePerStep";
    case mirlFixedSampleRate:
        return "FixedSampleRate";
    default:
        return "VariableSampleRate";
    }
}

// Creates the file, emptying an existing one, and writes the mark. The calls then come in the
// order begin, add for each feature, finish.
StoreSpoolSink::StoreSpoolSink(const std::string &path) : m_path(path) {
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file)
        throw HostError(ErrorKind::Io, "cannot write " + path + ": " + std::strerror(errno));
    std::fwrite(spoolMagic, 1, sizeof spoolMagic, m_file);
}

StoreSpoolSink::~StoreSpoolSink() {
    // A sink destroyed before finish() leaves a file without its end record, which parseSpool
    // refuses: an aborted run cannot be taken for a complete one.
    if (m_file) std::fclose(m_file);
}

void StoreSpoolSink::begin(const RunInfo &run) {
    std::string b;
    // The records are in the order of run.outputs, because a feature names its output by its index
    // in that list.
    for (const RunOutput &o : run.outputs) {
        b += 'O';
        putString(b, o.info.identifier);
        putString(b, o.info.name);
        putString(b, o.info.unit);
        putString(b, storeSampleType(o.info.sampleType));
        put<int64_t>(b, o.info.binCount);
        put<uint32_t>(b, static_cast<uint32_t>(o.info.binNames.size()));
        for (const std::string &n : o.info.binNames) putString(b, n);
    }
    // A failed write is not tested at this point; the stream keeps its error flag, and finish()
    // asks for it.
    std::fwrite(b.data(), 1, b.size(), m_file);
}

// Appends one feature as a single record. With an empty label and one value it is 34 bytes: tag 1,
// output 4, time 8, flag 1, duration 8, label length 4, value count 4 and the value 4.
void StoreSpoolSink::add(size_t output, const PlacedFeature &f) {
    std::string b;
    b += 'F';
    put<uint32_t>(b, static_cast<uint32_t>(output));
    put<int64_t>(b, f.time);
    // This flag, not the number after it, tells whether there is a duration. The number is written
    // in both cases, so these fields have a fixed size.
    put<uint8_t>(b, f.hasDuration ? 1 : 0);
    put<int64_t>(b, f.duration);
    putString(b, f.label);
    put<uint32_t>(b, static_cast<uint32_t>(f.values.size()));
    b.append(reinterpret_cast<const char *>(f.values.data()), f.values.size() * sizeof(float));
    if (std::fwrite(b.data(), 1, b.size(), m_file) != b.size())
        throw HostError(ErrorKind::Io, "cannot write " + m_path + ": " + std::strerror(errno));
}

void StoreSpoolSink::finish(const RunInfo &run) {
    std::string b;
    b += 'E';
    put<int64_t>(b, run.inputFrames);
    std::fwrite(b.data(), 1, b.size(), m_file);
    // Flushed before the error flag is read, since a full disk may show itself only when the
    // buffered bytes are written.
    const bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
    std::fclose(m_file);
    // Cleared before the throw below, or the destructor would close the stream a second time.
    m_file = nullptr;
    if (!ok) throw HostError(ErrorKind::Io, "cannot write " + m_path + ": " + std::strerror(errno));
}

// A spool read whole and checked, before the store is touched.
struct CorpusStore::ParsedSpool {
    explicit ParsedSpool(const std::string &path) : reader(path) {}
    // Entries are positions in this reader's data, so it has to live until writeSpool has read the
    // labels and values.
    SpoolReader reader;
    std::vector<StoreOutput> outputs;
    // What sorting needs of a feature, kept small: labels and values stay where they are in the
    // reader. seq is the feature's place in the spool and also becomes its seq in the table.
    struct Entry {
        uint32_t output, seq;
        int64_t time;
        size_t at; // of the rest of the record in the reader's data
    };
    std::vector<Entry> entries;
};

// Walks every record once and checks the structure to the end, remembering where each feature
// lies. After it returns, writeSpool can go back to the features without meeting a length that
// leads past the data.
std::unique_ptr<CorpusStore::ParsedSpool> CorpusStore::parseSpool(const std::string &path) {
    auto spool = std::make_unique<ParsedSpool>(path);
    SpoolReader &r = spool->reader;
    bool ended = false;
    while (!r.done() && !ended) {
        const char tag = r.get<char>();
        if (tag == 'O') {
            StoreOutput o;
            o.identifier = r.string();
            o.name = r.string();
            o.unit = r.string();
            o.sampleType = r.string();
            o.binCount = r.get<int64_t>();
            const uint32_t names = r.get<uint32_t>();
            for (uint32_t i = 0; i < names; ++i) o.binNames.push_back(r.string());
            spool->outputs.push_back(std::move(o));
        } else if (tag == 'F') {
            const uint32_t output = r.get<uint32_t>();
            // An output must be recorded before the features that name it; this also guarantees
            // that ids[e.output] in writeSpool is within bounds.
            if (output >= spool->outputs.size()) r.bad();
            const int64_t time = r.get<int64_t>();
            const auto seq = static_cast<uint32_t>(spool->entries.size());
            // Output and time have been read by now, so at() is the position of the duration flag,
            // where writeSpool resumes. The reads that follow only check and step over the rest.
            spool->entries.push_back({output, seq, time, r.at()});
            r.get<uint8_t>();
            r.get<int64_t>();
            r.bytes(r.get<uint32_t>());
            r.bytes(size_t(r.get<uint32_t>()) * sizeof(float));
        } else if (tag == 'E') {
            // The frame count is passed over; the store takes an input's frames from its
            // StoreInput.
            r.get<int64_t>();
            ended = true;
        } else {
            r.bad();
        }
    }
    // Both are needed: a file that stops between two records has no end record, and one with bytes
    // after the end record is not what the sink wrote.
    if (!ended || !r.done()) r.bad();
    return spool;
}

// Inside a transaction. Features go in in the table's order, one sweep over the file's range of
// keys, rather than as they came (interleaved across outputs), which would split pages all over
// that range.
void CorpusStore::writeSpool(ParsedSpool &spool, const StoreInput &input, int64_t run) {
    const int64_t id = startFile(input, run);
    std::vector<int64_t> ids;
    // ids[i] is the table's id for the spool's output i. It need not rise with i, because an
    // output known from an earlier file keeps its old id.
    for (const StoreOutput &o : spool.outputs) ids.push_back(outputId(run, o));
    std::vector<ParsedSpool::Entry> &entries = spool.entries;
    // Outputs in the order of their ids, each kept in arrival order; most outputs come in time
    // order, and only those that do not are sorted.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto &a, const auto &b) { return ids[a.output] < ids[b.output]; });
    for (size_t begin = 0, end; begin < entries.size(); begin = end) {
        end = begin + 1;
        bool ordered = true;
        // Equal times count as ordered: the stable sort kept them in arrival order, which is the
        // order of seq, the last part of the key. Times 0, 10, 10 are left alone, while 0, 20, 10
        // are sorted.
        for (; end < entries.size() && entries[end].output == entries[begin].output; ++end)
            ordered = ordered && entries[end - 1].time <= entries[end].time;
        if (!ordered) {
            std::sort(entries.begin() + long(begin), entries.begin() + long(end),
                      [](const auto &a, const auto &b) {
                          // Breaking ties by seq gives every pair a definite order, so the sort
                          // need not be stable.
                          return a.time != b.time ? a.time < b.time : a.seq < b.seq;
                      });
        }
    }
    SpoolReader &r = spool.reader;
    for (const ParsedSpool::Entry &e : entries) {
        // The entries no longer follow the file, so each read begins with a jump, forwards or
        // back.
        r.seek(e.at);
        const bool hasDuration = r.get<uint8_t>() != 0;
        const int64_t duration = r.get<int64_t>();
        const uint32_t labelSize = r.get<uint32_t>();
        const char *label = r.bytes(labelSize);
        // Read in a statement of its own, since the order in which a call's arguments are
        // evaluated is not fixed and the bytes of the values depend on it.
        const uint32_t n = r.get<uint32_t>();
        queueFeature(ids[e.output], e.time, e.seq, hasDuration, duration, label, labelSize,
                     r.bytes(size_t(n) * sizeof(float)), n);
    }
    finishFile(id);
}

// Stores one spool in a transaction of its own; the spool file itself is only read.
void CorpusStore::commitSpool(const StoreInput &input, int64_t run, const std::string &path) {
    // Parsed before BEGIN, so a damaged spool throws without taking the write lock or disturbing
    // the input's earlier result.
    std::unique_ptr<ParsedSpool> spool = parseSpool(path);
    exec("BEGIN IMMEDIATE");
    try {
        writeSpool(*spool, input, run);
        exec("COMMIT");
    } catch (...) {
        // Rows still queued belong to the transaction being rolled back. An error from ROLLBACK
        // itself is ignored, so that the exception under way is the one reported.
        m_pending->clear();
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Stores a group of spools and returns one text per spool, in the same order: empty for one that
// was committed, else why it was not. One commit for the group spares the cost of a commit per
// file.
std::vector<std::string> CorpusStore::commitSpools(const std::vector<SpoolCommit> &spools) {
    std::vector<std::string> errors(spools.size());
    auto one = [&](size_t i) {
        try {
            commitSpool(spools[i].input, spools[i].run, spools[i].path);
        } catch (const std::exception &e) {
            errors[i] = e.what();
        }
    };
    // For a single spool the group path would do the same work, and after a failure would do it
    // twice.
    if (spools.size() == 1) {
        one(0);
        return errors;
    }
    // All in one transaction, each spool whole: one that cannot be read is left out before it
    // touches the store. Should SQLite fail (a full disk), nothing of the group is kept and each
    // is tried again on its own, so that only those that fail fail.
    try {
        // Stands outside the inner try: when no transaction could be opened there is nothing to
        // roll back, and control goes straight to the separate attempts.
        exec("BEGIN IMMEDIATE");
        try {
            for (size_t i = 0; i < spools.size(); ++i) {
                std::unique_ptr<ParsedSpool> spool;
                try {
                    spool = parseSpool(spools[i].path);
                } catch (const std::exception &e) {
                    errors[i] = e.what();
                    continue;
                }
                writeSpool(*spool, spools[i].input, spools[i].run);
            }
            exec("COMMIT");
            return errors;
        } catch (...) {
            m_pending->clear();
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception &) {
        for (size_t i = 0; i < spools.size(); ++i) {
            // The group attempt may have noted an unreadable spool here. Each one is tried again
            // from the beginning, so only the outcome of its own attempt counts.
            errors[i].clear();
            one(i);
        }
    }
    return errors;
}

} // namespace MirlHost
