// Keyed seeks: a keyed subquery (keyed_subquery.h) whose one INTEGER key an
// index answers (key_index_seek.h), answered for one outer row from the
// index instead of from a read of the whole table: EXISTS by whether an
// entry holds the key, IN and a scalar subquery from the rows the entries
// name, each decoded through the shape's seek plan.
//
// The answers are those of the keyed lookup over the same rows: no rows
// for a NULL key, the rows holding the integer otherwise (the key column
// holds only INTEGERs and NULLs, and an integer equals another exactly when
// their values do, under any collation). A statement's slot seeks for its
// first outer rows only, up to a thirty-second of the table's rows (at
// least 16): a statement that reaches the slot for few rows is done before
// a read of the whole table would be, and one that reaches it for many
// has spent a bounded part of that read on seeks when it turns to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/eval/column_resolver.h"
#include "sql/executor/subquery/key_index_seek.h"
#include "sql/executor/subquery/keyed_subquery.h"
#include "txn/read_txn.h"

namespace roz::sql {

class KeyedSeek {
 public:
  // The seeks of one slot of `shape` (which has a key seek) in the snapshot;
  // every call after it gets the same shape and reads the same snapshot.
  static std::expected<KeyedSeek, SqlError> start(txn::ReadTxn& read, const KeyedSubqueryShape& shape);

  // The key of the row when a seek answers it: an integer (the seek is
  // counted) or NULL (none inside); none when the key is of another kind or
  // the seeks are used up.
  std::optional<std::optional<std::int64_t>> take(const KeyedSubqueryShape& shape, std::span<const Value> row);

  std::expected<Value, SqlError> exists(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key);
  std::expected<Value, SqlError> scalar(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key,
                                        const json::CancelFlag* cancel);
  // `x` is the value of IN's left operand, `x_collation` the collation its
  // comparison applies (in_operand_collation).
  std::expected<Value, SqlError> in(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key, const Value& x,
                                    std::optional<Collation> x_collation);

 private:
  KeyedSeek(const KeyedSubqueryShape& shape, IntegerKeySeeks seeks, std::uint64_t budget);
  // The rows of the key (none for NULL), valid until the next seek.
  std::expected<std::span<Row>, SqlError> read_rows(const KeyedSubqueryShape& shape, std::optional<std::int64_t> key);

  IntegerKeySeeks seeks_;
  std::uint64_t seeks_left_;
  // Over the table's rows, for a scalar subquery.
  std::optional<ColumnResolver> resolver_;
  ScalarOverRows scalar_over_;
};

}  // namespace roz::sql
