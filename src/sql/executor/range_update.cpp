#include "sql/executor/range_update.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/row_checks.h"
#include "sql/executor/table_triggers.h"

namespace roz::sql {

namespace {

thread_local bool in_place_enabled = true;

using Bytes = std::span<const std::uint8_t>;
using PatchStep = txn::WriteTxn::RewriteStep;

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

}  // namespace

void set_in_place_range_update(bool enabled) { in_place_enabled = enabled; }
bool in_place_range_update_enabled() { return in_place_enabled; }

std::expected<std::uint64_t, SqlError> rewrite_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                                         const AccessPath::PkRangeScan& range, RowRewrite& rewrite,
                                                         const RowRewrite::FastValue* fast) {
  const std::size_t key_columns = std::max<std::uint64_t>(range.key_column_count, 1);
  std::optional<SqlError> failure;
  std::vector<txn::WriteTxn::KeyValue> deferred;
  auto patch = [&](Bytes key, std::vector<std::uint8_t>& stored) -> PatchStep {
    auto fail = [&](SqlError error) {
      failure = std::move(error);
      return PatchStep::Abort;
    };
    auto placed = key_range_check(key, 0, range.bounds, key_columns);
    if (!placed) return fail(std::move(placed.error()));
    if (*placed == KeyRange::Past) return PatchStep::Stop;
    if (*placed == KeyRange::Below) return PatchStep::Continue;
    std::vector<std::uint8_t> bytes;
    auto outcome = rewrite.rewrite(key, stored, bytes, fast);
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == RowRewrite::Outcome::InPlace) return PatchStep::Rewritten;
    if (*outcome == RowRewrite::Outcome::Skipped) return PatchStep::Continue;
    deferred.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(bytes));
    return PatchStep::Continue;
  };
  const auto name = txn::name_bytes(table.name);
  auto patched = txn.rewrite_from(name, range.start_key, patch);
  if (!patched) return std::unexpected(SqlError::storage(std::move(patched.error())));
  if (failure) return std::unexpected(std::move(*failure));
  if (rewrite.violation()) {
    // Rows before it may be patched: only a rollback may follow.
    if (*patched > 0) txn.mark_failed(txn::WriteTxnState::Failed);
    return std::unexpected(*rewrite.violation());
  }
  auto rewritten = txn.rewrite_values(name, deferred);
  if (!rewritten) return std::unexpected(SqlError::storage(std::move(rewritten.error())));
  // Every deferred key was just read in this transaction.
  if (*rewritten != deferred.size()) return std::unexpected(SqlError::internal_fault("a deferred row vanished"));
  return *patched + *rewritten;
}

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
  auto rewrite = RowRewrite::plan(table, stmt.assignments, cancel_flag_of(txn.cancel_token()));
  if (!rewrite || !rewrite->columns_patchable_in_place()) return Out{};
  schema.mark_table_dirty(table.name);
  ROZ_EX_TRY(changed, rewrite_key_range(txn, table, *range, *rewrite));
  return Out(changed);
}

}  // namespace roz::sql
