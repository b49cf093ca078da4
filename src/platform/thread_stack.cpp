#include "platform/thread_stack.h"

#include <pthread.h>

#include <cstdint>

namespace roz::platform {
namespace {

// The lowest usable address of the calling thread's stack, 0 when unknown.
std::uintptr_t stack_low_end() {
  thread_local const std::uintptr_t low = [] {
    std::uintptr_t result = 0;
#if defined(__APPLE__)
    // The reported address is the top; the stack grows down from it.
    auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    std::size_t size = pthread_get_stacksize_np(pthread_self());
    if (top > size) result = top - size;
#else
    // For the main thread the system derives the size from the stack limit
    // the stack may grow to; for other threads it is their fixed size,
    // without the guard page.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* address = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &address, &size) == 0) result = reinterpret_cast<std::uintptr_t>(address);
      pthread_attr_destroy(&attr);
    }
#endif
    return result;
  }();
  return low;
}

}  // namespace

std::optional<std::size_t> remaining_stack() {
  std::uintptr_t low = stack_low_end();
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here <= low) return std::nullopt;
  return here - low;
}

}  // namespace roz::platform
