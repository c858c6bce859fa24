#include "validator/Resources.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

// GCC says so with __SANITIZE_ADDRESS__, Clang through __has_feature.
// Thread and memory sanitizers own malloc too but offer no hooks: no counting there.
#if defined(__SANITIZE_ADDRESS__)
#define MIRL_VALIDATE_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define MIRL_VALIDATE_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRL_VALIDATE_ASAN 1
#elif __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MIRL_VALIDATE_NO_COUNTING 1
#endif
#endif

namespace MirlValidate {

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<void (*)()> failureHook{nullptr};

inline void *checked(void *p, size_t size) {
    if (!p && size) {
        if (void (*hook)() = failureHook.load()) hook();
    }
    return p;
}

inline void countOne() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

} // namespace MirlValidate

#if defined(MIRL_VALIDATE_ASAN)

// AddressSanitizer owns malloc; it calls these hooks for every allocation, operator new included.
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
}

namespace {
void onMalloc(const volatile void *, size_t) { MirlValidate::countOne(); }
void onFree(const volatile void *) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace

#elif !defined(MIRL_VALIDATE_NO_COUNTING)

// The validator's own malloc, calloc and realloc: glibc's, counted. libstdc++'s operator new,
// the plugin's strdup and every other allocation in the process come through here, because a
// program's definitions take precedence over the C library's for every library it loads.
// free must be defined alongside for the set to be a valid replacement.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    MirlValidate::countOne();
    return MirlValidate::checked(__libc_malloc(size), size);
}
void *calloc(size_t count, size_t size) {
    MirlValidate::countOne();
    return MirlValidate::checked(__libc_calloc(count, size), count * size);
}
void *realloc(void *p, size_t size) {
    MirlValidate::countOne();
    return MirlValidate::checked(__libc_realloc(p, size), size);
}
void free(void *p) { __libc_free(p); }
}

#endif

namespace MirlValidate {

int64_t memoryInUse() {
#if defined(MIRL_VALIDATE_ASAN)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (n != 2) return -1;
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
#endif
}

const char *memoryMeasureName() {
#if defined(MIRL_VALIDATE_ASAN)
    return "heap in use";
#else
    return "resident memory";
#endif
}

void setAllocationCounting(bool on) {
#if defined(MIRL_VALIDATE_ASAN)
    (void)hooksInstalled;
#endif
    counting.store(on);
}
uint64_t allocationCount() { return allocations.load(); }

void setAllocationFailureHook(void (*hook)()) { failureHook.store(hook); }

bool allocationCountingAvailable() {
#if defined(MIRL_VALIDATE_NO_COUNTING)
    return false;
#else
    return true;
#endif
}

} // namespace MirlValidate
