#ifndef MIRL_HOST_BATCH_DECODER_H
#define MIRL_HOST_BATCH_DECODER_H

// Decoders behind libsndfile (libmpg123 among them) print notes straight to standard error,
// without saying which file they concern. While a DecoderMessages lives, standard error goes
// to a buffer instead; report() puts it back and says each distinct line once, as our own
// warning naming the file.

#include <set>
#include <string>
#include <utility>

#include "host/lib/AudioSources.h"

namespace MirlHost {
namespace batch {

class DecoderMessages {
public:
    DecoderMessages();
    ~DecoderMessages();
    DecoderMessages(const DecoderMessages &) = delete; // owns the saved standard error
    DecoderMessages &operator=(const DecoderMessages &) = delete;

    // Restores standard error and warns about each line not yet said for this file.
    void report(const std::string &file);

private:
    DecoderNotes m_notes;
};

// One warning line per distinct (file, message) for the whole batch: "mirl-host: warning:
// FILE: MESSAGE", the file's name with U+FFFD for bytes that are not UTF-8.
void warnOnce(const std::string &file, const std::string &message);

} // namespace batch
} // namespace MirlHost

#endif
