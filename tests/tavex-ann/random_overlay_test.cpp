#include "tavex-ann/graph/random_overlay.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "platform/chacha12.h"
#include "platform/pcg32.h"
#include "platform/splitmix64.h"

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;

CsrGraph overlay(std::uint64_t n, std::uint64_t m_random, std::uint64_t seed) {
  auto builder = GraphBuilder::create(n).value();
  add_random_overlay(builder, n, m_random, seed);
  return std::move(builder).into_csr().value();
}

TEST(RandomOverlay, EmptyCasesAndTwoPoints) {
  EXPECT_TRUE(overlay(50, 0, 1).neighbors().empty());
  EXPECT_TRUE(overlay(1, 8, 1).neighbors().empty());
  // Two points, one round: they are linked exactly when the shuffle's only
  // draw, uniform(2) from the stream keyed from the seed, is 0.
  bool linked = false, apart = false;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    platform::Pcg32 pcg(platform::splitmix64_mix(seed + 0xED8DBF0BCB8BD515ULL));
    platform::ChaCha12Stream words(pcg.next_key());
    const bool swap = words.uniform_u32(2) == 0;
    const auto g = overlay(2, 4, seed);
    EXPECT_EQ(Ids(g.neighbors().begin(), g.neighbors().end()), swap ? (Ids{1, 0}) : Ids{}) << seed;
    (swap ? linked : apart) = true;
  }
  EXPECT_TRUE(linked && apart);
}

TEST(RandomOverlay, RowsAreSymmetricBoundedAndFixedBySeed) {
  struct Case {
    std::uint64_t n, m_random;
  };
  for (const auto& c : {Case{3, 8}, Case{200, 4}, Case{300, 10}}) {
    const auto g = overlay(c.n, c.m_random, 77);
    EXPECT_EQ(g, overlay(c.n, c.m_random, 77));
    if (c.n > 3) {
      EXPECT_NE(g, overlay(c.n, c.m_random, 78));
    }
    EXPECT_TRUE(check_graph_rows(g, "overlay"));
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::uint32_t x = 0; x < c.n; ++x) {
      EXPECT_LE(g.row(x).size(), c.m_random);
      for (const auto y : g.row(x)) edges.emplace(x, y);
    }
    for (const auto& [x, y] : edges) EXPECT_TRUE(edges.count({y, x})) << x << "->" << y;
    // Every round moves most points, so nearly every point has a neighbour.
    std::size_t isolated = 0;
    for (std::uint32_t x = 0; x < c.n; ++x) isolated += g.row(x).empty();
    EXPECT_LT(isolated, c.n / 10 + 1);
  }
}

}  // namespace
}  // namespace roz::tavex
