#include "host/lib/AtomicOutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/lib/ChildProcess.h"

namespace MirlHost {

namespace {

std::string reason(int error) { return std::strerror(error); }

// ---- Temporaries that the handlers remove ----------------------------------------------------

// Names of the temporaries that exist right now. Slots are claimed with a compare-and-swap and
// cleared before their string is freed, so a handler sees either a whole name or none.
// Each slot also records the process that made the temporary: a child forked while one exists
// (a scan, a test child, a plugin's helper) inherits the record, and must never remove the
// parent's file when it crashes or exits.
constexpr int slotCount = 64;
std::atomic<char *> liveTemporaries[slotCount];
std::atomic<pid_t> temporaryOwners[slotCount];

// Async-signal-safe: getpid, unlink and atomic loads only. True when anything of this
// process's was recorded.
bool removeLiveTemporaries() {
    const pid_t me = getpid();
    bool any = false;
    for (int i = 0; i < slotCount; ++i) {
        char *name = liveTemporaries[i].load();
        if (name && temporaryOwners[i].load() == me) {
            unlink(name);
            any = true;
        }
    }
    return any;
}

// Signals whose default action ends the process, raised by someone else: handled only where
// nobody else handles them.
const int terminatingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,
                                  SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM,
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
#ifdef SIGPWR
                                  SIGPWR,
#endif
                                  SIGIO};
// Faults of the code that runs (a plugin's crash, abort()): handled ahead of any handler a
// sanitizer or an embedding program installed, which is then called as before.
const int faultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct sigaction previousAction[NSIG];
std::atomic<bool> chained[NSIG];

bool isFault(int sig) {
    for (int f : faultSignals)
        if (f == sig) return true;
    return false;
}

extern "C" void removeTemporariesAndGoOn(int sig, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    removeLiveTemporaries();
    // Where this handler came first, the supervisor's own never was installed: its children
    // (and what they started) go now, as they would have with it.
    if (!isFault(sig)) ChildProcess::killAllFromSignalHandler(sig);
    if (sig > 0 && sig < NSIG && chained[sig].load()) {
        const struct sigaction &old = previousAction[sig];
        errno = savedErrno;
        if (old.sa_flags & SA_SIGINFO) {
            old.sa_sigaction(sig, info, context);
            return;
        }
        if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
            return;
        }
    }
    // The default action then ends the process as the signal would have without us: a fault
    // raised by the processor recurs when the handler returns, anything else is raised again
    // and delivered when the handler returns (it is blocked until then).
    signal(sig, SIG_DFL);
    if (!(isFault(sig) && info && info->si_code > 0)) raise(sig);
    // The interrupted code finds errno as it left it, should the process go on after all.
    errno = savedErrno;
}

// An exit() before the outputs were committed (a plugin calling exit from its cleanup, or
// from anywhere in a run): the temporaries go, and a status of 0 must not claim success.
extern "C" void removeTemporariesAtExit(int status, void *) {
    if (!removeLiveTemporaries() || status != 0) return;
    std::fflush(nullptr);
    static const char message[] = ": the process called exit(0) before its output files were "
                                  "complete; they were not written\n";
    const char *name = program_invocation_short_name;
    if (write(STDERR_FILENO, name, std::strlen(name)) >= 0) {
        if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {}
    }
    _exit(1);
}

// A stack for the fault handler, so that a plugin that overflowed its stack still has its
// temporaries removed. Only the installing thread gets it, and only when it has none.
void ensureAlternateStack() {
    static char stackMemory[64 * 1024];
    stack_t old;
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = stackMemory;
    ss.ss_size = sizeof stackMemory;
    sigaltstack(&ss, nullptr);
}

// Takes over a terminating signal that is at its default disposition now. Checked again for
// every new temporary: a signal that another handler held the first time (the supervisor's,
// while children ran) is taken once it has been given back.
void takeTerminatingSignals() {
    static std::mutex mutex;
    static bool ours[NSIG];
    std::lock_guard<std::mutex> guard(mutex);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = removeTemporariesAndGoOn;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    auto take = [&](int sig) {
        if (sig <= 0 || sig >= NSIG || ours[sig]) return;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) return;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
            ours[sig] = sigaction(sig, &sa, nullptr) == 0;
    };
    for (int sig : terminatingSignals) take(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
}

void installHandlersOnce() {
    takeTerminatingSignals();
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = removeTemporariesAndGoOn;
        sigfillset(&sa.sa_mask);
        ensureAlternateStack();
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        for (int sig : faultSignals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
            previousAction[sig] = old;
            chained[sig].store(true);
            sigaction(sig, &sa, nullptr);
        }
        on_exit(removeTemporariesAtExit, nullptr);
    });
}

// Blocks every signal but the faults for its lifetime, so that a temporary is never created
// without being recorded.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigfillset(&set);
        for (int sig : faultSignals) sigdelset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

int registerTemporary(const std::string &name) {
    char *copy = strdup(name.c_str());
    if (!copy) return -1;
    for (int i = 0; i < slotCount; ++i) {
        char *expected = nullptr;
        if (liveTemporaries[i].compare_exchange_strong(expected, copy)) {
            temporaryOwners[i].store(getpid());
            return i;
        }
    }
    std::free(copy);
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot < 0) return;
    char *name = liveTemporaries[slot].exchange(nullptr);
    std::free(name);
}

// ---- Paths -------------------------------------------------------------------------------------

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

// The descriptor that a name stands for ("-", /dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1
// for a name of a file.
int descriptorOf(const std::string &path) {
    if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string prefix :
         {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", self.c_str()}) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = path.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::atoi(digits.c_str());
    }
    return -1;
}

// Where an output goes, once its symlinks are followed as the rules allow.
struct Target {
    int descriptor = -1; // a descriptor named by the path, else -1
    std::string path;    // the file to replace or open, symlinks followed
    bool exists = false;
    struct stat st {};
};

// Follows the symlinks of the last component as open() would under the protected-symlinks
// rule; throws OutputRefused for what the rules refuse and OutputFileError for what the system
// refuses.
Target resolve(const std::string &path) {
    if (path.empty()) throw OutputFileError("cannot write an output file with an empty name");
    const std::string fail = "cannot write " + path + ": ";
    Target t;
    t.descriptor = descriptorOf(path);
    if (t.descriptor >= 0) {
        if (fstat(t.descriptor, &t.st) != 0) {
            throw OutputFileError(fail + "descriptor " + std::to_string(t.descriptor) +
                                  " is not open");
        }
        t.exists = true;
        t.path = path;
        return t;
    }
    std::string p = path;
    const uid_t me = geteuid();
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) throw OutputFileError(fail + reason(errno));
            if (hops > 0) {
                throw OutputRefused("refusing to write " + path + ": it is a dangling symbolic " +
                                    "link (to " + p + "), and its target is not created");
            }
            t.path = p;
            return t;
        }
        if (!S_ISLNK(st.st_mode)) {
            t.path = p;
            t.exists = true;
            t.st = st;
            break;
        }
        if (hops >= 40) throw OutputFileError(fail + reason(ELOOP));
        const std::string dir = directoryOf(p);
        struct stat ds;
        if (stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH) &&
            st.st_uid != ds.st_uid && st.st_uid != me) {
            throw OutputRefused("refusing to follow the symbolic link " + p + ": it is in " +
                                "the sticky, world-writable directory " + dir +
                                " and belongs to user " + std::to_string(st.st_uid) +
                                ", neither the directory's owner nor you");
        }
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) throw OutputFileError(fail + reason(errno));
        if (n == 0 || static_cast<size_t>(n) >= buf.size())
            throw OutputFileError(fail + "its symbolic link changed while it was read");
        const std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : dir + "/" + to;
    }
    if (S_ISDIR(t.st.st_mode)) throw OutputFileError(fail + "it is a directory");
    if (S_ISREG(t.st.st_mode)) {
        const bool writable = faccessat(AT_FDCWD, t.path.c_str(), W_OK, AT_EACCESS) == 0;
        if (!writable && errno != EACCES && errno != EPERM && errno != EROFS)
            throw OutputFileError(fail + reason(errno));
        if (!writable || (t.st.st_mode & 0222) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(t.st.st_mode & 07777));
            throw OutputRefused("refusing to replace " + path + ": it is write-protected (mode " +
                                mode + "); make it writable or remove it first");
        }
    }
    return t;
}

// The temporary's name before mkostemp's six characters: ".NAME.", with NAME cut so that the
// whole fits the directory's limit on names.
std::string temporaryStem(const std::string &target) {
    const std::string dir = directoryOf(target);
    long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    std::string name = nameOf(target);
    const size_t room = static_cast<size_t>(limit) - 8; // ".", ".", "XXXXXX"
    if (name.size() > room) name.resize(room);
    return dir + "/." + name + ".";
}

// What a killed run left: a name of the stem's shape that is not ours. Said, not removed,
// since another run may be writing it right now.
void reportLeftovers(const std::string &stem, const std::string &ours) {
    const std::string dir = directoryOf(stem);
    const std::string prefix = nameOf(stem);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string full = dir + "/" + name;
        if (full == ours) continue;
        std::fprintf(stderr,
                     "%s: warning: %s is the unfinished output of an earlier run that was "
                     "killed (or of one still writing); remove it if none is\n",
                     program_invocation_short_name, full.c_str());
    }
    closedir(d);
}

} // namespace

AtomicOutputFile::AtomicOutputFile(const std::string &path) : m_path(path) {
    const std::string fail = "cannot write " + path + ": ";
    const Target t = resolve(path);
    int fd = -1;
    if (t.descriptor >= 0) {
        if (t.descriptor == STDOUT_FILENO) std::fflush(stdout);
        if (t.descriptor == STDERR_FILENO) std::fflush(stderr);
        fd = fcntl(t.descriptor, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw OutputFileError(fail + reason(errno));
        m_direct = true;
    } else if (t.exists && !S_ISREG(t.st.st_mode)) {
        // Not through a link put there since it was looked at.
        fd = open(t.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0) throw OutputFileError(fail + reason(errno));
        m_direct = true;
    } else {
        m_target = t.path;
        installHandlersOnce();
        const std::string stem = temporaryStem(m_target);
        std::string name = stem + "XXXXXX";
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
        if (t.exists) {
            // Keep what the old file was; an owner we may not set stays ours.
            const int owned = fchown(fd, t.st.st_uid, t.st.st_gid);
            (void)owned;
            fchmod(fd, t.st.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
        reportLeftovers(stem, m_temporary);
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

void AtomicOutputFile::prepare() {
    const std::string fail = "cannot write " + m_path + ": ";
    if (m_prepared) return;
    if (!m_stream) throw OutputFileError(fail + "already written");
    std::FILE *stream = m_stream;
    m_stream = nullptr;
    int error = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) error = errno ? errno : EIO;
    // The data reaches the disk before the name does, so that a crash leaves the old file or
    // the new one, never an empty one.
    if (!error && !m_direct && fsync(fileno(stream)) != 0) error = errno;
    if (std::fclose(stream) != 0 && !error) error = errno;
    if (error) {
        discard();
        throw OutputFileError(fail + reason(error));
    }
    m_prepared = true;
}

void AtomicOutputFile::commit() {
    prepare();
    const std::string fail = "cannot write " + m_path + ": ";
    if (m_direct) {
        if (!m_prepared) throw OutputFileError(fail + "already written");
        m_prepared = false;
        return;
    }
    if (m_temporary.empty()) throw OutputFileError(fail + "already written");
    if (rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        const int error = errno;
        discard();
        throw OutputFileError(fail + reason(error));
    }
    // Renamed: the name is the target's now and must not be removed.
    m_temporary.clear();
    unregisterTemporary(m_slot);
    m_slot = -1;
}

void commitAll(const std::vector<AtomicOutputFile *> &files) {
    try {
        for (AtomicOutputFile *f : files) f->prepare();
    } catch (...) {
        for (AtomicOutputFile *f : files) f->discard();
        throw;
    }
    for (AtomicOutputFile *f : files) f->commit();
}

std::string refusedOutput(const std::string &path) {
    try {
        resolve(path);
    } catch (const OutputRefused &e) {
        return e.what();
    } catch (const OutputFileError &) {
        // Not a rule's refusal: opening the file reports it, with the system's reason.
    }
    return "";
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
    const int descriptor = descriptorOf(path);
    const int got = descriptor >= 0 ? fstat(descriptor, &st) : stat(path.c_str(), &st);
    if (got == 0) {
        id.known = id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    if (descriptor >= 0 || errno != ENOENT) return id;
    std::string target = path;
    try {
        target = resolve(path).path;
    } catch (const OutputFileError &) {
        // Refused or unreadable: opening it says why.
    }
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

std::string findOutputConflict(const std::vector<GuardedFile> &guarded,
                               const std::vector<std::string> &outputs) {
    std::vector<Identity> ids;
    for (const std::string &o : outputs) ids.push_back(identify(o));
    for (const GuardedFile &g : guarded) {
        if (g.path.empty()) continue;
        const Identity in = identify(g.path);
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (in.exists && same(in, ids[i])) {
                return "output " + outputs[i] + " is " + g.what + " " + g.path +
                       "; writing it would destroy it";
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

std::string findOutputConflict(const std::string &input, const std::vector<std::string> &outputs) {
    return findOutputConflict({{input, "the input file"}}, outputs);
}

std::string checkOutputs(const std::vector<GuardedFile> &guarded,
                         const std::vector<std::string> &outputs) {
    for (const std::string &o : outputs) {
        const std::string refused = refusedOutput(o);
        if (!refused.empty()) return refused;
    }
    return findOutputConflict(guarded, outputs);
}

} // namespace MirlHost
