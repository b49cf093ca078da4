#include "support/btree_fixture.h"

#include <gtest/gtest.h>

#include <optional>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "support/page_fixtures.h"

namespace roz::test {

using buffer::btree::AppendOutcome;

TestTree::TestTree() {
  const auto id = allocator.allocate();
  state = buffer::NamedTableState::fresh(*id);
  pages.put(*id, std::make_shared<page::Page>(*id, page::PageType::Leaf, txn_id));
}

bool TestTree::put(std::string_view key, std::string_view value, page::ValueType type) {
  auto c = ctx();
  auto appended = buffer::btree::try_append(c, state, bytes_of(key), type, bytes_of(value));
  EXPECT_TRUE(appended.has_value());
  if (appended && *appended == AppendOutcome::Appended) return true;
  buffer::Path path;
  auto leaf = buffer::btree::find_leaf_path(pages, state.root, state.depth, bytes_of(key), path);
  EXPECT_TRUE(leaf.has_value());
  auto r = buffer::btree::insert_at_leaf(c, state, bytes_of(key), type, bytes_of(value), path, *leaf);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r && r->inserted_new;
}

bool TestTree::remove(std::string_view key) {
  auto c = ctx();
  auto r = buffer::btree::erase(c, state, bytes_of(key));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r && *r;
}

void TestTree::seal(io::TxnId next_txn) {
  std::vector<io::PageId> ids;
  pages.for_each([&](io::PageId id, const page::SharedPage&) { ids.push_back(id); });
  for (io::PageId id : ids) {
    page::Page copy = *pages.find(id);
    copy.update_checksum();
    pages.put(id, copy);
  }
  txn_id = next_txn;
  state.rightmost_path.drop();
  state.delete_path.drop();
  allocator = buffer::PageAllocator(buffer::FreeList{}, allocator.next_id());
}

namespace {

struct Checker {
  const buffer::PageMap& pages;
  std::map<std::string, std::string> out;
  std::optional<std::string> last;

  void walk(io::PageId id, const std::optional<std::string>& lo, const std::optional<std::string>& hi, int depth) {
    ASSERT_LT(depth, 64) << "tree too deep or cyclic";
    const page::Page* p = pages.find(id);
    ASSERT_NE(p, nullptr) << "missing page " << id;
    ASSERT_TRUE(p->validate(id).has_value()) << "page " << id << " fails validation";
    if (p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Branch)) {
      const std::size_t n = p->cell_count();
      std::optional<std::string> left = lo;
      for (std::size_t i = 0; i <= n; ++i) {
        std::optional<std::string> right = hi;
        if (i < n) right = text_of(page::branch_node::cell_at(*p, i).key);
        walk(page::branch_node::child_at(*p, i), left, right, depth + 1);
        left = right;
      }
      return;
    }
    ASSERT_EQ(p->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Leaf));
    for (std::size_t i = 0; i < p->cell_count(); ++i) {
      const auto cell = page::leaf_node::cell_at(*p, i);
      const std::string key = text_of(cell.key);
      if (lo) {
        EXPECT_GE(key, *lo) << "key below its subtree's separator";
      }
      if (hi) {
        EXPECT_LT(key, *hi) << "key at or above the next separator";
      }
      if (last) {
        EXPECT_GT(key, *last) << "leaves out of order";
      }
      last = key;
      out[key] = cell.value_type == page::ValueType::Inline
                     ? text_of(cell.value)
                     : "#" + std::to_string(static_cast<int>(cell.value_type));
    }
  }
};

void collect_leaves(const buffer::PageMap& pages, io::PageId id, std::vector<io::PageId>& out) {
  const page::Page* p = pages.find(id);
  if (p == nullptr) return;
  if (p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Leaf)) {
    out.push_back(id);
    return;
  }
  for (std::size_t i = 0; i <= p->cell_count(); ++i) collect_leaves(pages, page::branch_node::child_at(*p, i), out);
}

}  // namespace

std::map<std::string, std::string> check_tree(const buffer::PageMap& pages, io::PageId root) {
  Checker c{pages, {}, std::nullopt};
  c.walk(root, std::nullopt, std::nullopt, 0);
  return c.out;
}

std::set<int> leaf_depths(const buffer::PageMap& pages, io::PageId root) {
  std::set<int> depths;
  std::vector<std::pair<io::PageId, int>> stack{{root, 1}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    const page::Page* p = pages.find(id);
    if (p == nullptr) continue;
    if (p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Leaf)) {
      depths.insert(depth);
      continue;
    }
    for (std::size_t i = 0; i <= p->cell_count(); ++i) stack.emplace_back(page::branch_node::child_at(*p, i), depth + 1);
  }
  return depths;
}

std::vector<io::PageId> leaf_ids(const buffer::PageMap& pages, io::PageId root) {
  std::vector<io::PageId> out;
  collect_leaves(pages, root, out);
  return out;
}

}  // namespace roz::test
