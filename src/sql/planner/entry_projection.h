// The entry projection plan: how the SELECT list of one table turns each
// stored entry (key bytes, row bytes) straight into an output row, decoding
// only what the list reads.
//
// Three forms. `AllColumns`: the table's whole row (SELECT *, or every
// column in order), read in one pass when the table is a single leading
// key column followed by its stored columns, else through the row
// decoder. `ColumnList`: plain columns; the key value comes from the key
// bytes and the stored columns from their slots, either at byte offsets
// fixed for rows of the current layout (`FixedLayout`) or, for any other
// row, by decoding those slots alone; a column a row is too old to hold
// reads the column's DEFAULT, as a full decode would. Lists the direct
// form cannot serve (a key part after the first, a column twice, a DEFAULT
// that is not a constant) go through a row decoder and pick positions.
// `ExpressionList`: expressions over the decoded row.
//
// A fixed layout is exact for a row whose header equals `header` and whose
// masked columns are all present: every masked column before a slot is of
// a fixed-width type, and a column of a given type is stored with that
// type's tag (every write path coerces to the column's type). A row that
// does not match is decoded the general way, never refused.
//
// The planner declines (none) what cannot be produced entry by entry: a
// wildcard beside other items, aggregates, window functions, subqueries, a
// name the table does not resolve. Plans are immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/value.h"

namespace roz::sql {

// The forms and their parts stand at namespace scope so that the variant
// sees them complete.
struct EntryAllColumns {
  // Present when the table has VIRTUAL columns.
  std::optional<RowDecodePlan> decoder;
  // The row is the single key value followed by the stored columns in
  // stored order.
  bool sequential = false;
};

enum class EntryKeyMode : std::uint8_t { NoKey, KeyAt, ViaDecoder };

struct EntryFixedSlot {
  std::uint8_t tag = 0;
  std::size_t width = 0;   // payload bytes; 0: a u32 length comes first
  std::size_t offset = 0;  // from the start of the values
  std::size_t output = 0;
};

struct EntryFixedLayout {
  std::uint16_t header = 0;
  std::size_t values_start = 0;
  std::vector<std::uint8_t> null_mask;  // one byte per bitmap byte
  std::vector<EntryFixedSlot> slots;    // ascending offsets
};

struct EntryColumnList {
  EntryKeyMode key_mode = EntryKeyMode::NoKey;
  std::size_t key_output = 0;  // KeyAt
  // The row is the key value followed by the stored columns in slot order.
  bool key_first = false;
  bool integer_key = false;
  std::size_t width = 0;
  std::vector<std::uint16_t> stored_slots;  // ascending
  std::vector<std::size_t> stored_outputs;  // per stored slot
  // Per stored slot: what a row too old to hold it reads; none is NULL.
  std::vector<std::optional<Value>> stored_defaults;
  std::optional<EntryFixedLayout> fixed;
  // ViaDecoder: the decoder (none: the full one) and the table positions
  // to output; `move_values` when none repeats.
  std::optional<RowDecodePlan> decoder;
  std::vector<std::size_t> decoded_positions;
  bool move_values = false;
};

struct EntryExpressionList {
  std::optional<RowDecodePlan> decoder;
  std::vector<Expr> exprs;
  std::shared_ptr<const ColumnResolver> resolver;
};

struct EntryProjectionPlan {
  using AllColumns = EntryAllColumns;
  using KeyMode = EntryKeyMode;
  using FixedSlot = EntryFixedSlot;
  using FixedLayout = EntryFixedLayout;
  using ColumnList = EntryColumnList;
  using ExpressionList = EntryExpressionList;

  std::variant<AllColumns, ColumnList, ExpressionList> node;
};

std::optional<EntryProjectionPlan> plan_entry_projection(std::span<const SelectColumn> items,
                                                         const TableSchema& table);

}  // namespace roz::sql
