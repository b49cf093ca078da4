#include "txn/verified_walk.h"

#include <gtest/gtest.h>

#include <functional>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/bytes.h"
#include "support/page_fixtures.h"

namespace roz::txn::copy {
namespace {

using page::Page;
using page::PageType;
using test::bytes_of;

// A leaf with cells "a" -> "1" and "b" -> "22" placed by hand: cell 0 at
// `first`, cell 1 at `second` (each cell is 7 + 1 + value bytes).
Page leaf_at(std::uint16_t first, std::uint16_t second) {
  Page p(1, PageType::Leaf, 1);
  const auto put = [&](std::uint16_t at, const char* key, const char* value) {
    const auto cell = page::leaf_node::build_cell(bytes_of(key), page::ValueType::Inline, bytes_of(value));
    std::copy(cell.begin(), cell.end(), p.bytes().begin() + at);
  };
  put(first, "a", "1");
  put(second, "b", "22");
  p.set_cell_count(2);
  p.set_cell_pointer(0, first);
  p.set_cell_pointer(1, second);
  p.set_cell_area_start(std::min(first, second));
  return p;
}

TEST(VerifiedWalk, CellDecodersCheckBoundsAndOverlap) {
  EXPECT_TRUE(leaf_cells_checked(Page(1, PageType::Leaf, 1))->empty());
  EXPECT_TRUE(branch_cells_checked(Page(1, PageType::Branch, 1))->empty());

  // Cell 0 covers 9 bytes: [8000, 8009).
  const auto touching = leaf_cells_checked(leaf_at(8000, 8009));
  ASSERT_TRUE(touching);
  ASSERT_EQ(touching->size(), 2u);
  const Page ok = leaf_at(8000, 8009);
  EXPECT_EQ(test::text_of((*touching)[1].key(ok)), "b");
  EXPECT_EQ(test::text_of((*touching)[1].value(ok)), "22");

  struct Case {
    const char* name;
    std::function<void(Page&)> edit;
  };
  const Case refused[] = {
      {"cells overlapping by one byte", [](Page& p) { p = leaf_at(8000, 8008); }},
      {"more than 4048 cells", [](Page& p) { p.set_cell_count(4049); }},
      {"a cell area start inside the slot array", [](Page& p) { p.set_cell_area_start(64 + 2 * 2 - 1); }},
      {"a slot below the cell area start", [](Page& p) { p.set_cell_area_start(8001); }},
      {"a value running past the body", [](Page& p) { platform::store_le<std::uint32_t>(p.bytes(), 8009 + 2, 200); }},
      {"a key leaving no room for the type byte",
       [](Page& p) { platform::store_le<std::uint16_t>(p.bytes(), 8009, 8160 - 8009 - 6); }},
      {"a value type of 3", [](Page& p) { p.bytes()[8009 + 7] = 3; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Page p = leaf_at(8000, 8009);
    c.edit(p);
    auto cells = leaf_cells_checked(p);
    ASSERT_FALSE(cells);
    EXPECT_TRUE(cells.error().is<StorageError::DatabaseCorrupted>());
  }

  Page branch(2, PageType::Branch, 1);
  ASSERT_TRUE(page::branch_node::insert_separator(branch, 0, 5, bytes_of("m"), 6));
  const auto cells = branch_cells_checked(branch);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0].child, 5u);
  platform::store_le<std::uint16_t>(branch.bytes(), branch.cell_pointer(0) + 4, 100);
  EXPECT_FALSE(branch_cells_checked(branch));
}

}  // namespace
}  // namespace roz::txn::copy
