#include "sql/eval/trigger_rows.h"

#include <utility>

namespace roz::sql {

namespace {

thread_local std::shared_ptr<const TriggerRowContext> t_trigger_rows;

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

std::shared_ptr<const TriggerRowContext> current_trigger_rows() { return t_trigger_rows; }

TriggerRowScope::TriggerRowScope(std::shared_ptr<const TriggerRowContext> context)
    : previous_(std::exchange(t_trigger_rows, std::move(context))) {}

TriggerRowScope::~TriggerRowScope() { t_trigger_rows = std::move(previous_); }

}  // namespace roz::sql
