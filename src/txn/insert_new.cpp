// WriteTxn::insert_new, the write every new table row of the INSERT path
// goes through (and insert_if_absent's first step). A present key costs its
// descent and nothing more: nothing is staged or read back, so a duplicate
// of a row whose value lives in an overflow chain never assembles that
// chain nor charges the read budget.

#include "page/leaf_node.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;

namespace {

std::expected<void, StorageError> check_sizes(Bytes key, Bytes value) {
  if (key.size() > btree::kMaxKeyLength) {
    return std::unexpected(StorageError::KeyTooLarge{key.size(), btree::kMaxKeyLength});
  }
  if (value.size() > btree::kMaxValueLength) {
    return std::unexpected(StorageError::ValueTooLarge{value.size(), btree::kMaxValueLength});
  }
  return {};
}

}  // namespace

// The leaf is searched before anything is staged: a taken key is a DO
// NOTHING upsert's usual case.
std::expected<bool, StorageError> WriteTxn::insert_new(Bytes table, Bytes key, Bytes value) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto c = check_sizes(key, value); !c) return std::unexpected(c.error());
  // A table that is written loses the parent keys its foreign-key checks
  // verified.
  forget_verified(table);
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  NamedTableState& state = **writable;
  auto ctx = tree_ctx();
  if (value.size() <= btree::kMaxInlineValue) {
    auto appended = recorded(btree::try_append(ctx, state, key, ValueType::Inline, value));
    if (!appended) return std::unexpected(appended.error());
    if (*appended == btree::AppendOutcome::Appended) return finish(true);
  }
  auto leaf = find_leaf_path(state.root, key, scratch_path_);
  if (!leaf) return std::unexpected(leaf.error());
  const page::Page& lp = *pages_.find(*leaf);
  const page::leaf_node::SearchResult at = page::leaf_node::search(lp, key);
  if (at.found && page::leaf_node::cell_at(lp, at.index).value_type != ValueType::Tombstone) {
    return finish(false, false);
  }
  auto staged = stage_value(value);
  if (!staged) return std::unexpected(staged.error());
  const Bytes stored = staged->type == ValueType::Inline ? value : Bytes(staged->bytes);
  if (at.found) {
    // A tombstone under the key is replaced as a new entry.
    auto replaced = recorded(btree::insert_if_absent(ctx, state, key, staged->type, stored, scratch_path_, *leaf));
    if (!replaced) return std::unexpected(replaced.error());
    return finish(true);
  }
  auto r = recorded(btree::store_at(ctx, state, key, staged->type, stored, scratch_path_, *leaf, at));
  if (!r) return std::unexpected(r.error());
  return finish(true);
}

}  // namespace roz::txn
