// FailingAllocator: the test binary's global allocator, which can make one
// allocation fail, the N-th from the moment a test arms it, the way an
// exhausted heap refuses one request: operator new throws std::bad_alloc,
// malloc, calloc and realloc return null with errno ENOMEM. The C allocator
// is interposed in the binary, so the allocations of OpenSSL and of the
// other C libraries the engine calls count and fail too. Every thread
// counts: a call's work on the worker pool or a helper thread is part of
// the call.
//
// It replaces operator new and the C allocator for the whole binary, so
// include it from one source file of a test binary only, never with
// allocation_probe.h. Under a sanitizer, which owns the C allocator, only
// operator new is replaced (and `counts_c_allocations` is false). With
// ROZ_ALLOC_TRACE set, the failing allocation's stack goes to stderr (raw
// addresses of static functions: addr2line -f -C -e <binary> names them).
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <execinfo.h>

namespace roz::test::failing_allocator {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool counts_c_allocations = false;
#else
inline constexpr bool counts_c_allocations = true;
#endif

namespace detail {
inline constinit std::atomic<bool> armed{false};
// Allocations to let through before the one that fails.
inline constinit std::atomic<long> remaining{0};
inline constinit std::atomic<long> seen{0};
inline constinit std::atomic<bool> fired{false};

// Whether this allocation may go ahead.
inline bool admit() {
  if (!armed.load(std::memory_order_relaxed)) [[likely]] return true;
  seen.fetch_add(1, std::memory_order_relaxed);
  // Of threads racing here exactly one takes the count to -1.
  if (remaining.fetch_sub(1, std::memory_order_relaxed) != 0) return true;
  armed.store(false, std::memory_order_relaxed);
  fired.store(true, std::memory_order_relaxed);
  if (std::getenv("ROZ_ALLOC_TRACE") != nullptr) {
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
  }
  return false;
}
}  // namespace detail

// From now on, allocation `n` (counting from 0) fails, once.
inline void fail_nth(long n) {
  detail::seen = 0;
  detail::fired = false;
  detail::remaining = n;
  detail::armed = true;
}
// From now on allocations are counted; none fails.
inline void count() { fail_nth(LONG_MAX); }
// Disarms; the number of allocations made while armed (up to the failing one).
inline long stop() {
  detail::armed = false;
  return detail::seen.load();
}
// Whether the armed failure happened.
inline bool fired() { return detail::fired.load(); }

}  // namespace roz::test::failing_allocator

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
namespace roz::test::failing_allocator::detail {
inline void* system_malloc(std::size_t n) { return std::malloc(n); }
}  // namespace roz::test::failing_allocator::detail
#else
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
  if (!roz::test::failing_allocator::detail::admit()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
  if (!roz::test::failing_allocator::detail::admit()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  // realloc(p, 0) releases; that is no request to refuse.
  if (n != 0 && !roz::test::failing_allocator::detail::admit()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}
void free(void* p) noexcept { __libc_free(p); }
}
namespace roz::test::failing_allocator::detail {
// Below the interposed malloc, so that operator new counts once.
inline void* system_malloc(std::size_t n) { return __libc_malloc(n); }
}  // namespace roz::test::failing_allocator::detail
#endif

void* operator new(std::size_t n) {
  namespace allocator = roz::test::failing_allocator::detail;
  if (allocator::admit()) {
    if (void* p = allocator::system_malloc(n == 0 ? 1 : n)) return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
// The compiler cannot see that the replaced operator new allocates with
// malloc, which makes free the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
