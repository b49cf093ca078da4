// Foreign-key checks against the write transaction: the row check that
// proves a child row's parent exists, and the deferred checks that rows of
// DEFERRABLE INITIALLY DEFERRED keys leave for the commit.
//
// A parent is found through the unique index that backs the referenced
// columns (probed under the index's key collations, then, when those are
// looser than the referenced columns' own equality rules, confirmed on the
// parent row itself) or, without one, by the parent's primary key. Probes by
// primary key remember the last key found per parent table in the
// transaction's parent-key memo (`WriteTxn::verified_keys`), which every
// write to that table clears, so a run of children of one parent reads it
// once.
//
// A deferred check names its child table, the child row's encoded primary
// key and the position of the foreign key in the child's list. The commit
// pass reads the row and the key as they are at commit, so a rename of the
// key's columns cannot make it skip the check; a row deleted since, a table
// dropped since, or a key no longer there is skipped. The checks belong to
// the write transaction they were recorded in: a savepoint remembers their
// number and a rollback to it drops the later ones. RENAME TABLE renames the
// pending checks of the table (`rename_deferred_fk_table`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/types/collation.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct DeferredFkCheck {
  std::string table;               // the child table's stored name
  std::vector<std::uint8_t> key;   // the child row's primary key, key-encoded
  std::size_t foreign_key = 0;     // position in the child's `foreign_keys`
};

// Runs every check of `checks` in recording order; the first failure ends
// the pass (`ForeignKeyViolation`, `TableNotFound` of a missing parent, or
// a read or decode error).
std::expected<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema,
                                                          std::vector<DeferredFkCheck> checks);

// Renames the child table of the pending checks after RENAME TABLE.
void rename_deferred_fk_table(std::vector<DeferredFkCheck>& checks, std::string_view old_name,
                              std::string_view new_name);

// Checks one foreign key of a child row (one value per child column). A NULL
// in any referencing column passes. `key_buffer` is scratch space.
std::expected<void, SqlError> check_foreign_key_row(txn::WriteTxn& txn, const SchemaCache& schema,
                                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                                    std::vector<std::uint8_t>& key_buffer);

// The recheck of a parent found under an index's looser collations: the
// child's values under the referenced columns' own rules, and where they
// stand in the parent.
struct ParentRecheck {
  std::vector<std::uint8_t> encoded;
  const TableSchema* parent = nullptr;
  std::vector<std::uint16_t> positions;
  std::vector<std::uint8_t> rules;
};

// Proves `key` is present in the B-tree `table` (`ForeignKeyViolation`
// carrying `message_name` when not).
std::expected<void, SqlError> probe_parent_key(txn::WriteTxn& txn, std::string_view message_name,
                                               std::string_view table, std::span<const std::uint8_t> key,
                                               const ParentRecheck* recheck, bool by_primary_key);

// Clears `out`, then appends the key encoding of the row's value at each
// position; the collated form takes a rule per part and encodes as many
// parts as the shorter list has.
void encode_key_columns(std::span<const std::uint16_t> positions, std::span<const Value> row,
                        std::vector<std::uint8_t>& out);
void encode_key_columns_collated(std::span<const std::uint8_t> rules, std::span<const std::uint16_t> positions,
                                 std::span<const Value> row, std::vector<std::uint8_t>& out);

// The transaction's parent-key memo.
bool parent_key_cache_hit(txn::WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key);
void parent_key_cache_store(txn::WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key);

}  // namespace roz::sql
