// The entries a row contributes to an inverted index (GIN over JSON or
// JSONB, full-text over TEXT or TSVECTOR), written and removed one index at
// a time for the row write path.
//
// The indexed column is the first plain-column key of the index. A NULL
// there has no entries. Otherwise the value's distinct terms, in ascending
// byte order, each give one entry: key the term, 0x1F, the row's primary
// key in the key encoding; value empty for GIN and the term's positions for
// full-text. The primary key keeps entries of different rows apart, so
// these entries never conflict. ANN indexes have no entries here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

std::expected<void, SqlError> insert_inverted_entries(txn::WriteTxn& txn, const IndexDef& index,
                                                      std::span<const Value> row, std::span<const Value> key_values,
                                                      std::span<const std::uint8_t> tree);

// The same terms, recomputed from the old value, removed; missing entries
// are no error.
std::expected<void, SqlError> remove_inverted_entries(txn::WriteTxn& txn, const IndexDef& index,
                                                      std::span<const Value> row, std::span<const Value> key_values,
                                                      std::span<const std::uint8_t> tree);

// The B-tree keys of the same entries, each handed to `key` (a batch delete
// collects them to erase in key order).
std::expected<void, SqlError> for_each_inverted_key(const txn::WriteTxn& txn, const IndexDef& index,
                                                    std::span<const Value> row, std::span<const Value> key_values,
                                                    const std::function<void(std::span<const std::uint8_t>)>& key);

}  // namespace roz::sql
