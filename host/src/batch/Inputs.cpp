#include "host/src/batch/Inputs.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "host/lib/Error.h"
#include "host/src/batch/Decoder.h"

namespace MirlHost {
namespace batch {

bool looksLikeAudio(const std::string &path) {
    static const char *const extensions[] = {
        "wav", "wave", "bwf",  "aif", "aiff", "aifc", "flac", "ogg",  "oga", "opus", "mp3",
        "mp2", "mp1",  "mpga", "au",  "snd",  "caf",  "w64",  "rf64", "voc", "sf",   "ircam",
        "paf", "svx",  "nist", "sph", "htk",  "mat4", "mat5", "pvf",  "xi",  "sds",  "avr",
        "wve", "m4a",  "aac",  "wma", "mka",  "alac", "ape",  "wv"};
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char *e : extensions) {
        if (ext == e) return true;
    }
    return false;
}

InputSet::InputSet(const std::string &root, const std::string &outDir, bool verify)
    : m_verify(verify) {
    std::error_code ec;
    if (!root.empty()) {
        m_root = fs::canonical(root, ec);
        if (ec || !fs::is_directory(m_root)) {
            throw UsageError("--root " + displayName(root) + " is not a directory");
        }
        m_rootAsNamed = fs::absolute(root).lexically_normal();
    }
    // Outputs are not inputs, even when the output directory lies inside the corpus.
    m_outDir = fs::weakly_canonical(outDir, ec);
}

void InputSet::addArgument(const std::string &arg) {
    std::error_code ec;
    const fs::file_status st = fs::status(arg, ec);
    if (!fs::exists(st)) {
        if (arg.find_first_of("*?[") == std::string::npos) {
            throw UsageError("input " + displayName(arg) + " does not exist");
        }
        // A pattern the shell did not expand, e.g. quoted for a job script.
        glob_t g{};
        const int r = glob(arg.c_str(), 0, nullptr, &g);
        std::vector<std::string> matches;
        if (r == 0) matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
        globfree(&g);
        if (matches.empty()) throw UsageError("no files match " + displayName(arg));
        for (const std::string &m : matches) {
            // As in a directory, what is neither a file nor a directory is passed over.
            const fs::file_status ms = fs::status(m, ec);
            if (fs::is_regular_file(ms) || fs::is_directory(ms)) addArgument(m);
        }
        return;
    }
    if (fs::is_directory(st)) {
        addDirectory(arg);
    } else if (!fs::is_regular_file(st)) {
        // A pipe or a device would hold the batch up on opening, or on reading forever.
        throw UsageError("input " + displayName(arg) + " is not a file or a directory");
    } else {
        add(arg, fs::path(arg).filename().string(), true);
    }
}

std::vector<Input> InputSet::take() {
    std::sort(m_inputs.begin(), m_inputs.end(),
              [](const Input &a, const Input &b) { return a.relative < b.relative; });
    return std::move(m_inputs);
}

void InputSet::addDirectory(const std::string &dir) {
    std::error_code ec;
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !m_outDir.empty() &&
            fs::weakly_canonical(it->path(), e2) == m_outDir) {
            it.disable_recursion_pending();
            continue;
        }
        // A link that leads nowhere under an audio name is a file that cannot be read.
        if (it->is_regular_file(e2) ||
            (it->is_symlink(e2) && !it->exists(e2) && looksLikeAudio(it->path().string()))) {
            files.push_back(it->path());
        }
    }
    if (ec)
        throw HostError(ErrorKind::Io,
                        "cannot read directory " + displayName(dir) + ": " + ec.message());
    std::sort(files.begin(), files.end());
    for (const fs::path &f : files) add(f.string(), f.lexically_relative(dir).string(), false);
}

namespace {

// The file's bytes through a 64-bit hash, for --verify; empty when it cannot be read.
std::string hashOf(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    uint64_t h = 1469598103934665603ull;
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = read(fd, &buf[0], buf.size())) > 0) h = fnv1a(buf.substr(0, size_t(n)), h);
    close(fd);
    return n < 0 ? "" : hex(h);
}

} // namespace

std::string InputSet::relativeToRoot(const std::string &path, const fs::path &absolute) const {
    // Below ROOT by the path the file was found at, so that a link in the corpus to a file
    // elsewhere is where it appears; else by where its directory really is, or the file
    // itself, for a ROOT and an input reached through different links.
    std::error_code ec;
    auto below = [](const fs::path &r) { return !r.empty() && *r.begin() != ".."; };
    fs::path r = fs::absolute(path).lexically_normal().lexically_relative(m_rootAsNamed);
    if (!below(r)) {
        const fs::path p(path);
        const fs::path dir = fs::canonical(p.has_parent_path() ? p.parent_path() : ".", ec);
        if (!ec) r = (dir / p.filename()).lexically_relative(m_root);
    }
    if (!below(r) && !absolute.empty()) r = absolute.lexically_relative(m_root);
    if (!below(r)) {
        throw UsageError("input " + displayName(path) + " is not under --root " +
                         displayName(m_root.string()));
    }
    return r.string();
}

void InputSet::add(const std::string &path, const std::string &relativeToArgument, bool named) {
    std::error_code ec;
    const fs::path absolute = fs::canonical(path, ec);
    const std::string relative =
        m_root.empty() ? relativeToArgument : relativeToRoot(path, ec ? fs::path() : absolute);
    const bool listed = named || looksLikeAudio(path);
    if (ec) {
        m_unusable.push_back({path, relative, "cannot read: " + ec.message(), listed});
        return;
    }
    if (!m_seen.insert(absolute.string()).second) return; // the same file named twice
    // Opened by us first, so that a file we may not read is told apart from one that is not
    // audio: libsndfile says "not recognised" for both.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_unusable.push_back(
            {path, relative, std::string("cannot read: ") + std::strerror(errno), listed});
        return;
    }
    struct stat st {};
    fstat(fd, &st);
    SF_INFO info{};
    // Decoders may print notes of their own while probing; they are said once, naming the file.
    DecoderMessages messages;
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, 0);
    const int code = file ? SF_ERR_NO_ERROR : sf_error(nullptr);
    const std::string why = file ? "" : sf_error_number(code);
    messages.report(path);
    if (!file) {
        close(fd);
        if (code == SF_ERR_UNRECOGNISED_FORMAT) {
            if (listed) m_unusable.push_back({path, relative, "not audio: " + why, false});
        } else {
            m_unusable.push_back({path, relative, "cannot open audio file: " + why, true});
        }
        return;
    }
    Input in;
    if (info.samplerate > 0) in.seconds = static_cast<double>(info.frames) / info.samplerate;
    sf_close(file);
    close(fd);
    in.path = path;
    in.absolute = absolute.string();
    in.relative = relative;
    in.size = static_cast<int64_t>(st.st_size);
    in.mtimeNs = mtimeNsOf(st);
    if (m_verify) in.contentHash = hashOf(path);
    auto clash = m_byRelative.find(in.relative);
    if (clash != m_byRelative.end()) {
        throw UsageError(displayName(clash->second) + " and " + displayName(in.absolute) +
                         " would both write " + displayName(in.relative) +
                         ".*; give --root DIR, a directory above both, so "
                         "that outputs mirror their whole paths");
    }
    m_byRelative[in.relative] = in.absolute;
    m_inputs.push_back(std::move(in));
}

std::vector<std::string> readList(const std::string &file) {
    std::ifstream named;
    std::istream *in = &std::cin;
    if (file != "-") {
        named.open(file);
        if (!named) throw UsageError("cannot read --files-from " + displayName(file));
        in = &named;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

} // namespace batch
} // namespace MirlHost
