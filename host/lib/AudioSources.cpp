/*
 * Supplies a run with interleaved float samples, either decoded from a file by libsndfile or
 * computed from a signal name. openAudioFile() and makeSignal() check their input, throw a
 * HostError when it is bad, and return objects that a block reader drives through read() and
 * skip(). Both sources keep their own frame position, from which they work out where their frames
 * run out. DecoderNotes swaps the process's standard error for a memory buffer around decoder
 * calls, so take() has to follow on() before anything is printed that should reach the real one.
 */
#include "host/lib/AudioSources.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "host/lib/Error.h"

namespace MirlHost {

namespace {

// Shortest round-trip form, so that 1e300 stays short in a message.
std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

class SndfileSource : public AudioFileSource {
public:
    // Takes over the open handle, which the destructor closes. The initializer of m_notes reads
    // the member m_warn because the parameter has been moved from by then, so m_warn must stay
    // declared before m_notes.
    SndfileSource(SNDFILE *file, const SF_INFO &info, std::string path, AudioWarning warn)
        : m_file(file), m_info(info), m_path(std::move(path)), m_warn(std::move(warn)),
          // Only MPEG's decoder prints notes while it reads, and only a host that takes
          // warnings gets them named; otherwise standard error is left alone.
          m_notes(m_warn && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // libsndfile's way of saying it could not find the length (a cut Ogg stream).
        if (m_info.frames == SF_COUNT_MAX) m_info.frames = -1;
    }

    // Each distinct line a decoder printed, once, as a warning naming the file.
    void sayNotes(const std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            if (m_said.insert(line).second) warn(m_path + ": " + line);
        }
    }
    ~SndfileSource() override { sf_close(m_file); }
    SndfileSource(const SndfileSource &) = delete;
    SndfileSource &operator=(const SndfileSource &) = delete;

    uint32_t channels() const override { return static_cast<uint32_t>(m_info.channels); }
    uint32_t sampleRate() const override { return static_cast<uint32_t>(m_info.samplerate); }
    int64_t frames() const override { return m_info.frames; }
    int64_t decodedFrames() const override { return m_position; }
    bool shortOfHeader() const override { return m_short; }

    int64_t read(float *out, int64_t count) override {
        m_notes.on();
        const sf_count_t got = sf_readf_float(m_file, out, count);
        sayNotes(m_notes.take());
        m_position += got;
        // A full read says nothing about the end, so the stream is judged at the first short read,
        // which for a file of exactly count frames is the following read of 0. m_ended keeps later
        // reads from warning or throwing a second time.
        if (got >= count || m_ended) return got;
        m_ended = true;
        const bool promised = m_info.frames > 0;
        // With 1000 frames promised, an error at frame 900 throws and one at 1000 only warns;
        // stopping at 900 without an error sets m_short. When no length was promised, an error is
        // always fatal.
        if (sf_error(m_file) != SF_ERR_NO_ERROR) {
            if (!promised || m_position < m_info.frames) {
                throw HostError(ErrorKind::BadInput,
                                "cannot decode " + m_path + ": " + sf_strerror(m_file));
            }
            warn("ignoring \"" + std::string(sf_strerror(m_file)) + "\" after all " +
                 std::to_string(m_info.frames) + " frames of " + m_path +
                 " were decoded (trailing data the decoder does not know)");
        } else if (promised && m_position < m_info.frames) {
            m_short = true;
            warn(m_path + " is damaged or truncated: its header promises " +
                 std::to_string(m_info.frames) + " frames and only " + std::to_string(m_position) +
                 " could be decoded; the rest is not analysed");
        }
        return got;
    }

    int64_t skip(int64_t count) override {
        // Seeking passes over a gap without decoding it, where the format allows it.
        if (!m_info.seekable || m_info.frames <= 0) return AudioSource::skip(count);
        // Clamped to the header's count: at frame 900 of 1000, skip(300) seeks to 1000 and returns
        // 100, the short count by which a caller sees the end.
        const int64_t target = std::min(m_info.frames, m_position + count);
        if (sf_seek(m_file, target, SEEK_SET) < 0) {
            throw HostError(ErrorKind::BadInput,
                            "cannot seek in " + m_path + ": " + sf_strerror(m_file));
        }
        const int64_t skipped = target - m_position;
        m_position = target;
        return skipped;
    }

private:
    void warn(const std::string &message) {
        if (m_warn)
            m_warn(message);
        else
            std::cerr << "warning: " << message << std::endl;
    }

    SNDFILE *m_file;
    SF_INFO m_info;
    std::string m_path;
    AudioWarning m_warn;
    DecoderNotes m_notes;
    std::set<std::string> m_said;
    int64_t m_position = 0;
    bool m_ended = false; // the decoder's end (or trailing error) was seen and judged
    bool m_short = false;
};

class SignalSource : public AudioSource {
public:
    enum Kind { Sine, Impulse, Noise, Silence };
    SignalSource(Kind kind, double frequency, int64_t frames, uint32_t rate, uint32_t channels)
        : m_kind(kind), m_frequency(frequency), m_frames(frames), m_rate(rate),
          m_channels(channels) {}

    uint32_t channels() const override { return m_channels; }
    uint32_t sampleRate() const override { return m_rate; }
    int64_t frames() const override { return m_frames; }

    int64_t read(float *out, int64_t count) override {
        const int64_t n = std::min(count, m_frames - m_position);
        for (int64_t i = 0; i < n; ++i, ++m_position) {
            const float v = sample(m_position);
            for (uint32_t c = 0; c < m_channels; ++c) out[i * m_channels + c] = v;
        }
        return n;
    }

    int64_t skip(int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min(count, m_frames - m_position));
        // The noise generator steps once per frame; jumping it ahead n steps leaves the same
        // samples after a skipped stretch as reading it would.
        if (m_kind == Noise) {
            // One generator step is x * stepMult + stepPlus modulo 2^64, and two steps combine
            // into one of the same form. The loop doubles the step for each bit of n and folds it
            // into mult and plus where the bit is set, so the work grows with the number of bits,
            // not with n. For n = 3, with a and c the constants, bit 0 gives a and c, then bit 1
            // gives a*a*a and (a*a + a + 1)*c.
            uint64_t mult = 1, plus = 0, stepMult = noiseMult, stepPlus = noisePlus;
            for (uint64_t k = static_cast<uint64_t>(n); k; k >>= 1) {
                if (k & 1) {
                    mult *= stepMult;
                    plus = plus * stepMult + stepPlus;
                }
                // Must come before the squaring below, as it needs the multiplier of the step not
                // yet doubled.
                stepPlus = (stepMult + 1) * stepPlus;
                stepMult *= stepMult;
            }
            m_noise = mult * m_noise + plus;
        }
        m_position += n;
        return n;
    }

private:
    // Sine and impulse depend on the frame number alone, so skip() only has to move m_position for
    // them. Noise ignores the number and advances m_noise, so read() calls this once per frame, in
    // order, and not once per channel.
    float sample(int64_t frame) {
        switch (m_kind) {
        case Sine:
            // Half scale, so that mixing and windowing never clip.
            return static_cast<float>(
                0.5 * std::sin(2.0 * M_PI * m_frequency * static_cast<double>(frame) / m_rate));
        case Impulse:
            return frame == 0 ? 1.0f : 0.0f;
        case Noise: {
            // A fixed generator, so that every run of the same command gives the same output.
            m_noise = m_noise * noiseMult + noisePlus;
            // The top 53 bits, as many as a double holds exactly, divided by 2^53 give a u from 0
            // up to but not including 1; taking off 0.5 centres the noise on zero.
            const double u = static_cast<double>(m_noise >> 11) / 9007199254740992.0;
            return static_cast<float>(u - 0.5);
        }
        case Silence:
            break;
        }
        return 0.0f;
    }

    static constexpr uint64_t noiseMult = 6364136223846793005ULL;
    static constexpr uint64_t noisePlus = 1442695040888963407ULL;
    Kind m_kind;
    double m_frequency;
    int64_t m_frames;
    uint32_t m_rate;
    uint32_t m_channels;
    int64_t m_position = 0;
    uint64_t m_noise = 0x9e3779b97f4a7c15ULL;
};

} // namespace

DecoderNotes::DecoderNotes(bool enabled) {
    // When memfd_create() fails, m_buffer is -1 just as when disabled, so on() does nothing and
    // the notes go to standard error as usual.
    if (enabled) m_buffer = memfd_create("mirl-decoder-notes", MFD_CLOEXEC);
}

DecoderNotes::~DecoderNotes() {
    // Needed when an exception leaves between on() and take(), since standard error would
    // otherwise stay pointed at the buffer.
    off();
    if (m_buffer >= 0) close(m_buffer);
}

void DecoderNotes::on() {
    // A second on() must not save again: descriptor 2 is the buffer by then, and the way back to
    // the real standard error would be lost.
    if (m_buffer < 0 || m_saved >= 0) return;
    std::fflush(stderr);
    // Duplicating to 3 or above keeps the copy off the standard descriptors even when one of them
    // is closed, and close-on-exec keeps it from programs started meanwhile.
    m_saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (m_saved >= 0 && dup2(m_buffer, STDERR_FILENO) < 0) {
        close(m_saved);
        m_saved = -1;
    }
}

std::vector<std::string> DecoderNotes::take() {
    off();
    std::vector<std::string> lines;
    if (m_buffer < 0) return lines;
    std::string text;
    char buf[4096];
    ssize_t n;
    // A few notes' worth: a decoder that prints without end is cut short.
    while (text.size() < (1 << 16) &&
           (n = pread(m_buffer, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.empty()) return lines;
    if (ftruncate(m_buffer, 0) != 0) return lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void DecoderNotes::off() {
    if (m_saved < 0) return;
    // Text still held by stdio belongs to the redirected stretch, so it is pushed into the buffer
    // before the descriptor changes back.
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
}

std::unique_ptr<AudioFileSource> openAudioFile(const std::string &path, AudioWarning warn) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw HostError(ErrorKind::BadInput,
                        "cannot open audio file " + path + ": it is a directory");
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    // Opening scans the start of the file, where a decoder may already have notes.
    DecoderNotes notes(static_cast<bool>(warn));
    notes.on();
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    const std::vector<std::string> opening = notes.take();
    if (!file) {
        // Nothing to name them by but the error below: as the decoder wrote them.
        for (const std::string &line : opening) std::cerr << line << '\n';
        throw HostError(ErrorKind::BadInput,
                        "cannot open audio file " + path + ": " + sf_strerror(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1) {
        // No SndfileSource owns the handle yet, so it is closed by hand. The check also keeps a
        // channel count of 0 from BlockReader, which takes channel numbers modulo that count.
        sf_close(file);
        throw HostError(ErrorKind::BadInput,
                        "cannot read audio file " + path + ": no channels or no sample rate");
    }
    auto source = std::make_unique<SndfileSource>(file, info, path, std::move(warn));
    source->sayNotes(opening);
    return source;
}

std::unique_ptr<AudioSource> makeSignal(const std::string &signalName, double durationSeconds,
                                        uint32_t sampleRate, uint32_t channels) {
    if (!std::isfinite(durationSeconds) || durationSeconds < 0) {
        throw HostError(ErrorKind::BadArgument,
                        "duration " + number(durationSeconds) +
                            " is not allowed (use --duration SECONDS with SECONDS >= 0)");
    }
    if (sampleRate == 0)
        throw HostError(ErrorKind::BadArgument,
                        "sample rate 0 is not allowed (use --rate HZ, HZ > 0)");
    if (channels == 0) {
        throw HostError(ErrorKind::BadArgument,
                        "channel count 0 is not allowed (use --channels N with N > 0)");
    }
    SignalSource::Kind kind;
    double frequency = 0;
    if (signalName.rfind("sine:", 0) == 0) {
        kind = SignalSource::Sine;
        const std::string hz = signalName.substr(5);
        char *end = nullptr;
        frequency = std::strtod(hz.c_str(), &end);
        // strtod() must consume the whole text: "440Hz" stops at the H and is refused. An empty
        // text needs its own test because end then points at the terminator, and "inf" and "nan"
        // parse but are not finite.
        if (hz.empty() || *end != '\0' || !std::isfinite(frequency) || frequency < 0) {
            throw HostError(ErrorKind::BadArgument, "bad sine frequency \"" + hz +
                                                        "\" (use --signal sine:HZ, e.g. "
                                                        "sine:440)");
        }
    } else if (signalName == "impulse") {
        kind = SignalSource::Impulse;
    } else if (signalName == "noise") {
        kind = SignalSource::Noise;
    } else if (signalName == "silence") {
        kind = SignalSource::Silence;
    } else {
        throw HostError(ErrorKind::BadArgument, "unknown signal \"" + signalName +
                                                    "\" (use sine:HZ, impulse, noise or silence)");
    }
    // Lies below 2^53, so a double holds each whole frame count up to the limit exactly, and the
    // cast to int64_t cannot overflow. At 48000 Hz it allows 1.875e+11 seconds.
    const double maxFrames = 9.0e15;
    // Rounds to the nearest frame: 0.5 seconds at 11025 Hz is 5512.5 frames and gives 5513. A
    // duration under half a frame gives an empty signal.
    const double frames = std::floor(durationSeconds * sampleRate + 0.5);
    if (frames > maxFrames) {
        throw HostError(ErrorKind::BadArgument,
                        "duration " + number(durationSeconds) + " seconds is too long (at most " +
                            number(std::floor(maxFrames / sampleRate)) + " seconds at " +
                            std::to_string(sampleRate) + " Hz)");
    }
    return std::make_unique<SignalSource>(kind, frequency, static_cast<int64_t>(frames), sampleRate,
                                          channels);
}

} // namespace MirlHost
