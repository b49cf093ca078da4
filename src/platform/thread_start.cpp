#include "platform/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

// Address space a new thread needs beside its stack: the heap of its
// first allocation (the C library reserves 64 MiB of address space for a
// thread's own allocation arena) and a margin for its thread-local data.
constexpr std::size_t kThreadMargin = (std::size_t{65} << 20);

// What a new thread allocates before anything else: its heap comes into
// being, with room for its thread-local data, which the C library
// allocates at the thread's first use of it and cannot refuse softly (it
// ends the process). A thread whose first allocation fails starts nothing.
// Below the size the C library serves from a mapping of its own, so that
// it is made in, and freed back to, the thread's heap.
constexpr std::size_t kFirstAllocation = std::size_t{64} << 10;

// One start at a time: two starts must not both count on the same free
// address space.
constinit std::mutex g_start_mutex;

std::size_t stack_size() {
  std::size_t size = std::size_t{8} << 20;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
#endif
  return size;
}

// Whether the address space holds a thread's stack and its margin now.
bool room_for_a_thread() {
  const std::size_t length = stack_size() + kThreadMargin;
  void* probe = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, length);
  return true;
}

// Touched by every new thread right after its first allocation, with the
// C++ runtime's thread-local data (what a thrown exception needs), so that
// both are allocated while the room is there, before the starter goes on.
thread_local volatile int t_started = 0;

struct Started {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool refused = false;
};

}  // namespace

std::expected<std::thread, PlatformError> start_thread(std::move_only_function<void()> body) {
  const auto refused = [] {
    return std::unexpected(PlatformError::of_kind(ErrorKind::OutOfMemory, "pthread_create",
                                                  out_of_memory_text("while starting worker threads")));
  };
  std::lock_guard one_at_a_time(g_start_mutex);
  if (fault_fails(kThreadStartFaultSite) || !room_for_a_thread()) return refused();
  try {
    auto started = std::make_shared<Started>();
    std::thread thread([body = std::move(body), started]() mutable {
      void* room = std::malloc(kFirstAllocation);
      const bool refused = room == nullptr;
      std::free(room);
      // Read into the volatile: the call is pure, and would be dropped.
      if (!refused) t_started = std::uncaught_exceptions() + 1;
      {
        std::lock_guard lock(started->mutex);
        started->done = true;
        started->refused = refused;
      }
      started->ready.notify_one();
      started.reset();
      if (refused) return;
      try {
        body();
      } catch (...) {
        // The thread's work is lost, not the process.
      }
    });
    std::unique_lock lock(started->mutex);
    started->ready.wait(lock, [&] { return started->done; });
    if (started->refused) {
      lock.unlock();
      thread.join();
      return refused();
    }
    return thread;
  } catch (const std::system_error&) {
    return refused();
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

}  // namespace roz::platform
