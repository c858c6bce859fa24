/*
 * Keeps the results of library scans in a JSON file, so that an unchanged library need not be
 * scanned again. load fills a map from the file, find answers from it when both key and file stamp
 * match, put records a fresh result, and save writes the map back if something was put. A damaged
 * or foreign file counts as an empty cache, not as an error. save fills a temporary file and
 * renames it over the old one, so a reader meets either the old cache or the new one.
 */
#include "host/lib/ScanCache.h"
#include "host/lib/SummaryJson.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace MirlHost {

namespace {

using nlohmann::json;

// load accepts no other number, so raising this when the entry layout changes makes older files
// count as empty.
const int cacheFormat = 1;
// Far above any real cache (a few kB per library); a bigger file is not ours.
const uint64_t maxCacheBytes = 64u << 20;
const size_t maxEntries = 65536;

// A missing key, a negative number, a fraction or a non-number gives false and leaves out as it
// was.
bool readUnsigned(const json &j, const char *key, uint64_t &out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
}

bool readSigned(const json &j, const char *key, int64_t &out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    // A number above INT64_MAX would turn negative in the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
}

} // namespace

// stat follows symbolic links, so the stamp is that of the library itself. The ctime also shows a
// change after which the mtime was set back.
bool stampOf(const std::string &path, FileStamp &stamp) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Brings different spellings of a path to one key: /a/./b/../x.so becomes /a/x.so. It works on the
// text alone, so symbolic links are not resolved.
std::string cacheKeyOf(const std::string &path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    return (ec ? fs::path(path) : absolute).lexically_normal().string();
}

std::string ScanCache::defaultFile() {
    // XDG: a relative XDG_CACHE_HOME is invalid and to be ignored.
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/mirl/plugin-scan.json";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/mirl/plugin-scan.json";
    return "";
}

ScanCache::ScanCache(std::string file) : m_file(std::move(file)) {}

void ScanCache::load() {
    m_entries.clear();
    if (m_file.empty()) return;
    struct stat st;
    // Checked before opening: reading a pipe could block, and the size limit bounds the memory
    // used.
    if (::stat(m_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > maxCacheBytes) {
        return;
    }
    std::ifstream in(m_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The false argument makes parse return a discarded value for bad JSON instead of throwing.
    const json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    const auto format = doc.find("mirlScanCache");
    const auto entries = doc.find("entries");
    if (format == doc.end() || *format != cacheFormat || entries == doc.end() ||
        !entries->is_array() || entries->size() > maxEntries) {
        return;
    }
    // Entries gather in a local map, so one bad entry discards the whole file instead of leaving
    // m_entries half filled. If a key occurs twice, the later entry stays.
    std::map<std::string, Entry> loaded;
    for (const json &e : *entries) {
        if (!e.is_object()) return;
        const auto key = e.find("key");
        const auto library = e.find("library");
        Entry entry;
        std::string why;
        if (key == e.end() || !key->is_string() || library == e.end() ||
            !readUnsigned(e, "size", entry.stamp.size) ||
            !readSigned(e, "mtimeNs", entry.stamp.mtimeNs) ||
            !readSigned(e, "ctimeNs", entry.stamp.ctimeNs) ||
            !readUnsigned(e, "device", entry.stamp.device) ||
            !readUnsigned(e, "inode", entry.stamp.inode) ||
            !libraryInfoFromJson(*library, entry.info, why)) {
            return;
        }
        const std::string k = key->get<std::string>();
        if (k.empty() || k[0] != '/') return;
        loaded[k] = std::move(entry);
    }
    m_entries = std::move(loaded);
}

// A known path with another stamp is a miss, since the file has changed. The pointer leads into
// m_entries: a put for another key leaves it valid, but load invalidates it.
const LibraryInfo *ScanCache::find(const std::string &key, const FileStamp &stamp) const {
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || !(it->second.stamp == stamp)) return nullptr;
    return &it->second.info;
}

void ScanCache::put(const std::string &key, const FileStamp &stamp, const LibraryInfo &info) {
    Entry &e = m_entries[key];
    e.stamp = stamp;
    e.info = info;
    m_changed = true;
}

bool ScanCache::save(std::string &error) {
    if (!m_changed || m_file.empty()) return true;
    json entries = json::array();
    for (const auto &kv : m_entries) {
        FileStamp now;
        // Only existence is tested; an entry whose stamp is out of date is still written, and find
        // passes over it.
        if (!stampOf(kv.first, now)) continue; // the library has gone
        json e;
        e["key"] = kv.first;
        e["size"] = kv.second.stamp.size;
        e["mtimeNs"] = kv.second.stamp.mtimeNs;
        e["ctimeNs"] = kv.second.stamp.ctimeNs;
        e["device"] = kv.second.stamp.device;
        e["inode"] = kv.second.stamp.inode;
        e["library"] = libraryInfoToJson(kv.second.info);
        entries.push_back(std::move(e));
    }
    json doc;
    doc["mirlScanCache"] = cacheFormat;
    doc["entries"] = std::move(entries);
    // Invalid UTF-8, say in a plugin's description, is replaced here; by default dump would throw.
    const std::string text = doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";

    const fs::path target(m_file);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        error = "cannot create " + target.parent_path().string() + ": " + ec.message();
        return false;
    }
    // The temporary file lies beside the target because rename cannot cross file systems.
    std::string temp = m_file + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        const int why = errno;
        error = "cannot write in " + target.parent_path().string() + ": " + std::strerror(why);
        struct stat dir;
        if (::stat(target.parent_path().c_str(), &dir) == 0 && dir.st_uid != ::geteuid()) {
            // Typically left by a run under sudo that kept the user's HOME.
            const struct passwd *owner = ::getpwuid(dir.st_uid);
            error += " (it belongs to " +
                     (owner ? std::string(owner->pw_name) : "uid " + std::to_string(dir.st_uid)) +
                     "; what it holds is still used, but nothing new is remembered)";
        }
        return false;
    }
    // Readable by all, as caches are (mkstemp makes it private): a cache written by another
    // user, root under sudo say, still spares this user's scans.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
    size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop carries on from done. EINTR means that a
    // signal came before anything was written, so the same write is tried again.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const int writeErrno = errno;
    if (::close(fd) != 0) ok = false;
    // rename runs only after a complete write and close, so a failure leaves the old cache in
    // place.
    if (!ok || ::rename(temp.c_str(), m_file.c_str()) != 0) {
        error = "cannot write " + m_file + ": " + std::strerror(ok ? errno : writeErrno);
        ::unlink(temp.c_str());
        return false;
    }
    // Cleared only on success, so a later save tries again after a failure.
    m_changed = false;
    return true;
}

} // namespace MirlHost
