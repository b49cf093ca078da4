// The constraints a table definition brings with it: the hidden indexes
// that enforce them and the checks a foreign key must pass when it is
// defined. CREATE TABLE uses all of it, ALTER TABLE ADD COLUMN the foreign
// key parts.
//
// Hidden indexes, all plain B-trees over columns without predicate:
//   "__uq_{table}_{i}"  one unique index per UNIQUE constraint (i its place
//                       in the statement; a named constraint takes its name)
//                       unless the primary key or an equal unique index
//                       already covers the columns;
//   "__pk_{table}"      the unique primary-key equality index, when a key
//                       column compares under NOCASE, RTRIM or the interval
//                       rule;
//   "__fk_{table}_{n}"  one index over a foreign key's child columns (n its
//                       name, else its place), unless an index already
//                       covers them under the referenced columns' rules.
// A generated "__pk_" or "__fk_" name taken by an index of any table gets
// "_1", "_2", ... until it is free. Index names made from constraint names
// are lower-cased like every other index name, so that DROP INDEX and
// REINDEX, which look names up lower-cased, find them. The parent of a foreign key is bound
// again from the stored names whenever needed (sql/schema/fk_binding.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/schema/schema_cache.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The stored form of a statement's foreign key over the given child
// positions: parent and referenced names lower-cased, the constraint name
// as written.
ForeignKeyConstraint foreign_key_from_def(const ForeignKeyDef& def, std::vector<std::uint16_t> child_positions);

// Appends the UNIQUE indexes, then the primary-key equality index, to the
// table's index list. `ColumnNotFound` for an unknown UNIQUE column,
// `IndexAlreadyExists` for a given name the table's indexes already use.
std::expected<void, SqlError> add_constraint_indexes(const SchemaCache& cache, TableSchema& table,
                                                     std::span<const UniqueIndexDef> unique);

// The primary-key equality index the table still needs, if any.
std::optional<IndexDef> pk_equality_index(const TableSchema& table, const SchemaCache& cache);

// Every foreign key's parent, referenced columns and backing index, in
// order; refusals are `Unsupported` ("FOREIGN KEY references non-existent
// table '{}'", "foreign key column count mismatch", "no compatible unique
// index backs the referenced columns in '{}'", "no equality index backs the
// primary key in '{}'", "constraints on permanent tables may reference only
// permanent tables"); a missing referenced column is `ColumnNotFound`. A
// parent named through a TEMP alias is recorded under its stored name.
std::expected<void, SqlError> check_foreign_key_targets(const SchemaCache& cache, TableSchema& table);

// Chooses, creates, fills and appends the foreign keys' backing indexes
// (a missing parent is `TableNotFound`). Indexes appended before an error
// stay in `table`, which the failed statement discards.
std::expected<void, SqlError> add_foreign_key_indexes(txn::WriteTxn& txn, const SchemaCache& cache,
                                                      TableSchema& table);

}  // namespace roz::sql
