// WriteTxn::update_in_place and WriteTxn::rewrite_values: the writes of an
// UPDATE that rewrites stored rows without going through the row path.
//
// The range walk copies a leaf on write once, at its first live entry, and
// relinks the path above it; the cursor is then placed again on the copy,
// so later entries of that leaf are edited without another copy. The batch
// replace loads every target leaf first (its keys arrive sorted, so one
// descent per leaf) and then writes the staged values in one sorted pass.

#include "buffer/cursor.h"
#include "page/leaf_node.h"
#include "txn/overflow_chain.h"
#include "txn/read_counters.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;

std::expected<std::uint64_t, StorageError> WriteTxn::update_in_place(Bytes table, Bytes start, const Patch& patch) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (cancelled()) return std::unexpected(StorageError(StorageError::Interrupted{}));
  forget_verified(table);
  if (auto e = ensure_table(table); !e) return std::unexpected(e.error());
  NamedTableState& state = loaded_table(table);
  ReadCountCharge counted(read_counters::thread_scopes(*manager_), *manager_);
  auto source = [this](PageId id) -> buffer::PageResult {
    if (auto l = load_page(id); !l) return std::unexpected(l.error());
    return pages_.find(id);
  };
  auto cursor = buffer::Cursor::seek(source, state.root, start);
  if (!cursor) return std::unexpected(cursor.error());
  std::uint64_t changed = 0;
  const auto fail = [this](StorageError error) -> std::expected<std::uint64_t, StorageError> {
    record_failure(error);
    return std::unexpected(std::move(error));
  };
  auto ctx = tree_ctx();
  std::vector<std::uint8_t> key_copy;
  while (cursor->valid()) {
    if (cancelled()) return fail(StorageError::Interrupted{});
    PageId leaf = cursor->leaf();
    if (auto l = load_page(leaf); !l) return fail(l.error());
    bool writable = false;
    for (std::size_t slot = cursor->slot(); slot < pages_.find(leaf)->cell_count(); ++slot) {
      if (cancelled()) return fail(StorageError::Interrupted{});
      counted.add();
      const auto cell = page::leaf_node::cell_at(*pages_.find(leaf), slot);
      if (cell.value_type == ValueType::Tombstone) continue;
      if (!writable) {
        // Copy the leaf before its first live entry is handed out, then
        // stand on the copy.
        auto id = btree::make_writable(ctx, leaf);
        if (!id) return fail(id.error());
        if (*id != leaf) {
          buffer::Path path = cursor->path();
          auto root = btree::propagate(ctx, path, *id);
          if (!root) return fail(root.error());
          state.root = *root;
          state.drop_cached_paths();
          key_copy.assign(cell.key.begin(), cell.key.end());
          cursor = buffer::Cursor::seek(source, state.root, key_copy);
          if (!cursor) return fail(cursor.error());
          if (!cursor->valid() || cursor->leaf() != *id) return fail(StorageError::DatabaseCorrupted{});
          leaf = *id;
        }
        writable = true;
      }
      Page& page = pages_.mutable_page(leaf);
      const auto live = page::leaf_node::cell_at(page, slot);
      PatchStep step = PatchStep::Unchanged;
      if (live.value_type == ValueType::Inline) {
        if (auto c = charge(read_budget_, live.value.size()); !c) return fail(c.error());
        const auto offset = static_cast<std::size_t>(live.value.data() - page.bytes().data());
        step = patch(live.key, page.slice_mut(offset, live.value.size()));
      } else {
        const auto ref = page::leaf_node::read_overflow_ref(live.value);
        auto bytes = read_overflow(ref.first_page, ref.total_length);
        if (!bytes) return fail(bytes.error());
        key_copy.assign(live.key.begin(), live.key.end());
        step = patch(key_copy, *bytes);
        if (step == PatchStep::Modified) {
          auto staged = stage_value(*bytes);
          if (!staged) return fail(staged.error());
          if (!page::leaf_node::overwrite_value(pages_.mutable_page(leaf), slot, ValueType::Overflow, staged->bytes)) {
            return fail(StorageError::DatabaseCorrupted{});
          }
          if (auto f = free_overflow_chain(ref.first_page); !f) return fail(f.error());
        }
      }
      if (step == PatchStep::Failed) {
        // Nothing changed yet: the transaction stays as usable as the
        // patch found it.
        if (changed > 0) mark_failed(WriteTxnState::Failed);
        return changed;
      }
      if (step == PatchStep::Stop) return finish(changed, changed > 0);
      if (step == PatchStep::Modified) ++changed;
    }
    auto moved = cursor->next(source);
    if (!moved) return fail(moved.error());
  }
  return finish(changed, changed > 0);
}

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
