#ifndef MIRL_HOST_PLUGINLOADER_H
#define MIRL_HOST_PLUGINLOADER_H

// Finding and opening plugin libraries, shared by mirl-host and mirl-validate. Everything here
// speaks to plugins through the flat interface only.

#include <memory>
#include <string>
#include <vector>

#include "adapter/mirl.h"

namespace MirlHost {

// Directories searched for plugin libraries: $MIRL_PATH split on ':' (empty entries skipped)
// when that names at least one directory, else $HOME/.local/lib/mirl, /usr/local/lib/mirl,
// /usr/lib/mirl. A MIRL_PATH of ":" is read like an empty one, as a path with no directory.
std::vector<std::string> pluginSearchPath();

// The search path for messages: the directories joined by ':', followed by
// " (MIRL_PATH names no directory, so the default path is searched)" when MIRL_PATH is set
// but empty of directories.
std::string describePluginSearchPath();

// Every regular file with the platform's shared-library suffix in the search path's
// directories, directory by directory in path order, names sorted within a directory.
// Directories that do not exist are skipped.
std::vector<std::string> findPluginLibraries();
// The same in the given directories instead of the search path.
std::vector<std::string> findPluginLibraries(const std::vector<std::string> &directories);

// Why a descriptor cannot be used ("null identifier", "API version 1, expected 2",
// "null function pointer 'process'", "parameterCount 4294967295 is above the limit of 4096",
// ...), or an empty string when it is well-formed. Counts are checked against Limits.h
// before any list they describe is read.
std::string describeDescriptorProblem(const MirlPluginDescriptor *descriptor);

// A library file's name without directory and suffix, e.g. "mirl-test-plugin".
std::string libraryName(const std::string &path);

// The names of the descriptor's function pointers that are null, in record order.
std::vector<std::string> nullDescriptorFunctions(const MirlPluginDescriptor &descriptor);

// The inputDomain field as stored. A plugin may put any 32-bit value there, and loading one
// outside the enumeration as a MirlInputDomain is undefined in C++.
int32_t rawInputDomain(const MirlPluginDescriptor &descriptor);

// One plugin library opened with dlopen. Closed with dlclose when destroyed: every instance
// created through its descriptors must have been cleaned up before then.
class PluginLibrary {
public:
    // Opens path with RTLD_NOW | RTLD_LOCAL and reads its descriptors from index 0 up to the
    // first null. Null, with a one-line reason in error, when the file cannot be loaded or
    // has no mirlGetPluginDescriptor. Malformed descriptors are skipped and listed in
    // problems().
    static std::unique_ptr<PluginLibrary> open(const std::string &path, std::string &error);

    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    const std::string &path() const { return m_path; }
    // The file name without directory and suffix, e.g. "mirl-test-plugin".
    std::string name() const;
    MirlGetPluginDescriptorFunction entryPoint() const { return m_entry; }

    // Well-formed descriptors, in index order, with the index each was served at.
    struct Plugin {
        uint32_t index;
        const MirlPluginDescriptor *descriptor;
    };
    const std::vector<Plugin> &plugins() const { return m_plugins; }
    // One line per skipped descriptor, naming its index and the problem.
    const std::vector<std::string> &problems() const { return m_problems; }

private:
    PluginLibrary() = default;

    std::string m_path;
    void *m_handle = nullptr;
    MirlGetPluginDescriptorFunction m_entry = nullptr;
    std::vector<Plugin> m_plugins;
    std::vector<std::string> m_problems;
};

} // namespace MirlHost

#endif
