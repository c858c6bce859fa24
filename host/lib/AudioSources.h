#ifndef MIRL_HOST_AUDIOSOURCES_H
#define MIRL_HOST_AUDIOSOURCES_H

// Where a host's samples come from: an audio file read through libsndfile, or a built-in
// signal. Their framing into blocks is the run loop's (host/lib/BlockReader.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/BlockReader.h"

namespace MirlHost {

// An audio file being decoded. frames() is what its header promises (-1 when it does not
// say); decodedFrames() what the decoder has delivered or passed over so far. A decoder that
// ends before the promised count without an error (a truncated or damaged Ogg or MP3 stream)
// is warned about once, naming both counts, and shortOfHeader() turns true; an error reported
// after every promised frame was read (a tag appended to a FLAC stream) is a warning too,
// since nothing was lost. An error before that ends the read with a HostError.
class AudioFileSource : public AudioSource {
public:
    virtual int64_t decodedFrames() const = 0;
    virtual bool shortOfHeader() const = 0;
};

// One line per warning (no prefix, no newline); when empty, warnings go to standard error as
// "warning: ...".
using AudioWarning = std::function<void(const std::string &)>;

// Decoders behind libsndfile (libmpg123 among them) print notes straight to standard error,
// without naming the file. While on, standard error goes to a buffer of its own; take() puts
// it back and returns the lines written meanwhile. Switch it on only around the decoder's own
// calls, so that the host's and the plugins' lines go where they always went.
class DecoderNotes {
public:
    // Disabled, it catches nothing and take() returns nothing.
    explicit DecoderNotes(bool enabled = true);
    ~DecoderNotes();
    DecoderNotes(const DecoderNotes &) = delete; // owns the buffer and the saved descriptor
    DecoderNotes &operator=(const DecoderNotes &) = delete;

    void on();
    std::vector<std::string> take();

private:
    void off();
    int m_buffer = -1, m_saved = -1;
};

// Throws HostError (kind BadInput) naming the file and libsndfile's reason when it cannot be
// opened.
std::unique_ptr<AudioFileSource> openAudioFile(const std::string &path, AudioWarning warn = {});

// signalName is "sine:HZ", "impulse", "noise" or "silence"; every channel carries the same signal.
// Throws HostError (kind BadArgument) for an unknown signal, a duration below 0, a rate or
// channel count of 0.
std::unique_ptr<AudioSource> makeSignal(const std::string &signalName, double durationSeconds,
                                        uint32_t sampleRate, uint32_t channels);

} // namespace MirlHost

#endif
