#include "sql/executor/foreign_key/fk.h"

#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/fk_binding.h"
#include "sql/schema/sync_apply_scope.h"

namespace roz::sql {

namespace {

// Whether the row's key equals its own referenced values, each pair
// compared under the referenced column's equality rule.
std::expected<bool, SqlError> references_itself(const TableSchema& table, const ForeignKeyConstraint& fk,
                                                std::span<const Value> row, std::vector<std::uint8_t>& key_buffer) {
  auto resolved = resolve_fk_parent(table, fk);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  encode_key_columns_collated(resolved->rules, fk.columns, row, key_buffer);
  std::vector<std::uint8_t> own;
  encode_key_columns_collated(resolved->rules, resolved->positions, row, own);
  return key_buffer == own;
}

}  // namespace

std::expected<void, SqlError> check_child_foreign_key(txn::WriteTxn& txn, const SchemaCache& schema,
                                                      const TableSchema& table, std::size_t fk,
                                                      std::span<const Value> row, std::vector<std::uint8_t>& key_buffer,
                                                      std::vector<DeferredFkCheck>* deferred) {
  const ForeignKeyConstraint& key = table.foreign_keys[fk];
  for (std::uint16_t position : key.columns) {
    if (position >= row.size()) return std::unexpected(SqlError::internal_fault("foreign key column outside the row"));
    if (row[position].is_null()) return {};
  }
  if (((key.deferrable && key.initially_deferred) || sync_apply_active()) && deferred != nullptr) {
    DeferredFkCheck check{table.name, {}, fk};
    for (std::size_t p : table.key_positions()) encode_key_value(row[p], check.key);
    deferred->push_back(std::move(check));
    return {};
  }
  if (key.foreign_table == table.name) {
    auto itself = references_itself(table, key, row, key_buffer);
    if (!itself) return std::unexpected(std::move(itself.error()));
    if (*itself) return {};
  }
  return check_foreign_key_row(txn, schema, key, row, key_buffer);
}

std::expected<void, SqlError> check_child_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema,
                                                       const TableSchema& table, std::span<const Value> row,
                                                       std::vector<std::uint8_t>& key_buffer,
                                                       std::vector<DeferredFkCheck>* deferred) {
  for (std::size_t i = 0; i < table.foreign_keys.size(); ++i) {
    if (auto ok = check_child_foreign_key(txn, schema, table, i, row, key_buffer, deferred); !ok) return ok;
  }
  return {};
}

namespace {

// Every child row of `child` that holds `probe_key` under its foreign key
// `foreign_key` needs a parent.
std::expected<void, SqlError> check_referencing_rows(txn::WriteTxn& txn, const SchemaCache& schema,
                                                     const TableSchema& child, std::size_t foreign_key,
                                                     std::span<const std::uint8_t> rules,
                                                     std::span<const std::uint8_t> probe_key,
                                                     std::vector<DeferredFkCheck>* deferred) {
  const ForeignKeyConstraint& fk = child.foreign_keys[foreign_key];
  const IndexDef* index = nullptr;
  if (rules.size() == fk.columns.size()) {
    index = find_fk_backing_index(child, fk, ResolvedFkColumns{{}, {rules.begin(), rules.end()}});
  }
  if (index == nullptr) return std::unexpected(no_backing_index(child));
  IndexProbeBuffer matches;
  ROZ_EX_CHECK(probe_foreign_key(txn, child, *index, rules, probe_key, matches));
  ROZ_EX_TRY(rows, fetch_rows_by_matches(txn, child, matches));
  std::vector<std::uint8_t> key_buffer;
  for (const KeyedRow& row : rows) {
    ROZ_EX_CHECK(check_child_foreign_key(txn, schema, child, foreign_key, row.row, key_buffer, deferred));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> run_no_action_checks(txn::WriteTxn& txn, const SchemaCache& schema,
                                                   std::vector<NoActionCheck> checks,
                                                   std::vector<DeferredFkCheck>* deferred) {
  for (const NoActionCheck& check : checks) {
    ROZ_EX_CHECK(check_referencing_rows(txn, schema, *check.child, check.foreign_key, check.rules, check.probe_key,
                                        deferred));
  }
  return {};
}

std::expected<void, SqlError> run_parent_key_checks(txn::WriteTxn& txn, const SchemaCache& schema,
                                                    const std::vector<SyncApplyScope::ParentKeyCheck>& checks) {
  for (const SyncApplyScope::ParentKeyCheck& check : checks) {
    // By stored name: a TEMP alias of the same name must not stand in for it.
    const auto it = schema.tables().find(check.child);
    if (it == schema.tables().end() || check.foreign_key >= it->second.foreign_keys.size()) continue;
    ROZ_EX_CHECK(
        check_referencing_rows(txn, schema, it->second, check.foreign_key, check.rules, check.probe_key, nullptr));
  }
  return {};
}

SqlError no_backing_index(const TableSchema& child) {
  return SqlError::foreign_key_violation("no index backs the foreign key on '" + child.name + "'");
}

}  // namespace roz::sql
