#ifndef MIRL_HOST_BATCH_INPUTS_H
#define MIRL_HOST_BATCH_INPUTS_H

// The inputs of a batch: files, directories, patterns and lists, and where their outputs go.
//
// What a file is decides what becomes of it. A file libsndfile opens is an input. A file that
// exists but cannot be opened or read, or that libsndfile takes for damaged audio, is a
// failure with its reason. A file libsndfile does not recognise is passed over: listed with
// its reason when it was named on the command line or its name says audio (a known audio
// extension), silently otherwise, since directories hold other files too.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/src/batch/Jobs.h"

namespace MirlHost {
namespace batch {

// A file that exists and is no input, with what went wrong.
struct Unusable {
    std::string path, relative, reason;
    bool failed = false; // a failure (cannot be read, damaged); else passed over
};

class InputSet {
public:
    // verify: hash every input's bytes, for records that must match by content.
    InputSet(const std::string &root, const std::string &outDir, bool verify);

    // A file, a directory (recursed), or a pattern the shell did not expand. Throws
    // UsageError for a name that does not exist or is neither a file nor a directory.
    void addArgument(const std::string &arg);

    // Sorted by relative path.
    std::vector<Input> take();
    // In the order found.
    const std::vector<Unusable> &unusable() const { return m_unusable; }

private:
    void addDirectory(const std::string &dir);
    void add(const std::string &path, const std::string &relativeToArgument, bool named);
    std::string relativeToRoot(const std::string &path, const fs::path &absolute) const;

    fs::path m_root, m_rootAsNamed, m_outDir;
    bool m_verify;
    std::vector<Input> m_inputs;
    std::vector<Unusable> m_unusable;
    std::set<std::string> m_seen;
    std::map<std::string, std::string> m_byRelative;
};

// True when the name ends in an extension that audio files carry.
bool looksLikeAudio(const std::string &path);

// The lines of a list file ("-": standard input), empty lines left out.
std::vector<std::string> readList(const std::string &file);

} // namespace batch
} // namespace MirlHost

#endif
