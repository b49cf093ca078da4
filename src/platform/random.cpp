#include "platform/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/fatal.h"

namespace roz::platform {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random_bytes: the secure generator failed");
    out = out.subspan(n);
  }
}

}  // namespace roz::platform
