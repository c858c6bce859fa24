#include "host/src/batch/Scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "host/lib/Error.h"

namespace MirlHost {
namespace batch {

bool isHex16(const std::string &name) {
    return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Scratch::Scratch(const fs::path &temporaries) : m_temporaries(temporaries) {
    std::error_code ec;
    std::random_device random;
    for (int attempt = 0; attempt < 8 && m_lock < 0; ++attempt) {
        // Made again on each attempt: a batch that ends removes the directory when it holds
        // nothing, which it does until a lock is made in it.
        fs::create_directory(temporaries, ec);
        if (ec) {
            throw HostError(ErrorKind::Io, "cannot make " + displayName(temporaries.string()) +
                                               ": " + ec.message());
        }
        // Not through a symbolic link: strays are removed from here.
        if (!fs::is_directory(fs::symlink_status(temporaries, ec))) {
            throw HostError(ErrorKind::Io, "cannot use " + displayName(temporaries.string()) +
                                               " for temporaries: it is not a directory");
        }
        const std::string token = hex((static_cast<uint64_t>(random()) << 32) ^ random() ^
                                      static_cast<uint64_t>(getpid()));
        const fs::path lock = temporaries / (token + ".lock");
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (heldBy(fd, lock)) {
            m_lock = fd;
            m_lockPath = lock;
            m_token = token;
            m_dir = temporaries / token;
        } else {
            close(fd);
        }
    }
    if (m_lock < 0) {
        throw HostError(ErrorKind::Io, "cannot make a lock file in " +
                                           displayName(temporaries.string()) + ": " +
                                           std::strerror(errno));
    }
    removeStrays();
    fs::create_directory(m_dir, ec);
    if (ec)
        throw HostError(ErrorKind::Io,
                        "cannot make " + displayName(m_dir.string()) + ": " + ec.message());
    m_journal = open((m_dir / "journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_journal < 0) {
        throw HostError(ErrorKind::Io, "cannot make " + displayName((m_dir / "journal").string()) +
                                           ": " + std::strerror(errno));
    }
}

std::string Scratch::temporaryFor(const fs::path &directory, const std::string &key) {
    const std::string path = (directory / (".mirl-" + m_token + "-" + key)).string();
    // NUL-terminated: a file name may hold any other byte.
    const std::string entry = path + std::string(1, '\0');
    if (write(m_journal, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
        throw HostError(ErrorKind::Io, "cannot write the journal in " +
                                           displayName(m_dir.string()) + ": " +
                                           std::strerror(errno));
    }
    return path;
}

void Scratch::remove() {
    if (m_lock < 0) return;
    if (m_journal >= 0) close(m_journal);
    m_journal = -1;
    removeJournaled(m_temporaries, m_token);
    unlink(m_lockPath.c_str());
    close(m_lock);
    m_lock = -1;
    std::error_code ec;
    fs::remove(m_temporaries, ec); // only when empty
}

// True when fd holds an exclusive lock on the very file that path names.
bool Scratch::heldBy(int fd, const fs::path &path) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Every temporary the journal of TOKEN names, then its directory. Only names of that batch's
// own pattern are removed, whatever else a damaged journal may hold.
void Scratch::removeJournaled(const fs::path &dir, const std::string &token) {
    std::ifstream journal(dir / token / "journal", std::ios::binary);
    std::string path;
    const std::string prefix = ".mirl-" + token + "-";
    while (std::getline(journal, path, '\0')) {
        const std::string name = fs::path(path).filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        unlink(path.c_str());
        unlink((path + ".record").c_str());
    }
    std::error_code ec;
    fs::remove_all(dir / token, ec);
}

// What batches no longer running left: a TOKEN whose lock is free, or a directory without a
// lock at all (a batch makes its lock before its directory and removes it after).
void Scratch::removeStrays() {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(m_temporaries, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    for (const std::string &name : names) {
        const fs::path path = m_temporaries / name;
        if (path == m_lockPath || path == m_dir) continue;
        if (name.size() == 21 && name.compare(16, 5, ".lock") == 0 && isHex16(name.substr(0, 16))) {
            const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            if (heldBy(fd, path)) {
                removeJournaled(m_temporaries, name.substr(0, 16));
                unlink(path.c_str());
            }
            close(fd);
        } else if (isHex16(name) && !fs::exists(fs::symlink_status(path.string() + ".lock", ec))) {
            removeJournaled(m_temporaries, name);
        }
    }
}

} // namespace batch
} // namespace MirlHost
