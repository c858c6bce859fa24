// Writes the demonstration recording (see Recording.h) as a 32-bit float WAV file, through a
// temporary file beside it so that a failed run leaves no partial file behind.
//   make-demo-recording OUT.wav

#include <cstdio>
#include <iostream>
#include <string>

#include <sndfile.h>

#include "examples/demo/Recording.h"

// Exits with 2 for a wrong argument count, 1 for any failure and 0 once the file has its final
// name. The recording is built completely in memory before any file is opened, so a missing source
// touches nothing on disk.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: make-demo-recording OUT.wav" << std::endl;
        return 2;
    }
    const std::string path = argv[1], temporary = path + ".part";
    DemoRecording recording;
    std::string error;
    if (!makeDemoRecording(recording, error)) {
        std::cerr << "make-demo-recording: " << error << std::endl;
        return 1;
    }
    SF_INFO info = {};
    info.samplerate = DemoRecording::sampleRate;
    info.channels = DemoRecording::channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(temporary.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::cerr << "make-demo-recording: cannot write " << temporary << ": "
                  << sf_strerror(nullptr) << std::endl;
        return 1;
    }
    const sf_count_t frames = static_cast<sf_count_t>(recording.samples.size()) / info.channels;
    const bool written = sf_writef_float(file, recording.samples.data(), frames) == frames;
    // Closed even after a short write, and before the rename, since closing can still write data
    // and fail.
    const bool closed = sf_close(file) == 0;
    // The order matters: rename runs only if writing and closing both succeeded, so an existing
    // output stays untouched otherwise.
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        std::cerr << "make-demo-recording: cannot write " << path << std::endl;
        return 1;
    }
    // Frames over rate gives seconds: 3748500 / 44100.0 prints 85.
    std::cout << path << ": " << frames / double(info.samplerate) << " s from "
              << recording.sources.size() << " recordings" << std::endl;
    return 0;
}
