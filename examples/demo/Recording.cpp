/*
 * Builds one long stereo buffer from a fixed table of installed sound files. makeDemoRecording
 * takes the table in order: it reads a file whole as floats, splits it into a left and a right
 * channel, passes both through resample if the rate differs, and appends them interleaved after a
 * stretch of silence. Nothing is mixed or scaled, so the table's order and each file's own level
 * decide the result. The first file that cannot be opened ends the run.
 */
#include "examples/demo/Recording.h"

#include <algorithm>
#include <cmath>

#include <sndfile.h>

namespace {

struct Source {
    const char *package;
    const char *path;
};

const Source sources[] = {
    {"lmms-common", "/usr/share/lmms/samples/instruments/piano02.ogg"},
    {"sound-theme-freedesktop", "/usr/share/sounds/freedesktop/stereo/complete.oga"},
    {"lmms-common", "/usr/share/lmms/samples/instruments/flute01.ogg"},
    {"alsa-utils", "/usr/share/sounds/alsa/Front_Center.wav"},
    {"lmms-common", "/usr/share/lmms/samples/latin/latin_guitar03.ogg"},
    {"sound-theme-freedesktop", "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga"},
    {"lmms-common", "/usr/share/lmms/samples/stringsnpads/bell_choir01.ogg"},
    {"alsa-utils", "/usr/share/sounds/alsa/Noise.wav"},
    {"lmms-common", "/usr/share/lmms/samples/misc/raving_crowd01.ogg"},
    {"sound-theme-freedesktop", "/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga"},
    {"lmms-common", "/usr/share/lmms/samples/instruments/church_organ02.ogg"},
    {"sound-theme-freedesktop", "/usr/share/sounds/freedesktop/stereo/trash-empty.oga"},
    {"lmms-common", "/usr/share/lmms/samples/effects/start01.ogg"},
};

// Band-limited interpolation from one rate to another: a sinc at the lower of the two Nyquist
// frequencies in a Blackman window 32 zero crossings wide. Quality only needs to be good enough
// to listen to; the plugins and their references all read the result.
std::vector<float> resample(const std::vector<float> &in, double fromRate, double toRate) {
    const double pi = 3.14159265358979323846;
    const double ratio = toRate / fromRate, cutoff = std::min(1.0, ratio);
    // Half the kernel's width in input frames. From 88200 to 44100 Hz the cutoff is 0.5, so this
    // is 32 and the kernel spans 64 input frames; when the rate goes up it stays at 16.
    const double half = 16.0 / cutoff;
    const long long outFrames = static_cast<long long>(std::floor(in.size() * ratio));
    const long long inFrames = static_cast<long long>(in.size());
    std::vector<float> out(static_cast<size_t>(outFrames));
    for (long long m = 0; m < outFrames; ++m) {
        const double t = m / ratio;
        const long long first = static_cast<long long>(std::ceil(t - half));
        const long long last = static_cast<long long>(std::floor(t + half));
        double acc = 0.0;
        // Clamped to the input, so frames before the start and after the end count as silence.
        for (long long k = std::max(0LL, first); k <= std::min(inFrames - 1, last); ++k) {
            const double d = t - k, x = cutoff * d;
            // The centre is a case of its own because the quotient would be 0/0 there.
            const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
            const double r = d / half;
            const double w = 0.42 + 0.5 * std::cos(pi * r) + 0.08 * std::cos(2.0 * pi * r);
            // The factor cutoff keeps the level when going down: the wider kernel sums more input
            // frames, each of which must then weigh less.
            acc += in[static_cast<size_t>(k)] * cutoff * sinc * w;
        }
        out[static_cast<size_t>(m)] = static_cast<float>(acc);
    }
    return out;
}

} // namespace

// Both lists are emptied first, so a recording can be reused. On false it still holds the sources
// joined before the failing one.
bool makeDemoRecording(DemoRecording &recording, std::string &error) {
    recording.samples.clear();
    recording.sources.clear();
    // Counted in floats, not frames: 44100 / 2 * 2 = 44100 zeros, which is 22050 stereo frames.
    const size_t gap = DemoRecording::sampleRate / 2 * DemoRecording::channels;
    for (const Source &source : sources) {
        SF_INFO info = {};
        SNDFILE *file = sf_open(source.path, SFM_READ, &info);
        if (!file) {
            error = std::string("cannot read ") + source.path + " (from the Debian package " +
                    source.package + "): " + sf_strerror(nullptr);
            return false;
        }
        std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
        const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
        sf_close(file);
        // The decoder may deliver fewer frames than the header announced; the unread tail is cut
        // off.
        frames.resize(static_cast<size_t>(got) * info.channels);
        // Up to two channels as they are; a mono source on both.
        std::vector<float> left(static_cast<size_t>(got)), right(static_cast<size_t>(got));
        for (sf_count_t i = 0; i < got; ++i) {
            left[i] = frames[i * info.channels];
            right[i] = frames[i * info.channels + (info.channels > 1 ? 1 : 0)];
        }
        if (info.samplerate != DemoRecording::sampleRate) {
            left = resample(left, info.samplerate, DemoRecording::sampleRate);
            right = resample(right, info.samplerate, DemoRecording::sampleRate);
        }
        // The name is added only after its samples, so this is false for the first source alone
        // and no silence leads or trails.
        if (!recording.sources.empty()) {
            recording.samples.insert(recording.samples.end(), gap, 0.0f);
        }
        for (size_t i = 0; i < left.size(); ++i) {
            recording.samples.push_back(left[i]);
            recording.samples.push_back(right[i]);
        }
        recording.sources.push_back(source.path);
    }
    return true;
}
