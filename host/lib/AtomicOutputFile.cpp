#include "host/lib/AtomicOutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace MirlHost {

namespace {

std::string reason(int error) { return std::strerror(error); }

// Names of the temporaries that exist right now, for the signal handler. Slots are claimed
// with a compare-and-swap and cleared before their string is freed, so the handler sees
// either a whole name or none.
constexpr int slotCount = 64;
std::atomic<char *> liveTemporaries[slotCount];

const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporariesAndDie(int sig) {
    for (auto &slot : liveTemporaries) {
        if (char *name = slot.load()) unlink(name);
    }
    // The default action then ends the process as the signal would have without us.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installed once, and only over the default disposition: an ignored signal stays ignored, and
// a program embedding this code with handlers of its own keeps them (its unwinding then
// removes the temporaries through the destructors).
void installHandlerOnce() {
    static const bool installed = [] {
        for (int sig : cleanupSignals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
                struct sigaction sa;
                std::memset(&sa, 0, sizeof sa);
                sa.sa_handler = removeTemporariesAndDie;
                sigemptyset(&sa.sa_mask);
                for (int other : cleanupSignals) sigaddset(&sa.sa_mask, other);
                sigaction(sig, &sa, nullptr);
            }
        }
        return true;
    }();
    (void)installed;
}

// Blocks the cleanup signals for its lifetime, so that a temporary is never created without
// being registered.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleanupSignals) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

int registerTemporary(const std::string &name) {
    char *copy = strdup(name.c_str());
    if (!copy) return -1;
    for (int i = 0; i < slotCount; ++i) {
        char *expected = nullptr;
        if (liveTemporaries[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot < 0) return;
    char *name = liveTemporaries[slot].exchange(nullptr);
    std::free(name);
}

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with every symlink in its last component followed, including a dangling one (the
// file it names is then created), so that the link itself is never replaced.
std::string followLinks(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size()) return p;
        const std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : directoryOf(p) + "/" + to;
    }
    return p; // a loop: open() reports it
}

// Descriptor 1 or 2 for the names that mean the process's own streams, else -1.
int standardStream(const std::string &path) {
    if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    return -1;
}

} // namespace

AtomicOutputFile::AtomicOutputFile(const std::string &path) : m_path(path) {
    if (path.empty()) throw OutputFileError("cannot write an output file with an empty name");
    const std::string fail = "cannot write " + path + ": ";

    int fd = -1;
    const int standard = standardStream(path);
    if (standard >= 0) {
        std::fflush(standard == STDOUT_FILENO ? stdout : stderr);
        fd = fcntl(standard, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw OutputFileError(fail + reason(errno));
        m_direct = true;
    } else {
        m_target = followLinks(path);
        struct stat st;
        const bool exists = stat(m_target.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) throw OutputFileError(fail + reason(errno));
        if (exists && S_ISDIR(st.st_mode)) throw OutputFileError(fail + "it is a directory");
        if (exists && !S_ISREG(st.st_mode)) {
            fd = open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) throw OutputFileError(fail + reason(errno));
            m_direct = true;
        } else {
            installHandlerOnce();
            std::string name = directoryOf(m_target) + "/." + nameOf(m_target) + ".XXXXXX";
            {
                SignalsBlocked blocked;
                fd = mkostemp(&name[0], O_CLOEXEC);
                if (fd < 0) throw OutputFileError(fail + reason(errno));
                m_slot = registerTemporary(name);
            }
            m_temporary = name;
            if (m_slot < 0) {
                discard();
                close(fd);
                throw OutputFileError(fail + "too many output files open at once");
            }
            if (exists) {
                // Keep what the old file was; an owner we may not set stays ours.
                const int owned = fchown(fd, st.st_uid, st.st_gid);
                (void)owned;
                fchmod(fd, st.st_mode & 07777);
            } else {
                const mode_t mask = umask(0);
                umask(mask);
                fchmod(fd, 0666 & ~mask);
            }
        }
    }
    m_stream = fdopen(fd, "wb");
    if (!m_stream) {
        const int error = errno;
        close(fd);
        discard();
        throw OutputFileError(fail + reason(error));
    }
}

AtomicOutputFile::~AtomicOutputFile() {
    if (m_stream) std::fclose(m_stream);
    m_stream = nullptr;
    discard();
}

void AtomicOutputFile::discard() {
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
    m_temporary.clear();
    unregisterTemporary(m_slot);
    m_slot = -1;
}

void AtomicOutputFile::commit() {
    const std::string fail = "cannot write " + m_path + ": ";
    if (!m_stream) throw OutputFileError(fail + "already written");
    std::FILE *stream = m_stream;
    m_stream = nullptr;
    int error = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) error = errno ? errno : EIO;
    // The data reaches the disk before the name does, so that a crash leaves the old file or
    // the new one, never an empty one.
    if (!error && !m_direct && fsync(fileno(stream)) != 0) error = errno;
    if (std::fclose(stream) != 0 && !error) error = errno;
    if (!error && !m_direct && rename(m_temporary.c_str(), m_target.c_str()) != 0) error = errno;
    if (error) {
        discard();
        throw OutputFileError(fail + reason(error));
    }
    // Renamed: the name is the target's now and must not be removed.
    m_temporary.clear();
    unregisterTemporary(m_slot);
    m_slot = -1;
}

namespace {

struct Identity {
    bool known = false;
    bool exists = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // for a path that does not exist: its name in directory (dev, ino)
};

Identity identify(const std::string &path) {
    Identity id;
    struct stat st;
    const int standard = standardStream(path);
    const int got = standard >= 0 ? fstat(standard, &st) : stat(path.c_str(), &st);
    if (got == 0) {
        id.known = id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    if (standard >= 0 || errno != ENOENT) return id;
    const std::string target = followLinks(path);
    if (stat(directoryOf(target).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = nameOf(target);
    return id;
}

bool same(const Identity &a, const Identity &b) {
    return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino &&
           a.name == b.name;
}

} // namespace

std::string findOutputConflict(const std::string &input, const std::vector<std::string> &outputs) {
    std::vector<Identity> ids;
    for (const std::string &o : outputs) ids.push_back(identify(o));
    if (!input.empty()) {
        const Identity in = identify(input);
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (in.exists && same(in, ids[i])) {
                return "output " + outputs[i] + " is the input file " + input +
                       "; writing it would destroy the input";
            }
        }
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = i + 1; j < outputs.size(); ++j) {
            if (same(ids[i], ids[j]) && (ids[i].regular || !ids[i].exists)) {
                return "outputs " + outputs[i] + " and " + outputs[j] +
                       " are the same file; give each its own";
            }
        }
    }
    return "";
}

} // namespace MirlHost
