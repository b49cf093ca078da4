// Constraint indexes: the hidden indexes some constraints need, and the
// builder that adds the missing ones to a catalog inside the write
// transaction.
//
// TEXT under NOCASE or RTRIM and INTERVAL under the interval rule have equal
// values with different key bytes, so a primary key over such a column needs
// a unique index whose key parts carry the same rules (its primary-key
// equality index, "__pk_{table}"). A foreign key needs an index over the
// child's referencing columns (not necessarily unique, "__fk_{table}_{name}",
// the foreign key's position standing in for a missing name) so that actions
// on the parent can find the child rows. A generated name that is taken by
// any index of any table, or by one made earlier in the same run, gets
// "_1", "_2", ... until it is free; every index's tree is
// "__idx_{table}_{index}".
//
// DDL creates these indexes with the tables that need them; the builder
// completes catalogs that lack them. It runs at the end of every write
// refresh of the schema cache and from REINDEX.
#pragma once

#include <expected>
#include <optional>

#include "sql/schema/schema_cache.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// Nothing when no table is marked pending. Otherwise, under a savepoint:
// builds, fills and stores every missing index, checks every foreign key
// against its parent, and returns the snapshot of the cache taken before
// the work (the caller restores it when the enclosing statement fails). On
// any failure the transaction is rolled back to the savepoint, the cache
// restored, and the error returned: a missing parent table is
// `TableNotFound`; rows equal under the primary key's rules are
// `UniqueViolation` "primary key of '{}' under its declared collation"; what
// is still pending afterwards is `InvalidValue` "constraints on '{}'
// require equality indexes; use mutable SQL admission to build them before
// insertion".
std::expected<std::optional<SchemaSnapshot>, SqlError> build_constraint_indexes(txn::WriteTxn& txn, SchemaCache& cache);

}  // namespace roz::sql
