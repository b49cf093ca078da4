// The environment of one expression evaluation.
//
// An `EvalContext` is built by the caller (an executor, the write path, a
// DEFAULT or generated-column evaluation) and borrowed for the call; it holds
// only references and views, so building one allocates nothing. The current
// row is read through `resolver` (column names) or by slot (`InputRef`). The
// ON CONFLICT proposed row and the rows of a running trigger are optional
// parts that qualified names excluded.x, old.x and new.x reach.
//
// An `EvalFrame` pairs a context with an optional `SlotSource`, the
// executor's object that computes input slots on demand; without one, slots
// are read from `row`. It also counts how deep the evaluation under it has
// nested; one frame serves one evaluation and its children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/datetime/time_zone.h"
#include "sql/eval/column_resolver.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct EvalContext;

// Supplies input slots; no value means "read the slot from the row".
class SlotSource {
 public:
  virtual std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t slot,
                                                                   const EvalContext& context) const = 0;

 protected:
  ~SlotSource() = default;
};

// Supplies the values of a proposed row that is not materialised.
class RowSource {
 public:
  virtual std::expected<Value, SqlError> value_at(std::size_t index) const = 0;

 protected:
  ~RowSource() = default;
};

struct EvalContext {
  // When present, the evaluation runs with this session zone installed.
  const TimeZone* session_zone = nullptr;
  const ColumnResolver* resolver = &empty_column_resolver();
  std::span<const Value> row;
  // $1 first; empty means the statement's parameters.
  std::span<const Value> params;
  const json::CancelFlag* cancel = nullptr;
  const ColumnResolver* excluded_resolver = nullptr;
  std::span<const Value> excluded_row;
  const RowSource* excluded_source = nullptr;
  const ColumnResolver* trigger_resolver = nullptr;
  std::optional<std::span<const Value>> old_row;
  std::optional<std::span<const Value>> new_row;
};

struct EvalFrame {
  const EvalContext& context;
  const SlotSource* slots = nullptr;
  // Nesting of the evaluation running under this frame.
  mutable std::uint32_t depth = 0;

  EvalFrame(const EvalContext& c) : context(c) {}  // NOLINT: a context alone is a frame
  EvalFrame(const EvalContext& c, const SlotSource* s) : context(c), slots(s) {}
};

}  // namespace roz::sql
