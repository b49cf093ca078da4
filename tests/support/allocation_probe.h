// AllocationProbe: the test binary's global operator new, counting the
// allocations made while a test watches and keeping the largest one.
//
// It replaces operator new for the whole binary, so include it from one
// source file of a test binary only. It allocates with malloc, so the
// matching operator delete frees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace roz::test::allocation_probe {

inline std::atomic<bool> watching{false};
inline std::atomic<long> count{0};
inline std::atomic<std::size_t> largest{0};

// Starts watching with the counts at zero.
inline void start() {
  count = 0;
  largest = 0;
  watching = true;
}
inline void stop() { watching = false; }

}  // namespace roz::test::allocation_probe

void* operator new(std::size_t n) {
  namespace probe = roz::test::allocation_probe;
  if (probe::watching.load(std::memory_order_relaxed)) {
    probe::count.fetch_add(1, std::memory_order_relaxed);
    if (n > probe::largest.load(std::memory_order_relaxed)) probe::largest.store(n, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Replaced too, so that what it allocates is released by the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The compiler cannot see that the replaced operator new allocates with
// malloc, which makes free the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
