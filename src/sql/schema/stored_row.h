// Decoding one stored table row into the full list of its column values,
// as the table's current schema sees it.
//
// A row is one B-tree entry: the key holds the primary-key columns in the key
// encoding, the value holds every other stored column in its physical slot
// (row_format.h). The schema may have changed since the row was written:
// slots of dropped columns are skipped without decoding, columns added later
// are missing from old rows and read their DEFAULT (evaluated then, coerced,
// NULL into a NOT NULL column refused) or NULL, and VIRTUAL generated columns
// are computed last, in declaration order, each seeing the ones before it.
//
// Scans call `decode_table_row_into` once per row with one reused row: a row
// of the table's width is reset in place. On error the row's contents are
// unspecified. A schema position outside the table (which no schema record
// holds) is an internal-fault error, never an out-of-bounds access.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// The stored part alone: the key columns and the stored cells, into a row of
// the table's width reset in place; columns the row predates and VIRTUAL
// columns stay NULL. Its result is the row's stored column count.
std::expected<std::size_t, SqlError> decode_stored_table_row(const TableSchema& table,
                                                             std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> value, Row& row);

std::expected<void, SqlError> decode_table_row_into(const TableSchema& table, std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> value, Row& row,
                                                    const json::CancelFlag* cancel);

std::expected<Row, SqlError> decode_table_row(const TableSchema& table, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> value, const json::CancelFlag* cancel);

}  // namespace roz::sql
