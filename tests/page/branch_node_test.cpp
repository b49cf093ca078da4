#include "page/branch_node.h"

#include <gtest/gtest.h>

#include "support/page_fixtures.h"

namespace roz::page {
namespace {

using test::bytes_of;
using test::text_of;

struct Sep {
  std::string key;
  PageId child;
};

Page make_branch(PageId id, const std::vector<Sep>& seps, PageId right) {
  Page page(id, PageType::Branch, 1);
  for (const auto& s : seps) EXPECT_TRUE(page.append_cell(branch_node::build_cell(s.child, bytes_of(s.key))));
  page.set_right_child(right);
  return page;
}

std::vector<PageId> children_of(const Page& page) {
  std::vector<PageId> out;
  for (std::size_t i = 0; i <= page.cell_count(); ++i) out.push_back(branch_node::child_at(page, i));
  return out;
}

std::vector<std::string> keys_of(const Page& page) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < page.cell_count(); ++i) out.push_back(text_of(branch_node::cell_at(page, i).key));
  return out;
}

// Appends separators "~" + counter (+ padding) with children 1000, 1001, ...
// until the free bytes equal `target`.
void fill_branch_to_free(Page& page, std::size_t target) {
  while (page.free_bytes() > target) {
    const std::size_t remaining = page.free_bytes() - target;
    const std::size_t cost = remaining > 600 ? 300 : (remaining > 300 ? remaining / 2 : remaining);
    ASSERT_GE(cost, 8u + 5u);
    const auto n = static_cast<std::uint32_t>(page.cell_count());
    const std::string key = test::numbered_key("~", n) + std::string(cost - 8 - 5, 'p');
    ASSERT_TRUE(page.append_cell(branch_node::build_cell(1000 + n, bytes_of(key))));
  }
}

TEST(BranchNode, SearchPicksTheChildRightOfAnEqualSeparator) {
  const Page page = make_branch(1, {{"b", 10}, {"d", 20}}, 30);
  const std::pair<const char*, std::size_t> cases[] = {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}, {"z", 2}, {"", 0},
                                                       {"bb", 1}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(branch_node::search(page, bytes_of(key)), expected) << key;
  EXPECT_EQ(branch_node::child_at(page, 2), 30u);

  const Page empty = make_branch(2, {}, 7);
  EXPECT_EQ(branch_node::search(empty, bytes_of("x")), 0u);
  EXPECT_EQ(branch_node::child_at(empty, 0), 7u);
}

TEST(BranchNode, InsertSeparatorRedirectsTheSplitChild) {
  struct Case {
    std::size_t position;
    std::string key;
    std::vector<std::string> keys;
    std::vector<PageId> children;
  };
  // Children 10, 20, 30 under separators b, d; the child at `position`
  // splits into 41 (left) and 42 (right).
  const Case cases[] = {
      {0, "a", {"a", "b", "d"}, {41, 42, 20, 30}},
      {1, "c", {"b", "c", "d"}, {10, 41, 42, 30}},
      {2, "e", {"b", "d", "e"}, {10, 20, 41, 42}},
      {5, "e", {"b", "d", "e"}, {10, 20, 41, 42}},
  };
  for (const auto& c : cases) {
    Page page = make_branch(1, {{"b", 10}, {"d", 20}}, 30);
    ASSERT_TRUE(branch_node::insert_separator(page, c.position, 41, bytes_of(c.key), 42));
    EXPECT_EQ(keys_of(page), c.keys) << c.position;
    EXPECT_EQ(children_of(page), c.children) << c.position;
    EXPECT_EQ(page.free_bytes(), 8096 - 3 * (8 + 1));
    EXPECT_TRUE(page.validate(1).has_value()) << c.position;
  }
}

TEST(BranchNode, InsertSeparatorAtTheFreeSpaceBoundary) {
  const std::string key(20, '~');  // sorts last; needs k + 8 = 28 free bytes
  for (std::size_t free : {28u, 27u}) {
    Page page(1, PageType::Branch, 1);
    page.set_right_child(999);
    // Filled to `free`, of which a 22-byte hole (a 20-byte cell and its
    // slot) left by a removed separator: the gap is only 6 bytes.
    fill_branch_to_free(page, free);
    ASSERT_TRUE(page.append_cell(branch_node::build_cell(5000, bytes_of(std::string(14, '~')))));
    branch_node::remove_child(page, page.cell_count() - 1);
    ASSERT_EQ(page.free_bytes(), free);
    ASSERT_LT(page.gap_for_one_more_slot(), key.size() + 6);
    ASSERT_TRUE(page.validate(1).has_value());

    const Page before = page;
    const bool inserted = branch_node::insert_separator(page, page.cell_count(), 3001, bytes_of(key), 3002);
    EXPECT_EQ(inserted, free == 28);
    if (inserted) {
      EXPECT_EQ(page.free_bytes(), 0);
      EXPECT_EQ(branch_node::verify(page), std::nullopt);
      EXPECT_EQ(text_of(branch_node::cell_at(page, page.cell_count() - 1).key), key);
      EXPECT_EQ(page.right_child(), 3002u);
    } else {
      EXPECT_EQ(page, before);
    }
  }
}

TEST(BranchNode, RemoveChild) {
  Page one = make_branch(1, {{"m", 10}}, 20);
  branch_node::remove_child(one, 1);
  EXPECT_EQ(one.cell_count(), 0);
  EXPECT_EQ(one.right_child(), 10u);
  EXPECT_EQ(one.free_bytes(), 8096);
  EXPECT_TRUE(one.validate(1).has_value());

  Page three = make_branch(1, {{"b", 10}, {"d", 20}, {"f", 30}}, 40);
  branch_node::remove_child(three, 1);
  EXPECT_EQ(keys_of(three), (std::vector<std::string>{"b", "f"}));
  EXPECT_EQ(children_of(three), (std::vector<PageId>{10, 30, 40}));
  EXPECT_TRUE(three.validate(1).has_value());
}

TEST(BranchNode, StrictDecodeFailures) {
  struct Case {
    const char* name;
    std::vector<Sep> seps;
    PageId right;
    std::string message;
  };
  const Case cases[] = {
      {"right child repeats cell 0", {{"b", 10}, {"d", 20}}, 10, "branch child duplicates page page:10"},
      {"cell 2 points back", {{"b", 10}, {"d", 20}, {"f", 9}}, 30, "branch child 2 points back to page page:9"},
      {"invalid right child", {{"b", 10}}, 0xFFFFFFFF, "branch child 1 is invalid"},
      {"first bad child wins", {{"b", 9}, {"d", 0xFFFFFFFF}}, 30, "branch child 0 points back to page page:9"},
      {"equal separators", {{"b", 10}, {"b", 20}}, 30, "branch separator keys 0 and 1 are not strictly ordered"},
      {"falling separators", {{"b", 10}, {"d", 20}, {"c", 25}}, 30,
       "branch separator keys 1 and 2 are not strictly ordered"},
      {"smallest duplicate named", {{"b", 50}, {"d", 7}, {"f", 50}, {"h", 7}}, 60,
       "branch child duplicates page page:7"},
  };
  for (const auto& c : cases) {
    const Page page = make_branch(9, c.seps, c.right);
    const auto decoded = branch_node::decode_checked(page);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.message) << c.name;
    EXPECT_FALSE(page.validate(9).has_value()) << c.name;
  }

  const Page empty = make_branch(9, {}, 0);
  const auto decoded = branch_node::decode_checked(empty);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());

  Page leaf(9, PageType::Leaf, 1);
  EXPECT_EQ(branch_node::decode_checked(leaf).error(), "checked branch decode received page type 2");
}

TEST(BranchNode, StrictDecodeCellBounds) {
  // One cell whose slot is moved to the very end of the body.
  Page header = make_branch(3, {{"k", 10}}, 20);
  header.set_cell_pointer(0, 8155);
  EXPECT_EQ(branch_node::decode_checked(header).error(), "branch cell 0 header ends at 8161, beyond page body 8160");

  Page key = make_branch(3, {{"k", 10}}, 20);
  platform::store_le<std::uint16_t>(key.bytes(), key.cell_pointer(0) + 4, 20);  // key of 20 from 8153
  EXPECT_EQ(branch_node::decode_checked(key).error(), "branch cell 0 key ends at 8179, beyond page body 8160");

  // Bounds come before ordering even when the bad cell is later.
  Page later = make_branch(3, {{"b", 10}, {"a", 11}}, 20);
  later.set_cell_pointer(1, 8157);
  EXPECT_EQ(branch_node::decode_checked(later).error(), "branch cell 1 header ends at 8163, beyond page body 8160");
}

}  // namespace
}  // namespace roz::page
