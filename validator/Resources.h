#ifndef MIRL_VALIDATOR_RESOURCES_H
#define MIRL_VALIDATOR_RESOURCES_H

// Measuring what a plugin costs the process: memory in use and heap allocations.

#include <cstdint>

namespace MirlValidate {

// Bytes of memory the process holds. Normally the resident set; under AddressSanitizer, whose
// quarantine keeps freed memory resident on purpose, the bytes its allocator has handed out
// and not taken back, which is what a leak grows.
int64_t memoryInUse();
// "resident memory" or "heap in use", for messages.
const char *memoryMeasureName();

// Counting of heap allocations (malloc, calloc, realloc, and operator new through them) while
// enabled: through the sanitizer's allocation hooks under AddressSanitizer, else by the
// validator's own malloc, which forwards to the C library's.
void setAllocationCounting(bool on);
uint64_t allocationCount();
// False in builds whose sanitizer owns malloc without offering hooks.
bool allocationCountingAvailable();

// Called (from inside malloc, so it must not allocate) when malloc, calloc or realloc returns
// null for a size above 0; null for none. Only in builds that count through the validator's
// own malloc.
void setAllocationFailureHook(void (*hook)());

} // namespace MirlValidate

#endif
