#ifndef MIRL_HOST_BATCH_SCRATCH_H
#define MIRL_HOST_BATCH_SCRATCH_H

// Where a batch keeps its work in progress, and how what killed batches left is found.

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

#include <sys/file.h>

#include <random>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

namespace fs = std::filesystem;
using nlohmann::json;

bool isHex16(const std::string &name);

// process holds locked (flock) for as long as it runs. Batches that share an output directory
// (the shards of a job array, or one batch started twice) never touch each other's temporaries,
// and what a killed batch left is known by its lock being free: any later batch removes it.
class Scratch {
public:
    explicit Scratch(const fs::path &temporaries) : m_temporaries(temporaries) {
        std::error_code ec;
        std::random_device random;
        for (int attempt = 0; attempt < 8 && m_lock < 0; ++attempt) {
            // Made again on each attempt: a batch that ends removes the directory when it
            // holds nothing, which it does until a lock is made in it.
            fs::create_directory(temporaries, ec);
            if (ec) throw HostError("cannot make " + temporaries.string() + ": " + ec.message());
            // Not through a symbolic link: strays are removed from here.
            if (!fs::is_directory(fs::symlink_status(temporaries, ec))) {
                throw HostError("cannot use " + temporaries.string() +
                                " for temporaries: it "
                                "is not a directory");
            }
            const std::string token = hex((static_cast<uint64_t>(random()) << 32) ^ random() ^
                                          static_cast<uint64_t>(getpid()));
            const fs::path lock = temporaries / (token + ".lock");
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            if (heldBy(fd, lock)) {
                m_lock = fd;
                m_lockPath = lock;
                m_dir = temporaries / token;
            } else {
                close(fd);
            }
        }
        if (m_lock < 0) {
            throw HostError("cannot make a lock file in " + temporaries.string() + ": " +
                            std::strerror(errno));
        }
        removeStrays();
        fs::create_directory(m_dir, ec);
        if (ec) throw HostError("cannot make " + m_dir.string() + ": " + ec.message());
    }
    ~Scratch() { remove(); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const fs::path &dir() const { return m_dir; }

    // Removes this batch's temporaries, its lock, and the directory when no other batch uses it.
    void remove() {
        if (m_lock < 0) return;
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        unlink(m_lockPath.c_str());
        close(m_lock);
        m_lock = -1;
        fs::remove(m_temporaries, ec); // only when empty
    }

private:
    // True when fd holds an exclusive lock on the very file that path names.
    static bool heldBy(int fd, const fs::path &path) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        struct stat a {
        }, b{};
        return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    // What batches no longer running left: a TOKEN whose lock is free, or a directory without
    // a lock at all (a batch makes its lock before its directory and removes it after).
    void removeStrays() {
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(m_temporaries, ec), end; !ec && it != end;
             it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        for (const std::string &name : names) {
            const fs::path path = m_temporaries / name;
            if (path == m_lockPath || path == m_dir) continue;
            if (name.size() == 21 && name.compare(16, 5, ".lock") == 0 &&
                isHex16(name.substr(0, 16))) {
                const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                if (heldBy(fd, path)) {
                    fs::remove_all(m_temporaries / name.substr(0, 16), ec);
                    unlink(path.c_str());
                }
                close(fd);
            } else if (isHex16(name) &&
                       !fs::exists(fs::symlink_status(path.string() + ".lock", ec))) {
                fs::remove_all(path, ec);
            }
        }
    }

    fs::path m_temporaries, m_dir, m_lockPath;
    int m_lock = -1;
};

} // namespace batch
} // namespace MirlHost

#endif
