// The write transaction's walks over whole trees and descents: each checks
// for damage (a page met twice, a page of the wrong kind) instead of
// looping, and long walks stop when the transaction is cancelled.
#include <unordered_set>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/cycle_test.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;
using page::PageType;

namespace {

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);

// Children of a branch in slot order, then the right child unless it is
// 0xFFFFFFFF; pushed so that the last pushed pops first.
void push_children(const Page& p, std::vector<PageId>& stack) {
  const std::size_t n = p.cell_count();
  for (std::size_t i = 0; i < n; ++i) stack.push_back(page::branch_node::cell_at(p, i).child);
  if (p.right_child() != io::kInvalidPageId) stack.push_back(p.right_child());
}

}  // namespace

std::expected<PageId, StorageError> WriteTxn::find_leaf(PageId root, Bytes key) {
  CycleTest cycle(root);
  PageId id = root;
  while (true) {
    if (auto l = load_page(id); !l) return std::unexpected(l.error());
    const Page& p = *pages_.find(id);
    const std::uint16_t type = p.page_type_raw();
    if (type == kLeaf) return id;
    if (type != kBranch) return std::unexpected(StorageError::InvalidPageType{type, id});
    const PageId child = page::branch_node::child_at(p, page::branch_node::search(p, key));
    if (!cycle.step(child)) return corrupted();
    id = child;
  }
}

std::expected<PageId, StorageError> WriteTxn::find_leaf_path(PageId root, Bytes key, buffer::Path& path) {
  path.clear();
  PageId id = root;
  while (true) {
    if (auto l = load_page(id); !l) return std::unexpected(l.error());
    const Page& p = *pages_.find(id);
    const std::uint16_t type = p.page_type_raw();
    if (type == kLeaf) return id;
    if (type != kBranch) return std::unexpected(StorageError::InvalidPageType{type, id});
    for (const auto& step : path) {
      if (step.page == id) return corrupted();
    }
    const std::size_t slot = page::branch_node::search(p, key);
    path.push_back({id, slot});
    id = page::branch_node::child_at(p, slot);
  }
}

std::expected<std::optional<btree::StoredValue>, StorageError> WriteTxn::catalog_entry(Bytes name) {
  const PageId root = catalog_->root;
  if (auto leaf = find_leaf(root, name); !leaf) return std::unexpected(leaf.error());
  return btree::get_resident(pages_, root, name);
}

std::expected<void, StorageError> WriteTxn::ensure_catalog() {
  if (catalog_) return {};
  const PageId root = base_slot_->catalog_root;
  if (root == io::kInvalidPageId) {
    auto id = allocator_.allocate();
    if (!id) return std::unexpected(id.error());
    pages_.put(*id, Page(*id, PageType::Leaf, txn_id_));
    catalog_ = NamedTableState::fresh(*id);
    catalog_dirty_ = true;
    return {};
  }
  if (auto leaf = find_leaf(root, {}); !leaf) return std::unexpected(leaf.error());

  std::uint16_t depth = 1;
  {
    CycleTest cycle(root);
    PageId id = root;
    while (true) {
      if (auto u = usable(); !u) return u;
      if (auto l = load_page(id); !l) return l;
      const Page& p = *pages_.find(id);
      const std::uint16_t type = p.page_type_raw();
      if (type == kLeaf) break;
      if (type != kBranch) return std::unexpected(StorageError::InvalidPageType{type, id});
      if (depth == 0xFFFF) return corrupted();
      ++depth;
      const PageId child = page::branch_node::child_at(p, 0);
      if (!cycle.step(child)) return corrupted();
      id = child;
    }
  }
  std::uint64_t count = 0;
  std::vector<PageId> stack{root};
  std::unordered_set<PageId> visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) return corrupted();
    if (auto u = usable(); !u) return u;
    if (auto l = load_page(id); !l) return l;
    const Page& p = *pages_.find(id);
    const std::uint16_t type = p.page_type_raw();
    if (type == kLeaf) {
      count += p.cell_count();
    } else if (type == kBranch) {
      push_children(p, stack);
    } else {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
  }
  if (auto u = usable(); !u) return u;
  catalog_ = NamedTableState::loaded(root, depth, count);
  return {};
}

std::expected<void, StorageError> WriteTxn::collect_tree_pages(PageId root) {
  std::vector<PageId> stack{root};
  std::unordered_set<PageId> visited;
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (cancelled()) return std::unexpected(StorageError::Interrupted{});
    if (!visited.insert(id).second) return corrupted();
    if (auto l = load_page(id); !l) return l;
    const Page& p = *pages_.find(id);
    const std::uint16_t type = p.page_type_raw();
    if (type == kBranch) {
      push_children(p, stack);
    } else if (type != kLeaf) {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
  }
  return {};
}

std::expected<void, StorageError> WriteTxn::free_tree(PageId root) {
  std::vector<PageId> tree;
  std::vector<PageId> heads;
  std::unordered_set<PageId> used;
  {
    std::vector<PageId> stack{root};
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      if (auto u = usable(); !u) return u;
      if (!used.insert(id).second) return corrupted();
      tree.push_back(id);
      if (auto l = load_page(id); !l) return l;
      const Page& p = *pages_.find(id);
      const std::uint16_t type = p.page_type_raw();
      if (type == kBranch) {
        push_children(p, stack);
      } else if (type == kLeaf) {
        for (std::size_t i = 0; i < p.cell_count(); ++i) {
          const auto cell = page::leaf_node::cell_at(p, i);
          if (cell.value_type == ValueType::Overflow) {
            heads.push_back(page::leaf_node::read_overflow_ref(cell.value).first_page);
          }
        }
      } else {
        return std::unexpected(StorageError::InvalidPageType{type, id});
      }
    }
  }
  std::vector<PageId> chains;
  for (PageId head : heads) {
    if (auto u = usable(); !u) return u;
    std::unordered_set<PageId> seen;
    std::vector<PageId> chain;
    for (PageId p = head; p != 0;) {
      if (cancelled()) return std::unexpected(StorageError::Interrupted{});
      if (!seen.insert(p).second) {
        return std::unexpected(
            StorageError::CorruptOverflowChain{"cycle or duplicate reference to page " + io::page_id_display(p)});
      }
      chain.push_back(p);
      if (auto l = load_page(p); !l) return l;
      const Page& pg = *pages_.find(p);
      if (pg.page_type_raw() != static_cast<std::uint16_t>(PageType::Overflow)) {
        return std::unexpected(StorageError::InvalidPageType{pg.page_type_raw(), p});
      }
      p = page::overflow::next_page(pg);
    }
    for (PageId p : chain) {
      if (!used.insert(p).second) {
        return std::unexpected(
            StorageError::CorruptOverflowChain{"page " + io::page_id_display(p) + " is referenced more than once"});
      }
      chains.push_back(p);
    }
  }
  bool first = true;
  for (const auto* list : {&tree, &chains}) {
    for (PageId id : *list) {
      if (cancelled()) {
        if (!first) record_failure(StorageError::Interrupted{});
        return std::unexpected(StorageError::Interrupted{});
      }
      allocator_.freed().push_back(id);
      first = false;
    }
  }
  return finish_void();
}

std::expected<void, StorageError> WriteTxn::check_name_hash(Bytes name, std::optional<Bytes> excluded) {
  const std::uint32_t h = io::table_name_hash(name);
  const std::string_view self = name_view(name);
  const auto other = [&](std::string_view n) {
    return n != self && (!excluded || n != name_view(*excluded));
  };
  for (const auto& [n, state] : tables_) {
    if (auto u = usable(); !u) return u;
    if (other(n) && io::table_name_hash(name_bytes(n)) == h) {
      return std::unexpected(StorageError::NamedTableHashCollision{name_text(name), name_text(name_bytes(n)), h});
    }
  }
  if (auto c = ensure_catalog(); !c) return c;
  const PageId root = catalog_->root;
  if (auto c = collect_tree_pages(root); !c) return c;

  struct Step {
    PageId page;
    std::size_t position;
  };
  std::vector<Step> stack;
  auto descend = [&](PageId id) -> std::expected<PageId, StorageError> {
    while (true) {
      const Page* p = pages_.find(id);
      if (p == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
      const std::uint16_t type = p->page_type_raw();
      if (type == kLeaf) return id;
      if (type != kBranch) return std::unexpected(StorageError::InvalidPageType{type, id});
      stack.push_back({id, 0});
      const PageId child = page::branch_node::child_at(*p, 0);
      for (const Step& s : stack) {
        if (s.page == child) return corrupted();
      }
      id = child;
    }
  };
  auto leaf = descend(root);
  while (true) {
    if (!leaf) return std::unexpected(leaf.error());
    const Page& p = *pages_.find(*leaf);
    for (std::size_t i = 0; i < p.cell_count(); ++i) {
      if (auto u = usable(); !u) return u;
      const auto cell = page::leaf_node::cell_at(p, i);
      if (cell.value_type != ValueType::Tombstone && other(name_view(cell.key)) &&
          io::table_name_hash(cell.key) == h) {
        return std::unexpected(StorageError::NamedTableHashCollision{name_text(name), name_text(cell.key), h});
      }
    }
    while (!stack.empty() && stack.back().position >= pages_.find(stack.back().page)->cell_count()) stack.pop_back();
    if (stack.empty()) break;
    Step& top = stack.back();
    ++top.position;
    const PageId child = page::branch_node::child_at(*pages_.find(top.page), top.position);
    for (const Step& s : stack) {
      if (s.page == child) return corrupted();
    }
    leaf = descend(child);
  }
  return usable();
}

}  // namespace roz::txn
