#include "buffer/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "support/seed.h"
#include "support/btree_fixture.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "support/page_fixtures.h"

namespace roz::buffer::btree {
namespace {

using page::Page;
using page::PageType;
using test::bytes_of;
using test::numbered_key;
using test::TestTree;
using test::text_of;
namespace leaf = page::leaf_node;

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(BTree, RandomInsertsAgreeWithModel) {
  const std::uint64_t seed = test::storage_seed("BTree.RandomInsertsAgreeWithModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TestTree tree;
  std::map<std::string, std::string> model;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 1500; ++i) {
      // Mostly small keys, some near the limits, values from empty to the
      // inline limit; a fifth of the operations replace an existing key.
      std::string key;
      if (!model.empty() && rng() % 5 == 0) {
        auto it = model.lower_bound(random_bytes(rng, 4));
        key = it == model.end() ? model.begin()->first : it->first;
      } else {
        const std::size_t len = rng() % 50 == 0 ? kMaxKeyLength - rng() % 8 : 1 + rng() % 24;
        key = random_bytes(rng, len);
      }
      const std::size_t vlen = rng() % 40 == 0 ? kMaxInlineValue : rng() % 200;
      const std::string value = random_bytes(rng, vlen);
      const bool is_new = !model.contains(key);
      EXPECT_EQ(tree.put(key, value), is_new);
      model[key] = value;
    }
    ASSERT_EQ(test::check_tree(tree.pages, tree.state.root), model);
    EXPECT_EQ(tree.state.entry_count, model.size());
    for (const auto& [k, v] : model) {
      auto got = get_resident(tree.pages, tree.state.root, bytes_of(k));
      ASSERT_TRUE(got && *got);
      ASSERT_EQ(text_of((*got)->bytes), v);
    }
    // Later rounds edit a tree whose pages all belong to an earlier
    // transaction: every change goes through copy-on-write.
    tree.seal(tree.txn_id + 1);
  }
}

TEST(BTree, CopyOnWriteLeavesCommittedPagesAlone) {
  TestTree tree;
  for (std::uint32_t i = 0; i < 400; ++i) tree.put(numbered_key("k", i * 2), std::string(60, 'a'));
  tree.seal(2);
  std::map<PageId, Page> before;
  tree.pages.for_each([&](PageId id, const page::SharedPage& p) { before.emplace(id, *p); });
  std::vector<page::SharedPage> readers;  // a snapshot still holding the pages
  tree.pages.for_each([&](PageId, const page::SharedPage& p) { readers.push_back(p); });

  const PageId old_root = tree.state.root;
  tree.put(numbered_key("k", 100), std::string(60, 'b'));
  EXPECT_NE(tree.state.root, old_root);
  // The old path was copied: its ids are freed, new pages carry txn 2.
  EXPECT_EQ(tree.allocator.freed().size(), static_cast<std::size_t>(tree.state.depth));
  for (const auto& [id, page] : before) EXPECT_EQ(*tree.pages.find(id), page) << "page " << id;
  for (const auto& p : readers) EXPECT_EQ(p->txn_id(), 1u);

  // A second change along the same path edits the copies in place.
  const std::size_t allocated = tree.allocator.allocated().size();
  tree.put(numbered_key("k", 102), std::string(60, 'c'));
  EXPECT_EQ(tree.allocator.allocated().size(), allocated);
  EXPECT_EQ(tree.allocator.freed().size(), static_cast<std::size_t>(tree.state.depth));
}

TEST(BTree, AscendingInsertsTakeTheAppendPath) {
  TestTree tree;
  std::vector<PageId> leaves = test::leaf_ids(tree.pages, tree.state.root);
  std::map<PageId, Page> full;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const std::string key = numbered_key("row", i);
    tree.put(key, std::string(100, 'v'));
    ASSERT_TRUE(tree.state.rightmost_path.present);
    const auto now = test::leaf_ids(tree.pages, tree.state.root);
    if (now.size() != leaves.size()) {
      // A new leaf holds exactly the new key, the previous one is full and
      // stays byte for byte as it was, and the separator is the key.
      const Page& fresh = *tree.pages.find(now.back());
      ASSERT_EQ(fresh.cell_count(), 1u);
      EXPECT_EQ(text_of(leaf::cell_at(fresh, 0).key), key);
      EXPECT_EQ(tree.state.rightmost_path.leaf, now.back());
      const Page& prev = *tree.pages.find(now[now.size() - 2]);
      EXPECT_LT(prev.free_bytes(), 7 + key.size() + 100 + 2);
      full.emplace(now[now.size() - 2], prev);
      const PathStep& parent = tree.state.rightmost_path.steps.back();
      const Page& branch = *tree.pages.find(parent.page);
      EXPECT_EQ(parent.slot, branch.cell_count());
      EXPECT_EQ(text_of(page::branch_node::cell_at(branch, branch.cell_count() - 1).key), key);
      leaves = now;
    }
  }
  for (const auto& [id, page] : full) EXPECT_EQ(*tree.pages.find(id), page);
  EXPECT_GE(tree.state.depth, 2);
  EXPECT_EQ(test::check_tree(tree.pages, tree.state.root).size(), 3000u);
}

TEST(BTree, RootLeafSplitGrowsABranchRoot) {
  TestTree tree;
  const PageId leaf_root = tree.state.root;
  std::uint32_t i = 0;
  while (tree.state.depth == 1) tree.put(numbered_key("k", (i++ * 7919) % 1000), std::string(300, 'x'));
  const Page& root = *tree.pages.find(tree.state.root);
  ASSERT_EQ(root.page_type_raw(), static_cast<std::uint16_t>(PageType::Branch));
  EXPECT_EQ(root.cell_count(), 1u);
  EXPECT_EQ(page::branch_node::child_at(root, 0), leaf_root);
  EXPECT_EQ(tree.state.depth, 2);
  test::check_tree(tree.pages, tree.state.root);
}

// A writable leaf holding cells of the given value sizes (keys "k" + i).
struct SplitSetup {
  TestTree tree;
  PageId leaf;
  explicit SplitSetup(std::initializer_list<std::size_t> value_sizes) {
    leaf = tree.state.root;
    Page& p = tree.pages.mutable_page(leaf);
    std::uint32_t i = 0;
    for (std::size_t v : value_sizes) {
      const std::string key = numbered_key("k", i++ * 2);
      EXPECT_TRUE(leaf::insert_at(p, p.cell_count(), bytes_of(key), page::ValueType::Inline,
                                  bytes_of(std::string(v, 'v'))));
    }
  }
  std::size_t left_count() const { return tree.pages.find(leaf)->cell_count(); }
};

TEST(BTree, LeafSplitPoint) {
  struct Case {
    const char* name;
    std::initializer_list<std::size_t> sizes;
    std::size_t new_value;
    std::uint32_t new_index;  // key numbered_key("k", new_index)
    std::size_t left;
  };
  const Case cases[] = {
      // Five entries, both halves fit at J = 2 although the bytes are lopsided.
      {"even by count", {3000, 3000, 10, 10}, 1000, 9, 2},
      // At the middle (J = 2) the right half does not fit; the first
      // feasible point after it is taken.
      {"first feasible after middle", {100, 100, 2700, 2700}, 2700, 9, 3},
      // At the middle (J = 3) the left half does not fit; the largest
      // feasible point before it is taken.
      {"largest feasible before middle", {2700, 2700, 10, 10, 10, 10}, 2700, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitSetup s(c.sizes);
    auto ctx = s.tree.ctx();
    auto r = split_leaf(ctx, s.leaf, bytes_of(numbered_key("k", c.new_index)), page::ValueType::Inline,
                        bytes_of(std::string(c.new_value, 'n')), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(s.left_count(), c.left);
    const Page& right = *s.tree.pages.find(r->right);
    EXPECT_EQ(right.cell_count() + s.left_count(), c.sizes.size() + 1);
    EXPECT_EQ(text_of(r->separator), text_of(leaf::cell_at(right, 0).key));
    EXPECT_TRUE(s.tree.pages.find(s.leaf)->validate(s.leaf));
    EXPECT_TRUE(right.validate(r->right));
  }
}

TEST(BTree, BranchSplitsKeepEveryKey) {
  // Long keys make branches split after a few cells, at several levels.
  TestTree tree;
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 600; ++i) {
    std::string key = random_bytes(rng, kMaxKeyLength);
    model[key] = std::to_string(i);
    tree.put(key, std::to_string(i));
  }
  EXPECT_GE(tree.state.depth, 4);
  EXPECT_EQ(test::check_tree(tree.pages, tree.state.root), model);
}

TEST(BTree, ReplaceSameLengthRewritesOnlyTheValue) {
  TestTree tree;
  for (std::uint32_t i = 0; i < 50; ++i) tree.put(numbered_key("k", i), "aaaa");
  const std::uint64_t count = tree.state.entry_count;
  const Page before = *tree.pages.find(tree.state.root);
  EXPECT_FALSE(tree.put(numbered_key("k", 10), "bbbb"));
  EXPECT_EQ(tree.state.entry_count, count);
  const Page& after = *tree.pages.find(tree.state.root);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < page::kPageSize; ++i) differing += before.bytes()[i] != after.bytes()[i];
  EXPECT_EQ(differing, 4u);
}

TEST(BTree, ReplacingInAFullLeafSplitsAndReportsTheOldChain) {
  TestTree tree;
  std::uint32_t i = 0;
  while (tree.pages.find(tree.state.root)->free_bytes() > 200) {
    tree.put(numbered_key("k", i++), std::string(150, 'a'));
  }
  const std::uint8_t ref[8] = {9, 0, 0, 0, 0x10, 0, 0, 0};
  auto ctx = tree.ctx();
  Path path;
  auto leaf = find_leaf_path(tree.pages, tree.state.root, 1, bytes_of(numbered_key("k", 3)), path);
  ASSERT_TRUE(insert_at_leaf(ctx, tree.state, bytes_of(numbered_key("k", 3)), page::ValueType::Overflow,
                             Bytes(ref, 8), path, *leaf));
  leaf = find_leaf_path(tree.pages, tree.state.root, 1, bytes_of(numbered_key("k", 3)), path);
  auto r = insert_at_leaf(ctx, tree.state, bytes_of(numbered_key("k", 3)), page::ValueType::Inline,
                          bytes_of(std::string(1500, 'b')), path, *leaf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->inserted_new);
  EXPECT_EQ(r->replaced_overflow, 9u);
  EXPECT_EQ(tree.state.depth, 2);
  EXPECT_EQ(tree.state.entry_count, i);
  EXPECT_EQ(test::check_tree(tree.pages, tree.state.root)[numbered_key("k", 3)], std::string(1500, 'b'));
}

TEST(BTree, AppendPathDeclines) {
  TestTree tree;
  auto ctx = tree.ctx();
  // An empty rightmost leaf.
  tree.state.rightmost_path.record({}, tree.state.root);
  EXPECT_EQ(*try_append(ctx, tree.state, bytes_of("a"), page::ValueType::Inline, bytes_of("1")),
            AppendOutcome::NotApplicable);
  tree.put("b", "1");
  ASSERT_TRUE(tree.state.rightmost_path.present);
  EXPECT_EQ(*try_append(ctx, tree.state, bytes_of("b"), page::ValueType::Inline, bytes_of("2")),
            AppendOutcome::NotApplicable);
  EXPECT_TRUE(tree.state.rightmost_path.present);
  EXPECT_EQ(*try_append(ctx, tree.state, bytes_of("c"), page::ValueType::Inline, bytes_of("2")),
            AppendOutcome::Appended);
  // A cached leaf that is gone drops the path.
  tree.state.rightmost_path.leaf = 999;
  EXPECT_EQ(*try_append(ctx, tree.state, bytes_of("d"), page::ValueType::Inline, bytes_of("3")),
            AppendOutcome::NotApplicable);
  EXPECT_FALSE(tree.state.rightmost_path.present);
}

TEST(BTree, InsertIfAbsent) {
  TestTree tree;
  tree.put("live", "old");
  tree.put("gone", "", page::ValueType::Tombstone);
  const std::uint64_t count = tree.state.entry_count;
  auto ctx = tree.ctx();
  Path path;
  for (const char* key : {"live", "gone", "new"}) {
    auto leaf = find_leaf_path(tree.pages, tree.state.root, tree.state.depth, bytes_of(key), path);
    auto r = insert_if_absent(ctx, tree.state, bytes_of(key), page::ValueType::Inline, bytes_of("fresh"), path, *leaf);
    ASSERT_TRUE(r);
    if (std::string(key) == "live") {
      ASSERT_TRUE(*r);
      EXPECT_EQ(text_of((*r)->bytes), "old");
    } else {
      EXPECT_FALSE(*r);
    }
  }
  EXPECT_EQ(tree.state.entry_count, count + 2);
  const auto entries = test::check_tree(tree.pages, tree.state.root);
  EXPECT_EQ(entries.at("live"), "old");
  EXPECT_EQ(entries.at("gone"), "fresh");
  EXPECT_EQ(entries.at("new"), "fresh");
}

TEST(BTree, UpdateSorted) {
  TestTree tree;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    if (i % 3 != 1) tree.put(numbered_key("k", i), "v");
  }
  tree.seal(2);
  auto ctx = tree.ctx();
  std::vector<std::size_t> missing;
  std::vector<PageId> replaced;
  EXPECT_EQ(*update_sorted(ctx, tree.state, {}, nullptr, missing, replaced), 0u);

  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (std::uint32_t i = 0; i < 2000; i += 2) keys.push_back(numbered_key("k", i));
  for (std::size_t j = 0; j < keys.size(); ++j) values.push_back(std::string(j % 7 == 0 ? 900 : 3, 'u'));
  std::vector<SortedEntry> batch;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    batch.push_back({bytes_of(keys[j]), page::ValueType::Inline, bytes_of(values[j])});
  }
  const std::uint64_t count = tree.state.entry_count;
  auto r = update_sorted(ctx, tree.state, batch, nullptr, missing, replaced);
  ASSERT_TRUE(r);
  std::size_t expect_missing = 0;
  for (std::uint32_t i = 0; i < 2000; i += 2) expect_missing += i % 3 == 1;
  EXPECT_EQ(missing.size(), expect_missing);
  EXPECT_EQ(*r, keys.size() - expect_missing);
  EXPECT_EQ(tree.state.entry_count, count);
  const auto entries = test::check_tree(tree.pages, tree.state.root);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (std::find(missing.begin(), missing.end(), j) != missing.end()) {
      EXPECT_FALSE(entries.contains(keys[j]));
    } else {
      EXPECT_EQ(entries.at(keys[j]), values[j]);
    }
  }
}

TEST(BTree, RandomDeletesAgreeWithModel) {
  const std::uint64_t seed = test::storage_seed("BTree.RandomDeletesAgreeWithModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Long keys keep branches small, so deletes empty leaves and branches
  // at every level.
  TestTree tree;
  std::map<std::string, std::string> model;
  bool spliced = false;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 400; ++i) {
      const std::string key = test::numbered_key("k", static_cast<std::uint32_t>(rng() % 1000)) + std::string(700, '.');
      if (rng() % 3 == 0) {
        EXPECT_EQ(tree.remove(key), model.erase(key) == 1);
      } else {
        tree.put(key, std::to_string(i));
        model[key] = std::to_string(i);
      }
    }
    // Deleting all but a few keys of the lower half empties whole
    // subtrees there: leaves go, and branches left with one child are
    // spliced out, so leaves end up at different depths.
    std::size_t index = 0;
    const std::size_t half = model.size() / 2;
    for (auto it = model.begin(); it != model.end(); ++index) {
      if (index % (index < half ? 150 : 2) != 0) {
        ASSERT_TRUE(tree.remove(it->first));
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    ASSERT_EQ(test::check_tree(tree.pages, tree.state.root), model);
    EXPECT_EQ(tree.state.entry_count, model.size());
    spliced = spliced || test::leaf_depths(tree.pages, tree.state.root).size() > 1;
    tree.seal(tree.txn_id + 1);
  }
  EXPECT_TRUE(spliced) << "no branch was spliced out";
  for (const auto& [k, v] : model) {
    auto got = get_resident(tree.pages, tree.state.root, bytes_of(k));
    ASSERT_TRUE(got && *got);
  }
  // Emptying the tree leaves one empty root leaf.
  for (const auto& [k, v] : model) ASSERT_TRUE(tree.remove(k));
  const Page& root = *tree.pages.find(tree.state.root);
  EXPECT_EQ(root.page_type_raw(), static_cast<std::uint16_t>(PageType::Leaf));
  EXPECT_EQ(root.cell_count(), 0u);
  EXPECT_EQ(tree.state.entry_count, 0u);
  EXPECT_FALSE(tree.remove("absent"));
}

TEST(BTree, DeleteRepairsParents) {
  // Root branch over three leaves: [a b] m [n o] t [u v].
  auto make = [] {
    auto t = std::make_unique<TestTree>();
    for (const char* k : {"a", "b", "n", "o", "u", "v"}) t->put(k, std::string(3000, 'x'));
    return t;
  };
  {
    auto t = make();
    ASSERT_EQ(t->state.depth, 2);
    const auto leaves = test::leaf_ids(t->pages, t->state.root);
    ASSERT_EQ(leaves.size(), 3u);
    // The middle leaf empties: its cell goes, the leaf is freed.
    EXPECT_TRUE(t->remove("n"));
    EXPECT_TRUE(t->remove("o"));
    const Page& root = *t->pages.find(t->state.root);
    EXPECT_EQ(root.cell_count(), 1u);
    EXPECT_NE(std::find(t->allocator.freed().begin(), t->allocator.freed().end(), leaves[1]),
              t->allocator.freed().end());
    EXPECT_FALSE(t->state.delete_path.present);
    // The rightmost leaf empties: the last cell's child becomes the right
    // child, and the root with no cell left collapses onto it.
    EXPECT_TRUE(t->remove("u"));
    EXPECT_TRUE(t->remove("v"));
    EXPECT_EQ(t->state.depth, 1);
    EXPECT_EQ(t->pages.find(t->state.root)->page_type_raw(), static_cast<std::uint16_t>(PageType::Leaf));
    EXPECT_EQ(test::check_tree(t->pages, t->state.root).size(), 2u);
  }
  {
    // A delete that leaves its leaf non-empty records the delete path;
    // the only key of a root leaf leaves an empty root with an empty path.
    TestTree t;
    t.put("a", "1");
    EXPECT_TRUE(t.remove("a"));
    EXPECT_TRUE(t.state.delete_path.present);
    EXPECT_TRUE(t.state.delete_path.steps.empty());
    EXPECT_EQ(t.state.delete_path.leaf, t.state.root);
    t.put("b", "1");
    t.state.rightmost_path.record({}, t.state.root);
    EXPECT_FALSE(t.remove("c"));
    EXPECT_FALSE(t.state.rightmost_path.present);
    EXPECT_FALSE(t.state.delete_path.present);
  }
}

TEST(BTree, RemapPagesUsesTheFirstPairOnly) {
  NamedTableState s = NamedTableState::fresh(1);
  s.rightmost_path.record(std::vector<PathStep>{{5, 1}, {9, 2}}, 40);
  const std::pair<PageId, PageId> pairs[] = {{5, 9}, {9, 12}};
  s.remap_pages(pairs);
  EXPECT_EQ(s.rightmost_path.steps, (Path{{9, 1}, {12, 2}}));
  EXPECT_EQ(s.rightmost_path.leaf, 40u);
}

}  // namespace
}  // namespace roz::buffer::btree
