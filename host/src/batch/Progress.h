#ifndef MIRL_HOST_BATCH_PROGRESS_H
#define MIRL_HOST_BATCH_PROGRESS_H

// The progress line of a batch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/lib/AtomicOutputFile.h"
#include "host/src/Batch.h"
#include "host/src/Error.h"

#include <cmath>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

class Progress {
public:
    Progress(size_t total, double totalSeconds)
        : m_total(total), m_totalSeconds(totalSeconds), m_start(Clock::now()),
          m_enabled(isatty(STDERR_FILENO)) {}

    void done(double seconds) {
        ++m_done;
        m_seconds += seconds;
        draw(false);
    }

    void draw(bool timer) {
        if (!m_enabled) return;
        const auto now = Clock::now();
        if (timer && now - m_last < std::chrono::milliseconds(250)) return;
        m_last = now;
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        const double rate = elapsed > 0 ? m_seconds / elapsed : 0; // audio s per s = h per h
        std::string eta = "?";
        if (rate > 0) {
            const long long left = std::llround((m_totalSeconds - m_seconds) / rate);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", left / 3600, left / 60 % 60,
                          left % 60);
            eta = buf;
        }
        std::fprintf(stderr, "\rmirl-host: batch %zu/%zu files, %.1f h of audio per hour, ETA %s  ",
                     m_done, m_total, rate, eta.c_str());
        std::fflush(stderr);
        m_drawn = true;
    }

    void clear() {
        if (m_drawn) std::fprintf(stderr, "\r%78s\r", "");
        m_drawn = false;
    }

private:
    size_t m_total, m_done = 0;
    double m_totalSeconds, m_seconds = 0;
    Clock::time_point m_start, m_last;
    bool m_enabled, m_drawn = false;
};

} // namespace batch
} // namespace MirlHost

#endif
