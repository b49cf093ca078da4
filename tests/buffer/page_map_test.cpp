#include "buffer/page_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/seed.h"

namespace roz::buffer {
namespace {

TEST(PageMap, RandomOperationsAgreeWithModel) {
  const std::uint64_t seed = test::storage_seed("PageMap.RandomOperationsAgreeWithModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PageMap map;
  std::map<PageId, page::Page*> model;
  for (int step = 0; step < 20000; ++step) {
    // Ids cluster so that probe sequences collide and wrap.
    const PageId id = static_cast<PageId>(rng() % 3 == 0 ? rng() % 64 : rng() % 5000);
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto p = std::make_shared<page::Page>(id, page::PageType::Leaf, step);
        model[id] = p.get();
        map.put(id, std::move(p));
        break;
      }
      case 2: {
        const auto taken = map.take(id);
        EXPECT_EQ(taken.get(), model.contains(id) ? model[id] : nullptr);
        model.erase(id);
        break;
      }
      default:
        EXPECT_EQ(map.erase(id), model.erase(id) == 1);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(map.size(), model.size());
      for (const auto& [k, v] : model) ASSERT_EQ(map.find(k), v) << k;
      std::size_t seen = 0;
      map.for_each([&](PageId k, const page::SharedPage& p) {
        ++seen;
        EXPECT_EQ(model.at(k), p.get());
      });
      EXPECT_EQ(seen, model.size());
    }
  }
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(1), nullptr);
}

TEST(PageMap, MutablePageCopiesSharedBlocksOnly) {
  PageMap map;
  auto p = std::make_shared<page::Page>(5, page::PageType::Leaf, 1);
  page::SharedPage reader = p;
  map.put(5, std::move(p));
  page::Page& w = map.mutable_page(5);
  EXPECT_NE(&w, reader.get());
  w.set_txn_id(9);
  EXPECT_EQ(reader->txn_id(), 1u);
  EXPECT_EQ(&map.mutable_page(5), &w);  // now the only holder: in place
}

}  // namespace
}  // namespace roz::buffer
