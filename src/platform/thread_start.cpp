#include "platform/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

// Address space a new thread needs beside its stack: its thread-local data,
// which the system allocates at the thread's first use of it and cannot
// refuse softly (it ends the process), and the first heap the thread
// allocates from.
constexpr std::size_t kThreadMargin = std::size_t{1} << 20;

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

// Touched first by every new thread, with the C++ runtime's thread-local
// data (what a thrown exception needs), so that both are allocated while
// the margin is there, before the starter goes on.
thread_local volatile int t_started = 0;

struct Started {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
};

}  // namespace

std::expected<std::thread, PlatformError> start_thread(std::move_only_function<void()> body) {
  const auto refused = [] {
    return std::unexpected(PlatformError::of_kind(ErrorKind::OutOfMemory, "pthread_create",
                                                  out_of_memory_text("while starting worker threads")));
  };
  if (fault_fails(kThreadStartFaultSite) || !room_for_a_thread()) return refused();
  try {
    auto started = std::make_shared<Started>();
    std::thread thread([body = std::move(body), started]() mutable {
      // Read into the volatile: the call is pure, and would be dropped.
      t_started = std::uncaught_exceptions() + 1;
      {
        std::lock_guard lock(started->mutex);
        started->done = true;
      }
      started->ready.notify_one();
      started.reset();
      try {
        body();
      } catch (...) {
        // The thread's work is lost, not the process.
      }
    });
    std::unique_lock lock(started->mutex);
    started->ready.wait(lock, [&] { return started->done; });
    return thread;
  } catch (const std::system_error&) {
    return refused();
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

}  // namespace roz::platform
