#ifndef MIRL_HOST_BATCH_SCRATCH_H
#define MIRL_HOST_BATCH_SCRATCH_H

// Where a batch keeps its work in progress, and how what killed batches left is found.
//
// Each batch process holds DIR/.mirl-tmp/TOKEN.lock locked (flock) for as long as it runs.
// Its temporaries lie beside their outputs, as .mirl-TOKEN-HASH (so that moving one into place
// is a rename, whatever file system a sub-folder is on), and each is named in the journal
// DIR/.mirl-tmp/TOKEN/journal before it is made. Batches that share an output directory (the
// shards of a job array, or one batch started twice) never touch each other's temporaries;
// what a killed batch left is known by its lock being free, and any later batch removes the
// temporaries its journal names.

#include <string>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

bool isHex16(const std::string &name);

class Scratch {
public:
    // Makes the lock and the journal, after removing what batches no longer running left.
    explicit Scratch(const fs::path &temporaries);
    ~Scratch() { remove(); }
    Scratch(const Scratch &) = delete; // holds the lock's descriptor
    Scratch &operator=(const Scratch &) = delete;

    // The temporary for an output in `directory`, named in the journal first. Throws
    // HostError when the journal cannot be written.
    std::string temporaryFor(const fs::path &directory, const std::string &key);

    // Removes this batch's temporaries, its lock, and the directory when no other batch uses
    // it. Async-signal-unsafe; for the signal path see stopAll in the pool.
    void remove();

private:
    static bool heldBy(int fd, const fs::path &path);
    void removeStrays();
    static void removeJournaled(const fs::path &dir, const std::string &token);

    fs::path m_temporaries, m_dir, m_lockPath;
    std::string m_token;
    int m_lock = -1, m_journal = -1;
};

} // namespace batch
} // namespace MirlHost

#endif
