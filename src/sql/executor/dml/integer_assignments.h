// The SET list of an UPDATE computed and written on a row's stored bytes,
// when every assigned column is a stored INTEGER and every expression is an
// integer expression over INTEGER columns (integer_row_program.h), such as
// `n = n + 1, m = m * 2`.
//
// A row is served only when it is in the table's current layout (as many
// slots as the table, no data in a dropped one), every assigned cell holds
// an INTEGER and no new value is NULL: then the new cells have the length
// of the old ones and the bytes written equal the general path's encoding.
// Any other row is declined and the caller rewrites it on its general path
// (which reports a NOT NULL break, re-encodes an older row, or reads the
// value the program could not). Errors are the evaluator's: an overflow in
// the first item that overflows. Tables with generated columns compile
// nothing (their STORED values depend on the new row). Parameters are read
// when the list is compiled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/scan/integer_row_program.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

class IntegerAssignments {
 public:
  // Longer SET lists take the general path; the bound keeps the per-row
  // scratch on the stack.
  static constexpr std::size_t kMaxItems = 16;

  static std::optional<IntegerAssignments> compile(const TableSchema& table, std::span<const Assignment> assignments,
                                                   std::span<const Value> params);

  // The SET items, the length of `values` and `offsets` below.
  std::size_t items() const { return item_cells_.size(); }

  // True when the row is served: per SET item its new integer and where
  // the payload of its column's cell starts in `value`. False when the row
  // is declined.
  std::expected<bool, SqlError> compute(Bytes key, Bytes value, std::span<std::int64_t> values,
                                        std::span<std::uint32_t> offsets) const;

  // Writes what `compute` gave into the row's bytes, in statement order so
  // that a later item on the same column wins.
  static void write(std::span<std::uint8_t> row, std::span<const std::int64_t> values,
                    std::span<const std::uint32_t> offsets);

 private:
  IntegerAssignments(IntegerRowProgram program) : program_(std::move(program)) {}  // NOLINT: moved in

  // `n = n + 1`, `m = 2 + n`, `n = m - 3`: an assigned column plus or minus
  // an integer. A list made only of these is computed on the located cells
  // without the program's walk over the row.
  struct Shift {
    std::size_t source = 0;  // the source column's index in `slots_`
    std::int64_t amount = 0;
    bool subtract = false;
  };

  IntegerRowProgram program_;
  std::vector<Shift> shifts_;  // per SET item, or empty when any item has another shape
  std::vector<std::uint16_t> slots_;        // the written slots, ascending, each once
  std::vector<std::size_t> item_cells_;     // per SET item, its column's index in `slots_`
  std::vector<std::uint16_t> dropped_;      // slots of dropped columns
  std::size_t width_ = 0;                   // the table's slots
};

}  // namespace roz::sql
