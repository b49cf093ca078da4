#include "platform/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

constexpr std::string_view kDrawing = "while drawing from the random generator";

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    // A test's armed fault refuses as an exhausted heap would.
    if (fault_fails(kRandomGeneratorFaultSite) || RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      ERR_clear_error();
      throw OutOfMemory({"out of memory ", kDrawing});
    }
    out = out.subspan(n);
  }
}

PlatformError random_generator_failure(std::string_view operation) {
  // The error queue cannot tell memory that ran out from entropy the
  // system withheld: a seed source that cannot allocate reports missing
  // entropy, and many allocations inside a provider raise nothing of their
  // own. Once the system has booted its entropy does not run dry, so a
  // refusal is memory that ran out.
  ERR_clear_error();
  return PlatformError::of_kind(ErrorKind::OutOfMemory, operation,
                                out_of_memory_text(kDrawing));
}

}  // namespace roz::platform
