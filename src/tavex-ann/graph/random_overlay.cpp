#include "tavex-ann/graph/random_overlay.h"

#include <algorithm>
#include <vector>

#include "platform/chacha12.h"
#include "platform/fatal.h"
#include "platform/pcg32.h"
#include "platform/splitmix64.h"

namespace roz::tavex {

namespace {

constexpr std::uint64_t kOverlayTag = 0x4F5645524C415900ULL;  // "OVERLAY\0"

}  // namespace

void add_random_overlay(GraphBuilder& builder, std::uint64_t n, std::uint64_t m_random, std::uint64_t seed) {
  if (m_random == 0 || n <= 1) return;
  platform::check(n == builder.node_count() && n < (std::uint64_t{1} << 32),
                  "random overlay permutation produced an invalid point ID");
  std::uint64_t state = seed + kOverlayTag;
  platform::Pcg32 pcg(platform::splitmix64_next(state));
  platform::ChaCha12Stream words(pcg.next_key());
  const std::uint64_t rounds = std::min(n - 1, m_random / 2);
  const auto count = static_cast<std::uint32_t>(n);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    std::vector<std::uint32_t> perm(count);
    for (std::uint32_t i = 0; i < count; ++i) perm[i] = i;
    for (std::uint32_t i = count - 1; i >= 1; --i) std::swap(perm[i], perm[words.uniform_u32(i + 1)]);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (perm[k] == k) continue;
      builder.push(k, perm[k]);
      builder.push(perm[k], k);
    }
  }
}

}  // namespace roz::tavex
