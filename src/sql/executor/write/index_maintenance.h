// Secondary-index maintenance: keeping every index entry table of a table
// in step with its rows.
//
// Index I of table T lives in the B-tree table "__idx_{T}_{I}", both names
// as stored. A plain B-tree entry (index_key_plan.h) maps the key values,
// then the primary key unless the index is unique and no key value is NULL,
// to the primary key for a unique index without NULL and to nothing
// otherwise. GIN and full-text indexes hold one entry per distinct term of
// the indexed column's value (key: term, 0x1F, primary key); ANN indexes
// hold no per-row entries here (a change drops the table's persisted ANN
// segment instead). A partial index holds entries only for the rows its
// predicate admits (NULL, false and 0 reject).
//
// Inside a sync apply scope a unique key that another row holds is not
// refused but contested (sync_apply_scope.h), and the commit settles it
// with `settle_contested_unique_keys`.
//
// An UPDATE or DELETE removes the old entries in index order, edits the
// table, then inserts the new ones in index order. Nothing here undoes a
// write: entries written before an error stay in the write transaction,
// which the statement's caller then marks failed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/sync_apply_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The change test of the write path: values of different kinds differ
// (Integer 1 and Real 1.0), reals compare by their bits (0.0 and -0.0
// differ, a NaN is identical to itself), vectors and arrays element by
// element in the same way; other kinds by `Value::eq`.
bool values_identical(const Value& a, const Value& b);

// The entries of a new row, with unique enforcement: a second entry of a
// unique index's key without NULL is `UniqueViolation` naming the index,
// or `DuplicateKey` for the index that enforces primary-key equality; the
// present entry is left as it is. `key_values` are the row's primary-key
// values in key order.
std::expected<void, SqlError> insert_index_entries(txn::WriteTxn& txn, const TableSchema& table,
                                                   std::span<const Value> row, std::span<const Value> key_values);

// A second row under a unique index's key: `DuplicateKey` for the index
// that enforces primary-key equality, else `UniqueViolation` naming it
// (unique_violation.h).
SqlError unique_collision_error(const TableSchema& table, const IndexDef& index);

// The entry of a new row in one index, with the same unique enforcement.
// The index's predicate is not consulted: the caller decided the row belongs.
std::expected<void, SqlError> insert_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                 std::span<const Value> row, std::span<const Value> key_values);

// The entries of a proposed row that must not meet another row's unique
// key, written index by index in declaration order until one collides: the
// position of that index (its entry not written, those before it written),
// or none when every entry was written. Undo the written ones with
// `remove_index_entries_before`.
std::expected<std::optional<std::size_t>, SqlError> insert_index_entries_until_collision(
    txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row, std::span<const Value> key_values);
std::expected<void, SqlError> remove_index_entries_before(txn::WriteTxn& txn, const TableSchema& table,
                                                          std::size_t end, std::span<const Value> row,
                                                          std::span<const Value> key_values);

// Removes a row's entries from every index; a missing entry is no error.
std::expected<void, SqlError> remove_index_entries(txn::WriteTxn& txn, const TableSchema& table,
                                                   std::span<const Value> row, std::span<const Value> key_values);
std::expected<void, SqlError> remove_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                                 std::span<const Value> row, std::span<const Value> key_values);

// The keys of the row's entries, the same that remove_index_entries
// erases: `key(i, bytes)` for each entry of index i, for every index whose
// predicate admits the row, in declaration order.
using IndexEntryKeySink = std::function<void(std::size_t index, std::span<const std::uint8_t> key)>;
std::expected<void, SqlError> for_each_index_entry_key(const txn::WriteTxn& txn, const TableSchema& table,
                                                       std::span<const Value> row, std::span<const Value> key_values,
                                                       const IndexEntryKeySink& key);

// The unique keys a sync apply scope found contested (sync_apply_scope.h),
// settled against the rows as they are now: two rows still holding a key
// is `UniqueViolation` naming its index; otherwise the entry names the row
// that holds the key, or is gone when none does.
std::expected<void, SqlError> settle_contested_unique_keys(
    txn::WriteTxn& txn, const SchemaCache& schema, const std::map<std::string, SyncApplyScope::ContestedKey>& contested);

// For an UPDATE from `old_row` to `new_row`, per index in declaration
// order: whether its old entry goes and whether a new one comes. A moved
// primary key changes every entry; otherwise an index changes when a key
// column differs, or a column an expression key reads. With
// `check_predicates`, a partial index gains or loses the row as its
// predicate starts or stops holding.
struct IndexChange {
  bool remove = false;
  bool insert = false;
};
std::expected<std::vector<IndexChange>, SqlError> index_change_flags(const TableSchema& table,
                                                                     std::span<const Value> old_row,
                                                                     std::span<const Value> new_row, bool key_moved,
                                                                     bool check_predicates,
                                                                     const json::CancelFlag* cancel);

}  // namespace roz::sql
