/*
 * Counts finished jobs and their seconds of audio, and prints them with a speed and an estimate of
 * the time left. The pool calls done() per job and tick() per pass, and sleeps no longer than
 * msUntilDue() says. Other messages must be preceded by clear(), or they would land on the line
 * drawn in place.
 */
#include "host/src/batch/Progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace MirlHost {
namespace batch {

Progress::Progress(size_t total, double totalSeconds, double interval)
    : m_total(total), m_totalSeconds(totalSeconds), m_start(Clock::now()), m_last(m_start),
      m_terminal(isatty(STDERR_FILENO)) {
    // A terminal ignores `interval`; the largest duration stands for no periodic lines.
    if (m_terminal)
        m_every = std::chrono::milliseconds(250);
    else if (interval > 0)
        m_every =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    else
        m_every = Clock::duration::max();
}

void Progress::done(double seconds) {
    ++m_done;
    m_seconds += seconds;
    if (m_terminal) draw();
}

void Progress::tick() {
    if (m_every == Clock::duration::max()) return;
    if (Clock::now() - m_last < m_every) return;
    draw();
}

long long Progress::msUntilDue() const {
    // Tested first, as adding the largest duration to a time would overflow.
    if (m_every == Clock::duration::max()) return -1;
    const auto left = m_last + m_every - Clock::now();
    // Rounded up so the pool does not wake early and spin; an overdue line gives 0.
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
}

void Progress::draw() {
    const auto now = Clock::now();
    m_last = now;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    const double rate = elapsed > 0 ? m_seconds / elapsed : 0; // audio s per s = h per h
    std::string eta = "?";
    if (rate > 0) {
        // Audio left divided by speed, so 3725 s prints as 1:02:05. Before any audio is done the
        // estimate stays "?".
        const long long left = std::llround((m_totalSeconds - m_seconds) / rate);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", left / 3600, left / 60 % 60,
                      left % 60);
        eta = buf;
    }
    if (m_terminal) {
        std::fprintf(stderr, "\rmirl-host: batch %zu/%zu jobs, %.1f h of audio per hour, ETA %s  ",
                     m_done, m_total, rate, eta.c_str());
        m_drawn = true;
    } else {
        std::fprintf(stderr,
                     "mirl-host: batch: %zu/%zu jobs done, %.1f h of audio per hour, ETA %s\n",
                     m_done, m_total, rate, eta.c_str());
    }
    std::fflush(stderr);
}

// Blanks the line with 78 spaces; does nothing unless one is showing.
void Progress::clear() {
    if (m_drawn) std::fprintf(stderr, "\r%78s\r", "");
    m_drawn = false;
}

} // namespace batch
} // namespace MirlHost
