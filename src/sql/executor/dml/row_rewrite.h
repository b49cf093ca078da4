// RowRewrite: the new stored value of one row of an UPDATE computed from
// its stored bytes, reading only the key, the assigned columns and the
// columns the SET expressions and the STORED generated columns read (the
// column plans of column_plans.h), never the whole row.
//
// Per row: the key values, the old values of the assigned columns and the
// planned reads go into a scratch row; every SET expression is evaluated
// over that old row (so SET a = b, b = a swaps), a later item on the same
// column winning; the STORED generated columns are recomputed over the new
// values; NOT NULL is checked in column order; only then is a byte
// written. A row whose written cells all keep their encoded size is
// overwritten where it lies. Any other row (older than an ADD COLUMN, in
// the earlier layout, holding data in a dropped slot, or a cell changing
// size) is re-encoded into an owned buffer for a later batch replace. Either
// way the bytes equal what the general path's full re-encoding writes, and
// the statement's outcome (count or first error) is the general path's.
//
// A rewrite is built over one `TableSchema`, which must outlive its use; it
// holds the scratch row and buffers, so it serves one thread. A cached plan
// keeps one across runs and `rebind`s it to each run's definition of the
// same table (equal contents, perhaps another object) and statement.
// A table with a VIRTUAL generated column, or a statement the column plans
// decline, gets no rewrite (the general path serves it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/dml/column_plans.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

class RowRewrite {
 public:
  // A value for SET item `item` computed without the evaluator, or none to
  // evaluate it; `old_row` is the scratch row (key, assigned and read
  // columns as stored).
  using FastValue = std::function<std::expected<std::optional<Value>, SqlError>(std::size_t item, const Row& old_row)>;

  static std::optional<RowRewrite> plan(const TableSchema& table, std::span<const Assignment> assignments,
                                        const json::CancelFlag* cancel);

  // Whether every assigned and STORED generated column keeps a fixed-width,
  // NOT NULL encoding whatever is assigned: NOT NULL; INTEGER, REAL,
  // BOOLEAN, TIME, DATE, TIMESTAMP or INTERVAL; no DEFAULT or a literal
  // DEFAULT of the column's own type.
  bool columns_patchable_in_place() const;

  // Points the rewrite at `table` and `assignments`, which must equal in
  // content those it was planned over, and forgets the last run's NOT NULL
  // violation.
  void rebind(const TableSchema& table, std::span<const Assignment> assignments, const json::CancelFlag* cancel);

  // The SET items it was planned over or last rebound to.
  std::span<const Assignment> assignments() const { return assignments_; }

  // InPlace: `value` holds the new bytes. Deferred: `value` is unchanged and
  // `deferred` holds them. Skipped: nothing is written, because this row or
  // an earlier one breaks a NOT NULL (see `violation`).
  enum class Outcome : std::uint8_t { InPlace, Deferred, Skipped };
  std::expected<Outcome, SqlError> rewrite(std::span<const std::uint8_t> key, std::span<std::uint8_t> value,
                                           std::vector<std::uint8_t>& deferred, const FastValue* fast = nullptr);

  // The first NOT NULL violation met. As on the general path, which
  // computes every row before it checks any, an error computing a later
  // row wins over it, so the walk goes on computing after one; the caller
  // reports it once every row is computed.
  const std::optional<SqlError>& violation() const { return violation_; }

 private:
  struct Assigned {
    const Expr* expr;
    const ColumnDef* column;
    std::uint16_t slot;
    std::size_t item;      // the SET item and
    std::size_t position;  // the column's, for `rebind`
  };
  RowRewrite(const TableSchema& table, const json::CancelFlag* cancel) : table_(&table), cancel_(cancel) {}

  std::expected<void, SqlError> read_old_values(std::span<const std::uint8_t> key, EditableRow& stored);
  // False when the row may not be written.
  std::expected<bool, SqlError> compute_new_values(const FastValue* fast);
  std::expected<bool, SqlError> needs_reencoding(std::span<const std::uint8_t> value) const;

  const TableSchema* table_;
  const json::CancelFlag* cancel_;
  std::shared_ptr<const ColumnResolver> resolver_;
  std::vector<Assigned> assigned_;          // statement order
  std::span<const Assignment> assignments_;
  ColumnDecodePlan reads_;                  // besides keys and assigned columns
  StoredGeneratedPlan generated_;
  std::vector<ColumnSlot> written_;         // column order, each once
  bool integer_key_ = false;
  Row scratch_;
  std::vector<Value> new_values_;
  std::vector<Value> encode_slots_;
  std::vector<std::uint8_t> buffer_;
  std::optional<SqlError> violation_;
};

}  // namespace roz::sql
