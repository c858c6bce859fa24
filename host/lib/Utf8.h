#ifndef MIRL_HOST_UTF8_H
#define MIRL_HOST_UTF8_H

// File names are bytes; they become text only where a person or a text format reads them.

#include <string>

namespace MirlHost {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isUtf8(const std::string &bytes);

// The bytes as text for messages and text columns: valid UTF-8 is kept, each byte that starts
// no valid sequence becomes U+FFFD.
std::string displayName(const std::string &bytes);

} // namespace MirlHost

#endif
