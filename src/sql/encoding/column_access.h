// Reading and comparing stored rows and keys without building them.
//
// Scans meet each row as its key bytes (the primary key in the key encoding)
// and its value bytes (the stored row). The operations here read one column
// out of the value, compare it with a constant on its stored bytes, place an
// encoded key against the bounds of a range, and recover the primary key
// from a secondary-index entry. A column past the row's stored column count
// belongs to a column added after the row was written: it is reported as
// missing, and the caller supplies the column's DEFAULT.
//
// Comparisons of unlike kinds are false (never an error); only a damaged
// row, key or array / vector payload is. Text, blob, JSON and the binary
// kinds compare on their bytes (binary collation: callers compile collated
// columns differently), integers and reals as plain numbers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/encoding/row_format.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

using Bytes = std::span<const std::uint8_t>;

struct StoredColumn {
  enum class State : std::uint8_t { Present, Null, Missing };
  State state = State::Missing;
  ColumnRef ref;  // Present only

  bool present() const { return state == State::Present; }
};

// Column `index` of a stored row: "row data too short", "truncated null
// bitmap" and the cell errors of the row format are returned.
std::expected<StoredColumn, SqlError> decode_column(std::span<const std::uint8_t> value, std::size_t index);

// One value per requested stored index (ascending), NULL for a NULL or a
// missing column.
std::expected<std::vector<Value>, SqlError> decode_stored_columns(std::span<const std::uint8_t> value,
                                                                  std::span<const std::size_t> indexes);

// column OP constant for a present or NULL column (NULL on either side is
// false).
std::expected<bool, SqlError> compare_column_ref(const StoredColumn& column, BinOp op, const Value& constant);

std::expected<bool, SqlError> column_ref_equals(const ColumnRef& column, const Value& constant);

enum class RefOrder : std::uint8_t { Less, Equal, Greater, Incomparable };
std::expected<RefOrder, SqlError> column_ref_order(const StoredColumn& column, const Value& constant);

// value OP constant on decoded values; NULL on either side is false.
bool compare_value_by_op(const Value& value, BinOp op, const Value& constant);

// One bound of a key range, read as: key column OP value, OP one of Lt, Gt,
// LtEq, GtEq.
struct RangeBound {
  BinOp op = BinOp::Lt;
  Value value;
};

enum class KeyRange : std::uint8_t { InRange, Below, Past };

// Places the key value after the first `leading` values against the bounds
// (other operators than the four are ignored; a NULL is below any bound);
// in range without bounds or when the key has no column after the leading
// ones.
std::expected<KeyRange, SqlError> key_range_check(std::span<const std::uint8_t> key, std::size_t leading,
                                                  std::span<const RangeBound> bounds, std::size_t key_columns);

// The primary key of the row an index entry points at: the value of a
// unique index's entry, else the key values after the index's own.
std::expected<std::vector<std::uint8_t>, SqlError> primary_key_from_index_entry(std::span<const std::uint8_t> key,
                                                                                std::span<const std::uint8_t> value,
                                                                                bool pk_in_value,
                                                                                std::size_t index_columns,
                                                                                std::size_t pk_columns);
// The same written over `out`, whose storage a walk reuses from entry to entry.
std::expected<void, SqlError> primary_key_from_index_entry_into(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> value, bool pk_in_value,
                                                                std::size_t index_columns, std::size_t pk_columns,
                                                                std::vector<std::uint8_t>& out);

// The one INTEGER of a single-integer primary key; anything else is
// InvalidValue "not an integer key".
std::expected<std::int64_t, SqlError> decode_integer_key(std::span<const std::uint8_t> key);

}  // namespace roz::sql
