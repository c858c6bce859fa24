#ifndef MIRL_HOST_SCANCACHE_H
#define MIRL_HOST_SCANCACHE_H

// What scanning each plugin library found, kept between runs so that a library is probed
// again only when its file changes. One JSON file, by default
// $XDG_CACHE_HOME/mirl/plugin-scan.json (else ~/.cache/mirl/plugin-scan.json), holding one
// entry per library file keyed by its absolute path and stamped with the file's size,
// modification time, device and inode: any change to one of them makes the entry stale.
//
// The file is read as untrusted input: anything unexpected in it (bad JSON, a wrong type, a
// count above the limits) discards the whole cache, and every library is probed again. It is
// replaced by renaming a complete new file into place, so that a reader never sees half of
// one; of two hosts writing at once, the later wins.

#include <cstdint>
#include <map>
#include <string>

#include "host/lib/PluginSummary.h"

namespace MirlHost {

struct FileStamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    // The inode's change time, which (unlike the modification time) no one can set back: a
    // file rewritten in place to its old size, with its old mtime restored, still differs.
    int64_t ctimeNs = 0;
    uint64_t device = 0, inode = 0;

    bool operator==(const FileStamp &o) const {
        return size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs &&
               device == o.device && inode == o.inode;
    }
};

// The stamp of the file at path (following symbolic links, as dlopen does); false when it
// cannot be read.
bool stampOf(const std::string &path, FileStamp &stamp);

// The cache key of a library path: absolute and lexically normal, so that "lib/x.so" and
// "./lib/x.so" share an entry.
std::string cacheKeyOf(const std::string &path);

class ScanCache {
public:
    // $XDG_CACHE_HOME/mirl/plugin-scan.json when XDG_CACHE_HOME is an absolute path, else
    // $HOME/.cache/mirl/plugin-scan.json; empty (no cache) when neither can be formed.
    static std::string defaultFile();

    explicit ScanCache(std::string file);

    // Reads the file; a missing, unreadable or malformed one leaves the cache empty.
    void load();

    // The entry for key when its stamp matches, else null. Valid until the next put().
    const LibraryInfo *find(const std::string &key, const FileStamp &stamp) const;
    void put(const std::string &key, const FileStamp &stamp, const LibraryInfo &info);

    // Writes the cache when put() changed it, dropping entries whose file has gone. False,
    // with the reason in error, when it cannot be written.
    bool save(std::string &error);

    const std::string &file() const { return m_file; }

private:
    struct Entry {
        FileStamp stamp;
        LibraryInfo info;
    };
    std::string m_file;
    std::map<std::string, Entry> m_entries;
    bool m_changed = false;
};

} // namespace MirlHost

#endif
