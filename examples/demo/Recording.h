#ifndef MIRL_EXAMPLES_DEMO_RECORDING_H
#define MIRL_EXAMPLES_DEMO_RECORDING_H

#include <string>
#include <vector>

// The demonstration recording: real sounds shipped in Debian packages (sound-theme-freedesktop,
// alsa-utils, lmms-common), joined in a fixed order with half a second of silence between them
// into one stereo 44.1 kHz recording of about 85 s. Mono sources go to both channels; sources
// at other rates are resampled. The same packages give the same samples, bit for bit.
struct DemoRecording {
    static constexpr int sampleRate = 44100;
    static constexpr int channels = 2;
    std::vector<float> samples; // interleaved L, R
    std::vector<std::string> sources;
};

// False with a one-line reason (naming the missing file or package) when a source cannot be
// read.
bool makeDemoRecording(DemoRecording &recording, std::string &error);

#endif
