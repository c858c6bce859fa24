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

// Counting of C++ heap allocations (every form of operator new) while enabled. The validator
// replaces the global operator new and delete for this; they forward to malloc and free.
void setAllocationCounting(bool on);
uint64_t allocationCount();

} // namespace MirlValidate

#endif
