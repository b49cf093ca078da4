// The in-place rewrite walk of WriteTxn (write_txn.h): leaf by leaf from the
// start key, each leaf made the transaction's own (its branch path copied
// only when the leaf itself was), values overwritten in their cells.
#include <algorithm>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/read_counters.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::next_leaf_key(
    const buffer::Path& path) {
  using Key = std::optional<std::vector<std::uint8_t>>;
  for (std::size_t i = path.size(); i-- > 0;) {
    const Page* branch = pages_.find(path[i].page);
    if (branch == nullptr) return std::unexpected(StorageError::PageOutOfBounds{path[i].page});
    if (path[i].slot >= branch->cell_count()) continue;
    PageId id = page::branch_node::child_at(*branch, path[i].slot + 1);
    // The leftmost leaf below; its first key leads a descent to it.
    for (std::size_t depth = 0;; ++depth) {
      if (depth > path.size()) return std::unexpected(StorageError::DatabaseCorrupted{});
      if (auto l = load_page(id); !l) return std::unexpected(l.error());
      const Page* p = pages_.find(id);
      if (p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Leaf)) {
        if (p->cell_count() == 0) return std::unexpected(StorageError::DatabaseCorrupted{});
        const auto first = page::leaf_node::cell_at(*p, 0).key;
        return Key(std::vector<std::uint8_t>(first.begin(), first.end()));
      }
      if (p->page_type_raw() != static_cast<std::uint16_t>(page::PageType::Branch)) {
        return std::unexpected(StorageError::InvalidPageType{p->page_type_raw(), id});
      }
      id = page::branch_node::child_at(*p, 0);
    }
  }
  return Key();
}

std::expected<WriteTxn::RewriteStep, StorageError> WriteTxn::rewrite_leaf(PageId leaf, Bytes from,
                                                                          const Rewriter& rewrite,
                                                                          ReadCountCharge& counted,
                                                                          std::uint64_t& rewritten,
                                                                          std::vector<std::uint8_t>& key) {
  std::vector<std::uint8_t> value;
  // The leaf's body, found again only where the walk may have replaced it
  // (a write copies a shared body; an overflow chain loads pages).
  const Page* body = pages_.find(leaf);
  const std::size_t count = body->cell_count();
  for (std::size_t slot = page::leaf_node::search(*body, from).index; slot < count; ++slot) {
    if (cancelled()) return std::unexpected(StorageError::Interrupted{});
    counted.add();
    const auto cell = page::leaf_node::cell_at(*body, slot);
    if (cell.value_type == ValueType::Tombstone) continue;
    // The key is read in its cell, which nothing changes before the
    // rewriter returns, unless an overflow chain is read first.
    Bytes cell_key = cell.key;
    std::optional<page::leaf_node::OverflowRef> chain;
    if (cell.value_type == ValueType::Overflow) {
      if (cell.value.size() < page::leaf_node::kOverflowRefSize) {
        return std::unexpected(StorageError::DatabaseCorrupted{});
      }
      key.assign(cell.key.begin(), cell.key.end());
      cell_key = key;
      chain = page::leaf_node::read_overflow_ref(cell.value);
      auto bytes = read_overflow(chain->first_page, chain->total_length);
      if (!bytes) return std::unexpected(bytes.error());
      value = std::move(*bytes);
      body = pages_.find(leaf);
    } else {
      if (auto c = charge(read_budget_, cell.value.size()); !c) return std::unexpected(c.error());
      value.assign(cell.value.begin(), cell.value.end());
    }
    const std::size_t length = value.size();
    const RewriteStep step = rewrite(cell_key, value);
    if (step == RewriteStep::Continue) continue;
    if (step != RewriteStep::Rewritten) return step;
    if (value.size() != length) return RewriteStep::Abort;
    if (!chain) {
      Page& writable = pages_.mutable_page(leaf);
      page::leaf_node::overwrite_value(writable, slot, ValueType::Inline, value);
      body = &writable;
    } else {
      auto staged = stage_value(value);
      if (!staged) return std::unexpected(staged.error());
      if (staged->type != ValueType::Overflow ||
          !page::leaf_node::overwrite_value(pages_.mutable_page(leaf), slot, ValueType::Overflow, staged->bytes)) {
        return std::unexpected(StorageError::DatabaseCorrupted{});
      }
      if (auto f = free_overflow_chain(chain->first_page); !f) return std::unexpected(f.error());
      body = pages_.find(leaf);
    }
    ++rewritten;
  }
  return RewriteStep::Continue;
}

std::expected<std::uint64_t, StorageError> WriteTxn::rewrite_from(Bytes table, Bytes start, const Rewriter& rewrite) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  forget_verified(table);
  NamedTableState& state = **writable;
  ReadCountCharge counted(read_counters::thread_scopes(*manager_), *manager_);
  std::uint64_t rewritten = 0;
  auto failed = [&](StorageError error) -> std::expected<std::uint64_t, StorageError> {
    if (rewritten > 0) ++change_count_;
    record_failure(error);
    return std::unexpected(std::move(error));
  };
  std::vector<std::uint8_t> seek(start.begin(), start.end());
  std::vector<std::uint8_t> last_key;
  buffer::Path path;
  while (true) {
    auto leaf = find_leaf_path(state.root, seek, path);
    if (!leaf) return failed(leaf.error());
    auto ctx = tree_ctx();
    auto own = btree::make_writable(ctx, *leaf);
    if (!own) return failed(own.error());
    if (*own != *leaf) {
      auto root = btree::propagate(ctx, path, *own);
      if (!root) return failed(root.error());
      state.root = *root;
      state.drop_cached_paths();
    }
    auto step = rewrite_leaf(*own, seek, rewrite, counted, rewritten, last_key);
    if (!step) return failed(step.error());
    if (*step == RewriteStep::Stop) break;
    if (*step == RewriteStep::Abort) {
      if (rewritten > 0) ++change_count_;
      if (state_ == WriteTxnState::Active) state_ = WriteTxnState::Failed;
      return rewritten;
    }
    auto next = next_leaf_key(path);
    if (!next) return failed(next.error());
    if (!*next) break;
    seek = std::move(**next);
  }
  return finish(rewritten, rewritten > 0);
}

}  // namespace roz::txn
