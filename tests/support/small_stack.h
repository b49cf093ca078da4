// Running a piece of a test on a thread with a stack of a chosen size, as
// threads made with small stacks (worker pools, embedding programs) give.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace roz::test {

// Runs `body` on a new thread whose stack is `bytes` long (rounded up by the
// system to its minimum and page size) and waits for it. False when the
// thread could not be made.
inline bool run_with_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool made = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  auto start = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  made = made && pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (made) pthread_join(thread, nullptr);
  return made;
}

}  // namespace roz::test
