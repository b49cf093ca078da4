// WriteTxn::insert_new and the insert-if-absent step it shares with
// insert_if_absent. insert_new is the write every new table row of the
// INSERT path goes through; it differs in what a present key costs: nothing
// is read back, so a duplicate of a row whose value lives in an overflow
// chain never assembles that chain nor charges the read budget.

#include "page/leaf_node.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;

std::expected<std::optional<btree::StoredValue>, StorageError> WriteTxn::store_if_absent(Bytes table, Bytes key,
                                                                                         Bytes value) {
  using Out = std::optional<btree::StoredValue>;
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (key.size() > btree::kMaxKeyLength) {
    return std::unexpected(StorageError::KeyTooLarge{key.size(), btree::kMaxKeyLength});
  }
  if (value.size() > btree::kMaxValueLength) {
    return std::unexpected(StorageError::ValueTooLarge{value.size(), btree::kMaxValueLength});
  }
  // A table that is written loses the parent keys its foreign-key checks
  // verified.
  forget_verified(table);
  if (!tables_.contains(name_view(table))) {
    if (auto e = ensure_table(table); !e) return std::unexpected(e.error());
  }
  NamedTableState& state = loaded_table(table);
  auto ctx = tree_ctx();
  if (value.size() <= btree::kMaxInlineValue) {
    auto appended = recorded(btree::try_append(ctx, state, key, ValueType::Inline, value));
    if (!appended) return std::unexpected(appended.error());
    if (*appended == btree::AppendOutcome::Appended) return Out{};
  }
  auto leaf = find_leaf_path(state.root, key, scratch_path_);
  if (!leaf) return std::unexpected(leaf.error());
  auto staged = stage_value(value);
  if (!staged) return std::unexpected(staged.error());
  const Bytes stored = staged->type == ValueType::Inline ? value : Bytes(staged->bytes);
  auto existing = recorded(btree::insert_if_absent(ctx, state, key, staged->type, stored, scratch_path_, *leaf));
  if (!existing) return std::unexpected(existing.error());
  if (*existing && staged->type == ValueType::Overflow) {
    const auto ref = page::leaf_node::read_overflow_ref(staged->bytes);
    if (auto f = recorded(free_overflow_chain(ref.first_page)); !f) return std::unexpected(f.error());
  }
  return existing;
}

std::expected<bool, StorageError> WriteTxn::insert_new(Bytes table, Bytes key, Bytes value) {
  auto existing = store_if_absent(table, key, value);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return finish(true);
  return finish(false, false);
}

}  // namespace roz::txn
