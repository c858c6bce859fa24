// Search path, library discovery and descriptor checks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/lib/PluginLoader.h"

namespace fs = std::filesystem;
using namespace MirlHost;

namespace {

// Sets or clears an environment variable for one test and puts it back afterwards.
class EnvGuard {
public:
    // The old value is copied into m_old before anything is changed, because the pointer from
    // getenv may stop being valid once setenv or unsetenv runs. A null value clears the variable,
    // while an empty string sets it to empty.
    EnvGuard(const char *name, const char *value) : m_name(name) {
        const char *old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Guards on one variable may nest: locals are destroyed in reverse order, so the inner one
    // puts back the outer one's value before the outer one puts back the original.
    ~EnvGuard() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    // Keeps a variable that was unset apart from one set to the empty string, since m_old is empty
    // in both cases.
    bool m_had = false;
};

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique suffix over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/host_loader_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(m_path); }
    // With no name this is the directory itself, without a trailing slash, so it can go straight
    // into MIRL_PATH.
    std::string path(const std::string &name = "") const {
        return name.empty() ? m_path : m_path + "/" + name;
    }
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next line. Its single byte makes it no loadable library, whatever its name.
    void touch(const std::string &name) const { std::ofstream(path(name)) << "x"; }

private:
    std::string m_path;
};

} // namespace

TEST(PluginSearchPath, MirlPathIsSplitOnColonsSkippingEmptyEntries) {
    // Splits into "", "", "/a", "/b/c", "", "/d" and "": leading, doubled and trailing colons each
    // leave an empty piece, and three directories remain in their order.
    EnvGuard env("MIRL_PATH", "::/a:/b/c::/d:");
    EXPECT_EQ(pluginSearchPath(), (std::vector<std::string>{"/a", "/b/c", "/d"}));
}

TEST(PluginSearchPath, MirlPathWithoutADirectoryGivesTheStandardDirectories) {
    // A fixed HOME keeps the expected list independent of the account that runs the test.
    EnvGuard home("HOME", "/home/someone");
    // The cast gives the null entry the same type as the strings; a bare nullptr would stop the
    // list's element type from being deduced.
    for (const char *value : {static_cast<const char *>(nullptr), "", ":", ":::"}) {
        EnvGuard env("MIRL_PATH", value);
        EXPECT_EQ(pluginSearchPath(),
                  (std::vector<std::string>{"/home/someone/.local/lib/mirl", "/usr/local/lib/mirl",
                                            "/usr/lib/mirl"}));
    }
    // Without HOME the per-user directory drops out and only the two system ones are left.
    EnvGuard noHome("HOME", nullptr);
    // The loop's guards have already put MIRL_PATH back to what the environment held, so it must
    // be cleared again here.
    EnvGuard env("MIRL_PATH", nullptr);
    EXPECT_EQ(pluginSearchPath(),
              (std::vector<std::string>{"/usr/local/lib/mirl", "/usr/lib/mirl"}));
}

TEST(FindPluginLibraries, SortedWithinADirectoryInPathOrderLibrariesOnly) {
    TempDir a, b;
    // Created in reverse alphabetical order, so the expected order has to come from sorting and
    // not from creation.
    a.touch("zeta.so");
    a.touch("alpha.so");
    a.touch("notes.txt");
    // Holds ".so" but does not end in it. The directory below has the right ending but is not a
    // file, so neither is listed.
    a.touch("libalmost.so.1");
    fs::create_directory(a.path("dir.so"));
    b.touch("beta.so");
    // A link to a library counts as one and is reported under its own path, not its target's.
    fs::create_symlink(b.path("beta.so"), b.path("link.so"));
    // b comes first although its files sort between a's, which shows that sorting stays within a
    // directory. The missing directory between them is passed over without ending the search.
    EnvGuard env("MIRL_PATH", (b.path() + ":/no/such/dir:" + a.path()).c_str());
    EXPECT_EQ(findPluginLibraries(),
              (std::vector<std::string>{b.path("beta.so"), b.path("link.so"), a.path("alpha.so"),
                                        a.path("zeta.so")}));
}

namespace {

// A well-formed descriptor whose fields each case breaks in one way.
MirlPluginHandle fInstantiate(const MirlPluginDescriptor *, float) { return nullptr; }
void fCleanup(MirlPluginHandle) {}
int32_t fInitialise(MirlPluginHandle, uint32_t, uint32_t, uint32_t) { return 0; }
void fReset(MirlPluginHandle) {}
float fGetParameter(MirlPluginHandle, int32_t) { return 0; }
void fSetParameter(MirlPluginHandle, int32_t, float) {}
int32_t fGetCurrentProgram(MirlPluginHandle) { return 0; }
void fSelectProgram(MirlPluginHandle, uint32_t) {}
// Stands in for all five size and count callbacks, which share this signature.
uint32_t fCount(MirlPluginHandle) { return 0; }
MirlOutputDescriptor *fGetOutput(MirlPluginHandle, uint32_t) { return nullptr; }
void fRelease(MirlOutputDescriptor *) {}
MirlFeatureList *fProcess(MirlPluginHandle, const float *const *, int32_t, int32_t) {
    return nullptr;
}
MirlFeatureList *fRemaining(MirlPluginHandle) { return nullptr; }
void fReleaseSet(MirlFeatureList *) {}

// The unit is empty but not null, which the checks accept; the "parameter unit" case below nulls
// it in a copy.
MirlParameterDescriptor goodParameter = {"p", "P", "a parameter", "", 0, 1, 0, 0, 0, nullptr};
const MirlParameterDescriptor *goodParameters[] = {&goodParameter};

// Value initialisation zeroes whatever is not set here, so programCount is 0 with a null program
// list, which is valid. The result is returned by value, so a case can break its copy without
// touching another's.
MirlPluginDescriptor wellFormed() {
    MirlPluginDescriptor d{};
    d.mirlApiVersion = 2;
    d.identifier = "id";
    d.name = "name";
    d.description = "description";
    d.maker = "maker";
    d.copyright = "copyright";
    d.parameterCount = 1;
    d.parameters = goodParameters;
    d.inputDomain = mirlTimeDomain;
    d.instantiate = fInstantiate;
    d.cleanup = fCleanup;
    d.initialise = fInitialise;
    d.reset = fReset;
    d.getParameter = fGetParameter;
    d.setParameter = fSetParameter;
    d.getCurrentProgram = fGetCurrentProgram;
    d.selectProgram = fSelectProgram;
    d.getPreferredStepSize = fCount;
    d.getPreferredBlockSize = fCount;
    d.getMinChannelCount = fCount;
    d.getMaxChannelCount = fCount;
    d.getOutputCount = fCount;
    d.getOutputDescriptor = fGetOutput;
    d.releaseOutputDescriptor = fRelease;
    d.process = fProcess;
    d.getRemainingFeatures = fRemaining;
    d.releaseFeatureSet = fReleaseSet;
    return d;
}

} // namespace

TEST(DescriptorProblem, EachFaultIsNamed) {
    MirlParameterDescriptor nullUnit = goodParameter;
    nullUnit.unit = nullptr;
    // Static, so the lambdas below can name it without a capture; a lambda that captures would not
    // convert to the plain function pointer in breakIt.
    static const MirlParameterDescriptor *nullUnitList[] = {&nullUnit};
    static const MirlParameterDescriptor *nullEntry[] = {nullptr};

    const struct {
        const char *name;
        void (*breakIt)(MirlPluginDescriptor &);
        const char *problem;
    } cases[] = {
        {"well-formed", [](MirlPluginDescriptor &) {}, ""},
        {"api 1", [](MirlPluginDescriptor &d) { d.mirlApiVersion = 1; },
         "API version 1, expected 2"},
        {"api 3", [](MirlPluginDescriptor &d) { d.mirlApiVersion = 3; },
         "API version 3, expected 2"},
        {"identifier", [](MirlPluginDescriptor &d) { d.identifier = nullptr; }, "null identifier"},
        {"empty identifier", [](MirlPluginDescriptor &d) { d.identifier = ""; },
         "empty identifier"},
        {"name", [](MirlPluginDescriptor &d) { d.name = nullptr; }, "null name"},
        {"description", [](MirlPluginDescriptor &d) { d.description = nullptr; },
         "null description"},
        {"maker", [](MirlPluginDescriptor &d) { d.maker = nullptr; }, "null maker"},
        {"copyright", [](MirlPluginDescriptor &d) { d.copyright = nullptr; }, "null copyright"},
        {"process", [](MirlPluginDescriptor &d) { d.process = nullptr; },
         "null function pointer 'process'"},
        {"instantiate", [](MirlPluginDescriptor &d) { d.instantiate = nullptr; },
         "null function pointer 'instantiate'"},
        {"releaseFeatureSet", [](MirlPluginDescriptor &d) { d.releaseFeatureSet = nullptr; },
         "null function pointer 'releaseFeatureSet'"},
        {"parameter list", [](MirlPluginDescriptor &d) { d.parameters = nullptr; },
         "null parameter list for 1 parameters"},
        {"parameter entry", [](MirlPluginDescriptor &d) { d.parameters = nullEntry; },
         "null parameter 0"},
        {"parameter unit", [](MirlPluginDescriptor &d) { d.parameters = nullUnitList; },
         "parameter 0 has a null unit"},
        {"no parameters, null list",
         [](MirlPluginDescriptor &d) {
             // A null list is a fault only when the count says there is something in it.
             d.parameterCount = 0;
             d.parameters = nullptr;
         },
         ""},
        {"program list",
         [](MirlPluginDescriptor &d) {
             d.programCount = 2;
             d.programs = nullptr;
         },
         "null program list for 2 programs"},
        // Counts are checked before the lists they describe are read.
        {"parameter count", [](MirlPluginDescriptor &d) { d.parameterCount = 0xffffffffu; },
         "parameterCount 4294967295 is above the limit of 4096"},
        {"program count",
         [](MirlPluginDescriptor &d) {
             // One above the limit, with a null list as well: the count's message must win over
             // the list's.
             d.programCount = 4097;
             d.programs = nullptr;
         },
         "programCount 4097 is above the limit of 4096"},
        {"most parameters",
         [](MirlPluginDescriptor &d) {
             // Exactly the limit, so the count passes and the null list is what gets reported.
             d.parameterCount = 4096;
             d.parameters = nullptr;
         },
         "null parameter list for 4096 parameters"},
        {"input domain",
         [](MirlPluginDescriptor &d) {
             const int32_t seven = 7;
             // Copies the bytes of 7 into the field directly, with no conversion to the field's
             // own type.
             std::memcpy(&d.inputDomain, &seven, sizeof seven);
         },
         "unknown input domain 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MirlPluginDescriptor d = wellFormed();
        c.breakIt(d);
        EXPECT_EQ(describeDescriptorProblem(&d), c.problem);
    }
    // Stands outside the table because breakIt takes a reference and cannot express a null
    // descriptor.
    EXPECT_EQ(describeDescriptorProblem(nullptr), "null descriptor");
}

TEST(PluginLibrary, MalformedDescriptorsAreSkippedAndListed) {
    std::string error;
    auto library = PluginLibrary::open(HOST_FAKE_DIR "/host_fake_plugins.so", error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(library->name(), "host_fake_plugins");
    ASSERT_NE(library->entryPoint(), nullptr);

    std::vector<std::pair<uint32_t, std::string>> plugins;
    // The index is the plugin's position in the library's own enumeration, the number the problem
    // lines below use too. Plugins 1 and 2 fail only when instantiated or initialised, so they are
    // still listed here.
    for (const auto &p : library->plugins()) plugins.push_back({p.index, p.descriptor->identifier});
    EXPECT_EQ(plugins, (std::vector<std::pair<uint32_t, std::string>>{
                           {0, "fake-good"}, {1, "fake-noinstance"}, {2, "fake-refuse"}}));
    // A bad descriptor does not end the enumeration: of eight offered, three are kept and five
    // reported in index order. Plugin 7 is well formed by itself and is refused only because
    // plugin 0 already has its identifier.
    EXPECT_EQ(library->problems(),
              (std::vector<std::string>{
                  "plugin 3: null name", "plugin 4: API version 1, expected 2",
                  "plugin 5: null function pointer 'process'", "plugin 6: null parameter 0",
                  "plugin 7: duplicate identifier \"fake-good\""}));
}

TEST(PluginLibrary, UnusableFilesGiveOneLineReasons) {
    TempDir dir;
    // Exists but is not a shared object, whereas missing.so is never created; both must fail at
    // loading, before any entry point is looked for.
    dir.touch("garbage.so");
    const struct {
        std::string path;
        std::string mustContain;
    } cases[] = {
        {HOST_FAKE_DIR "/host_fake_noentry.so", "has no mirlGetPluginDescriptor entry point"},
        {dir.path("garbage.so"), "cannot load " + dir.path("garbage.so")},
        {dir.path("missing.so"), "cannot load " + dir.path("missing.so")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(PluginLibrary::open(c.path, error));
        EXPECT_NE(error.find(c.mustContain), std::string::npos) << error;
        // The reason must stay on one line even where it includes the system's own explanation of
        // a failed load.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}
