#include "page/leaf_node.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support/page_fixtures.h"
#include "support/seed.h"

namespace roz::page {
namespace {

using test::bytes_of;
using test::text_of;

Page make_leaf(PageId id, const std::vector<std::pair<std::string, std::string>>& entries) {
  Page page(id, PageType::Leaf, 1);
  for (const auto& [k, v] : entries) {
    EXPECT_TRUE(leaf_node::insert_at(page, page.cell_count(), bytes_of(k), ValueType::Inline, bytes_of(v)));
  }
  return page;
}

std::map<std::string, std::string> contents(const Page& page) {
  std::map<std::string, std::string> out;
  const auto cells = leaf_node::decode_checked(page);
  EXPECT_TRUE(cells.has_value()) << cells.error();
  if (!cells) return out;
  for (const auto& c : *cells) out[text_of(c.key)] = text_of(c.value);
  return out;
}

// A leaf filled to exactly `free` free bytes, of which all but 6 lie in a
// hole left by a deleted cell, so that any cell larger than the gap needs a
// compaction.
Page leaf_with_hole(std::size_t free) {
  Page page(1, PageType::Leaf, 1);
  test::fill_leaf_to_free(page, free);
  const std::size_t hole = free - 8;  // cell size; with its slot free - 6
  const std::string key = "~~";
  EXPECT_TRUE(leaf_node::insert_at(page, page.cell_count(), bytes_of(key), ValueType::Inline,
                                   bytes_of(std::string(hole - 9, 'h'))));
  leaf_node::delete_cell_at(page, page.cell_count() - 1);
  EXPECT_EQ(page.free_bytes(), free);
  EXPECT_EQ(page.gap_for_one_more_slot(), 6u);
  return page;
}

TEST(LeafNode, Search) {
  const Page page = make_leaf(1, {{"b", "1"}, {"d", "2"}, {"f", "3"}});
  struct Case {
    const char* key;
    bool found;
    std::size_t index;
  };
  const Case cases[] = {{"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"d", true, 1},
                        {"e", false, 2}, {"f", true, 2}, {"g", false, 3}, {"", false, 0}, {"ff", false, 3}};
  for (const auto& c : cases) {
    const auto r = leaf_node::search(page, bytes_of(c.key));
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.index, c.index) << c.key;
  }
  EXPECT_EQ(leaf_node::search(Page(2, PageType::Leaf, 1), bytes_of("x")).index, 0u);
}

TEST(LeafNode, CellSizeAndDeletionAccounting) {
  Page page = make_leaf(1, {{std::string(10, 'k'), std::string(100, 'v')}});
  EXPECT_EQ(page.free_bytes(), 8096 - 117 - 2);
  EXPECT_EQ(page.cell_area_start(), 8160 - 117);
  leaf_node::delete_cell_at(page, 0);
  EXPECT_EQ(page.free_bytes(), 8096);
  EXPECT_EQ(page.cell_area_start(), 8160 - 117);
}

TEST(LeafNode, InsertAtTheFreeSpaceBoundary) {
  const std::string value(40, 'x');  // key "a": s = 7 + 1 + 40 = 48
  for (std::size_t free : {50u, 49u}) {
    Page page = leaf_with_hole(free);
    const Page before = page;
    const bool inserted = leaf_node::insert_at(page, 0, bytes_of("a"), ValueType::Inline, bytes_of(value));
    EXPECT_EQ(inserted, free == 50);
    if (inserted) {
      EXPECT_EQ(page.free_bytes(), 0);
      EXPECT_EQ(leaf_node::verify(page), std::nullopt);
      EXPECT_EQ(text_of(leaf_node::cell_at(page, 0).value), value);
    } else {
      EXPECT_EQ(page, before);
    }
  }
}

TEST(LeafNode, UpsertThatDoesNotFitDropsTheOldCell) {
  Page page(1, PageType::Leaf, 1);
  ASSERT_TRUE(leaf_node::insert_at(page, 0, bytes_of("a"), ValueType::Inline, bytes_of("old")));
  test::fill_leaf_to_free(page, 0);
  EXPECT_FALSE(leaf_node::upsert(page, bytes_of("a"), ValueType::Inline, bytes_of("longer")));
  EXPECT_FALSE(leaf_node::search(page, bytes_of("a")).found);
  EXPECT_EQ(leaf_node::verify(page), std::nullopt);

  // The same length fits in place even on a full page.
  Page full(1, PageType::Leaf, 1);
  ASSERT_TRUE(leaf_node::insert_at(full, 0, bytes_of("a"), ValueType::Inline, bytes_of("old")));
  test::fill_leaf_to_free(full, 0);
  EXPECT_TRUE(leaf_node::replace_at(full, 0, bytes_of("a"), ValueType::Inline, bytes_of("new")));
  EXPECT_EQ(text_of(leaf_node::cell_at(full, 0).value), "new");
}

TEST(LeafNode, OverwriteValueOnlyWithTheSameLength) {
  Page page = make_leaf(1, {{"k", "abcd"}});
  const Page before = page;
  EXPECT_FALSE(leaf_node::overwrite_value(page, 0, ValueType::Inline, bytes_of("abcde")));
  EXPECT_EQ(page, before);
  EXPECT_TRUE(leaf_node::overwrite_value(page, 0, ValueType::Tombstone, bytes_of("wxyz")));
  const auto cell = leaf_node::cell_at(page, 0);
  EXPECT_EQ(cell.value_type, ValueType::Tombstone);
  EXPECT_EQ(text_of(cell.value), "wxyz");
  EXPECT_EQ(page.cell_area_start(), before.cell_area_start());
  EXPECT_EQ(page.free_bytes(), before.free_bytes());
}

TEST(LeafNode, InsertHinted) {
  struct Case {
    const char* name;
    std::size_t hint;
    const char* key;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"append", 3, "g", {"b", "d", "f", "g"}},
      {"middle", 1, "c", {"b", "c", "d", "f"}},
      {"front", 0, "a", {"a", "b", "d", "f"}},
      {"left neighbour equal", 2, "d", {"b", "d", "f"}},
      {"hint too far right", 3, "c", {"b", "c", "d", "f"}},
      {"hint beyond count", 9, "e", {"b", "d", "e", "f"}},
      {"right neighbour not greater", 1, "e", {"b", "d", "e", "f"}},
  };
  for (const auto& c : cases) {
    Page page = make_leaf(1, {{"b", "1"}, {"d", "2"}, {"f", "3"}});
    ASSERT_TRUE(leaf_node::insert_hinted(page, c.hint, bytes_of(c.key), ValueType::Inline, bytes_of("new")))
        << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : contents(page)) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(contents(page)[c.key], "new") << c.name;
  }
}

TEST(LeafNode, StrictDecodeFailures) {
  const auto ref = [](PageId first, std::uint32_t len) {
    const auto bytes = leaf_node::encode_overflow_ref({first, len});
    return std::string(bytes.begin(), bytes.end());
  };
  struct Entry {
    std::string key;
    ValueType type;
    std::string value;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"short reference", {{"a", ValueType::Overflow, "1234567"}},
       "leaf cell 0 overflow reference has 7 bytes instead of 8"},
      {"first page 0", {{"a", ValueType::Overflow, ref(0, 10)}},
       "leaf cell 0 overflow reference has invalid first page page:0"},
      {"first page invalid", {{"a", ValueType::Overflow, ref(0xFFFFFFFF, 10)}},
       "leaf cell 0 overflow reference has invalid first page page:4294967295"},
      {"length above max", {{"a", ValueType::Overflow, ref(3, 1073741825)}},
       "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {"length at max", {{"a", ValueType::Overflow, ref(3, 1073741824)}}, std::nullopt},
      {"first reference failure kept",
       {{"a", ValueType::Overflow, ref(3, 1073741825)}, {"b", ValueType::Overflow, "x"}},
       "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {"order before reference", {{"b", ValueType::Overflow, "x"}, {"a", ValueType::Inline, ""}},
       "leaf keys 0 and 1 are not strictly ordered"},
      {"tombstone", {{"a", ValueType::Tombstone, ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Page page(6, PageType::Leaf, 1);
    for (const auto& e : c.entries) {
      ASSERT_TRUE(page.append_cell(leaf_node::build_cell(bytes_of(e.key), e.type, bytes_of(e.value))));
    }
    EXPECT_EQ(leaf_node::verify(page), c.message) << c.name;
    EXPECT_EQ(page.validate(6).has_value(), !c.message.has_value()) << c.name;
  }
}

TEST(LeafNode, StrictDecodeCellBoundsComeFirst) {
  // An earlier cell's reference failure waits; a later bad type byte ends
  // the decode at once.
  Page page(6, PageType::Leaf, 1);
  ASSERT_TRUE(page.append_cell(leaf_node::build_cell(bytes_of("a"), ValueType::Overflow, bytes_of("1234567"))));
  ASSERT_TRUE(page.append_cell(leaf_node::build_cell(bytes_of("b"), ValueType::Inline, bytes_of("v"))));
  page.bytes()[page.cell_pointer(1) + 7] = 3;
  EXPECT_EQ(leaf_node::verify(page), "leaf cell 1 has invalid value type 3");
  EXPECT_EQ(leaf_node::cell_at(page, 1).value_type, ValueType::Inline);

  struct Case {
    const char* name;
    std::uint16_t offset;
    std::uint16_t key_len;
    std::uint32_t value_len;
    std::string message;
  };
  const Case cases[] = {
      {"header", 8155, 0, 0, "leaf cell 0 header ends at 8161, beyond page body 8160"},
      {"key", 8150, 4, 0, "leaf cell 0 key ends at 8160, leaving no value type byte"},
      {"value", 8150, 1, 3, "leaf cell 0 value ends at 8161, beyond page body 8160"},
      {"huge value", 8150, 1, 0xFFFFFFFF, "leaf cell 0 value ends at 4294975453, beyond page body 8160"},
  };
  for (const auto& c : cases) {
    Page bad(6, PageType::Leaf, 1);
    bad.set_cell_count(1);
    bad.set_cell_area_start(8150);
    bad.set_cell_pointer(0, c.offset);
    if (c.offset + 6 <= 8160) {
      platform::store_le<std::uint16_t>(bad.bytes(), c.offset, c.key_len);
      platform::store_le<std::uint32_t>(bad.bytes(), c.offset + 2, c.value_len);
    }
    EXPECT_EQ(leaf_node::verify(bad), c.message) << c.name;
  }
}

// Random upserts, deletes, hinted inserts and replacements against a map,
// on one page, with the page re-validated after every step.
TEST(LeafNode, RandomEditsMatchAModel) {
  const std::uint64_t seed = test::storage_seed("LeafNode.RandomEditsMatchAModel");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Page page(1, PageType::Leaf, 1);
  std::map<std::string, std::string> model;
  for (int step = 0; step < 5000; ++step) {
    const std::string key = test::numbered_key("", rng() % 200);
    const std::string value(rng() % 300, static_cast<char>('a' + rng() % 26));
    const auto found = leaf_node::search(page, bytes_of(key));
    switch (rng() % 5) {
      case 0:
        if (leaf_node::upsert(page, bytes_of(key), ValueType::Inline, bytes_of(value))) {
          model[key] = value;
        } else {
          model.erase(key);
        }
        break;
      case 1:
        if (found.found) {
          leaf_node::delete_at(page, found.index);
          model.erase(key);
        }
        break;
      case 2: {
        const std::size_t hint = rng() % (page.cell_count() + 2);
        if (leaf_node::insert_hinted(page, hint, bytes_of(key), ValueType::Inline, bytes_of(value))) {
          model[key] = value;
        } else {
          model.erase(key);
        }
        break;
      }
      case 3:
        if (found.found) {
          if (leaf_node::replace_at(page, found.index, bytes_of(key), ValueType::Inline, bytes_of(value))) {
            model[key] = value;
          } else {
            model.erase(key);
          }
        }
        break;
      case 4: {
        // A random subset of the slots at once, as a batch erase removes a
        // run of keys from a leaf.
        std::vector<std::uint16_t> slots;
        const std::uint64_t keep = 1 + rng() % 4;
        for (std::uint16_t i = 0; i < page.cell_count(); ++i) {
          if (rng() % keep != 0) continue;
          slots.push_back(i);
          model.erase(text_of(leaf_node::cell_at(page, i).key));
        }
        leaf_node::delete_slots(page, slots);
        break;
      }
    }
    ASSERT_TRUE(page.validate(1).has_value()) << "step " << step << ": " << leaf_node::verify(page).value_or("");
    ASSERT_EQ(contents(page), model) << "step " << step;
  }
}

}  // namespace
}  // namespace roz::page
