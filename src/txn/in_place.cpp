// WriteTxn::rewrite_values, the batch replace of an UPDATE that rewrites
// stored rows without going through the row path: every target leaf is
// loaded first (the keys arrive sorted, so one descent per leaf), then the
// staged values are written in one sorted pass.

#include "page/leaf_node.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;

std::expected<std::uint64_t, StorageError> WriteTxn::rewrite_values(Bytes table, std::span<const KeyValue> pairs) {
  if (pairs.empty()) return 0;
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (cancelled()) return std::unexpected(StorageError(StorageError::Interrupted{}));
  forget_verified(table);
  if (auto e = ensure_table(table); !e) return std::unexpected(e.error());
  NamedTableState& state = loaded_table(table);
  for (std::size_t i = 0; i < pairs.size();) {
    if (cancelled()) return std::unexpected(StorageError(StorageError::Interrupted{}));
    auto leaf = find_leaf(state.root, pairs[i].first);
    if (!leaf) return std::unexpected(leaf.error());
    const Page& lp = *pages_.find(*leaf);
    ++i;
    if (lp.cell_count() == 0) continue;
    const auto last = page::leaf_node::cell_at(lp, lp.cell_count() - 1).key;
    while (i < pairs.size() && page::compare_keys(pairs[i].first, last) <= 0) ++i;
  }
  const std::size_t allocated_before = allocator_.allocated().size();
  std::vector<StagedValue> staged;
  staged.reserve(pairs.size());
  for (const KeyValue& pair : pairs) {
    std::expected<void, StorageError> ok;
    if (cancelled()) {
      ok = std::unexpected(StorageError(StorageError::Interrupted{}));
    } else if (pair.first.size() > btree::kMaxKeyLength) {
      ok = std::unexpected(StorageError(StorageError::KeyTooLarge{pair.first.size(), btree::kMaxKeyLength}));
    } else if (pair.second.size() > btree::kMaxValueLength) {
      ok = std::unexpected(StorageError(StorageError::ValueTooLarge{pair.second.size(), btree::kMaxValueLength}));
    } else if (auto s = stage_value(pair.second); !s) {
      ok = std::unexpected(s.error());
    } else {
      staged.push_back(std::move(*s));
    }
    if (!ok) {
      if (allocator_.allocated().size() > allocated_before) record_failure(ok.error());
      return std::unexpected(ok.error());
    }
  }
  std::vector<btree::SortedEntry> batch;
  batch.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Bytes value = staged[i].type == ValueType::Inline ? Bytes(pairs[i].second) : Bytes(staged[i].bytes);
    batch.push_back({pairs[i].first, staged[i].type, value});
  }
  std::vector<std::size_t> missing;
  std::vector<PageId> replaced;
  auto ctx = tree_ctx();
  auto count = recorded(btree::update_sorted(ctx, state, batch, cancel_.get(), missing, replaced));
  if (!count) return std::unexpected(count.error());
  for (const PageId head : replaced) {
    if (auto f = recorded(free_overflow_chain(head)); !f) return std::unexpected(f.error());
  }
  for (const std::size_t i : missing) {
    if (staged[i].type != ValueType::Overflow) continue;
    const auto ref = page::leaf_node::read_overflow_ref(staged[i].bytes);
    if (auto f = recorded(free_overflow_chain(ref.first_page)); !f) return std::unexpected(f.error());
  }
  return finish(static_cast<std::uint64_t>(*count), *count > 0);
}

}  // namespace roz::txn
