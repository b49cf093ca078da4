#include "sql/eval/trigger_rows.h"

#include <utility>

#include "platform/per_thread.h"

namespace roz::sql {

namespace {

thread_local constinit platform::PerThread<std::shared_ptr<const TriggerRowContext>> t_trigger_rows;

TriggerRowContext::Side make_side(std::vector<ColumnDef> columns, std::optional<Row> row) {
  auto resolver = std::make_shared<const ColumnResolver>(std::span<const ColumnDef>(columns));
  return {std::move(columns), std::move(resolver), std::move(row)};
}

}  // namespace

std::shared_ptr<const TriggerRowContext> TriggerRowContext::make(std::vector<ColumnDef> old_columns,
                                                                 std::optional<Row> old_row,
                                                                 std::vector<ColumnDef> new_columns,
                                                                 std::optional<Row> new_row) {
  return std::make_shared<const TriggerRowContext>(TriggerRowContext{
      make_side(std::move(old_columns), std::move(old_row)), make_side(std::move(new_columns), std::move(new_row))});
}

std::shared_ptr<const TriggerRowContext> current_trigger_rows() {
  const std::shared_ptr<const TriggerRowContext>* rows = t_trigger_rows.if_made();
  return rows != nullptr ? *rows : nullptr;
}

TriggerRowScope::TriggerRowScope(std::shared_ptr<const TriggerRowContext> context)
    : previous_(std::exchange(t_trigger_rows.get(), std::move(context))) {}

TriggerRowScope::~TriggerRowScope() { t_trigger_rows.get() = std::move(previous_); }

}  // namespace roz::sql
