#ifndef MIRL_TESTS_STORE_CONTENT_H
#define MIRL_TESTS_STORE_CONTENT_H

// What a corpus store holds, read with plain SQL, for comparing stores written in different
// ways (through the library, by batch, killed and resumed, merged from shards).

#include <sqlite3.h>

#include <string>

namespace {

// The content of a store as one text, ids left out, for comparing stores written in
// different ways.
std::string content(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    const char *queries[] = {
        "SELECT path, size, mtime_ns, duration, rate, channels, frames, status, "
        "coalesce(reason, '') FROM inputs ORDER BY path_bytes",
        "SELECT plugin, library, plugin_version, parameters, step, block FROM runs ORDER BY plugin",
        "SELECT i.path, coalesce(u.plugin, ''), r.status, coalesce(r.reason, '') FROM results r "
        "JOIN inputs i ON i.id = r.input LEFT JOIN runs u ON u.id = r.run ORDER BY 1, 2",
        "SELECT u.plugin, o.identifier, o.unit, o.sample_type, o.bin_count, o.bin_names FROM "
        "outputs o JOIN runs u ON u.id = o.run ORDER BY 1, 2",
        "SELECT i.path, u.plugin, o.identifier, f.time_ns, coalesce(f.duration_ns, -1), "
        "coalesce(f.label, ''), hex(f.\"values\"), coalesce(f.value, ''), f.seq "
        "FROM features f JOIN inputs i ON i.id = "
        "f.input JOIN outputs o ON o.id = f.output JOIN runs u ON u.id = o.run "
        "ORDER BY 1, 2, 3, 4, f.seq"};
    for (const char *q : queries) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, q, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char *t = sqlite3_column_text(st, c);
                out += t ? reinterpret_cast<const char *>(t) : "NULL";
                out += '|';
            }
            out += '\n';
        }
        sqlite3_finalize(st);
        out += "--\n";
    }
    sqlite3_close(db);
    return out;
}

} // namespace

#endif
