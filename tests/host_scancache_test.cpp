// The scan cache: what a probe learnt survives a round trip through the file, is found only
// for an unchanged file, and a damaged file reads as no cache at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "host/lib/ScanCache.h"

namespace fs = std::filesystem;
using namespace MirlHost;
using nlohmann::json;

namespace {

// Exercises ScanCache by saving a sample library with one cache object and reading the file back
// with another. A small text file plays the library: cacheKeyOf() turns its path into a key,
// stampOf() records its state on disk, and find() gives a result only when both match. The damage
// tests parse the saved JSON, change it, write it back and look at what a new cache finds. Each
// test works in its own temporary directory, which goes away with the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array. The path is copied into m_path before the array goes out of scope.
        char pattern[] = "/tmp/host_scancache_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    // Removes the directory with all its contents. The tests declare their TempDir first, so it is
    // destroyed last, after the caches and streams that use files in it.
    ~TempDir() { fs::remove_all(m_path); }
    // Only joins the names and creates nothing on disk.
    std::string path(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Fills the fields with values that a careless round trip would lose: a negative version, an empty
// bin name, infinity and NaN. The damage cases address this one plugin, parameter and output by
// index 0, so a change here can break them.
LibraryInfo sampleLibrary(const std::string &path) {
    LibraryInfo lib;
    lib.path = path;
    lib.problems = {"plugin 1: null name"};
    PluginSummary p;
    p.index = 2;
    p.identifier = "p";
    p.name = "P";
    p.version = -3;
    p.inputDomain = mirlFrequencyDomain;
    ParameterInfo q;
    q.identifier = "gain";
    // JSON has no number for infinity or NaN, so this field and the next show that the cache
    // stores such floats in another form.
    q.minValue = -std::numeric_limits<float>::infinity();
    q.maxValue = std::numeric_limits<float>::quiet_NaN();
    q.isQuantized = true;
    q.quantizeStep = 0.5f;
    q.valueNames = {"low", "high"};
    p.parameters.push_back(q);
    OutputInfo o;
    o.identifier = "o";
    o.hasFixedBinCount = true;
    // Must not be less than the number of bin names. The damage case that lowers it to 1 relies on
    // there being two names.
    o.binCount = 2;
    o.binNames = {"a", ""};
    o.sampleType = mirlFixedSampleRate;
    o.sampleRate = 2.5f;
    o.hasDuration = true;
    p.outputs.push_back(o);
    lib.plugins.push_back(p);
    return lib;
}

} // namespace

// Saves and reloads one entry, checks its fields, then checks that lookups are strict on the stamp
// but not on the spelling of the path. The folder x is never created, yet the path through it
// gives the same key.
TEST(ScanCache, RoundTripKeepsEverythingAndMatchesOnlyTheSameStamp) {
    TempDir dir;
    // Neither cache nor cache/mirl exists yet, so a successful save() shows that it creates the
    // missing folders.
    const std::string file = dir.path("cache/mirl/plugin-scan.json");
    const std::string lib = dir.path("lib.so");
    std::ofstream(lib) << "library";
    FileStamp stamp;
    ASSERT_TRUE(stampOf(lib, stamp));
    {
        // This object ends with the block, so whatever the second cache finds must have come from
        // the file.
        ScanCache cache(file);
        cache.put(cacheKeyOf(lib), stamp, sampleLibrary(lib));
        std::string error;
        ASSERT_TRUE(cache.save(error)) << error;
    }
    ScanCache cache(file);
    cache.load();
    const LibraryInfo *got = cache.find(cacheKeyOf(lib), stamp);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->problems, std::vector<std::string>{"plugin 1: null name"});
    ASSERT_EQ(got->plugins.size(), 1u);
    const PluginSummary &p = got->plugins[0];
    EXPECT_EQ(p.index, 2u);
    EXPECT_EQ(p.version, -3);
    EXPECT_EQ(p.inputDomain, mirlFrequencyDomain);
    ASSERT_EQ(p.parameters.size(), 1u);
    EXPECT_EQ(p.parameters[0].minValue, -std::numeric_limits<float>::infinity());
    // NaN is not equal to itself, so a comparison like the one above would fail even after a
    // correct round trip.
    EXPECT_TRUE(std::isnan(p.parameters[0].maxValue));
    EXPECT_EQ(p.parameters[0].valueNames, (std::vector<std::string>{"low", "high"}));
    ASSERT_EQ(p.outputs.size(), 1u);
    EXPECT_EQ(p.outputs[0].binNames, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(p.outputs[0].sampleType, mirlFixedSampleRate);
    EXPECT_EQ(p.outputs[0].sampleRate, 2.5f);
    EXPECT_TRUE(p.outputs[0].hasDuration);

    // The same path through another spelling shares the entry; any change of stamp misses.
    EXPECT_EQ(cacheKeyOf(dir.path("./x/../lib.so")), cacheKeyOf(lib));
    const struct {
        const char *field;
        void (*change)(FileStamp &);
    } changes[] = {
        {"size", [](FileStamp &f) { f.size += 1; }},
        {"mtime", [](FileStamp &f) { f.mtimeNs += 1; }},
        {"inode", [](FileStamp &f) { f.inode += 1; }},
        {"device", [](FileStamp &f) { f.device += 1; }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.field);
        // Works on a fresh copy, so exactly one field differs from the stored stamp in each round.
        FileStamp other = stamp;
        c.change(other);
        EXPECT_EQ(cache.find(cacheKeyOf(lib), other), nullptr);
    }
}

// Damage must lead to a plain miss, without an exception or a half-filled library. The first table
// breaks the content of valid JSON, and the later list breaks the text itself.
TEST(ScanCache, ADamagedFileReadsAsNoCache) {
    TempDir dir;
    const std::string file = dir.path("plugin-scan.json");
    const std::string lib = dir.path("lib.so");
    std::ofstream(lib) << "library";
    FileStamp stamp;
    ASSERT_TRUE(stampOf(lib, stamp));
    {
        ScanCache cache(file);
        cache.put(cacheKeyOf(lib), stamp, sampleLibrary(lib));
        std::string error;
        ASSERT_TRUE(cache.save(error)) << error;
    }
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    const json good = json::parse(text.str());

    // Each entry makes one change to a good document, so a miss points to a single check. The
    // paths with index 0 reach into the one library that sampleLibrary() built.
    const struct {
        const char *name;
        std::function<void(json &)> damage;
    } cases[] = {
        {"unchanged", [](json &) {}}, // the control: found
        {"other format", [](json &j) { j["mirlScanCache"] = 2; }},
        {"entries not a list", [](json &j) { j["entries"] = "x"; }},
        {"negative size", [](json &j) { j["entries"][0]["size"] = -1; }},
        {"size as text", [](json &j) { j["entries"][0]["size"] = "7"; }},
        {"relative key", [](json &j) { j["entries"][0]["key"] = "lib.so"; }},
        {"bins above the limit",
         [](json &j) {
             // This is 33554432, and it stays above the two bin names, so the size of the count is
             // the only thing wrong.
             j["entries"][0]["library"]["plugins"][0]["outputs"][0]["binCount"] = 1u << 25;
         }},
        {"more bin names than bins",
         [](json &j) { j["entries"][0]["library"]["plugins"][0]["outputs"][0]["binCount"] = 1; }},
        {"unknown sample type",
         [](json &j) { j["entries"][0]["library"]["plugins"][0]["outputs"][0]["sampleType"] = 7; }},
        {"unknown sample type name",
         [](json &j) {
             j["entries"][0]["library"]["plugins"][0]["outputs"][0]["sampleType"] = "Sometimes";
         }},
        {"unknown domain name",
         [](json &j) { j["entries"][0]["library"]["plugins"][0]["inputDomain"] = "space"; }},
        {"float as a word",
         [](json &j) {
             j["entries"][0]["library"]["plugins"][0]["parameters"][0]["minValue"] = "big";
         }},
        {"version beyond 32 bits",
         [](json &j) { j["entries"][0]["library"]["plugins"][0]["version"] = 1ll << 40; }},
        {"empty identifier",
         [](json &j) { j["entries"][0]["library"]["plugins"][0]["identifier"] = ""; }},
        {"no plugins field", [](json &j) { j["entries"][0]["library"].erase("plugins"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Damages a copy, so that changes do not pile up from case to case.
        json damaged = good;
        c.damage(damaged);
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before load() reads it.
        std::ofstream(file, std::ios::trunc) << damaged.dump();
        ScanCache cache(file);
        cache.load();
        // Only the control may be found. It shows that parsing and dumping alone do no harm, so
        // the misses in the other cases come from the damage.
        EXPECT_EQ(cache.find(cacheKeyOf(lib), stamp) != nullptr,
                  std::string(c.name) == "unchanged");
    }
    // Half a document, two bytes that are not valid UTF-8, and an empty file: none of them parses
    // as JSON.
    const std::string cuts[] = {text.str().substr(0, text.str().size() / 2), "\xff\xfe", ""};
    for (const std::string &cut : cuts) {
        std::ofstream(file, std::ios::trunc | std::ios::binary) << cut;
        ScanCache cache(file);
        cache.load();
        EXPECT_EQ(cache.find(cacheKeyOf(lib), stamp), nullptr);
    }
}

// Caches written before sample types and domains were written by name hold numbers: they read.
TEST(ScanCache, TheEarlierNumericFormReads) {
    TempDir dir;
    const std::string file = dir.path("plugin-scan.json");
    const std::string lib = dir.path("lib.so");
    std::ofstream(lib) << "library";
    FileStamp stamp;
    ASSERT_TRUE(stampOf(lib, stamp));
    {
        ScanCache cache(file);
        cache.put(cacheKeyOf(lib), stamp, sampleLibrary(lib));
        std::string error;
        ASSERT_TRUE(cache.save(error)) << error;
    }
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    json doc = json::parse(text.str());
    // A reference into doc, so the assignments below change the document that is written back.
    json &plugin = doc["entries"][0]["library"]["plugins"][0];
    // Confirms that the cache now writes names, so the numbers put in below really are the other
    // form.
    EXPECT_EQ(plugin["inputDomain"], "frequency");
    EXPECT_EQ(plugin["outputs"][0]["sampleType"], "FixedSampleRate");
    // The number 1 has to read back as the frequency domain here, and as the fixed sample rate in
    // the output below.
    plugin["inputDomain"] = 1;
    plugin["outputs"][0]["sampleType"] = 1;
    std::ofstream(file, std::ios::trunc) << doc.dump();
    ScanCache cache(file);
    cache.load();
    const LibraryInfo *found = cache.find(cacheKeyOf(lib), stamp);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->plugins.at(0).inputDomain, mirlFrequencyDomain);
    EXPECT_EQ(found->plugins.at(0).outputs.at(0).sampleType, mirlFixedSampleRate);
}

// A library rewritten in place to its old size, with its old modification time put back, is
// no longer the file that was scanned: only its change time tells.
TEST(ScanCache, AFileRewrittenInPlaceWithItsOldTimesIsScannedAgain) {
    TempDir dir;
    const std::string lib = dir.path("lib.so");
    std::ofstream(lib) << "library";
    FileStamp before;
    ASSERT_TRUE(stampOf(lib, before));
    // This cache is neither saved nor loaded; find() works on the entry that put() left in memory.
    ScanCache cache(dir.path("plugin-scan.json"));
    cache.put(cacheKeyOf(lib), before, sampleLibrary(lib));

    // The old times have to be read before the rewrite, which changes the modification time.
    struct stat st;
    ASSERT_EQ(::stat(lib.c_str(), &st), 0);
    // The change time moves on with the clock; make sure the clock has moved past it.
    struct timespec pause = {0, 20000000};
    ::nanosleep(&pause, nullptr);
    // Opening for both reading and writing does not truncate the file or replace it, so the inode
    // stays. Seven letters over seven letters keep the size.
    std::fstream(lib, std::ios::in | std::ios::out | std::ios::binary) << "LIBRARY";
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // This puts back the access and modification times, but the call itself moves the change time
    // on, and it has no way to set that one.
    ASSERT_EQ(::utimensat(AT_FDCWD, lib.c_str(), times, 0), 0);

    FileStamp after;
    ASSERT_TRUE(stampOf(lib, after));
    // These three must hold for the test to mean anything: if size, modification time or inode
    // differed, the miss below would not show that the change time counts.
    ASSERT_EQ(after.size, before.size);
    ASSERT_EQ(after.mtimeNs, before.mtimeNs);
    ASSERT_EQ(after.inode, before.inode);
    EXPECT_EQ(cache.find(cacheKeyOf(lib), after), nullptr);
    // The entry is still there for the old stamp, so the miss above came from the comparison and
    // did not drop it.
    EXPECT_NE(cache.find(cacheKeyOf(lib), before), nullptr);
}
