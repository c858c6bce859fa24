// A main for a fuzz target where libFuzzer is not linked (any compiler): replays inputs, or
// soaks the target with pseudo-random ones and reports its speed.
//
//   <driver> FILE|DIR...           run every file (a directory: every file in it, by name)
//   <driver> --soak CALLS [SEED]   run random inputs until CALLS flat calls have been made

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "flat_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target without an initialiser still links: the address is then null, and main() tests
// it before calling.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

// A file that cannot be opened reads as empty and is then run as an input of size zero.
std::vector<uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Resolves every argument before running anything, so one bad path returns 2 with no input run.
// Directories are not searched recursively.
int replay(int argc, char **argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> inDir;
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) inDir.push_back(entry.path());
            // Directory iteration has no defined order; sorting makes the replay order repeatable.
            // Arguments themselves keep their command-line order.
            std::sort(inDir.begin(), inDir.end());
            files.insert(files.end(), inDir.begin(), inDir.end());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "fuzz driver: no file or directory %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "fuzz driver: no inputs given\n");
        return 2;
    }
    for (const auto &f : files) {
        const std::vector<uint8_t> data = readFile(f);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("replayed %zu inputs, %llu flat calls\n", files.size(),
                static_cast<unsigned long long>(flat_fuzz::callsMade()));
    return 0;
}

// The count is checked between inputs, so the total can pass the wanted number by part of an
// input; with 0 wanted, no input runs.
int soak(uint64_t wanted, uint32_t seed) {
    std::mt19937 random(seed);
    // The standard fixes the output of mt19937 but not of this distribution, so one seed can give
    // different inputs under another standard library.
    std::uniform_int_distribution<std::size_t> length(16, 4096);
    std::vector<uint8_t> data;
    uint64_t inputs = 0;
    const auto start = std::chrono::steady_clock::now();
    while (flat_fuzz::callsMade() < wanted) {
        data.resize(length(random));
        // Keeps the low 8 bits of each 32-bit draw.
        for (auto &b : data) b = static_cast<uint8_t>(random());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        ++inputs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double calls = static_cast<double>(flat_fuzz::callsMade());
    std::printf("soak: %.0f flat calls in %llu inputs, %.2f s: %.0f calls/s\n", calls,
                static_cast<unsigned long long>(inputs), seconds, calls / seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Runs before the arguments are read, since the initialiser may change both argc and argv.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (argc >= 3 && std::strcmp(argv[1], "--soak") == 0) {
        const uint64_t calls = std::strtoull(argv[2], nullptr, 10);
        // Without a seed argument the soak uses 1, so plain runs repeat each other.
        const uint32_t seed =
            argc >= 4 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1;
        return soak(calls, seed);
    }
    return replay(argc, argv);
}
