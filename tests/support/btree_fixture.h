// An in-memory B-tree for tests of the tree code: a page map, an allocator
// and a transaction id, with an insert that takes the same route as the
// write transaction (append fast path, else descent and leaf insert), and
// a checker that walks the whole tree and verifies its structure.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/btree.h"
#include "buffer/page_map.h"
#include "buffer/tree_state.h"
#include "page/page.h"

namespace roz::test {

struct TestTree {
  buffer::PageMap pages;
  buffer::PageAllocator allocator{buffer::FreeList{}, 0};
  io::TxnId txn_id = 1;
  buffer::NamedTableState state;

  TestTree();

  buffer::btree::TreeContext ctx() { return {pages, allocator, txn_id}; }
  // Inserts or replaces; returns whether the key was new.
  bool put(std::string_view key, std::string_view value,
           page::ValueType type = page::ValueType::Inline);
  // Removes a key the way the tree delete does; true when it existed.
  bool remove(std::string_view key);
  // Every page of the tree gets another writer, as after a commit.
  void seal(io::TxnId next_txn);
};

// Walks the tree from `root`: every page validates, separators bound their
// subtrees, leaves come in key order. Fails the current test on a breach;
// returns the entries (value types other than inline are shown as "#type").
std::map<std::string, std::string> check_tree(const buffer::PageMap& pages, io::PageId root);

// The depths at which leaves lie (1 for a root leaf).
std::set<int> leaf_depths(const buffer::PageMap& pages, io::PageId root);

// Leaf pages in key order.
std::vector<io::PageId> leaf_ids(const buffer::PageMap& pages, io::PageId root);

}  // namespace roz::test
