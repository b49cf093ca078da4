// Foreign-key enforcement on the child side: the check of one foreign key of
// a child row that is inserted or whose key columns change.
//
// In this order: a NULL in any of the key's columns passes at once (MATCH
// SIMPLE); a DEFERRABLE INITIALLY DEFERRED key (any key, while a sync apply
// scope is alive) is queued for the commit in
// the write transaction's deferred list, which the connection runs before it
// commits; a row of a table that references itself (the parent name equal
// to the table's own, byte for byte) whose key equals its own referenced
// values under the parent's equality rules passes without a lookup; every
// other row needs its parent now ("FOREIGN KEY constraint violated: {}" with
// the constraint's name, else the parent table's). Without a deferred list
// (a caller outside a connection) a deferred key is checked at once, which
// never lets a violation through.
//
// A parent key that an UPDATE or DELETE changed under a NO ACTION foreign
// key is checked at the end of the statement (`NoActionCheck`): every child
// row that still holds the old key then needs a parent with an equal key,
// so rows removed or re-pointed later in the same statement pass. Inside a
// sync apply scope every referencing key is checked so at the commit
// (`run_parent_key_checks`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/executor/foreign_key/fk_parent.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/sync_apply_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// `fk` is the position of the key in the table's `foreign_keys`; `row` the
// full child row; `key_buffer` scratch reused from row to row.
std::expected<void, SqlError> check_child_foreign_key(txn::WriteTxn& txn, const SchemaCache& schema,
                                                      const TableSchema& table, std::size_t fk,
                                                      std::span<const Value> row, std::vector<std::uint8_t>& key_buffer,
                                                      std::vector<DeferredFkCheck>* deferred);

// Every foreign key of the row in declaration order.
std::expected<void, SqlError> check_child_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema,
                                                       const TableSchema& table, std::span<const Value> row,
                                                       std::vector<std::uint8_t>& key_buffer,
                                                       std::vector<DeferredFkCheck>* deferred);

// A parent key changed under a NO ACTION foreign key, to be checked at the
// end of the statement. The table and key are borrowed from the schema
// cache for the statement.
struct NoActionCheck {
  std::vector<std::uint8_t> rules;      // the referenced columns' equality rules
  std::vector<std::uint8_t> probe_key;  // the old referenced values, key-encoded
  const TableSchema* child = nullptr;
  std::size_t foreign_key = 0;          // position in the child's `foreign_keys`
};

// "no index backs the foreign key on '{}'" naming the child table.
SqlError no_backing_index(const TableSchema& child);

// Checks, in order, every child row that still references a recorded key;
// the first failure ends the run. A child without a backing index is
// "no index backs the foreign key on '{}'" (`ForeignKeyViolation`).
std::expected<void, SqlError> run_no_action_checks(txn::WriteTxn& txn, const SchemaCache& schema,
                                                   std::vector<NoActionCheck> checks,
                                                   std::vector<DeferredFkCheck>* deferred);
// The same at the commit for the old keys of a sync apply scope's parents
// (fk_actions.h), after its unique keys are settled: each child row that
// still references one needs its parent now.
std::expected<void, SqlError> run_parent_key_checks(txn::WriteTxn& txn, const SchemaCache& schema,
                                                    const std::vector<SyncApplyScope::ParentKeyCheck>& checks);

}  // namespace roz::sql
