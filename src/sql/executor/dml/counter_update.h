// Counter updates on stored rows: n = n + k and n = n - k applied to the
// stored value of a row without decoding it, for the DO UPDATE of the
// counter shape (conflict_plan.h).
//
// A stored value older than the table's layout (fewer slots, from before an
// ADD COLUMN) is first re-encoded in the current layout, added columns
// taking their defaults. Then each counter reads only its own slot: an
// INTEGER becomes old + k (old - k) in 64-bit arithmetic, overflow being
// "integer overflow", and is written over the old payload, so every other
// byte of the value stays as it was; any other stored kind goes through the
// evaluator's operator, is coerced to the column's type, and the value is
// re-encoded with the slot replaced. A delta read from `excluded` (the
// proposed row, full width) that is not an INTEGER takes the operator too.
// A NULL (or a slot the value does not
// hold) stays NULL. The caller's bytes are changed only on success: the call
// works on its own copy.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/executor/dml/conflict_plan.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// The (old row, new row) pair of a change, decoded in full.
using RowChange = std::pair<Row, Row>;

// The replacement value; with `capture`, the rows before and after.
std::expected<std::vector<std::uint8_t>, SqlError> apply_counter_updates(const TableSchema& table,
                                                                        std::span<const std::uint8_t> key,
                                                                        std::vector<std::uint8_t> stored,
                                                                        std::span<const CounterUpdate> counters,
                                                                        std::span<const Value> excluded,
                                                                        const json::CancelFlag* cancel,
                                                                        std::optional<RowChange>* capture);

}  // namespace roz::sql
