// Row collection: the stored (key, value) pairs of the rows a statement may
// change, read from the write transaction before anything is changed. Every
// walk here sees the transaction's own earlier writes and writes nothing.
//
// A key range is the planner's primary-key range (`AccessPath::PkRangeScan`):
// the walk starts at its start key, skips keys below a lower bound and stops
// at the first key past an upper bound; only the first key column is
// compared; on a table keyed by one INTEGER column a stored key of another
// kind ends the walk with "not an integer key". Collected pairs are owned
// copies in key order; visitors get
// bytes that are valid for the call only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "sql/planner/access_path.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

using StoredPairs = std::vector<txn::WriteTxn::KeyValue>;

// Every live entry of the table.
std::expected<StoredPairs, SqlError> collect_entries(txn::WriteTxn& txn, const TableSchema& table);

// The entry under the primary key of `key_values`: none or one pair.
std::expected<StoredPairs, SqlError> collect_key(txn::WriteTxn& txn, const TableSchema& table,
                                                 std::span<const Value> key_values);

// The live entries of the range in key order, handed to `take` (key,
// stored value); its first error ends the walk.
using RangeEntry = std::function<std::expected<void, SqlError>(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> value)>;
std::expected<void, SqlError> walk_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                             const AccessPath::PkRangeScan& range, const RangeEntry& take);

// Copies of the live entries of the range.
std::expected<StoredPairs, SqlError> collect_in_range(txn::WriteTxn& txn, const TableSchema& table,
                                                      const AccessPath::PkRangeScan& range);

}  // namespace roz::sql
