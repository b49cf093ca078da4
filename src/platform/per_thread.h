// PerThread<T>: per-thread scratch whose first use cannot stop the process.
//
// A `thread_local` object with a destructor has the C library register that
// destructor at the object's first use on each thread, and the C library
// ends the process when the registration's memory cannot be had. A
// PerThread is trivially destructible, so it registers nothing: its object
// is made with `new` at a thread's first `get()` (a failure is the
// std::bad_alloc of that call, which the work that asked reports), and it
// is released, with every other PerThread object of the thread, newest
// first, by one process-wide thread-exit hook set up on that same first
// use. Objects of a thread that is still running when the process exits
// (the main thread's) are left to the exit.
//
// Declare it `thread_local constinit`; a T made by another initialiser
// than its default one is set up by its user at first use.
#pragma once

#include <new>
#include <type_traits>

namespace roz::platform {

namespace per_thread_detail {

struct Node {
  Node* next = nullptr;
  // Clears the owner's pointer, then deletes the node with its object.
  void (*release)(Node*) = nullptr;
};

// Links `node` into the calling thread's list, whose release the exit hook
// runs; throws std::bad_alloc (and leaves `node` unlinked) when the hook
// cannot be set up for this thread.
void link(Node* node);

}  // namespace per_thread_detail

template <typename T>
class PerThread {
 public:
  constexpr PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's object, made on first use.
  T& get() {
    if (value_ == nullptr) [[unlikely]] make();
    return *value_;
  }
  // This thread's object, or null before its first `get()`: for readers
  // that must not allocate.
  T* if_made() const { return value_; }

 private:
  struct Holder : per_thread_detail::Node {
    PerThread* owner = nullptr;
    T value{};
  };

  void make() {
    auto* holder = new Holder();
    holder->owner = this;
    holder->release = [](per_thread_detail::Node* node) {
      auto* h = static_cast<Holder*>(node);
      // An object released before another that still uses it at the
      // thread's end is made again, and released after it.
      h->owner->value_ = nullptr;
      delete h;
    };
    try {
      per_thread_detail::link(holder);
    } catch (...) {
      delete holder;
      throw;
    }
    value_ = &holder->value;
  }

  T* value_ = nullptr;
};

}  // namespace roz::platform
