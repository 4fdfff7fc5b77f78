// Counts the program's allocations of 1 MiB or more, for benchmarks that show that no
// pixel-sized buffer is made per frame. Replaces the global operator new, so include it from
// exactly one file of a benchmark binary.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> big_allocs{0};

// malloc/free underneath are the replacement's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n >= (1u << 20)) big_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
