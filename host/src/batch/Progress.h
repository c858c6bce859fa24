#ifndef MIRL_HOST_BATCH_PROGRESS_H
#define MIRL_HOST_BATCH_PROGRESS_H

// The progress of a batch, counted in jobs (one file with one plugin): on a terminal one line
// redrawn in place at most four times a second; elsewhere (a task log, a file) one line every
// `interval` seconds, so that a log shows the batch moving.

#include <cstddef>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

class Progress {
public:
    // interval: seconds between lines when standard error is not a terminal; 0 for none.
    Progress(size_t total, double totalSeconds, double interval);

    void done(double seconds);
    // Draws when it is time to.
    void tick();
    // How long until the next line is due, for the pool's wait; -1 for never.
    long long msUntilDue() const;
    // Takes the in-place line off the terminal.
    void clear();

private:
    void draw();

    size_t m_total, m_done = 0;
    double m_totalSeconds, m_seconds = 0;
    Clock::time_point m_start, m_last;
    bool m_terminal, m_drawn = false;
    Clock::duration m_every;
};

} // namespace batch
} // namespace MirlHost

#endif
