#include "tavex-ann/graph/cross_cell_targets.h"

#include <algorithm>

#include "platform/splitmix64.h"
#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/distance/sq8_distance.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

namespace {

constexpr std::uint64_t kCrossTag = 0x43524F5353545241ULL;  // "CROSSTRA"

struct Ranked {
  std::uint32_t key;
  std::uint32_t index;
};

bool ranked_less(Ranked a, Ranked b) { return a.key != b.key ? a.key < b.key : a.index < b.index; }

// The list index sampled from stratum `c` of the other members of row r.
std::uint64_t sampled_member(std::uint64_t c, std::uint64_t r, std::uint64_t n, std::uint64_t sample,
                             std::uint64_t seed) {
  using U128 = unsigned __int128;
  const auto lo = static_cast<std::uint64_t>(U128{c} * (n - 1) / sample);
  const auto hi = static_cast<std::uint64_t>(U128{c + 1} * (n - 1) / sample);
  std::uint64_t state = (c ^ ((r << 32) ^ kCrossTag)) + seed;
  const std::uint64_t h = platform::splitmix64_next(state);
  const std::uint64_t g = lo + h % (hi - lo);
  return g >= r ? g + 1 : g;
}

}  // namespace

void rank_cross_cell_targets(std::span<const std::uint32_t> targets, const Sq8Codes& sq8,
                             const AnnBuildParams& params, std::uint64_t row_width, bool exhaustive,
                             std::uint64_t sample, std::span<std::uint32_t> table, std::atomic<bool>& failed,
                             platform::WorkerPool& pool) {
  const std::uint64_t n = targets.size();
  pool.for_each_range(n, 16, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<Ranked> scratch;
    for (std::uint64_t r = begin; r < end; ++r) {
      scratch.clear();
      std::string reason;
      if (!try_reserve(scratch, sample, reason)) {
        failed.store(true, std::memory_order_relaxed);
        continue;
      }
      const auto own = sq8.code(targets[r]);
      auto score = [&](std::uint64_t g) {
        const float d = distance::sq8_code_distance(own, sq8.code(targets[g]), sq8.scales());
        scratch.push_back({order_key(d), static_cast<std::uint32_t>(g)});
      };
      if (exhaustive) {
        for (std::uint64_t g = 0; g < n; ++g) {
          if (g != r) score(g);
        }
      } else {
        for (std::uint64_t c = 0; c < sample; ++c) score(sampled_member(c, r, n, sample, params.seed));
      }
      const std::size_t kept = std::min<std::size_t>(row_width, scratch.size());
      std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(kept), scratch.end(),
                        ranked_less);
      for (std::size_t i = 0; i < kept; ++i) table[r * row_width + i] = scratch[i].index;
    }
  });
}

Result<CrossCellTargets> build_cross_cell_targets(std::span<const std::uint32_t> medoids, std::uint64_t cell_count,
                                                  const Sq8Codes& sq8, const AnnBuildParams& params,
                                                  std::uint64_t beam, platform::WorkerPool& pool) {
  const std::uint64_t others = cell_count - 1;
  const std::uint64_t k = std::min({beam, others, std::max<std::uint64_t>(params.m_greedy, 4)});
  const bool exhaustive =
      params.cross_cell_exact_ranking_limit != 0 && cell_count <= params.cross_cell_exact_ranking_limit;
  const std::uint64_t sample = exhaustive ? others : std::min(std::max(beam, 4 * k), others);
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(cell_count, k, &length)) return overflow("cross-cell target table length overflowed usize");
  CrossCellTargets targets;
  targets.target_count = k;
  std::string reason;
  if (!try_resize(targets.table, length, reason)) {
    return overflow(cat("cannot allocate ", length, " cross-cell target identifiers: ", reason));
  }
  std::atomic<bool> failed{false};
  rank_cross_cell_targets(medoids.first(cell_count), sq8, params, k, exhaustive, sample, targets.table, failed, pool);
  if (failed.load()) return overflow(cat("cannot allocate a ", sample, "-cell cross-ranking scratch buffer"));
  return targets;
}

}  // namespace roz::tavex
