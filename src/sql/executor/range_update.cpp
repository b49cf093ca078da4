#include "sql/executor/range_update.h"

#include <string>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/counter_update.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/row_assembly.h"
#include "sql/executor/row_checks.h"
#include "sql/executor/table_triggers.h"
#include "sql/planner/access_path.h"
#include "sql/schema/stored_row.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

thread_local bool in_place_enabled = true;

using Bytes = std::span<const std::uint8_t>;
using PatchStep = txn::WriteTxn::RewriteStep;

bool fixed_width(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval: return true;
    default: return false;
  }
}

// A column whose every new value has the size of the old one.
bool patchable(const ColumnDef& column) {
  if (column.nullable || !fixed_width(column.data_type.kind)) return false;
  if (!column.default_expr) return true;
  const auto* literal = column.default_expr->get_if<Expr::Literal>();
  return literal != nullptr && literal->value.kind() == column.data_type.kind;
}

// SET expressions the walk evaluates over the row alone.
bool reads_only_the_row(const Expr& expr) {
  bool simple = true;
  walk_exprs(expr, [&](const Expr& e) {
    if (e.is<Expr::QualifiedColumn>() || e.is<Expr::InSubquery>() || e.is<Expr::Exists>() ||
        e.is<Expr::ScalarSubquery>() || e.is<Expr::Quantified>() || e.is<Expr::CountStar>() ||
        e.is<Expr::InputRef>() || e.is<Expr::WindowFunction>()) {
      simple = false;
      return WalkAction::Stop;
    }
    if (const auto* f = e.get_if<Expr::Function>(); f != nullptr && (f->distinct || f->filter)) {
      simple = false;
      return WalkAction::Stop;
    }
    return WalkAction::Continue;
  });
  return simple;
}

bool has_update_trigger(const SchemaCache& schema, const TableSchema& table) {
  for (const TriggerDef& t : triggers_for(schema, table.name)) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.is<TriggerEvent::Update>()) return true;
    }
  }
  return false;
}

bool plain_table(const SchemaCache& schema, const TableSchema& table) {
  return table.indexes.empty() && table.foreign_keys.empty() && !has_check_constraints(table) &&
         schema.fk_children(table.name).empty() && !has_update_trigger(schema, table);
}

// The columns the rewrite writes: the assigned ones and the STORED
// generated ones, each with its physical slot; none when one of them is
// not patchable or the statement assigns a key or generated column.
std::optional<std::vector<std::pair<std::size_t, std::uint16_t>>> written_slots(const TableSchema& table,
                                                                               const UpdateStmt& stmt) {
  std::vector<std::size_t> positions;
  for (const Assignment& a : stmt.assignments) {
    const auto position = table.find_column(a.column);
    if (!position || table.columns()[*position].generated_kind || !reads_only_the_row(a.value)) return std::nullopt;
    positions.push_back(*position);
  }
  for (std::size_t p = 0; p < table.columns().size(); ++p) {
    if (table.columns()[p].generated_kind == GeneratedKind::Stored) positions.push_back(p);
  }
  std::vector<std::pair<std::size_t, std::uint16_t>> slots;
  for (const std::size_t p : positions) {
    if (!patchable(table.columns()[p])) return std::nullopt;
    const auto& values = table.value_columns();
    std::size_t i = 0;
    while (i < values.size() && values[i] != p) ++i;
    if (i == values.size()) return std::nullopt;  // a key column
    slots.emplace_back(p, table.value_column_slots()[i]);
  }
  return slots;
}

}  // namespace

void set_in_place_range_update(bool enabled) { in_place_enabled = enabled; }

std::expected<std::optional<std::uint64_t>, SqlError> update_key_range_in_place(txn::WriteTxn& txn, SchemaCache& schema,
                                                                               const UpdateStmt& stmt,
                                                                               const TableSchema& table) {
  using Out = std::optional<std::uint64_t>;
  if (!in_place_enabled || stmt.returning || !stmt.where_clause || table.key_positions().size() != 1 ||
      !plain_table(schema, table)) {
    return Out{};
  }
  const AccessPath path = plan_table_access(table, &*stmt.where_clause, false);
  const auto* range = path.get_if<AccessPath::PkRangeScan>();
  if (range == nullptr || !range->covers_where || range->key_column_count != 1) return Out{};
  const auto slots = written_slots(table, stmt);
  if (!slots) return Out{};

  schema.mark_table_dirty(table.name);
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::optional<SqlError> failure;
  std::vector<txn::WriteTxn::KeyValue> deferred;
  std::vector<Value> encode_slots;
  Row old_row;
  auto patch = [&](Bytes key, std::vector<std::uint8_t>& stored) -> PatchStep {
    const std::span<std::uint8_t> value(stored);
    auto fail = [&](SqlError error) {
      failure = std::move(error);
      return PatchStep::Abort;
    };
    auto placed = key_range_check(key, 0, range->bounds, 1);
    if (!placed) return fail(std::move(placed.error()));
    if (*placed == KeyRange::Past) return PatchStep::Stop;
    if (*placed == KeyRange::Below) return PatchStep::Continue;
    if (auto d = decode_table_row_into(table, key, value, old_row, cancel); !d) return fail(std::move(d.error()));
    auto new_row = compute_updated_row(table, stmt.assignments, old_row, cancel);
    if (!new_row) return fail(std::move(new_row.error()));
    if (auto c = check_row_not_null(table, *new_row); !c) return fail(std::move(c.error()));
    auto header = read_row_header(value);
    if (!header) return fail(std::move(header.error()));
    bool in_place = header->column_count >= table.physical_width();
    for (const auto& [position, slot] : *slots) {
      if (!in_place) break;
      const Value& v = (*new_row)[position];
      auto cell = find_stored_cell(value, slot);
      if (!cell) return fail(std::move(cell.error()));
      in_place = *cell && !v.is_null() && (*cell)->tag == value_tag(v.kind()) &&
                 (*cell)->payload_end - (*cell)->payload_start == cell_payload_size(v);
    }
    if (in_place) {
      // Every cell keeps its size, so the value's layout holds: overwrite
      // the payloads where they lie.
      for (const auto& [position, slot] : *slots) {
        const auto cell = *find_stored_cell(value, slot);
        write_cell_payload((*new_row)[position], value.subspan(cell->payload_start, cell->payload_end - cell->payload_start));
      }
      return PatchStep::Rewritten;
    }
    std::vector<std::uint8_t> bytes;
    if (auto e = encode_row_value(table, *new_row, encode_slots, bytes); !e) return fail(std::move(e.error()));
    deferred.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(bytes));
    return PatchStep::Continue;
  };
  const auto name = txn::name_bytes(table.name);
  auto patched = txn.rewrite_from(name, range->start_key, patch);
  if (!patched) return std::unexpected(SqlError::storage(std::move(patched.error())));
  if (failure) return std::unexpected(std::move(*failure));
  auto rewritten = txn.rewrite_values(name, deferred);
  if (!rewritten) return std::unexpected(SqlError::storage(std::move(rewritten.error())));
  if (*rewritten != deferred.size()) return std::unexpected(SqlError::internal_fault("a deferred row vanished"));
  return Out(*patched + *rewritten);
}

}  // namespace roz::sql
