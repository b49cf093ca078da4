// IntegerPatch: the SET items of an UPDATE that are integer arithmetic on
// the row's own INTEGER cells (K, column + K, column - K, column * K, the
// operand already resolved from a constant or parameter), applied to a
// stored row's bytes without decoding it into values.
//
// A patch exists only for a table with no generated column, whose every
// assigned column is an INTEGER column (an integer is stored in it as it
// is) and whose every column read or assigned is a stored, non-key column.
// Per row it serves only the usual compact layout of the table's current
// width, no data in a dropped slot, and every cell it reads or writes a
// present INTEGER cell; any other row it declines untouched, for the
// general row rewrite to serve. A served row's new value equals what
// evaluating the items over the old row and coercing them writes: every
// item reads the old cells, a later item on the same column wins, and an
// overflow is "integer overflow", raised before any byte is written.
//
// A patch holds scratch for its row, so it serves one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/encoding/row_format.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

class IntegerPatch {
 public:
  enum class Op : std::uint8_t { Set, Add, Sub, Mul };
  // One SET item by column positions; `source` is read unless `op` is Set.
  struct Item {
    Op op = Op::Set;
    std::size_t column = 0;
    std::size_t source = 0;
    std::int64_t operand = 0;
  };

  static std::optional<IntegerPatch> plan(const TableSchema& table, std::span<const Item> items);

  // True when `value` now holds the new row; false when the patch declines
  // the row (nothing written). With `write` false the new values are
  // computed (an overflow still fails) but not written.
  std::expected<bool, SqlError> apply(std::span<std::uint8_t> value, bool write = true);

 private:
  struct Step {
    Op op;
    std::size_t target;  // indexes into `slots_`
    std::size_t source;
    std::int64_t operand;
  };
  IntegerPatch() = default;
  bool find_payloads(std::span<const std::uint8_t> row, std::size_t count);

  std::vector<Step> steps_;                // statement order
  std::vector<std::uint16_t> slots_;       // every slot read or written, ascending
  std::vector<std::uint16_t> dropped_;     // the table's dropped slots
  std::size_t width_ = 0;                  // the table's physical width
  std::vector<std::size_t> payloads_;      // per slot, where the row holds it
  std::vector<std::int64_t> results_;      // per step
};

}  // namespace roz::sql
