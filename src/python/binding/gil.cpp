#include "python/binding/gil.h"

#include <atomic>
#include <exception>

#include "python/binding/failure.h"
#include <mutex>
#include <vector>

namespace roz::python {
namespace {

struct PendingReleases {
  std::mutex mu;
  std::vector<PyObject*> objects;
  // Whether `objects` may hold any, written under `mu`: a drain finds an
  // empty list without taking the mutex.
  std::atomic<bool> queued{false};
};

std::atomic<PendingReleases*> pending{nullptr};

PendingReleases& pending_list() {
  static PendingReleases* const list = [] {
    auto* made = new PendingReleases;  // lives as long as the process
    pending.store(made, std::memory_order_release);
    return made;
  }();
  return *list;
}

}  // namespace

int& lock_depth() {
  // A thread's first call into the module also takes the C++ runtime's
  // thread-local data (what a thrown exception needs), which the system
  // allocates at first use and cannot refuse softly: taken here it is
  // there before memory runs short, not asked for by the first failure.
  thread_local int depth = [] {
    // Kept in a volatile: the call is pure, and would be dropped.
    volatile int taken = std::uncaught_exceptions();
    static_cast<void>(taken);
    return 0;
  }();
  return depth;
}

void release_ref(PyObject* object) {
  if (object == nullptr) return;
  if (lock_depth() > 0) {
    Py_DECREF(object);
    return;
  }
  PendingReleases& list = pending_list();
  std::lock_guard lock(list.mu);
  list.objects.push_back(object);
  list.queued.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  PendingReleases* list = pending.load(std::memory_order_acquire);
  if (list == nullptr || !list->queued.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(list->mu);
    list->queued.store(false, std::memory_order_relaxed);
    if (list->objects.empty()) return;
    taken.swap(list->objects);
  }
  for (PyObject* object : taken) Py_DECREF(object);
}

void check_interpreter_ready() {
  static const bool ready = Py_IsInitialized() != 0;
  if (!ready) internal_failure("the Python interpreter is not initialised");
}

unsigned long long current_thread_id() {
  static std::atomic<unsigned long long> next{1};
  thread_local const unsigned long long id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace roz::python
