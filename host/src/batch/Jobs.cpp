/*
 * Small helpers for hashing, hexadecimal text and file names. putName and getName are a pair and
 * must agree on the "Hex" key and its lower-case digits. fitName builds on fnv1a and hex, and its
 * length sum needs hex to give exactly 16 digits.
 */
#include "host/src/batch/Jobs.h"

#include <climits>
#include <cstdio>

namespace MirlHost {
namespace batch {

// Passing an earlier result as h continues that hash, so text fed in pieces hashes as it would
// whole.
uint64_t fnv1a(const std::string &text, uint64_t h) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

int64_t mtimeNsOf(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

const char *extensionOf(const std::string &format) {
    if (format == "json") return "json";
    if (format == "table") return "table.txt";
    if (format == "labels") return "labels.txt";
    return "csv";
}

void putName(json &object, const std::string &key, const std::string &bytes) {
    object[key] = displayName(bytes);
    if (isUtf8(bytes)) return;
    std::string h;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        h += buf;
    }
    object[key + "Hex"] = h;
}

std::string getName(const json &object, const std::string &key) {
    // The Hex form is preferred, since the plain text may hold U+FFFD where bytes were lost.
    const auto hexIt = object.find(key + "Hex");
    if (hexIt != object.end() && hexIt->is_string()) {
        const std::string h = hexIt->get<std::string>();
        std::string bytes;
        auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        // "2f" gives 2 * 16 + 15 = 47; one digit outside 0-9a-f makes the whole result empty.
        for (size_t i = 0; i + 1 < h.size(); i += 2) {
            const int hi = nibble(h[i]), lo = nibble(h[i + 1]);
            if (hi < 0 || lo < 0) return std::string();
            bytes += static_cast<char>(hi * 16 + lo);
        }
        return bytes;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string fitName(const std::string &stem, const std::string &suffix) {
    const size_t limit = NAME_MAX;
    if (stem.size() + suffix.size() <= limit) return stem + suffix;
    // 17 is "~" and the 16 digits: with a limit of 255 and a 4-byte suffix, cut is 234, and 234 +
    // 17 + 4 = 255.
    size_t cut = limit - suffix.size() - 17;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
    return stem.substr(0, cut) + "~" + hex(fnv1a(stem)) + suffix;
}

} // namespace batch
} // namespace MirlHost
