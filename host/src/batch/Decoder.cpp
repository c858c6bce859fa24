#include "host/src/batch/Decoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

void warnOnce(const std::string &file, const std::string &message) {
    static std::set<std::pair<std::string, std::string>> said;
    std::string line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty() || !said.insert({file, line}).second) return;
    std::fprintf(stderr, "mirl-host: warning: %s: %s\n", displayName(file).c_str(),
                 displayName(line).c_str());
    std::fflush(stderr);
}

DecoderMessages::DecoderMessages() {
    std::fflush(stderr);
    m_buffer = memfd_create("mirl-decoder-messages", MFD_CLOEXEC);
    if (m_buffer < 0) return; // the notes then go where they always went
    m_saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (m_saved < 0 || dup2(m_buffer, STDERR_FILENO) < 0) {
        if (m_saved >= 0) close(m_saved);
        close(m_buffer);
        m_saved = m_buffer = -1;
    }
}

DecoderMessages::~DecoderMessages() {
    restore();
    if (m_buffer >= 0) close(m_buffer);
}

void DecoderMessages::restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
}

void DecoderMessages::report(const std::string &file) {
    restore();
    if (m_buffer < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    // At most what a few notes take: a decoder that prints without end is cut short.
    while (text.size() < (1 << 16) &&
           (n = pread(m_buffer, buf, sizeof buf, off_t(text.size()))) > 0)
        text.append(buf, size_t(n));
    ftruncate(m_buffer, 0);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        warnOnce(file, text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace batch
} // namespace MirlHost
