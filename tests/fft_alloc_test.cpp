// FFT::forward and FFT::inverse allocate nothing in steady state at any size: every heap request
// in this program (operator new in all its forms, malloc, calloc, realloc) is counted, and the
// count must not move across a transform. The first transform of each size and direction builds
// that size's twiddle tables, once per process: the test warms up first, excludes that one-time
// build from the steady-state count and checks it against its documented bound instead.

#include "plugin-model/FFT.h"
#include "plugin-model/FFTVariants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRL_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRL_SANITIZED_ALLOCATOR 1
#endif

namespace {
std::atomic<unsigned long long> allocations{0}, allocatedBytes{0};
}

// A sanitizer brings its own allocator, which cannot be wrapped this way.
#ifndef MIRL_SANITIZED_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(count * size, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
void free(void *block) { __libc_free(block); }
}

namespace {
void *counted(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_malloc(size ? size : 1);
}
} // namespace

void *operator new(size_t size) {
    if (void *p = counted(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    if (void *p = counted(size)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
#endif

namespace {

namespace FFTVariants = _MirlPlugin::Mirl::FFTVariants;
using _MirlPlugin::Mirl::FFT;

TEST(FFTAllocation, NoneAtAnySizeInAnyVariant) {
#ifdef MIRL_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "built with a sanitizer, whose allocator cannot be counted";
#else
    // The counter itself must see allocations, or the zero below would prove nothing.
    const unsigned long long probeBefore = allocations.load();
    delete new int(1);
    ASSERT_GT(allocations.load(), probeBefore);

    const unsigned maxN = 1u << 20;
    std::vector<double> re(maxN, 0.25), im(maxN, -0.5), ro(maxN), io(maxN);

    // The one-time build: the tables of every size up to maxN in both directions, made by the
    // largest transform, are one allocation per pass (20 per direction) of at most 2 maxN
    // doubles per direction together. Smaller sizes then find their tables ready.
    const unsigned long long warmCount = allocations.load(), warmBytes = allocatedBytes.load();
    FFT::forward(maxN, re.data(), im.data(), ro.data(), io.data());
    FFT::inverse(maxN, re.data(), im.data(), ro.data(), io.data());
    EXPECT_LE(allocations.load() - warmCount, 2u * 20u);
    EXPECT_LE(allocatedBytes.load() - warmBytes, 2u * 2u * maxN * sizeof(double));

    int ran = 0;
    for (int v = 0; v < FFTVariants::VariantCount; ++v) {
        const auto variant = FFTVariants::Variant(v);
        if (FFTVariants::unsupportedReason(variant)) continue;
        ++ran;
        for (unsigned n = 2; n <= maxN; n *= 2) {
            for (bool inverse : {false, true}) {
                const unsigned long long before = allocations.load();
                FFTVariants::transform(variant, inverse, n, re.data(), im.data(), ro.data(),
                                       io.data());
                FFTVariants::transform(variant, inverse, n, re.data(), nullptr, ro.data(),
                                       io.data());
                EXPECT_EQ(allocations.load(), before)
                    << FFTVariants::name(variant) << " n " << n << (inverse ? " inverse" : "");
            }
        }
    }
    ASSERT_GT(ran, 0);
    const unsigned long long before = allocations.load();
    FFT::forward(maxN, re.data(), im.data(), ro.data(), io.data());
    FFT::inverse(maxN, re.data(), im.data(), ro.data(), io.data());
    EXPECT_EQ(allocations.load(), before) << "FFT::forward and FFT::inverse";
#endif
}

} // namespace
