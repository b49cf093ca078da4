#include "sql/planner/cached_write.h"

#include <algorithm>
#include <utility>

#include "buffer/btree.h"
#include "platform/per_thread.h"
#include "sql/dispatch/executor_dispatch.h"
#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

const TableSchema* stored_table_named(const SchemaCache& schema, std::string_view name) {
  const std::string lowered = ascii_lower(name);
  if (schema.get_view(lowered) != nullptr || schema.get_matview(lowered) != nullptr ||
      schema.aliases().find(lowered) != schema.aliases().end()) {
    return nullptr;
  }
  return schema.get_table(lowered);
}

const TableSchema* cached_write_target(const SchemaCache& schema, std::string_view name) {
  const TableSchema* table = stored_table_named(schema, name);
  if (table == nullptr || !table->indexes.empty() || !table->foreign_keys.empty() ||
      !schema.fk_children(table->name).empty() || !triggers_for(schema, table->name).empty()) {
    return nullptr;
  }
  return table;
}

std::optional<std::size_t> single_plain_key(const TableSchema& table) {
  if (table.primary_key().size() != 1) return std::nullopt;
  const std::size_t key = table.primary_key()[0];
  if (!is_plain_key_column(table.columns()[key])) return std::nullopt;
  return key;
}

std::optional<std::span<const std::uint8_t>> point_key_bytes(const Value& value) {
  thread_local constinit platform::PerThread<std::vector<std::uint8_t>> key_cell;
  std::vector<std::uint8_t>& key = key_cell.get();
  key.clear();
  encode_key_value(value, key);
  if (key.size() > buffer::btree::kMaxKeyLength) {
    // One long text does not pin its bytes on the thread.
    std::vector<std::uint8_t>().swap(key);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(key);
}

std::optional<KeySource> point_key_source(const Expr& where, const ColumnDef& key) {
  const auto* eq = where.get_if<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinOp::Eq) return std::nullopt;
  const std::string name = ascii_lower(key.name);
  auto source_of = [](const Expr& e) -> std::optional<KeySource> {
    if (const auto* literal = e.get_if<Expr::Literal>()) return KeySource::of_literal(*literal);
    if (const auto* parameter = e.get_if<Expr::Parameter>()) return KeySource{parameter->number};
    return std::nullopt;
  };
  if (expr_names_column(*eq->left, name)) return source_of(*eq->right);
  if (expr_names_column(*eq->right, name)) return source_of(*eq->left);
  return std::nullopt;
}

bool returning_is_plain(const TableSchema& table, std::span<const SelectColumn> items) {
  for (const SelectColumn& item : items) {
    if (item.is<SelectColumn::AllColumns>()) {
      if (table.has_virtual_columns()) return false;
      continue;
    }
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return false;
    const auto* column = e->expr.get_if<Expr::Column>();
    if (column == nullptr) return false;
    const auto position = table.find_column(column->name);
    if (!position || table.columns()[*position].generated_kind == GeneratedKind::Virtual) return false;
  }
  return true;
}

std::expected<std::optional<AccessPath::PkRangeScan>, SqlError> resolve_key_range(const ColumnDef& key,
                                                                                  std::span<const ColumnBound> bounds,
                                                                                  std::span<const Value> params) {
  AccessPath::PkRangeScan range;
  range.covers_where = true;
  for (const ColumnBound& bound : bounds) {
    ROZ_EX_TRY(value, bound.bound.resolve_for(params, key.data_type));
    auto coerced = coerce_key_constant(key.data_type, bound.op, value);
    if (!coerced) return std::optional<AccessPath::PkRangeScan>();
    range.bounds.push_back({coerced->first, std::move(coerced->second)});
  }
  for (const RangeBound& bound : range.bounds) {
    if (bound.op != BinOp::Gt && bound.op != BinOp::GtEq) continue;
    std::vector<std::uint8_t> encoded;
    encode_key_value(bound.value, encoded);
    if (encoded > range.start_key) range.start_key = std::move(encoded);
  }
  return range;
}

std::expected<MutationOutcome, SqlError> write_batch(ExecContext& context, const TableSchema& table,
                                                     MutationKind kind, std::vector<std::string> assigned,
                                                     std::vector<RowTarget> targets, bool returning) {
  MutationPlan plan;
  plan.table = &table;
  plan.kind = kind;
  plan.assigned_columns = std::move(assigned);
  plan.targets = std::move(targets);
  plan.returning = returning;
  plan.top_level = true;
  std::vector<NoActionCheck> no_action;
  ROZ_EX_TRY(outcome, apply_row_mutation(*context.write, context.schema, std::move(plan), no_action,
                                         context.deferred_fk_checks));
  ROZ_EX_CHECK(run_no_action_checks(*context.write, context.schema, std::move(no_action), context.deferred_fk_checks));
  return outcome;
}

std::expected<ExecutionResult, SqlError> run_general_write(ExecContext& context, const Statement& statement) {
  return run_write_executor(context, statement);
}

}  // namespace roz::sql
