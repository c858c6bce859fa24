#ifndef MIRL_BENCH_ALLOC_COUNT_H
#define MIRL_BENCH_ALLOC_COUNT_H

// Heap allocation requests (malloc, calloc, realloc, operator new) made on the calling thread,
// from any library, since the thread started; 0 always under a sanitizer, whose allocator is
// not counted. Benchmarks read it as a difference around the calls they measure.
unsigned long long benchAllocationsSoFar();

#endif
