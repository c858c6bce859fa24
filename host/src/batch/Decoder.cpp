/*
 * Turns what decoders print to standard error into warnings that name the file, with one set
 * shared by the whole process deciding what has already been said.
 */
#include "host/src/batch/Decoder.h"

#include <cstdio>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

void warnOnce(const std::string &file, const std::string &message) {
    static std::set<std::pair<std::string, std::string>> said;
    std::string line = message;
    // Trimmed before the lookup, so the same note with and without its line end counts as one; a
    // line of nothing else is dropped.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty() || !said.insert({file, line}).second) return;
    std::fprintf(stderr, "mirl-host: warning: %s: %s\n", displayName(file).c_str(),
                 displayName(line).c_str());
    std::fflush(stderr);
}

DecoderMessages::DecoderMessages() { m_notes.on(); }

DecoderMessages::~DecoderMessages() = default;

void DecoderMessages::report(const std::string &file) {
    for (const std::string &line : m_notes.take()) warnOnce(file, line);
}

} // namespace batch
} // namespace MirlHost
