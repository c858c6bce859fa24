/*
 * Both public functions step through the bytes by the length one decoder returns; its 0 ends the
 * check at once, while the display copy replaces a byte and goes on.
 */
#include "host/lib/Utf8.h"

#include <cstdint>

namespace MirlHost {

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when none starts there (overlong forms, surrogates
// and code points above U+10FFFF included).
size_t utf8Length(const std::string &s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // 0xc0 and 0xc1 could only begin overlong two-byte forms, so they are refused here.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (at(i + k) & 0x3f);
    }
    // The bytes e0 80 80 give cp 0, below 0x800: an overlong form.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return 0;
    }
    return n;
}

} // namespace

bool isUtf8(const std::string &bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8Length(bytes, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string displayName(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8Length(bytes, i);
        if (n) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            // One byte only, so that the bytes e2 41 give U+FFFD and then keep the A.
            ++i;
        }
    }
    return out;
}

} // namespace MirlHost
