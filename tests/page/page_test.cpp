#include "page/page.h"

#include <random>

#include <gtest/gtest.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "support/page_fixtures.h"
#include "support/seed.h"

namespace roz::page {
namespace {

using io::StorageError;
using test::bytes_of;

// A leaf page with one cell: key of 3 bytes and value of 10, 20 bytes.
Page one_cell_leaf(PageId id) {
  Page page(id, PageType::Leaf, 1);
  EXPECT_TRUE(leaf_node::insert_at(page, 0, bytes_of("abc"), ValueType::Inline, bytes_of("0123456789")));
  return page;
}

TEST(Page, FreshPageHeaderAndValidation) {
  const Page page(5, PageType::Leaf, 42);
  EXPECT_EQ(page.page_id(), 5u);
  EXPECT_EQ(page.page_type_raw(), 2);
  EXPECT_EQ(page.txn_id(), 42u);
  EXPECT_EQ(page.cell_count(), 0);
  EXPECT_EQ(page.cell_area_start(), 8160);
  EXPECT_EQ(page.free_bytes(), 8096);
  EXPECT_EQ(page.right_child(), 0u);
  EXPECT_TRUE(page.verify_checksum());
  EXPECT_TRUE(page.validate(5).has_value());
  const auto wrong = page.validate(6);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<StorageError::DatabaseCorrupted>());
}

TEST(Page, ChecksumCoversEveryByteFromEight) {
  const Page fresh(3, PageType::Branch, 9);
  for (std::size_t at : {0ul, 7ul, 8ul, 12ul, 36ul, 63ul, 64ul, 8159ul}) {
    Page page = fresh;
    page.bytes()[at] ^= 0x01;
    EXPECT_FALSE(page.verify_checksum()) << "byte " << at;
  }
}

TEST(Page, InvalidPageTypesNameTypeAndPage) {
  for (std::uint16_t type : {0, 5, 0xFFFF}) {
    Page page(4, PageType::Leaf, 1);
    platform::store_le<std::uint16_t>(page.bytes(), kPageTypeOffset, type);
    const auto result = page.validate(4);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid page type " + std::to_string(type) + " on page:4");
  }
}

TEST(Page, OverflowAndPendingFreePagesSkipCellRules) {
  for (PageType type : {PageType::Overflow, PageType::PendingFree}) {
    Page page(8, type, 1);
    page.set_cell_count(9999);  // nonsense a cell page would be refused for
    page.set_free_bytes(1);
    EXPECT_TRUE(page.validate(8).has_value());
    EXPECT_FALSE(page.validate(7).has_value());
  }
}

TEST(Page, FreeBytesCountHolesUntilCompaction) {
  Page page = one_cell_leaf(1);
  EXPECT_EQ(page.free_bytes(), 8096 - 2 - 20);
  EXPECT_EQ(page.cell_area_start(), 8140);
  leaf_node::delete_cell_at(page, 0);
  EXPECT_EQ(page.free_bytes(), 8096);
  EXPECT_EQ(page.cell_area_start(), 8140);
  EXPECT_TRUE(page.validate(1).has_value());
  leaf_node::compact_cells(page);
  EXPECT_EQ(page.cell_area_start(), 8160);
}

TEST(Page, AppendNeverCompacts) {
  Page page(1, PageType::Leaf, 1);
  const auto cell = leaf_node::build_cell(bytes_of("k"), ValueType::Inline, std::vector<std::uint8_t>(92, 7));
  ASSERT_EQ(cell.size(), 100u);
  // Leave a 200-byte hole and a gap of exactly 99 for one more slot.
  test::fill_leaf_to_free(page, 301);
  const auto hole = leaf_node::build_cell(bytes_of("~~"), ValueType::Inline, std::vector<std::uint8_t>(191, 1));
  ASSERT_TRUE(page.append_cell(hole));
  leaf_node::delete_cell_at(page, page.cell_count() - 1);
  ASSERT_EQ(page.gap_for_one_more_slot(), 99u);
  ASSERT_GE(page.free_bytes(), cell.size() + 2);

  const Page before = page;
  EXPECT_FALSE(page.append_cell(cell));
  EXPECT_EQ(page, before);
}

TEST(Page, CompactionKeepsSlotOrderAndContents) {
  Page page(2, PageType::Leaf, 1);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto key = test::numbered_key("k", i);
    ASSERT_TRUE(leaf_node::insert_at(page, i, bytes_of(key), ValueType::Inline, bytes_of(std::string(i * 3, 'x'))));
  }
  leaf_node::delete_cell_at(page, 1);
  leaf_node::delete_cell_at(page, 3);
  const auto before = leaf_node::decode_checked(page);
  ASSERT_TRUE(before.has_value());
  std::vector<std::vector<std::uint8_t>> cells;
  for (std::size_t i = 0; i < page.cell_count(); ++i) cells.push_back(leaf_node::copy_cell(page, i));
  const std::uint16_t free = page.free_bytes();

  leaf_node::compact_cells(page);
  EXPECT_EQ(page.free_bytes(), free);
  EXPECT_EQ(page.cell_area_start(), 64 + 2 * page.cell_count() + free);
  for (std::size_t i = 0; i < page.cell_count(); ++i) {
    EXPECT_EQ(leaf_node::copy_cell(page, i), cells[i]);
    if (i > 0) {
      EXPECT_LT(page.cell_pointer(i), page.cell_pointer(i - 1));
    }
  }
  EXPECT_EQ(page.cell_pointer(0) + leaf_node::cell_size(page, page.cell_pointer(0)), 8160u);
  EXPECT_TRUE(page.validate(2).has_value());

  Page rebuilt(2, PageType::Leaf, 1);
  rebuild_cells(rebuilt, cells);
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(rebuilt.cell_pointer(i), page.cell_pointer(i));
  EXPECT_EQ(rebuilt.free_bytes(), free);
}

TEST(Page, LayoutAndExtentFailures) {
  struct Case {
    const char* name;
    void (*damage)(Page&);
    std::string message;
  };
  const Case cases[] = {
      {"free bytes short", [](Page& p) { p.set_free_bytes(8070); },
       "free-space accounting records 8070 bytes, expected 8074"},
      {"slot at body end", [](Page& p) { p.set_cell_pointer(0, 8160); },
       "cell 0 offset 8160 lies outside cell area 8140..8160"},
      {"empty area with a slot", [](Page& p) { p.set_cell_area_start(8160); },
       "cell 0 offset 8140 lies outside cell area 8160..8160"},
      {"area below slot array", [](Page& p) { p.set_cell_area_start(65); },
       "cell area starts at 65, outside 66..=8160"},
      {"area beyond body", [](Page& p) { p.set_cell_area_start(8161); },
       "cell area starts at 8161, outside 66..=8160"},
      {"too many slots", [](Page& p) { p.set_cell_count(4049); },
       "cell pointer array ends at 8162, beyond page body 8160"},
      {"4048 slots", [](Page& p) {
         p.set_cell_count(4048);
         p.set_cell_area_start(8160);
       },
       "cell 0 offset 8140 lies outside cell area 8160..8160"},
      {"two slots one cell", [](Page& p) {
         p.set_cell_count(2);
         p.set_cell_pointer(1, p.cell_pointer(0));
         p.set_free_bytes(8096 - 4 - 40);
       },
       "cells 0 and 1 overlap at byte 8140"},
  };
  for (const auto& c : cases) {
    Page page = one_cell_leaf(3);
    c.damage(page);
    const auto decoded = leaf_node::decode_checked(page);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.message) << c.name;
    const auto validated = page.validate(3);
    ASSERT_FALSE(validated.has_value()) << c.name;
    EXPECT_TRUE(validated.error().is<StorageError::DatabaseCorrupted>()) << c.name;
  }
}

TEST(Page, OverlapIsFoundWhateverTheSlotOrder) {
  // Three 20-byte cells at 8140, 8120, 8100; the last one's value length is
  // grown by 5 so that it reaches into its neighbour. The slots run
  // descending as written, then shuffled so that the extents must be sorted.
  Page page(1, PageType::Leaf, 1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(leaf_node::insert_at(page, i, bytes_of(test::numbered_key("", i)), ValueType::Inline,
                                     bytes_of("123456789")));
  }
  ASSERT_EQ(page.cell_pointer(2), 8100);
  platform::store_le<std::uint32_t>(page.bytes(), 8102, 14);
  EXPECT_EQ(leaf_node::decode_checked(page).error(), "cells 2 and 1 overlap at byte 8120");

  Page shuffled = page;
  std::array<std::uint8_t, 20> tmp;
  std::copy_n(shuffled.bytes().begin() + 8140, 20, tmp.begin());
  std::copy_n(shuffled.bytes().begin() + 8120, 20, shuffled.bytes().begin() + 8140);
  std::copy_n(tmp.begin(), 20, shuffled.bytes().begin() + 8120);
  shuffled.set_cell_pointer(0, 8120);
  shuffled.set_cell_pointer(1, 8140);
  EXPECT_EQ(leaf_node::decode_checked(shuffled).error(), "cells 2 and 0 overlap at byte 8120");
}

// The load-time check (is_valid, behind validate) and the strict decoders
// agree on random leaves and branches, whole and with random damage: keys
// of every length with shared prefixes, overflow cells, children in any
// order, cells in any address order and in either direction.
TEST(Page, FastValidationAgreesWithTheStrictDecoders) {
  const std::uint64_t seed = test::storage_seed("Page.FastValidationAgreesWithTheStrictDecoders");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto random_key = [&] {
    std::string key(rng() % 3 == 0 ? "shared-prefix/" : "");
    key.resize(key.size() + rng() % 20);
    for (std::size_t i = key.size() - key.size() % 20; i < key.size(); ++i) key[i] = static_cast<char>(rng() % 4);
    return key;
  };
  int agreed_invalid = 0;
  for (int round = 0; round < test::rounds(400); ++round) {
    const bool leaf = round % 2 == 0;
    Page page(7, leaf ? PageType::Leaf : PageType::Branch, 1);
    for (int i = 0, n = static_cast<int>(rng() % 120); i < n; ++i) {
      const std::string key = random_key();
      if (leaf) {
        const bool overflow = rng() % 5 == 0;
        const auto ref = leaf_node::encode_overflow_ref({static_cast<PageId>(1 + rng() % 50), 5000});
        const std::string value(rng() % 40, 'v');
        (void)leaf_node::upsert(page, bytes_of(key), overflow ? ValueType::Overflow : ValueType::Inline,
                                overflow ? std::span<const std::uint8_t>(ref) : bytes_of(value));
        if (rng() % 4 == 0 && page.cell_count() > 0) leaf_node::delete_at(page, rng() % page.cell_count());
      } else {
        // Separators stay distinct; child ids are drawn at random.
        const std::size_t at = branch_node::search(page, bytes_of(key));
        if (at > 0 && compare_keys(bytes_of(key), branch_node::cell_at(page, at - 1).key) == 0) continue;
        (void)branch_node::insert_separator(page, at, static_cast<PageId>(rng() % 400), bytes_of(key),
                                            static_cast<PageId>(rng() % 400));
      }
    }
    // The cells' addresses as the edits left them (any order), after a
    // compaction (each cell below the one of the slot before), or laid out
    // the other way round (each above it).
    const std::size_t size_order = rng() % 3;
    if (size_order > 0) leaf ? leaf_node::compact_cells(page) : branch_node::compact_cells(page);
    if (size_order == 2) {
      const std::size_t n = page.cell_count();
      std::vector<std::vector<std::uint8_t>> cells;
      for (std::size_t i = n; i-- > 0;) {
        const std::uint16_t at = page.cell_pointer(i);
        const std::size_t size = leaf ? leaf_node::cell_size(page, at) : branch_node::cell_size(page, at);
        cells.emplace_back(page.bytes().begin() + at, page.bytes().begin() + at + size);
      }
      rebuild_cells(page, cells);
      for (std::size_t i = 0; i < n / 2; ++i) {
        const std::uint16_t low = page.cell_pointer(i);
        page.set_cell_pointer(i, page.cell_pointer(n - 1 - i));
        page.set_cell_pointer(n - 1 - i, low);
      }
    }
    const auto agree = [&](const char* what) {
      const bool strict = leaf ? !leaf_node::verify(page) : !branch_node::verify(page);
      const bool fast = leaf ? leaf_node::is_valid(page) : branch_node::is_valid(page);
      ASSERT_EQ(fast, strict) << what << " round " << round << ": "
                              << (leaf ? leaf_node::verify(page) : branch_node::verify(page)).value_or("valid");
      agreed_invalid += !strict;
    };
    agree("built");
    // Damage: a flipped bit or a rewritten u16 anywhere past the ids; a
    // cell grown into its neighbour with the free bytes still adding up;
    // an overflow reference to page 0 or 0xFFFFFFFF, or too long.
    for (int d = 0, damages = 1 + static_cast<int>(rng() % 3); d < damages; ++d) {
      const std::size_t at = 24 + rng() % (kPageSize - 25);
      // An earlier damage may have rewritten the count or the pointers: only
      // a slot inside the page body and a cell whose header lies inside the
      // page are damaged further.
      const std::size_t n = page.cell_count() <= kMaxSlots ? page.cell_count() : 0;
      std::size_t cell = n == 0 ? 0 : page.cell_pointer(rng() % n);
      if (cell + 8 > kPageSize) cell = 0;
      switch (rng() % 4) {
        case 0: page.bytes()[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: platform::store_le<std::uint16_t>(page.bytes(), at, static_cast<std::uint16_t>(rng() % 9000)); break;
        case 2:
          if (n > 0 && cell > 0 && leaf && page.free_bytes() >= 3) {
            const std::size_t len_at = cell + 2;
            platform::store_le<std::uint32_t>(page.bytes(), len_at,
                                              platform::load_le<std::uint32_t>(page.bytes(), len_at) + 3);
            page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() - 3));
          }
          break;
        case 3:
          if (n > 0 && cell > 0 && leaf) {
            const std::size_t type_at = cell + 6 + platform::load_le<std::uint16_t>(page.bytes(), cell);
            if (type_at + 9 <= kPageSize && page.bytes()[type_at] == 1) {
              const std::uint32_t bad[] = {0, io::kInvalidPageId};
              if (rng() % 3 == 0) {
                platform::store_le<std::uint32_t>(page.bytes(), type_at + 5, leaf_node::kMaxValueLength + 1);
              } else {
                platform::store_le<std::uint32_t>(page.bytes(), type_at + 1, bad[rng() % 2]);
              }
            }
          }
          break;
      }
    }
    agree("damaged");
  }
  EXPECT_GT(agreed_invalid, test::rounds(400) / 10);
}

TEST(Page, MakeMutCopiesOnlySharedBlocks) {
  SharedPage entry = std::make_shared<Page>(1, PageType::Leaf, 1);
  Page* original = entry.get();
  make_mut(entry).set_right_child(5);
  EXPECT_EQ(entry.get(), original);

  const SharedPage reader = entry;
  make_mut(entry).set_right_child(6);
  EXPECT_NE(entry.get(), original);
  EXPECT_EQ(reader->right_child(), 5u);
  EXPECT_EQ(entry->right_child(), 6u);
  EXPECT_EQ(entry->page_id(), 1u);
}

}  // namespace
}  // namespace roz::page
