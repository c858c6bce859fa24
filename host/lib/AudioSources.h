#ifndef MIRL_HOST_AUDIOSOURCES_H
#define MIRL_HOST_AUDIOSOURCES_H

// Where a host's samples come from: an audio file read through libsndfile, or a built-in
// signal. Their framing into blocks is the run loop's (host/lib/BlockReader.h).

#include <cstdint>
#include <memory>
#include <string>

#include "host/lib/BlockReader.h"

namespace MirlHost {

// Throws HostError (kind BadInput) naming the file and libsndfile's reason when it cannot be
// opened.
std::unique_ptr<AudioSource> openAudioFile(const std::string &path);

// signalName is "sine:HZ", "impulse", "noise" or "silence"; every channel carries the same signal.
// Throws HostError (kind BadArgument) for an unknown signal, a duration below 0, a rate or
// channel count of 0.
std::unique_ptr<AudioSource> makeSignal(const std::string &signalName, double durationSeconds,
                                        uint32_t sampleRate, uint32_t channels);

} // namespace MirlHost

#endif
