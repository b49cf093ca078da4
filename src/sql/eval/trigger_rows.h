// The OLD and NEW rows of the row trigger running on this thread.
//
// While a row trigger body runs, the trigger executor installs a
// `TriggerRowContext` in a per-thread slot (`TriggerRowScope`), and the
// evaluator reads it for old.x and new.x references that its own evaluation
// context does not answer. The context is immutable and shared: readers take
// a reference out of the slot instead of borrowing it, so an evaluation may
// run nested statements, which fire further triggers and replace the slot,
// while it still holds the rows it started with. Each side carries the
// column definitions of its row and a resolver over them, built once when
// the context is made.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/schema/table_schema.h"
#include "sql/types/value.h"

namespace roz::sql {

struct TriggerRowContext {
  // One side: the columns, their resolver and the row, absent for the OLD
  // row of an INSERT and the NEW row of a DELETE.
  struct Side {
    std::vector<ColumnDef> columns;
    std::shared_ptr<const ColumnResolver> resolver;
    std::optional<Row> row;
  };
  Side old_side;
  Side new_side;

  static std::shared_ptr<const TriggerRowContext> make(std::vector<ColumnDef> old_columns, std::optional<Row> old_row,
                                                       std::vector<ColumnDef> new_columns,
                                                       std::optional<Row> new_row);
};

// The context of the running row trigger, or none outside a trigger.
std::shared_ptr<const TriggerRowContext> current_trigger_rows();

// Installs a context for the life of the scope and restores the previous one
// (a trigger fired by a statement inside another trigger nests its scope).
class TriggerRowScope {
 public:
  explicit TriggerRowScope(std::shared_ptr<const TriggerRowContext> context);
  ~TriggerRowScope();
  TriggerRowScope(const TriggerRowScope&) = delete;
  TriggerRowScope& operator=(const TriggerRowScope&) = delete;

 private:
  std::shared_ptr<const TriggerRowContext> previous_;
};

}  // namespace roz::sql
