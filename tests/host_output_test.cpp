// mirl-host's output files end to end: every format's exact bytes, output paths that must be
// refused, files that survive a failed or interrupted run, and the streaming run's bounds.
// MIRL_HOST_BINARY and MIRL_TEST_PLUGIN_DIR come from tests/host.cmake.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host_run.h"

using HostTest::readFile;
using HostTest::Result;
using HostTest::runHost;
using HostTest::TempDir;

namespace {

const std::string pluginDir = MIRL_TEST_PLUGIN_DIR;

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// 64-bit FNV-1a: a stable digest, so that the expected bytes fit in the table below.
uint64_t digest(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The bytes of every format, as mirl-host wrote them when it still held every feature in
// memory until the end. The library's directory is written as DIR, so the digests do not
// depend on where the tree was built.

struct GoldenCase {
    const char *plugin;
    const char *input;
    const char *format;
    uint64_t digest;
};

class HostGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(HostGolden, FormatBytesAreUnchanged)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    const std::string out = dir.path("features");
    std::vector<std::string> args = {"run", c.plugin};
    for (const auto &w : words(c.input)) args.push_back(w);
    args.insert(args.end(), {"--format", c.format, "-o", out});
    if (std::string(c.format) == "labels") args.insert(args.end(), {"--output", "notes-regions"});
    const Result r = runHost(args, pluginDir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = replaceAll(readFile(out), pluginDir, "DIR");
    EXPECT_EQ(digest(bytes), c.digest) << c.plugin << " " << c.input << " " << c.format;
}

const GoldenCase goldenCases[] = {
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "table", 0x123fa13bf29a4ebeull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "csv", 0x77726817d5b7abc0ull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "json", 0xd4185072824ee4ccull},
    {"mirl-test-plugin", "--signal noise --duration 3 --channels 2", "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "table", 0xda6d8c0a95a3a2bfull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "csv", 0xbe13fff94c688fbbull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "json", 0x09e43a7cf28bbb48ull},
    {"mirl-test-plugin", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "table", 0xacfef407416551c7ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "csv", 0x5d6bb715af27d057ull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "json", 0x0a117ae2f91e6e4aull},
    {"mirl-test-plugin", "--signal impulse --duration 5 --step 4096 --block 512", "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "table", 0xc750a9387b4c3f66ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "csv", 0x0f668379764e774cull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "json", 0x1947e2332dba9b45ull},
    {"mirl-test-plugin-freq", "--signal noise --duration 3 --channels 2", "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "table", 0xda6d8c0a95a3a2bfull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "csv", 0xbe13fff94c688fbbull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "json", 0x4910587e78ec316cull},
    {"mirl-test-plugin-freq", "--signal sine:440 --duration 2 --rate 8000 --step 100 --block 256", "labels", 0xe943a6bdf443ff59ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "table", 0xeb6a919b419529d9ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "csv", 0x198c4e4d6a88d721ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "json", 0x79ff3903e505b530ull},
    {"mirl-test-plugin-freq", "--signal impulse --duration 5 --step 4096 --block 512", "labels", 0xe943a6bdf443ff59ull},
};

INSTANTIATE_TEST_SUITE_P(
    Formats, HostGolden, ::testing::ValuesIn(goldenCases),
    [](const ::testing::TestParamInfo<GoldenCase> &info) {
        return std::to_string(info.index) + "_" + info.param.format;
    });
