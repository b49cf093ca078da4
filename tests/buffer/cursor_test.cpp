#include "buffer/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "buffer/tree_walk.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "support/btree_fixture.h"
#include "support/page_fixtures.h"

namespace roz::buffer {
namespace {

using page::Page;
using test::bytes_of;
using test::numbered_key;
using test::text_of;

std::string key_at(const PageMap& pages, const Cursor& c) {
  return text_of(page::leaf_node::cell_at(*pages.find(c.leaf()), c.slot()).key);
}

struct BranchedTree : ::testing::Test {
  test::TestTree tree;
  void SetUp() override {
    // Even keys only, long values: several leaves under a branch root.
    for (std::uint32_t i = 0; i < 3000; i += 2) tree.put(numbered_key("k", i), std::string(120, 'v'));
    ASSERT_GE(tree.state.depth, 2);
  }
};

TEST_F(BranchedTree, SeekLandsOnTheNextEntryAcrossLeaves) {
  ResidentSource source{tree.pages};
  const auto leaves = test::leaf_ids(tree.pages, tree.state.root);
  const Page& first = *tree.pages.find(leaves[0]);
  const std::string last_of_first =
      text_of(page::leaf_node::cell_at(first, first.cell_count() - 1).key);
  // Just above the last key of the first leaf, below the next leaf's first.
  auto c = Cursor::seek(source, tree.state.root, bytes_of(last_of_first + "x"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->valid());
  EXPECT_EQ(c->leaf(), leaves[1]);
  EXPECT_EQ(c->slot(), 0);

  auto exact = Cursor::seek(source, tree.state.root, bytes_of(numbered_key("k", 1000)));
  ASSERT_TRUE(exact && exact->valid());
  EXPECT_EQ(key_at(tree.pages, *exact), numbered_key("k", 1000));
  auto between = Cursor::seek(source, tree.state.root, bytes_of(numbered_key("k", 1001)));
  ASSERT_TRUE(between && between->valid());
  EXPECT_EQ(key_at(tree.pages, *between), numbered_key("k", 1002));

  auto beyond = Cursor::seek(source, tree.state.root, bytes_of("z"));
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(beyond->valid());
}

TEST_F(BranchedTree, ScansEveryEntryInOrder) {
  ResidentSource source{tree.pages};
  auto c = Cursor::seek_first(source, tree.state.root);
  ASSERT_TRUE(c);
  std::uint32_t expected = 0;
  while (c->valid()) {
    ASSERT_EQ(key_at(tree.pages, *c), numbered_key("k", expected));
    expected += 2;
    ASSERT_TRUE(c->next_resident(source));
  }
  EXPECT_EQ(expected, 3000u);
  // Stepping leaf by leaf ends on the last leaf.
  auto leafwise = Cursor::seek_first(source, tree.state.root);
  std::size_t leaves = 1;
  while (*leafwise->next(source)) ++leaves;
  EXPECT_EQ(leaves, test::leaf_ids(tree.pages, tree.state.root).size());
  EXPECT_FALSE(leafwise->valid());
  EXPECT_FALSE(*leafwise->next(source));

  TreeWalk walk(tree.state.root);
  std::vector<PageId> walked;
  auto fetch = [&](PageId id, std::span<const PageId>) -> std::expected<page::SharedPage, io::StorageError> {
    return *tree.pages.entry(id);
  };
  while (true) {
    auto leaf = walk.next(fetch, nullptr);
    ASSERT_TRUE(leaf);
    if (!*leaf) break;
    walked.push_back((*leaf)->page_id());
  }
  EXPECT_EQ(walked, test::leaf_ids(tree.pages, tree.state.root));
}

// Walking backwards, leaf by leaf and slot by slot, from the last entry
// below each of a table of keys: every entry below it, in descending order.
TEST_F(BranchedTree, WalksBackwardsFromBelowAKey) {
  ResidentSource source{tree.pages};
  auto walk_back = [&](std::expected<Cursor, io::StorageError> c) {
    std::vector<std::string> keys;
    EXPECT_TRUE(c);
    while (c && c->valid()) {
      const Page& leaf = *tree.pages.find(c->leaf());
      for (std::size_t slot = c->slot() + 1; slot-- > 0;) {
        keys.push_back(text_of(page::leaf_node::cell_at(leaf, slot).key));
      }
      auto moved = c->prev(source);
      EXPECT_TRUE(moved);
      while (moved && !*moved && !c->path().empty()) moved = c->prev(source);
    }
    return keys;
  };
  auto below = [](std::uint32_t bound) {
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < 3000; i += 2) {
      if (numbered_key("k", i) < numbered_key("k", bound)) keys.push_back(numbered_key("k", i));
    }
    std::reverse(keys.begin(), keys.end());
    return keys;
  };
  for (std::uint32_t bound : {0u, 1u, 2u, 999u, 1000u, 1001u, 2998u, 2999u}) {
    EXPECT_EQ(walk_back(Cursor::seek_before(source, tree.state.root, bytes_of(numbered_key("k", bound)))),
              below(bound))
        << bound;
  }
  EXPECT_EQ(walk_back(Cursor::seek_last(source, tree.state.root)), below(9999));
  EXPECT_EQ(walk_back(Cursor::seek_before(source, tree.state.root, bytes_of("z"))), below(9999));
  EXPECT_TRUE(walk_back(Cursor::seek_before(source, tree.state.root, bytes_of("a"))).empty());
  test::TestTree empty;
  ResidentSource none{empty.pages};
  auto last = Cursor::seek_last(none, empty.state.root);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->valid());
}

TEST(Cursor, EmptyTreeHasNoEntry) {
  test::TestTree tree;
  ResidentSource source{tree.pages};
  auto c = Cursor::seek(source, tree.state.root, bytes_of("a"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->valid());
  auto first = Cursor::seek_first(source, tree.state.root);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->valid());
}

TEST(Cursor, DamagedTreesAreReported) {
  // Root branch 0 -> {leaf 1, branch 2}; branch 2's right child is made to
  // point back at the root, or both branches point at the same leaf.
  auto build = [](PageId loop_target) {
    PageMap pages;
    Page root(0, page::PageType::Branch, 1);
    EXPECT_TRUE(page::branch_node::insert_separator(root, 0, 1, bytes_of("m"), 2));
    Page inner(2, page::PageType::Branch, 1);
    EXPECT_TRUE(page::branch_node::insert_separator(inner, 0, 3, bytes_of("t"), loop_target));
    Page leaf1(1, page::PageType::Leaf, 1);
    EXPECT_TRUE(page::leaf_node::insert_at(leaf1, 0, bytes_of("a"), page::ValueType::Inline, bytes_of("1")));
    Page leaf3(3, page::PageType::Leaf, 1);
    EXPECT_TRUE(page::leaf_node::insert_at(leaf3, 0, bytes_of("n"), page::ValueType::Inline, bytes_of("2")));
    pages.put(0, root);
    pages.put(1, leaf1);
    pages.put(2, inner);
    pages.put(3, leaf3);
    return pages;
  };
  {
    PageMap pages = build(0);
    ResidentSource source{pages};
    auto c = Cursor::seek(source, 0, bytes_of("z"));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is<io::StorageError::DatabaseCorrupted>());
  }
  for (PageId target : {PageId{0}, PageId{1}}) {
    PageMap pages = build(target);
    TreeWalk walk(0);
    auto fetch = [&](PageId id, std::span<const PageId>) -> std::expected<page::SharedPage, io::StorageError> {
      return *pages.entry(id);
    };
    std::expected<page::SharedPage, io::StorageError> r;
    do {
      r = walk.next(fetch, nullptr);
    } while (r && *r);
    ASSERT_FALSE(r) << "target " << target;
    EXPECT_TRUE(r.error().is<io::StorageError::DatabaseCorrupted>());
  }
  {
    PageMap pages = build(1);
    pages.erase(3);
    ResidentSource source{pages};
    auto c = Cursor::seek(source, 0, bytes_of("p"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), io::StorageError(io::StorageError::PageOutOfBounds{3}).message());
  }
}

}  // namespace
}  // namespace roz::buffer
