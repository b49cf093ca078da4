#include "platform/per_thread.h"

#include <pthread.h>

#include "platform/out_of_memory.h"

namespace roz::platform::per_thread_detail {
namespace {

// The thread's objects, newest first. Also what keeps a still running
// thread's objects reachable for a leak checker.
thread_local constinit Node* t_head = nullptr;

pthread_key_t exit_key();

// Run by the C library as a thread ends (the key's value is the list's
// head). A release may make an object again: it joins the list and is
// released in turn.
void release_all(void* /*head*/) {
  while (Node* node = t_head) {
    t_head = node->next;
    node->release(node);
  }
  (void)pthread_setspecific(exit_key(), nullptr);
}

pthread_key_t exit_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, &release_all) != 0) {
      throw OutOfMemory({"out of memory while setting up per-thread scratch"});
    }
    return made;
  }();
  return key;
}

}  // namespace

void link(Node* node) {
  const pthread_key_t key = exit_key();
  // Setting a key's value allocates only for keys past the first block,
  // and says so instead of stopping the process.
  if (pthread_setspecific(key, node) != 0) throw OutOfMemory({"out of memory while setting up per-thread scratch"});
  node->next = t_head;
  t_head = node;
}

}  // namespace roz::platform::per_thread_detail
