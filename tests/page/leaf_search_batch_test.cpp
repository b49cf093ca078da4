#include "page/leaf_search_batch.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/page_fixtures.h"
#include "support/seed.h"

namespace roz::page {
namespace {

using test::bytes_of;

// Leaves of random sizes (empty, one cell, full) filled by random edits, so
// that slots and cells lie in no particular order, searched in random groups
// for keys present, absent, below the first and above the last: every answer
// must be the one-at-a-time search's.
TEST(LeafSearchBatch, AnswersAsOneSearchAtATime) {
  const std::uint64_t seed = test::storage_seed("LeafSearchBatch.AnswersAsOneSearchAtATime");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < test::rounds(40); ++round) {
    std::vector<Page> leaves;
    for (int l = 0; l < 8; ++l) {
      Page page(static_cast<PageId>(l + 1), PageType::Leaf, 1);
      const int edits = static_cast<int>(rng() % 4 == 0 ? rng() % 3 : rng() % 600);
      for (int e = 0; e < edits; ++e) {
        const std::string key = test::numbered_key("", static_cast<std::uint32_t>(rng() % 400) * 2 + 1);
        const std::string value(rng() % 40, 'v');
        if (rng() % 5 == 0) {
          const auto found = leaf_node::search(page, bytes_of(key));
          if (found.found) leaf_node::delete_at(page, found.index);
        } else {
          (void)leaf_node::upsert(page, bytes_of(key), ValueType::Inline, bytes_of(value));
        }
      }
      leaves.push_back(std::move(page));
    }
    const std::size_t n = rng() % 40;
    std::vector<std::string> texts;
    std::vector<const Page*> of;
    for (std::size_t i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0: texts.push_back(""); break;
        case 1: texts.push_back("~"); break;
        default: texts.push_back(test::numbered_key("", static_cast<std::uint32_t>(rng() % 802))); break;
      }
      of.push_back(&leaves[rng() % leaves.size()]);
    }
    std::vector<std::span<const std::uint8_t>> keys;
    for (const std::string& t : texts) keys.push_back(bytes_of(t));
    std::vector<leaf_node::SearchResult> got(n);
    leaf_node::search_batch(of, keys, got);
    for (std::size_t i = 0; i < n; ++i) {
      const auto want = leaf_node::search(*of[i], keys[i]);
      EXPECT_EQ(got[i].found, want.found) << "round " << round << " key " << texts[i];
      EXPECT_EQ(got[i].index, want.index) << "round " << round << " key " << texts[i];
    }
  }
}

}  // namespace
}  // namespace roz::page
