#include "host/src/Writers.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "host/lib/Error.h"
#include "host/src/Batch.h"

namespace MirlHost {

namespace {

// The last `digits` decimal digits of v at p, zero-padded; returns their end.
inline char *putDigits(char *p, uint64_t v, int digits) {
    for (int d = digits - 1; d >= 0; --d) {
        p[d] = char('0' + v % 10);
        v /= 10;
    }
    return p + digits;
}

} // namespace

// Numbers go through std::to_chars, which writes exactly the digits printf writes for the same
// conversion and precision, straight into the row being built.
void appendSeconds(std::string &out, Nanoseconds t) {
    char buf[32];
    char *p = buf;
    if (t < 0) *p++ = '-';
    // Negated in unsigned arithmetic: the most negative time has no positive int64_t.
    const uint64_t a = t < 0 ? uint64_t(0) - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
    p = std::to_chars(p, buf + sizeof buf, a / 1000000000).ptr;
    *p++ = '.';
    p = putDigits(p, a % 1000000000, 9); // every nanosecond
    out.append(buf, size_t(p - buf));
}

namespace {

// Appends the decimal digits of v.
inline void appendDigits(std::string &out, uint64_t v) {
    char buf[24];
    out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// "%.Pg" of an integer below 10^P is its digits alone, with the sign (of -0 too): no
// exponent, and no point once the zeros after it are gone. False for any other value, left to
// the general conversion.
inline bool appendSmallInteger(std::string &out, float v, float limit) {
    const float a = std::fabs(v);
    if (!(a < limit) || a != std::trunc(a)) return false;
    if (std::signbit(v)) out += '-';
    appendDigits(out, uint64_t(a));
    return true;
}

// "%.Pg" of a float, P the precision (6 or 9), for the values rows mostly hold: those with
// a fraction, from 10^-4 up. The float is m / 2^k exactly, so v * 10^s, s = P - 1 - X for v's
// decimal exponent X, is the integer m * 10^s over 2^k: its quotient is the P digits and its
// remainder rounds them exactly, ties to even, as printf does. False for any other value
// (an integer of 2^24 or more, a small value, an infinity or a NaN), left to the general
// conversion.
inline bool appendGeneral(std::string &out, float v, int precision) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = int(bits >> 23 & 0xff);
    if (biased < 150 - 63 || biased >= 150) return false;
    const uint64_t m = (bits & 0x7fffff) | 0x800000;
    const int k = 150 - biased; // 1 <= k <= 63
    // The decimal exponent from the binary one, then corrected by the count of digits.
    int x = int(std::floor((23 - k) * 0.30102999566398120));
    static const uint64_t powers[] = {
        1,        10,        100,        1000,        10000,        100000,       1000000,
        10000000, 100000000, 1000000000, 10000000000, 100000000000, 1000000000000};
    const uint64_t low = powers[precision - 1], high = powers[precision];
    uint64_t n = 0, q = 0;
    for (int tries = 0;; ++tries) {
        const int s = precision - 1 - x;
        // m * 10^s within 64 bits (2^24 * 10^12 < 2^64).
        if (s < 0 || s > 12 || tries == 3) return false;
        n = m * powers[s];
        q = n >> k;
        if (q < low)
            --x;
        else if (q >= high)
            ++x;
        else
            break;
    }
    const uint64_t rest = n & ((uint64_t(1) << k) - 1), half = uint64_t(1) << (k - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
    if (q == high) {
        q = low;
        ++x;
    }
    char digits[24];
    std::to_chars(digits, digits + sizeof digits, q); // precision digits
    int used = precision;
    char buf[48];
    char *p = buf;
    if (bits >> 31) *p++ = '-';
    if (x < -4 || x >= precision) {
        while (used > 1 && digits[used - 1] == '0') --used;
        *p++ = digits[0];
        if (used > 1) {
            *p++ = '.';
            p = static_cast<char *>(std::memcpy(p, digits + 1, size_t(used - 1))) + (used - 1);
        }
        *p++ = 'e';
        *p++ = x < 0 ? '-' : '+';
        const int e = x < 0 ? -x : x;
        if (e < 10) *p++ = '0';
        p = std::to_chars(p, buf + sizeof buf, e).ptr;
    } else {
        // The fraction's trailing zeros go, and the point with them when none is left.
        const int whole = x + 1; // digits before the point; none when x < 0
        while (used > std::max(whole, 0) && digits[used - 1] == '0') --used;
        if (whole > 0) {
            p = static_cast<char *>(std::memcpy(p, digits, size_t(whole))) + whole;
            if (used > whole) {
                *p++ = '.';
                p = static_cast<char *>(std::memcpy(p, digits + whole, size_t(used - whole))) +
                    (used - whole);
            }
        } else {
            *p++ = '0';
            *p++ = '.';
            p = static_cast<char *>(std::memset(p, '0', size_t(-whole))) - whole;
            p = static_cast<char *>(std::memcpy(p, digits, size_t(used))) + used;
        }
    }
    out.append(buf, size_t(p - buf));
    return true;
}

} // namespace

void appendSecondsShort(std::string &out, Nanoseconds t) {
    // "%.6f" of t / 1e9 without the double: the microseconds, rounded, from the integer. The
    // double is within a tenth of a nanosecond of t below 10^15 ns (11 days), so it rounds the
    // same way unless t lies exactly half way, 500 ns past a microsecond; those and larger
    // times take the general conversion.
    const uint64_t a = t < 0 ? uint64_t(0) - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
    if (a < uint64_t(1000000000000000) && a % 1000 != 500) {
        const uint64_t us = a / 1000 + (a % 1000 > 500);
        char buf[32];
        char *p = buf;
        if (t < 0) *p++ = '-'; // printf keeps the sign of a negative time that rounds to 0
        p = std::to_chars(p, buf + sizeof buf, us / 1000000).ptr;
        *p++ = '.';
        p = putDigits(p, us % 1000000, 6);
        out.append(buf, size_t(p - buf));
        return;
    }
    char buf[400]; // room for any double in fixed notation
    const auto r = std::to_chars(buf, buf + sizeof buf, toSeconds(t), std::chars_format::fixed, 6);
    out.append(buf, size_t(r.ptr - buf));
}

void appendValue(std::string &out, float v) {
    if (appendSmallInteger(out, v, 1e9f) || appendGeneral(out, v, 9)) return;
    char buf[48];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 9);
    out.append(buf, size_t(r.ptr - buf));
}

void appendValueShort(std::string &out, float v) {
    if (appendSmallInteger(out, v, 1e6f) || appendGeneral(out, v, 6)) return;
    char buf[48];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 6);
    out.append(buf, size_t(r.ptr - buf));
}

std::string formatSeconds(Nanoseconds t) {
    std::string text;
    appendSeconds(text, t);
    return text;
}

std::string formatSecondsShort(Nanoseconds t) {
    std::string text;
    appendSecondsShort(text, t);
    return text;
}

std::string formatValue(float v) {
    std::string text;
    appendValue(text, v);
    return text;
}

std::string formatValueShort(float v) {
    std::string text;
    appendValueShort(text, v);
    return text;
}

void appendCsvField(std::string &out, const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csvField(const std::string &text) {
    std::string field;
    appendCsvField(field, text);
    return field;
}

nlohmann::json descriptionJson(const Description &description) {
    nlohmann::json j = nlohmann::json::object();
    for (const Field &f : description) {
        switch (f.value.type) {
        case FieldValue::Type::Bool:
            j[f.name] = f.value.boolean;
            break;
        case FieldValue::Type::Integer:
            j[f.name] = f.value.integer;
            break;
        case FieldValue::Type::Number:
            j[f.name] = f.value.number;
            break;
        case FieldValue::Type::Text:
            j[f.name] = f.value.text;
            break;
        case FieldValue::Type::Texts:
            j[f.name] = f.value.texts;
            break;
        }
    }
    return j;
}

nlohmann::json outputDescriptorJson(const OutputInfo &i) {
    return descriptionJson(describeOutput(i));
}

namespace {

// The one file that every output's spool of a run spills to: an unnamed temporary file,
// removed by the system when closed, however the process ends. One file for all outputs, so
// that a plugin with thousands of outputs needs one descriptor, not one each.
class SpoolFile {
public:
    SpoolFile() {
        const char *env = std::getenv("TMPDIR");
        const std::string dir = env && *env ? env : "/tmp";
        std::string name = dir + "/mirl-host-spool.XXXXXX";
        m_fd = mkostemp(&name[0], O_CLOEXEC);
        if (m_fd < 0) {
            const int err = errno;
            std::string why = std::strerror(err);
            if (err == EMFILE || err == ENFILE) {
                struct rlimit r {};
                getrlimit(RLIMIT_NOFILE, &r);
                why += " (the descriptor limit, ulimit -n, is " +
                       std::to_string(static_cast<unsigned long long>(r.rlim_cur)) + ")";
            } else {
                why += " (set TMPDIR to a writable directory)";
            }
            throw HostError(ErrorKind::Io, "cannot create a temporary file in " + dir + ": " + why);
        }
        unlink(name.c_str());
    }
    ~SpoolFile() { close(m_fd); }
    SpoolFile(const SpoolFile &) = delete; // owns the descriptor
    SpoolFile &operator=(const SpoolFile &) = delete;

    // Appends; returns where the bytes went. Failures are kept for check(). Safe from several
    // threads at once: each takes its own range of the file.
    off_t append(const char *data, size_t size) {
        const off_t at = m_end.fetch_add(off_t(size));
        size_t done = 0;
        while (done < size && !m_error.load(std::memory_order_relaxed)) {
            const ssize_t n = pwrite(m_fd, data + done, size - done, at + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int none = 0;
                m_error.compare_exchange_strong(none, n < 0 ? errno : ENOSPC);
            }
            if (n > 0) done += size_t(n);
        }
        return at;
    }
    bool readAt(off_t at, char *data, size_t size) const {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(m_fd, data + done, size - done, at + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO; // shorter than written: the file was cut
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Throws HostError when any write failed (a full disk).
    void check() const {
        if (const int error = m_error.load()) {
            throw HostError(ErrorKind::Io,
                            std::string("cannot write a temporary file: ") + std::strerror(error));
        }
    }

private:
    int m_fd = -1;
    std::atomic<off_t> m_end{0};
    std::atomic<int> m_error{0}; // the first failed write's errno
};

// The final file's bytes on their way out: gathered here and handed to stdio in large pieces,
// which pass its own small buffer by, so that a file of many short rows costs few writes.
class Output {
public:
    explicit Output(std::FILE *out) : m_out(out) {
        m_text.reserve(size + size / 4);
        // A regular file is sent on to the disk as it is written (see flush()); its place in
        // the file is where this output starts.
        struct stat st {};
        const int fd = fileno(out);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const off_t at = ftello(out);
            if (at >= 0) {
                m_fd = fd;
                m_start = at;
            }
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Rows are appended here directly, then ended with done().
    std::string &text() {
        m_text.resize(m_used); // only ever shorter: nothing is filled
        return m_text;
    }
    void done() {
        m_used = m_text.size();
        if (m_used >= size) flush();
    }
    void write(const char *data, size_t n) {
        // A piece as large as the buffer goes as it is, after what the buffer holds.
        if (n >= size) {
            flush();
            std::fwrite(data, 1, n, m_out);
            m_written += n;
            return;
        }
        text().append(data, n);
        done();
    }
    void write(const std::string &s) { write(s.data(), s.size()); }
    // Room for n bytes at the end, to be filled and then kept with commit(n). The string is
    // grown to its capacity once, so that taking room costs no filling row by row.
    char *space(size_t n) {
        if (m_used + n > m_text.capacity()) flush();
        if (m_text.size() < m_used + n) m_text.resize(std::max(m_used + n, m_text.capacity()));
        return &m_text[m_used];
    }
    void commit(size_t n) {
        m_used += n;
        if (m_used >= size) flush();
    }
    void flush() {
        std::fwrite(m_text.data(), 1, m_used, m_out);
        m_written += m_used;
        m_used = 0;
        // The file's pages are handed to the disk a few MB at a time while the rest is made,
        // without waiting: the sync that commits the file then has little left to wait for.
        // Only advice to the system; a failure to write shows on the stream as ever.
        if (m_fd >= 0 && m_written - m_sent >= sendEvery) {
            sync_file_range(m_fd, m_start + off_t(m_sent), off_t(m_written - m_sent),
                            SYNC_FILE_RANGE_WRITE);
            m_sent = m_written;
        }
    }

private:
    static constexpr size_t sendEvery = size_t(4) << 20;
    int m_fd = -1;     // the regular file written, or -1
    off_t m_start = 0; // where in it this output starts
    size_t m_written = 0, m_sent = 0;

    static constexpr size_t size = size_t(1) << 18;

    std::FILE *m_out;
    std::string m_text; // the first m_used bytes are the file's; any after them are room
    size_t m_used = 0;
};

// Rows of one output on their way to the final file: held in memory up to a chunk, then
// spilled to the run's spool file, and read back in the order written, a chunk at a time.
class Spool {
public:
    // handOff, when given, takes each full chunk instead of the file (it leaves the buffer
    // empty); where the chunks went is told with adopt().
    using HandOff = std::function<void(std::string &chunk)>;
    Spool(std::function<SpoolFile &()> file, size_t chunkSize, HandOff handOff = {})
        : m_file(std::move(file)), m_chunkSize(chunkSize), m_handOff(std::move(handOff)) {}
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    void write(const void *data, size_t size) {
        m_buffer.append(static_cast<const char *>(data), size);
        if (m_buffer.size() >= m_chunkSize) spillBuffer();
    }
    void put(const std::string &text) { write(text.data(), text.size()); }
    // For a row built in place at the end of the buffer: append to it, then call wrote().
    std::string &buffer() { return m_buffer; }
    void wrote() {
        if (m_buffer.size() >= m_chunkSize) spillBuffer();
    }

    // Ends writing: throws HostError when any write failed, then reads from the start.
    void rewindForReading() {
        if (!m_chunks.empty()) m_file().check();
        m_chunk = 0;
        m_at = m_end = nullptr;
        m_tailGiven = false;
    }
    bool read(void *data, size_t size) {
        char *out = static_cast<char *>(data);
        while (size > 0) {
            if (m_at == m_end && !refill()) return false;
            const size_t n = std::min(size, size_t(m_end - m_at));
            std::memcpy(out, m_at, n);
            out += n;
            size -= n;
            m_at += n;
        }
        return true;
    }

    // The next size bytes, read where they lie when the chunk in hand holds them all, else
    // copied into scratch; null at the end. Valid until the next read.
    const char *view(size_t size, std::string &scratch) {
        if (size_t(m_end - m_at) >= size) {
            const char *at = m_at;
            m_at += size;
            return at;
        }
        scratch.resize(size);
        return read(&scratch[0], size) ? scratch.data() : nullptr;
    }

    // The spool as pieces of whole features, for reading from several threads at once: the
    // spilled chunks in order, then the part never spilled (a chunk spills only between
    // features). Call rewindForReading() first, which reports a failed write.
    size_t pieces() const { return m_chunks.size() + (m_buffer.empty() ? 0 : 1); }
    size_t chunkSize(size_t i) const { return m_chunks[i].second; }
    // The first n bytes of spilled chunk i (n no more than its size), into to.
    void chunkStart(size_t i, void *to, size_t n) const {
        if (!m_file().readAt(m_chunks[i].first, static_cast<char *>(to), n))
            throw HostError(std::string("cannot read a temporary file: ") + std::strerror(errno));
    }
    // Piece i's bytes, read into scratch when it was spilled; valid until scratch changes.
    std::pair<const char *, size_t> piece(size_t i, std::string &scratch) const {
        if (i == m_chunks.size()) return {m_buffer.data(), m_buffer.size()};
        const auto &c = m_chunks[i];
        scratch.resize(c.second);
        // A spool that cannot be read back would cut the file short: an error, not its end.
        if (!m_file().readAt(c.first, &scratch[0], c.second))
            throw HostError(std::string("cannot read a temporary file: ") + std::strerror(errno));
        return {scratch.data(), c.second};
    }

    // The part never spilled, handed off like a full chunk: the spool is then what adopt()
    // says it is.
    void handOffRest() {
        if (!m_buffer.empty()) m_handOff(m_buffer);
        std::string().swap(m_buffer);
    }
    // Where the chunks handed off went in the file, in order; nothing is handed off again.
    void adopt(std::vector<std::pair<off_t, size_t>> chunks) {
        m_chunks = std::move(chunks);
        m_handOff = nullptr;
    }

    void copyTo(Output &out) {
        rewindForReading();
        for (const auto &c : m_chunks) {
            if (!m_file().readAt(c.first, out.space(c.second), c.second))
                throw HostError(std::string("cannot read a temporary file: ") +
                                std::strerror(errno));
            out.commit(c.second);
        }
        out.write(m_buffer);
    }

private:
    void spillBuffer() {
        if (m_handOff) {
            m_handOff(m_buffer);
            return;
        }
        const off_t at = m_file().append(m_buffer.data(), m_buffer.size());
        m_chunks.push_back({at, m_buffer.size()});
        m_buffer.clear();
    }

    // The next chunk to read from, or the part never spilled; false at the end.
    bool refill() {
        if (m_chunk < m_chunks.size()) {
            const auto &c = m_chunks[m_chunk++];
            m_read.resize(c.second);
            // A spool that cannot be read back would cut the file short: an error, not its end.
            if (!m_file().readAt(c.first, &m_read[0], c.second))
                throw HostError(std::string("cannot read a temporary file: ") +
                                std::strerror(errno));
            m_at = m_read.data();
            m_end = m_at + c.second;
            return true;
        }
        // Every chunk read: their buffer's memory is not needed again.
        std::string().swap(m_read);
        m_at = m_end = nullptr;
        if (m_tailGiven || m_buffer.empty()) return false;
        m_tailGiven = true;
        m_at = m_buffer.data();
        m_end = m_at + m_buffer.size();
        return true;
    }

    std::function<SpoolFile &()> m_file;
    size_t m_chunkSize;
    HandOff m_handOff;
    std::string m_buffer;
    std::vector<std::pair<off_t, size_t>> m_chunks; // where each spilled chunk lies, in order
    // Reading: the chunk in hand and what is left of it.
    size_t m_chunk = 0;
    std::string m_read;
    const char *m_at = nullptr, *m_end = nullptr;
    bool m_tailGiven = false;
};

// Chunks of spooled features made into text while the run goes on, on threads of their own,
// each written to the spool file as it is made: the run's thread only hands chunks over. At
// most two chunks per thread wait or are in hand, so memory stays a few chunks and their text;
// past that the run's thread waits for one to be done. Without a spare core the text is made
// on the run's thread, at the hand-over. The formatter runs on the worker threads and must
// not touch shared state.
class ChunkFormatter {
public:
    // A chunk's bytes, of output, into text (empty and with room on entry).
    using Format =
        std::function<void(size_t output, const char *at, const char *end, std::string &text)>;

    ChunkFormatter(Format format, std::function<SpoolFile &()> file)
        : m_format(std::move(format)), m_file(std::move(file)) {
        // The run's thread keeps its core.
        const unsigned cores = availableCores();
        m_threads = cores > 1 ? std::min<unsigned>(4, cores - 1) : 0;
    }
    ~ChunkFormatter() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_queued.notify_all();
        for (std::thread &t : m_workers) t.join();
    }
    ChunkFormatter(const ChunkFormatter &) = delete;
    ChunkFormatter &operator=(const ChunkFormatter &) = delete;

    // Takes output's next chunk, leaving chunk empty (with the room of one done before).
    void submit(size_t output, std::string &chunk) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_located.size() <= output) {
            m_located.resize(output + 1);
            m_submitted.resize(output + 1, 0);
        }
        const size_t index = m_submitted[output]++;
        if (m_workers.empty() && m_threads > 0) {
            // As many as the system gives (a limit on memory can refuse a thread's stack).
            try {
                while (m_workers.size() < m_threads) m_workers.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                m_threads = unsigned(m_workers.size());
            }
        }
        if (m_threads == 0) {
            lock.unlock();
            formatOne(output, index, chunk, m_text);
            chunk.clear();
            return;
        }
        if (m_inHand >= 2 * size_t(m_threads)) {
            m_queued.notify_all();
            m_done.wait(lock, [&] { return m_inHand < 2 * size_t(m_threads); });
        }
        m_queue.push_back({output, index, std::move(chunk)});
        ++m_inHand;
        chunk.clear();
        if (!m_spare.empty()) {
            chunk.swap(m_spare.back());
            m_spare.pop_back();
        }
        // A sleeping thread is woken for a few chunks at once, not for each: waking one costs
        // the run's thread more than handing it a chunk does.
        const bool wake = m_queue.size() >= wakeFor;
        lock.unlock();
        if (wake) m_queued.notify_one();
    }

    // Waits until every chunk is written, then rethrows the first failure.
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queued.notify_all(); // for the chunks not yet worth a wake
        m_done.wait(lock, [&] { return m_inHand == 0; });
        if (m_error) std::rethrow_exception(m_error);
    }
    // Where output's text went, chunk by chunk in the order submitted; after wait().
    std::vector<std::pair<off_t, size_t>> located(size_t output) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return output < m_located.size() ? std::move(m_located[output])
                                         : std::vector<std::pair<off_t, size_t>>();
    }

private:
    struct Job {
        size_t output, index;
        std::string bytes;
    };

    // Formats and writes one chunk; a failure is kept for wait(), and the later chunks are then
    // not made at all.
    void formatOne(size_t output, size_t index, const std::string &bytes, std::string &text) {
        std::pair<off_t, size_t> where = {0, 0};
        std::exception_ptr error;
        try {
            if (!failed()) {
                text.clear();
                m_format(output, bytes.data(), bytes.data() + bytes.size(), text);
                where = {m_file().append(text.data(), text.size()), text.size()};
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (error && !m_error) m_error = error;
        auto &located = m_located[output];
        if (located.size() <= index) located.resize(index + 1);
        located[index] = where;
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error != nullptr;
    }
    void work() {
        std::string text;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_queued.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_stop) return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            formatOne(job.output, job.index, job.bytes, text);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                job.bytes.clear();
                if (m_spare.size() < 2 * size_t(m_threads)) m_spare.push_back(std::move(job.bytes));
                --m_inHand;
            }
            m_done.notify_all();
        }
    }

    static constexpr size_t wakeFor = 4; // chunks waiting (all are woken at the limit in hand)
    const Format m_format;
    const std::function<SpoolFile &()> m_file;
    unsigned m_threads;
    std::mutex m_mutex; // guards everything below
    std::condition_variable m_queued, m_done;
    std::deque<Job> m_queue;
    size_t m_inHand = 0; // chunks queued or being made
    std::vector<size_t> m_submitted;
    std::vector<std::vector<std::pair<off_t, size_t>>> m_located;
    std::vector<std::string> m_spare; // chunks' buffers, for their room
    std::exception_ptr m_error;
    bool m_stop = false;
    std::vector<std::thread> m_workers; // started with the first chunk
    std::string m_text;                 // a chunk's text when made on the run's thread
};

// One spool per output, made when the output's first row comes, all spilling to one file made
// when the first chunk spills, so that outputs without features cost nothing. With a format
// (formatWith), the spools hold features and their chunks are made into text as they fill.
class Spools {
public:
    Spools() = default;
    ~Spools() { joinCloser(); }
    Spools(const Spools &) = delete;
    Spools &operator=(const Spools &) = delete;

    void reset(size_t outputs) {
        m_formatter.reset();
        m_spools.clear();
        m_spools.resize(outputs);
        joinCloser();
        m_file.reset();
        // Large chunks when the outputs are few, for few writes; never less than 4 KB.
        m_chunkSize = std::max(minChunk, std::min(maxChunk, memory / std::max<size_t>(outputs, 1)));
    }
    // After reset(), before any spool is used.
    void formatWith(ChunkFormatter::Format format) {
        m_formatter.reset(
            new ChunkFormatter(std::move(format), [this]() -> SpoolFile & { return file(); }));
    }
    // Hands every spool's rest to the formatter and waits for all the text: each spool then
    // holds it, to be read as it would have been written. Rethrows a formatting failure.
    void finishFormatting() {
        for (auto &s : m_spools)
            if (s) s->handOffRest();
        m_formatter->wait();
        for (size_t o = 0; o < m_spools.size(); ++o)
            if (m_spools[o]) m_spools[o]->adopt(m_formatter->located(o));
        // Its threads are not needed again: their stacks go before the writing's own.
        m_formatter.reset();
    }
    Spool &operator[](size_t output) {
        if (!m_spools[output]) {
            Spool::HandOff handOff;
            if (m_formatter) {
                ChunkFormatter *f = m_formatter.get();
                handOff = [f, output](std::string &chunk) { f->submit(output, chunk); };
            }
            m_spools[output].reset(new Spool([this]() -> SpoolFile & { return file(); },
                                             m_chunkSize, std::move(handOff)));
        }
        return *m_spools[output];
    }
    bool has(size_t output) const { return m_spools[output] != nullptr; }
    size_t size() const { return m_spools.size(); }
    void copyAllTo(Output &out) {
        for (auto &s : m_spools) {
            if (s) s->copyTo(out);
        }
    }

    // Once every spool is read for the last time: the file is closed on a thread of its own,
    // since the system frees its pages then, which takes a while for a large one; the run's
    // thread goes on to commit its files meanwhile. Joined when these spools go.
    void closeFile() {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        if (!m_file) return;
        SpoolFile *const file = m_file.get();
        try {
            m_closer = std::thread([file] { delete file; });
            m_file.release();
        } catch (const std::system_error &) {
            m_file.reset(); // no thread: closed here
        }
    }

private:
    void joinCloser() {
        if (m_closer.joinable()) m_closer.join();
    }
    // Made on first use, from the run's thread or a formatter's.
    SpoolFile &file() {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        if (!m_file) m_file.reset(new SpoolFile);
        return *m_file;
    }

    // What the chunks of all outputs may hold together while that keeps them above the least.
    static constexpr size_t memory = size_t(1) << 20;
    static constexpr size_t minChunk = size_t(1) << 12, maxChunk = size_t(1) << 16;

    std::vector<std::unique_ptr<Spool>> m_spools;
    std::mutex m_fileMutex;
    std::unique_ptr<SpoolFile> m_file;
    std::thread m_closer; // closing a file no longer needed
    size_t m_chunkSize = minChunk;
    // Last, so that its threads stop before the spools and the file go.
    std::unique_ptr<ChunkFormatter> m_formatter;
};

// A feature as csv and json keep it in their spools until finish() writes it out: its numbers
// as they are, not as text, so that the disk gets a fraction of the file's bytes (a json row
// of one value is 120 bytes of text and 28 here). A header, then the duration when there is
// one, the values and the label.
struct SpooledFeature {
    Nanoseconds time;
    uint64_t values;
    uint64_t label; // the label's size, and durationFlag when a duration follows
};
constexpr uint64_t durationFlag = uint64_t(1) << 63;

void spoolFeature(Spool &spool, const PlacedFeature &f) {
    std::string &b = spool.buffer();
    const SpooledFeature head = {f.time, f.values.size(),
                                 f.label.size() | (f.hasDuration ? durationFlag : 0)};
    b.append(reinterpret_cast<const char *>(&head), sizeof head);
    if (f.hasDuration) b.append(reinterpret_cast<const char *>(&f.duration), sizeof f.duration);
    b.append(reinterpret_cast<const char *>(f.values.data()), f.values.size() * sizeof(float));
    b += f.label;
    spool.wrote();
}

// The next feature of a piece of spool (see Spool::pieces), from at, into f, whose vector and
// string are reused from feature to feature; false at the piece's end. A piece ends only
// between features, so one cut inside a feature means the temporary file was damaged.
bool readFeature(const char *&at, const char *end, PlacedFeature &f) {
    if (at == end) return false;
    const auto take = [&](void *to, size_t n) {
        if (size_t(end - at) < n) throw HostError("a temporary file was cut inside a feature");
        if (n) std::memcpy(to, at, n); // no values: to is the empty vector's null
        at += n;
    };
    SpooledFeature head;
    take(&head, sizeof head);
    f.time = head.time;
    f.hasDuration = (head.label & durationFlag) != 0;
    f.duration = 0;
    if (f.hasDuration) take(&f.duration, sizeof f.duration);
    if (head.values > size_t(end - at) / sizeof(float))
        throw HostError("a temporary file was cut inside a feature");
    f.values.resize(head.values);
    take(f.values.data(), head.values * sizeof(float));
    const uint64_t label = head.label & ~durationFlag;
    if (label > size_t(end - at)) throw HostError("a temporary file was cut inside a feature");
    f.label.assign(at, size_t(label));
    at += label;
    return true;
}

// Room at the end of a piece's text, taken as Output::space() takes it.
class Room {
public:
    explicit Room(std::string &text) : m_text(text), m_used(text.size()) {}
    ~Room() { m_text.resize(m_used); }
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;
    char *space(size_t n) {
        if (m_text.size() < m_used + n) m_text.resize(std::max(m_used + n, 2 * m_text.size()));
        return &m_text[m_used];
    }
    void commit(size_t n) { m_used += n; }

private:
    std::string &m_text;
    size_t m_used;
};

// Text made from spooled features a piece at a time on a few threads, handed out in order:
// formatting, not writing, is what the text formats cost, and pieces are independent. At most
// window pieces are in hand at once, so memory stays a few pieces' text whatever the run's
// length. The formatter runs on the worker threads and must not touch shared state.
class PieceText {
public:
    struct Piece {
        size_t output, index; // index among that output's pieces: 0 is its first
    };
    using Format =
        std::function<void(const Piece &, const char *at, const char *end, std::string &text)>;

    // Piece i's text into text (empty on entry); scratch is the thread's own, kept between
    // its pieces.
    using Make = std::function<void(size_t i, std::string &scratch, std::string &text)>;

    PieceText(Spools &spools, const std::vector<Piece> &pieces, Format format)
        : PieceText(pieces.size(),
                    [&spools, pieces, format](size_t i, std::string &scratch, std::string &text) {
                        const Piece &p = pieces[i];
                        const auto bytes = spools[p.output].piece(p.index, scratch);
                        format(p, bytes.first, bytes.first + bytes.second, text);
                    }) {}
    PieceText(size_t count, Make make) : m_count(count), m_make(std::move(make)) {
        const unsigned threads = std::min<unsigned>(4, availableCores());
        // One piece, or one core, is not worth a thread.
        if (threads < 2 || m_count < 2) return;
        m_slots.resize(2 * threads);
        // As many as the system gives (a limit on memory can refuse a thread's stack); with
        // none, the pieces are made by next().
        try {
            for (unsigned t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (m_threads.empty()) m_slots.clear();
        }
    }
    ~PieceText() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wanted.notify_all();
        for (std::thread &t : m_threads) t.join();
    }
    PieceText(const PieceText &) = delete;
    PieceText &operator=(const PieceText &) = delete;

    // The next piece's text, in the order given; valid until the next call. Rethrows what its
    // formatting threw.
    const std::string &next() {
        if (m_threads.empty()) {
            m_text.clear();
            m_make(m_taken++, m_scratch, m_text);
            return m_text;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        Slot &slot = m_slots[m_taken % m_slots.size()];
        m_ready.wait(lock, [&] { return slot.ready; });
        slot.ready = false;
        if (slot.error) std::rethrow_exception(slot.error);
        std::swap(m_text, slot.text); // the slot keeps the old text's room for its next piece
        ++m_taken;
        lock.unlock();
        m_wanted.notify_all();
        return m_text;
    }

private:
    struct Slot {
        std::string text;
        std::exception_ptr error;
        bool ready = false;
    };

    void work() {
        std::string scratch, text;
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // A piece may be made once the one a window before it, in its slot, is taken.
                m_wanted.wait(lock, [&] {
                    return m_stop || m_next == m_count || m_next < m_taken + m_slots.size();
                });
                if (m_stop || m_next == m_count) return;
                i = m_next++;
                std::swap(text, m_slots[i % m_slots.size()].text);
            }
            std::exception_ptr error;
            text.clear();
            try {
                m_make(i, scratch, text);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Slot &slot = m_slots[i % m_slots.size()];
                std::swap(text, slot.text);
                slot.error = error;
                slot.ready = true;
            }
            m_ready.notify_all();
        }
    }

    const size_t m_count;
    const Make m_make;
    std::string m_text, m_scratch; // the piece handed out last; reading without threads
    std::mutex m_mutex;            // guards the slots, m_taken (with threads), m_next and m_stop
    size_t m_taken = 0;            // pieces handed out
    std::condition_variable m_wanted, m_ready;
    std::vector<Slot> m_slots;
    size_t m_next = 0; // the next piece a thread takes
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Every piece of every output that has a spool, in output order; checks the spools' writes.
std::vector<PieceText::Piece> allPieces(Spools &spools) {
    std::vector<PieceText::Piece> pieces;
    for (size_t o = 0; o < spools.size(); ++o) {
        if (!spools.has(o)) continue;
        spools[o].rewindForReading();
        for (size_t i = 0; i < spools[o].pieces(); ++i) pieces.push_back({o, i});
    }
    return pieces;
}

class CsvSink : public FeatureSink {
public:
    explicit CsvSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        for (const RunOutput &o : run.outputs) m_ids.push_back(csvField(o.info.identifier));
        m_spools.formatWith(
            [this](size_t output, const char *at, const char *end, std::string &text) {
                PlacedFeature f;
                while (readFeature(at, end, f)) {
                    text += m_ids[output];
                    text += ',';
                    appendSeconds(text, f.time);
                    text += ',';
                    if (f.hasDuration) appendSeconds(text, f.duration);
                    text += ',';
                    appendCsvField(text, f.label);
                    for (float v : f.values) {
                        text += ',';
                        appendValue(text, v);
                    }
                    text += '\n';
                }
            });
    }
    void add(size_t output, const PlacedFeature &f) override { spoolFeature(m_spools[output], f); }
    // Output by output, the rows made while the run went on.
    void finish(const RunInfo &) override {
        m_spools.finishFormatting();
        Output out(m_out);
        m_spools.copyAllTo(out);
        m_spools.closeFile();
        out.flush();
    }

private:
    std::FILE *m_out;
    std::vector<std::string> m_ids; // read by the formatter's threads: fixed from begin()
    Spools m_spools;
};

class LabelsSink : public FeatureSink {
public:
    explicit LabelsSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        if (run.outputs.size() != 1) {
            throw HostError(ErrorKind::BadArgument,
                            "the labels format writes one output; name it with --output ID");
        }
        m_spools.reset(1);
    }
    void add(size_t output, const PlacedFeature &f) override {
        const Nanoseconds end = f.hasDuration ? f.time + f.duration : f.time;
        Spool &spool = m_spools[output];
        std::string &row = spool.buffer();
        appendSecondsShort(row, f.time);
        row += '\t';
        appendSecondsShort(row, end);
        row += '\t';
        const size_t text = row.size();
        // An unlabelled feature is named by its values, so that its line still says something.
        if (f.label.empty()) {
            for (size_t v = 0; v < f.values.size(); ++v) {
                if (v) row += ' ';
                appendValueShort(row, f.values[v]);
            }
        } else {
            row += f.label;
        }
        // Tabs and line breaks would split the row.
        std::replace_if(
            row.begin() + std::ptrdiff_t(text), row.end(),
            [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
        row += '\n';
        spool.wrote();
    }
    void finish(const RunInfo &) override {
        Output out(m_out);
        m_spools.copyAllTo(out);
        m_spools.closeFile();
        out.flush();
    }

private:
    std::FILE *m_out;
    Spools m_spools;
};

class JsonSink : public FeatureSink {
public:
    explicit JsonSink(std::FILE *out) : m_out(out) {}
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        m_counts.assign(run.outputs.size(), 0);
    }
    void add(size_t output, const PlacedFeature &f) override {
        ++m_counts[output];
        spoolFeature(m_spools[output], f);
    }
    void finish(const RunInfo &run) override {
        using nlohmann::json;
        json doc;
        doc["library"] = run.library;
        doc["plugin"] = run.pluginIdentifier;
        doc["pluginName"] = run.pluginName;
        doc["inputDomain"] = run.inputDomain == mirlFrequencyDomain ? "frequency" : "time";
        doc["sampleRate"] = run.sampleRate;
        doc["channels"] = run.channels;
        doc["stepSize"] = run.stepSize;
        doc["blockSize"] = run.blockSize;
        doc["inputFrames"] = run.inputFrames;
        doc["outputs"] = json::array();
        for (size_t o = 0; o < run.outputs.size(); ++o) {
            json jo;
            jo["index"] = run.outputs[o].index;
            jo.update(outputDescriptorJson(run.outputs[o].info));
            // Stands in for the features until they are copied in from the spool below.
            jo["features"] = placeholder(o);
            doc["outputs"].push_back(std::move(jo));
        }
        const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
        Output out(m_out);
        const std::vector<PieceText::Piece> pieces = allPieces(m_spools);
        PieceText rows(
            m_spools, pieces,
            [](const PieceText::Piece &p, const char *at, const char *end, std::string &text) {
                PlacedFeature f;
                Room room(text);
                std::string label;
                for (bool first = p.index == 0; readFeature(at, end, f); first = false)
                    appendRow(room, f, first, label);
            });
        size_t taken = 0;
        size_t at = 0;
        for (size_t o = 0; o < run.outputs.size(); ++o) {
            // Inside a dumped string a quote is escaped, so the quoted key and value can only
            // be the placeholder itself.
            const std::string mark = "\"features\": \"" + placeholder(o) + "\"";
            const size_t found = text.find(mark, at);
            const size_t value = found + mark.size() - placeholder(o).size() - 2;
            out.write(text.data() + at, value - at);
            if (m_counts[o] == 0) {
                out.write("[]", 2);
            } else {
                out.write("[\n", 2);
                for (; taken < pieces.size() && pieces[taken].output == o; ++taken)
                    out.write(rows.next());
                out.write("\n      ]", 8);
            }
            at = found + mark.size();
        }
        m_spools.closeFile(); // every piece taken
        out.write(text.data() + at, text.size() - at);
        out.write("\n", 1);
        out.flush();
    }

private:
    // Written directly, byte for byte as nlohmann's dump(2) of the feature's object would
    // be (its keys in sorted order, its numbers by its own conversion), each line indented by
    // eight spaces: a feature sits four levels deep (document, outputs, output, features).
    // label: the row's label as JSON, its room reused from row to row.
    static void appendRow(Room &out, const PlacedFeature &f, bool first, std::string &label) {
        label.clear();
        if (!f.label.empty()) appendJsonString(label, f.label);
        // Room for the keys (under 300 bytes), each number (25 at most) and the label, and
        // 64 bytes past the last number for the conversion's own check of its room.
        char *const start = out.space(384 + label.size() + 40 * f.values.size());
        char *p = start;
        p = first ? put(p, "        {\n") : put(p, ",\n        {\n");
        if (f.hasDuration) {
            p = put(p, "          \"duration\": ");
            p = jsonSeconds(p, f.duration);
            // Exact, for readers that compare times to the nanosecond.
            p = put(p, ",\n          \"durationNs\": ");
            p = std::to_chars(p, p + 24, f.duration).ptr;
            p = put(p, ",\n");
        }
        if (!label.empty()) {
            p = put(p, "          \"label\": ");
            p = static_cast<char *>(std::memcpy(p, label.data(), label.size())) + label.size();
            p = put(p, ",\n");
        }
        p = put(p, "          \"time\": ");
        p = jsonSeconds(p, f.time);
        p = put(p, ",\n          \"timeNs\": ");
        p = std::to_chars(p, p + 24, f.time).ptr;
        if (f.values.empty()) {
            p = put(p, ",\n          \"values\": []\n        }");
        } else {
            p = put(p, ",\n          \"values\": [\n");
            for (size_t v = 0; v < f.values.size(); ++v) {
                p = v ? put(p, ",\n            ") : put(p, "            ");
                // A NaN or an infinity has no JSON form; it is written as null.
                if (std::isfinite(f.values[v]))
                    p = jsonDouble(p, static_cast<double>(f.values[v]));
                else
                    p = put(p, "null");
            }
            p = put(p, "\n          ]\n        }");
        }
        out.commit(size_t(p - start));
    }
    // A literal's bytes at p; returns the end.
    template <size_t N>
    static char *put(char *p, const char (&text)[N]) {
        std::memcpy(p, text, N - 1);
        return p + N - 1;
    }
    // jsonDouble(toSeconds(t)) from the nanoseconds where that gives the same bytes. The
    // double d nearest t / 10^9 has a rounding interval far narrower than a nanosecond below
    // 10^6 s, so t / 10^9 written out exactly is the only decimal of as few digits that reads
    // back as d, and the shortest conversion finds it, unless it lies near the interval's edge
    // (beyond 0.45 of d's ulp away from d), where the conversion's own margin could leave it
    // out: those, and times below 10^-4 s (written with an exponent), take the conversion.
    // Writes at p, with 64 bytes of room; returns the end.
    static char *jsonSeconds(char *p, Nanoseconds t) {
        const double d = toSeconds(t);
        const uint64_t a =
            t < 0 ? uint64_t(0) - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
        if (a >= 100000 && a < uint64_t(1000000000000000)) {
            // t - d * 10^9 within far less than the margin: 64-bit significands, and |t| < 2^50.
            const long double error =
                static_cast<long double>(d) * 1e9L - static_cast<long double>(t);
            const double ulp = std::nextafter(std::fabs(d), INFINITY) - std::fabs(d);
            if (std::fabs(error) < 0.45L * static_cast<long double>(ulp) * 1e9L) {
                if (t < 0) *p++ = '-';
                p = std::to_chars(p, p + 24, a / 1000000000).ptr;
                *p++ = '.';
                uint64_t fraction = a % 1000000000;
                if (fraction == 0) {
                    *p++ = '0';
                    return p;
                }
                int digits = 9;
                while (fraction % 10 == 0) {
                    fraction /= 10;
                    --digits;
                }
                return putDigits(p, fraction, digits);
            }
        }
        return jsonDouble(p, d);
    }
    static std::string placeholder(size_t output) { return "@features " + std::to_string(output); }
    // nlohmann's own shortest round-trip conversion, the one its dump uses for a finite double.
    // An integer below 10^15 comes out of it as its digits and ".0" (a double's ulp there is
    // under an eighth, so no other decimal rounds to it): written so without the conversion.
    // Writes at p, with 64 bytes of room; returns the end.
    static char *jsonDouble(char *p, double v) {
        const double a = std::fabs(v);
        if (a < 1e15 && a == std::trunc(a)) {
            if (std::signbit(v)) *p++ = '-';
            p = std::to_chars(p, p + 24, uint64_t(a)).ptr;
            return put(p, ".0");
        }
        return nlohmann::detail::to_chars(p, p + 64, v);
    }
    // Plain printable ASCII needs no escape; anything else (control characters, UTF-8, bytes
    // that are not UTF-8, which are replaced rather than failing) goes through nlohmann.
    static void appendJsonString(std::string &out, const std::string &text) {
        for (unsigned char c : text) {
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                out += nlohmann::json(text).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
                return;
            }
        }
        out += '"';
        out += text;
        out += '"';
    }

    std::FILE *m_out;
    Spools m_spools;
    std::vector<uint64_t> m_counts;
};

class TableSink : public FeatureSink {
public:
    explicit TableSink(std::FILE *out) : m_out(out) {
        for (int c = 0; c < 5; ++c) m_width[c] = std::strlen(heads[c]);
    }
    void begin(const RunInfo &run) override {
        m_spools.reset(run.outputs.size());
        m_windows.assign(run.outputs.size(), Window());
        m_windowBytes.assign(run.outputs.size(), 0);
        m_lastSpilled.assign(run.outputs.size(), std::numeric_limits<Nanoseconds>::min());
        for (const RunOutput &o : run.outputs) m_ids.push_back(o.info.identifier);
        m_spools.formatWith([this](size_t, const char *at, const char *end, std::string &text) {
            cells(at, end, text);
        });
    }
    // The row is held as it came, numbers and all: its text is made on the formatter's threads
    // once it leaves the window for the spool.
    void add(size_t output, const PlacedFeature &f) override {
        Row r;
        r.time = f.time;
        r.order = m_order++;
        r.hasDuration = f.hasDuration;
        r.duration = f.duration;
        r.values = uint32_t(f.values.size());
        if (!m_spare.empty()) {
            r.data = std::move(m_spare.back());
            m_spare.pop_back();
        }
        r.data.append(reinterpret_cast<const char *>(f.values.data()),
                      f.values.size() * sizeof(float));
        r.data += f.label;
        m_width[2] = std::max(m_width[2], m_ids[output].size());

        const size_t bytes = r.bytes();
        Window &w = m_windows[output];
        // Features mostly come in time order: then the row goes at the end. One that comes
        // early is put in its place, found by a binary search.
        if (w.empty() || !Later()(w.back(), r))
            w.push_back(std::move(r));
        else
            w.insert(std::upper_bound(w.begin(), w.end(), r,
                                      [](const Row &a, const Row &b) { return Later()(b, a); }),
                     std::move(r));
        m_windowBytes[output] += bytes;
        m_bytes += bytes;
        if (w.size() > tableReorderWindow) spill(output);
        if (m_bytes > tableWindowBytes) shrinkWindows();
    }
    void finish(const RunInfo &) override {
        for (size_t o = 0; o < m_windows.size(); ++o) {
            while (!m_windows[o].empty()) spill(o);
        }
        m_spools.finishFormatting();
        m_width[0] = std::max(m_width[0], m_cellWidth[0].load());
        m_width[1] = std::max(m_width[1], m_cellWidth[1].load());
        m_width[3] = std::max(m_width[3], m_cellWidth[2].load());
        std::string headCells; // as a row holds them: all but the output's
        size_t headLengths[5];
        for (int c = 0; c < 5; ++c) {
            headLengths[c] = std::strlen(heads[c]);
            if (c != 2) headCells += heads[c];
        }
        Output out(m_out);
        line(out, headCells.data(), headLengths, heads[2]);
        if (!mergeInPieces(out)) mergeAll(out);
        m_spools.closeFile();
        out.flush();
    }

private:
    static constexpr const char *heads[5] = {"time", "duration", "output", "values", "label"};

    // A feature held in its output's window: the values (as floats) and the label one after
    // the other in data.
    struct Row {
        Nanoseconds time = 0;
        uint64_t order = 0;
        Nanoseconds duration = 0;
        bool hasDuration = false;
        uint32_t values = 0;
        std::string data;

        // What the row holds in memory, for the window's bound.
        size_t bytes() const { return sizeof(Row) + data.capacity(); }
    };
    // Earliest first; equal times in the order they came (a window holds one output's rows).
    struct Later {
        bool operator()(const Row &a, const Row &b) const {
            return a.time != b.time ? a.time > b.time : a.order > b.order;
        }
    };
    // One output's held rows, earliest first.
    using Window = std::deque<Row>;

    // How a row's text is kept in its spool: this, then the time, duration, values and label.
    struct SpooledRow {
        Nanoseconds time;
        uint32_t length[3];
        uint32_t textSize;
    };

    // A spooled row waiting in the merge: its output and header.
    struct Head {
        Nanoseconds time;
        size_t output;
        SpooledRow row;
    };
    // Earliest first; equal times in output order (rows of one spool leave it in its order).
    struct HeadLater {
        bool operator()(const Head &a, const Head &b) const {
            return a.time != b.time ? a.time > b.time : a.output > b.output;
        }
    };

    // The rows of a chunk of spooled features as the merge reads them, each a SpooledRow and
    // its cells; the widest time, duration and values go to m_cellWidth. On the formatter's
    // threads.
    void cells(const char *at, const char *end, std::string &text) {
        PlacedFeature f;
        size_t widest[3] = {0, 0, 0};
        while (readFeature(at, end, f)) {
            const size_t headAt = text.size();
            text.append(sizeof(SpooledRow), '\0');
            const size_t start = text.size();
            appendSecondsShort(text, f.time);
            const size_t time = text.size() - start;
            if (f.hasDuration) appendSecondsShort(text, f.duration);
            const size_t duration = text.size() - start - time;
            for (size_t v = 0; v < f.values.size(); ++v) {
                if (v) text += ' ';
                appendValueShort(text, f.values[v]);
            }
            const size_t values = text.size() - start - time - duration;
            text += f.label;
            const SpooledRow head = {f.time,
                                     {uint32_t(time), uint32_t(duration), uint32_t(values)},
                                     uint32_t(text.size() - start)};
            std::memcpy(&text[headAt], &head, sizeof head);
            widest[0] = std::max(widest[0], time);
            widest[1] = std::max(widest[1], duration);
            widest[2] = std::max(widest[2], values);
        }
        for (int c = 0; c < 3; ++c) {
            size_t was = m_cellWidth[c].load(std::memory_order_relaxed);
            while (was < widest[c] && !m_cellWidth[c].compare_exchange_weak(was, widest[c])) {}
        }
    }

    // Each output's spool is in time order: a merge of their heads is the whole table's.
    // The heap holds only the heads' headers; a row's text is laid out from the spool's
    // chunk where it lies.
    void mergeAll(Output &out) {
        std::vector<Head> merge;
        for (size_t o = 0; o < m_spools.size(); ++o) {
            if (!m_spools.has(o)) continue;
            m_spools[o].rewindForReading();
            Head h;
            h.output = o;
            if (readHead(h)) {
                merge.push_back(h);
                std::push_heap(merge.begin(), merge.end(), HeadLater());
            }
        }
        std::string scratch;
        while (!merge.empty()) {
            std::pop_heap(merge.begin(), merge.end(), HeadLater());
            Head &h = merge.back();
            const char *text =
                h.row.textSize ? m_spools[h.output].view(h.row.textSize, scratch) : "";
            if (!text) throw HostError("a temporary file of the table ends early");
            line(out, text, lengthsOf(h), m_ids[h.output].data());
            if (readHead(h))
                std::push_heap(merge.begin(), merge.end(), HeadLater());
            else
                merge.pop_back();
        }
    }

    // The row's cells' lengths as line() takes them.
    struct Lengths {
        size_t of[5];
        operator const size_t *() const { return of; }
    };
    Lengths lengthsOf(const Head &h) const {
        const SpooledRow &r = h.row;
        return {{r.length[0], r.length[1], m_ids[h.output].size(), r.length[2],
                 r.textSize - r.length[0] - r.length[1] - r.length[2]}};
    }

    // When every spool is in time order throughout (no feature came later than its window),
    // the table is cut at times into pieces, each merged and laid out on a thread of its own:
    // a piece holds every row from its start time up to the next piece's, so the pieces in
    // turn are the one merge. A few pieces' text is in hand at once, as with csv's chunks.
    // False, with nothing written, when that does not hold or the spools are too many (each
    // piece looks into every spool) or too short to be worth it.
    bool mergeInPieces(Output &out) {
        if (!m_inOrder) return false;
        std::vector<Spool *> spools(m_spools.size(), nullptr);
        size_t used = 0;
        for (size_t o = 0; o < m_spools.size(); ++o) {
            if (!m_spools.has(o)) continue;
            m_spools[o].rewindForReading();
            if (m_spools[o].pieces() == 0) continue;
            spools[o] = &m_spools[o];
            ++used;
        }
        if (used == 0 || used > maxPieceSpools) return false;
        // Each chunk's first time: the start of its first row.
        std::vector<std::vector<Nanoseconds>> firsts(spools.size());
        for (size_t o = 0; o < spools.size(); ++o) {
            if (!spools[o]) continue;
            firsts[o].resize(spools[o]->pieces());
            for (size_t c = 0; c < firsts[o].size(); ++c)
                spools[o]->chunkStart(c, &firsts[o][c], sizeof(Nanoseconds));
        }
        // Cut at chunk starts, once the chunks started since the last cut hold pieceBytes: a
        // piece then holds about that much text, and at most a chunk per spool more.
        std::vector<std::pair<Nanoseconds, size_t>> starts; // every chunk's, and its size
        for (size_t o = 0; o < spools.size(); ++o) {
            for (size_t c = 0; c < firsts[o].size(); ++c)
                starts.push_back({firsts[o][c], spools[o]->chunkSize(c)});
        }
        std::sort(starts.begin(), starts.end());
        std::vector<Nanoseconds> cuts; // piece k runs from cuts[k - 1] to cuts[k]
        size_t bytes = 0;
        for (const auto &start : starts) {
            if (bytes >= pieceBytes && start.first > starts.front().first &&
                (cuts.empty() || start.first > cuts.back())) {
                cuts.push_back(start.first);
                bytes = 0;
            }
            bytes += start.second;
        }
        if (cuts.empty()) return false; // too little to share out
        PieceText text(cuts.size() + 1, [&](size_t k, std::string &, std::string &piece) {
            mergePiece(spools, firsts, k > 0, k > 0 ? cuts[k - 1] : 0, k < cuts.size(),
                       k < cuts.size() ? cuts[k] : 0, piece);
        });
        for (size_t k = 0; k <= cuts.size(); ++k) out.write(text.next());
        return true;
    }

    // One output's rows in a piece, read a chunk at a time.
    struct Cursor {
        const Spool *spool;
        size_t chunk;
        std::string bytes;
        const char *at = nullptr, *end = nullptr;
        SpooledRow row;
        const char *cells = nullptr;

        // The next row into row and cells; false at the spool's end.
        bool next() {
            while (at == end) {
                if (chunk + 1 >= spool->pieces()) return false;
                load(chunk + 1);
            }
            if (size_t(end - at) < sizeof row)
                throw HostError("a temporary file was cut inside a row");
            std::memcpy(&row, at, sizeof row);
            at += sizeof row;
            if (size_t(end - at) < row.textSize)
                throw HostError("a temporary file was cut inside a row");
            cells = at;
            at += row.textSize;
            return true;
        }
        void load(size_t c) {
            chunk = c;
            const auto piece = spool->piece(c, bytes);
            at = piece.first;
            end = at + piece.second;
        }
    };

    // The rows from time from (when hasFrom) up to before time to (when hasTo), merged and
    // laid out into text. On the pieces' threads: reads the spools and the widths, no more.
    void mergePiece(const std::vector<Spool *> &spools,
                    const std::vector<std::vector<Nanoseconds>> &firsts, bool hasFrom,
                    Nanoseconds from, bool hasTo, Nanoseconds to, std::string &text) const {
        // Never moved once made: a cursor's pointers are into its own bytes.
        std::vector<Cursor> cursors;
        cursors.reserve(spools.size());
        std::vector<Head> merge; // row unused: the cursor holds it
        for (size_t o = 0; o < spools.size(); ++o) {
            if (!spools[o]) continue;
            // Rows from `from` on lie in the last chunk that starts before it, or later.
            const auto &f = firsts[o];
            size_t c = 0;
            if (hasFrom) {
                c = size_t(std::lower_bound(f.begin(), f.end(), from) - f.begin());
                if (c > 0) --c;
            }
            if (hasTo && f[c] >= to) continue;
            cursors.emplace_back();
            Cursor &cursor = cursors.back();
            cursor.spool = spools[o];
            cursor.load(c);
            bool any;
            while ((any = cursor.next()) && hasFrom && cursor.row.time < from) {}
            if (!any || (hasTo && cursor.row.time >= to)) {
                cursors.pop_back();
                continue;
            }
            merge.push_back({cursor.row.time, o, {}});
        }
        // The cursor of a head: outputs are in order, so found by a search.
        std::vector<size_t> outputs;
        for (const Head &h : merge) outputs.push_back(h.output);
        std::make_heap(merge.begin(), merge.end(), HeadLater());
        Room room(text);
        while (!merge.empty()) {
            std::pop_heap(merge.begin(), merge.end(), HeadLater());
            Head &h = merge.back();
            Cursor &c = cursors[size_t(std::lower_bound(outputs.begin(), outputs.end(), h.output) -
                                       outputs.begin())];
            h.row = c.row;
            line(room, c.cells, lengthsOf(h), m_ids[h.output].data());
            if (c.next() && !(hasTo && c.row.time >= to)) {
                h.time = c.row.time;
                std::push_heap(merge.begin(), merge.end(), HeadLater());
            } else {
                merge.pop_back();
            }
        }
    }

    // The output's earliest held row, to its spool.
    void spill(size_t output) {
        Window &w = m_windows[output];
        Row &r = w.front();
        const size_t valueBytes = size_t(r.values) * sizeof(float);
        const SpooledFeature head = {
            r.time, r.values, (r.data.size() - valueBytes) | (r.hasDuration ? durationFlag : 0)};
        if (r.time < m_lastSpilled[output]) m_inOrder = false;
        m_lastSpilled[output] = r.time;
        Spool &spool = m_spools[output];
        std::string &b = spool.buffer();
        b.append(reinterpret_cast<const char *>(&head), sizeof head);
        if (r.hasDuration) b.append(reinterpret_cast<const char *>(&r.duration), sizeof r.duration);
        b += r.data;
        spool.wrote();
        const size_t bytes = r.bytes();
        m_windowBytes[output] -= bytes;
        m_bytes -= bytes;
        if (m_spare.size() < spareTexts && r.data.capacity() <= spareTextSize) {
            r.data.clear();
            m_spare.push_back(std::move(r.data));
        }
        w.pop_front();
        // The next rows to go came a whole window ago and have left the cache: fetched now,
        // they are there by the output's next spill.
        if (w.size() > 1) __builtin_prefetch(&w[1]);
        if (!w.empty()) __builtin_prefetch(w.front().data.data());
    }

    // Over the bound in bytes across outputs: the largest windows give up their earliest rows
    // until the whole holds half the bound. Each output keeps its own order; only how far back
    // a late feature can still be put in place shrinks for those outputs.
    void shrinkWindows() {
        std::vector<size_t> bySize;
        for (size_t o = 0; o < m_windows.size(); ++o)
            if (!m_windows[o].empty()) bySize.push_back(o);
        std::sort(bySize.begin(), bySize.end(),
                  [&](size_t a, size_t b) { return m_windowBytes[a] > m_windowBytes[b]; });
        for (size_t o : bySize) {
            // Down to the size of the next largest, or to empty, until under the target.
            while (!m_windows[o].empty() && m_bytes > tableWindowBytes / 2 &&
                   m_windowBytes[o] > tableWindowBytes / (2 * bySize.size()))
                spill(o);
            if (m_bytes <= tableWindowBytes / 2) return;
        }
        for (size_t o : bySize) {
            while (!m_windows[o].empty() && m_bytes > tableWindowBytes / 2) spill(o);
        }
    }

    // The next row's header of h.output's spool, into h; false at the end.
    bool readHead(Head &h) {
        if (!m_spools[h.output].read(&h.row, sizeof h.row)) return false;
        h.time = h.row.time;
        return true;
    }

    // cells: the time, duration, values and label one after another; id: the output's cell.
    // The columns before the values have fixed places: they are cleared in one go and each
    // cell copied to its place. To an Output or a Room.
    template <class To>
    void line(To &out, const char *cells, const size_t *lengths, const char *id) const {
        const size_t valuesAt = m_width[0] + 2 + m_width[1] + 2 + m_width[2] + 2;
        char *const start = out.space(valuesAt + m_width[3] + 2 + lengths[4] + 1);
        std::memset(start, ' ', valuesAt);
        std::memcpy(start + m_width[0] - lengths[0], cells, lengths[0]);
        std::memcpy(start + m_width[0] + 2 + m_width[1] - lengths[1], cells + lengths[0],
                    lengths[1]);
        std::memcpy(start + m_width[0] + 2 + m_width[1] + 2, id, lengths[2]);
        const char *cell = cells + lengths[0] + lengths[1];
        char *p = static_cast<char *>(std::memcpy(start + valuesAt, cell, lengths[3])) + lengths[3];
        // Without a label the line ends at the values: their padding and the separator would
        // only be trimmed again.
        if (lengths[4]) {
            const size_t pad = m_width[3] - lengths[3] + 2;
            p = static_cast<char *>(std::memset(p, ' ', pad)) + pad;
            p = static_cast<char *>(std::memcpy(p, cell + lengths[3], lengths[4])) + lengths[4];
        }
        // Trailing blanks go. Asked of the cell the line ends with, not of the bytes just
        // written, which would wait for the copy's wide stores.
        const char last = lengths[4]   ? cell[lengths[3] + lengths[4] - 1]
                          : lengths[3] ? cell[lengths[3] - 1]
                                       : ' ';
        if (last == ' ') {
            while (p > start && p[-1] == ' ') --p;
        }
        *p++ = '\n';
        out.commit(size_t(p - start));
    }

    std::FILE *m_out;
    std::vector<std::string> m_ids;
    // The widest time, duration and values of the rows made into text so far.
    std::atomic<size_t> m_cellWidth[3] = {{0}, {0}, {0}};
    std::vector<Window> m_windows;
    std::vector<size_t> m_windowBytes;      // per output, as Row::bytes counts them
    std::vector<Nanoseconds> m_lastSpilled; // per output
    bool m_inOrder = true;                  // no spool has a row earlier than one before it
    // Merging in pieces: at most this many spools, cut into pieces of about this much text.
    static constexpr size_t maxPieceSpools = 64, pieceBytes = size_t(1) << 18;
    size_t m_bytes = 0; // the sum of m_windowBytes
    Spools m_spools;
    size_t m_width[5];
    uint64_t m_order = 0;
    // Buffers of rows gone to the spool, kept for the next rows so that a row costs no
    // allocation; few and small, so that what they hold stays apart from the window's bound.
    static constexpr size_t spareTexts = 1024, spareTextSize = 256;
    std::vector<std::string> m_spare;
};

} // namespace

std::unique_ptr<FeatureSink> makeFormatSink(const std::string &format, std::FILE *out) {
    if (format == "table") return std::unique_ptr<FeatureSink>(new TableSink(out));
    if (format == "csv") return std::unique_ptr<FeatureSink>(new CsvSink(out));
    if (format == "json") return std::unique_ptr<FeatureSink>(new JsonSink(out));
    if (format == "labels") return std::unique_ptr<FeatureSink>(new LabelsSink(out));
    return nullptr;
}

} // namespace MirlHost
