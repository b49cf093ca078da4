// Index key plans: what one secondary-index entry holds, and the compiled
// plan that turns a stored table row into the entries of one index.
//
// Every index keeps its entries in a B-tree of its own, "__idx_{table}_{index}".
// A plain B-tree index entry:
//   key    the key parts' values in key order, each in the key encoding; a
//          column part whose collation is not BINARY is encoded under that
//          equality rule (NOCASE and RTRIM fold text, the interval rule
//          normalises intervals); an expression part is always encoded
//          plainly. Then, unless the index is unique and no key value is
//          NULL, the row's primary-key values in the plain encoding.
//   value  for a unique index whose column-part values are all non-NULL:
//          the row's primary key in the plain encoding; otherwise empty.
// So a unique index maps its key to the row's primary key and holds one entry
// per key, while a non-unique index (and a unique one for keys with a NULL)
// keeps entries apart by the primary-key suffix. Inverted indexes (GIN,
// full-text, ANN) index one column; their entries are derived from the
// column value of each row (index_fill.h).
//
// A plan is compiled once per index build (`compile` checks the index
// against its table first) and used once per row. It borrows the table and
// the index definition, which must outlive it, and owns its decode plans: the
// predicate's columns are decoded first, and the key's columns only for rows
// the predicate admits. Errors are returned unchanged; a row that fails adds
// no entry. A key part outside the row is an internal-fault error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// One B-tree entry ready for insertion.
struct PreparedIndexEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};

// One row's indexed column value for an inverted index, beside the row's
// primary key in the plain encoding.
struct IndexColumnValue {
  std::vector<std::uint8_t> primary_key;
  Value value;
};

// The entries of an index build before insertion: prepared B-tree entries,
// or, for an inverted kind, the column values its entries derive from.
struct FtsIndexInput {
  IndexKind kind;
  std::vector<PreparedIndexEntry> prepared;
  std::vector<IndexColumnValue> column_values;
};

struct IndexKeyPlan {
  RowDecodePlan key_decode;
  std::optional<RowDecodePlan> predicate_decode;  // exactly for a partial index
  std::shared_ptr<const ColumnResolver> resolver;
  std::optional<std::size_t> kind_column;  // an inverted index's one column
  IndexKind kind;
  const TableSchema* table = nullptr;
  const IndexDef* index = nullptr;
  std::vector<std::size_t> primary_key_positions;
  const json::CancelFlag* cancel = nullptr;

  // Checks the index against its table and compiles its plan. Inverted
  // kinds need exactly one plain column key ("inverted index requires
  // exactly one column key") of an accepted type (GIN: JSON or JSONB; FTS:
  // TEXT or TSVECTOR; ANN: VECTOR) and are never unique; refusals are
  // `Unsupported`. A set token is the cancellation error.
  static std::expected<IndexKeyPlan, SqlError> compile(const TableSchema& table, const IndexDef& index,
                                                       const json::CancelFlag* cancel);

  // Adds the entries of one stored row to `sink`; `row` and
  // `primary_key_buffer` are scratch reused across rows.
  std::expected<void, SqlError> collect_row_entries(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> value, Row& row,
                                                    std::vector<Value>& primary_key_buffer,
                                                    FtsIndexInput& sink) const;

  // True without a predicate; else the predicate's truth over the row: a
  // BOOLEAN true, an INTEGER other than 0 and any other non-NULL value hold;
  // NULL, false and 0 do not.
  static std::expected<bool, SqlError> predicate_matches(const Expr* predicate, std::span<const Value> row,
                                                         const ColumnResolver& resolver,
                                                         const json::CancelFlag* cancel);

  // The entry key, written into `out` (cleared first); returns whether a key
  // value is NULL (computed for unique indexes, false for the others).
  static std::expected<bool, SqlError> encode_key(const IndexDef& index, std::span<const Value> row,
                                                  std::span<const Value> primary_key_values, const TableSchema& table,
                                                  std::vector<std::uint8_t>& out, const json::CancelFlag* cancel);

  static std::vector<std::uint8_t> encode_value(const IndexDef& index, std::span<const Value> row,
                                                std::span<const Value> primary_key_values);
};

// The values of the index's key parts in key order: a column part copies the
// row's value, an expression part is evaluated over the row.
std::expected<std::vector<Value>, SqlError> index_key_values(const IndexDef& index, std::span<const Value> row,
                                                             const TableSchema& table, const json::CancelFlag* cancel);

// The plain key encoding of the values, one after the other.
std::vector<std::uint8_t> encode_key_values(std::span<const Value> values);

}  // namespace roz::sql
