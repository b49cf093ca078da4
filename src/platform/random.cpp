#include "platform/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/fatal.h"
#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

// Whether the generator filled `out`. A test's armed fault refuses as an
// exhausted heap would, leaving nothing on the error queue.
bool draw(std::span<std::uint8_t> out) {
  if (fault_fails(kRandomGeneratorFaultSite)) {
    ERR_clear_error();
    return false;
  }
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (!draw(out.first(n))) {
      const PlatformError failure = random_generator_failure("RAND_bytes");
      if (failure.kind == ErrorKind::OutOfMemory) throw OutOfMemory({failure.text});
      fatal("random_bytes: the secure generator failed");
    }
    out = out.subspan(n);
  }
}

PlatformError random_generator_failure(std::string_view operation) {
  // The allocation that failed lies under the errors the layers above it
  // added; an empty queue: the thread's error state could not be had either.
  bool memory = ERR_peek_error() == 0;
  while (const unsigned long error = ERR_get_error()) memory = memory || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
  if (memory) {
    return PlatformError::of_kind(ErrorKind::OutOfMemory, operation,
                                  out_of_memory_text("while drawing from the random generator"));
  }
  return PlatformError::of_kind(ErrorKind::Other, operation, "the random generator failed");
}

}  // namespace roz::platform
