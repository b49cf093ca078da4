// FetchedAlgorithm: an OpenSSL algorithm (a cipher, a digest) fetched from
// the default provider on first use and kept for the life of the process.
//
// The algorithms the engine asks for are built into every provider it can
// load, so a fetch that comes back empty ran out of memory: that throws
// OutOfMemory, keeps nothing, and the next use fetches again. Threads that
// race on the first use each fetch; one result is kept, the others freed.
#pragma once

#include <openssl/types.h>

#include <atomic>

#include "platform/out_of_memory.h"

namespace roz::platform {

template <typename T>
class FetchedAlgorithm {
 public:
  using Fetch = T* (*)(OSSL_LIB_CTX*, const char*, const char*);
  using Release = void (*)(T*);

  FetchedAlgorithm(const char* name, Fetch fetch, Release release) : name_(name), fetch_(fetch), release_(release) {}
  FetchedAlgorithm(const FetchedAlgorithm&) = delete;
  FetchedAlgorithm& operator=(const FetchedAlgorithm&) = delete;

  const T* get() {
    if (T* kept = kept_.load(std::memory_order_acquire)) return kept;
    T* fetched = fetch_(nullptr, name_, nullptr);
    if (fetched == nullptr) throw OutOfMemory({"out of memory while fetching ", name_});
    T* none = nullptr;
    if (kept_.compare_exchange_strong(none, fetched, std::memory_order_acq_rel)) return fetched;
    release_(fetched);
    return none;
  }

 private:
  const char* name_;
  Fetch fetch_;
  Release release_;
  std::atomic<T*> kept_{nullptr};
};

}  // namespace roz::platform
