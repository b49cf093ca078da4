#include "sql/planner/compiled_delete.h"

#include <utility>

#include "buffer/btree.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/dml/returning.h"
#include "sql/executor/exec_support.h"
#include "sql/planner/cached_write.h"
#include "sql/schema/stored_row.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

std::unexpected<SqlError> storage_failure(io::StorageError error) {
  return std::unexpected(SqlError::storage(std::move(error)));
}

}  // namespace

const TableSchema* CompiledDelete::served_table(const SchemaCache& schema) const {
  const std::uint64_t generation = schema.generation();
  if (target_generation_.load(std::memory_order_relaxed) == generation) return schema.lookup_table(table_);
  const TableSchema* table = cached_write_target(schema, table_);
  if (table != nullptr) target_generation_.store(generation, std::memory_order_relaxed);
  return table;
}

std::expected<ExecutionResult, SqlError> CompiledDelete::execute(ExecContext& context,
                                                                 const Statement& statement) const {
  const auto* del = statement.get_if<DeleteStmt>();
  if (del == nullptr) return std::unexpected(SqlError::unsupported("CompiledDelete received non-DELETE statement"));
  if (context.write == nullptr) {
    return std::unexpected(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  }
  const TableSchema* table = served_table(context.schema);
  if (table == nullptr || (del->returning && !returning_)) return run_general_write(context, statement);
  txn::WriteTxn& txn = *context.write;
  const json::CancelFlag* cancel = context.cancel_flag();
  const auto tree = txn::name_bytes(table->name);
  const ColumnDef& key_column = table->columns()[table->primary_key()[0]];

  if (const auto* source = std::get_if<KeySource>(&target_)) {
    ROZ_EX_TRY(value, source->resolve_for(context.parameters, key_column.data_type));
    auto coerced = coerce_key_constant(key_column.data_type, BinOp::Eq, value);
    if (!coerced || coerced->first != BinOp::Eq) return run_general_write(context, statement);
    // The table has no trigger or foreign key: nothing below starts another
    // statement while the key is held.
    const auto found = point_key_bytes(coerced->second);
    if (!found) return run_general_write(context, statement);
    const std::span<const std::uint8_t> key = *found;
    context.schema.mark_table_dirty(table->name);
    std::vector<ReturningPair> pairs;
    if (returning_) {
      auto stored = txn.get(tree, key);
      if (!stored) return storage_failure(std::move(stored.error()));
      if (*stored) {
        ROZ_EX_TRY(row, decode_table_row(*table, key, **stored, cancel));
        pairs.push_back({std::move(row), std::nullopt});
      }
    }
    ROZ_EX_CHECK(check_cancel(cancel));
    auto erased = txn.erase(tree, key);
    if (!erased) return storage_failure(std::move(erased.error()));
    if (!returning_) return ExecutionResult::rows_affected(*erased ? 1 : 0);
    ROZ_EX_TRY(rows, evaluate_returning(*table, *del->returning, pairs, cancel));
    return ExecutionResult::rows(std::move(rows));
  }

  const auto& bounds = std::get<std::vector<ColumnBound>>(target_);
  ROZ_EX_TRY(range, resolve_key_range(key_column, bounds, context.parameters));
  if (!range) return run_general_write(context, statement);
  std::vector<std::vector<std::uint8_t>> keys;
  ROZ_EX_CHECK(walk_key_range(txn, *table, *range, [&](auto key, auto) -> std::expected<void, SqlError> {
    keys.emplace_back(key.begin(), key.end());
    return {};
  }));
  context.schema.mark_table_dirty(table->name);
  std::uint64_t deleted = 0;
  for (const auto& key : keys) {
    ROZ_EX_CHECK(check_cancel(cancel));
    auto erased = txn.erase(tree, key);
    if (!erased) return storage_failure(std::move(erased.error()));
    if (*erased) ++deleted;
  }
  return ExecutionResult::rows_affected(deleted);
}

std::shared_ptr<const CompiledDelete> build_delete_plan(const SchemaCache& schema, const DeleteStmt& del) {
  const TableSchema* table = cached_write_target(schema, del.table);
  if (table == nullptr || !del.where_clause || contains_subquery(*del.where_clause)) return nullptr;
  const auto key = single_plain_key(*table);
  if (!key) return nullptr;
  const ColumnDef& key_column = table->columns()[*key];
  const bool plain_returning = del.returning && returning_is_plain(*table, *del.returning);
  const ValueKind kind = key_column.data_type.kind;
  const bool time_independent = kind == ValueKind::Integer || kind == ValueKind::Text || kind == ValueKind::Blob;
  if (auto source = point_key_source(*del.where_clause, key_column)) {
    if (del.returning && !plain_returning) return nullptr;
    return std::make_shared<const CompiledDelete>(table->name, std::move(*source), plain_returning, time_independent);
  }
  // RETURNING is served on the one-key form only.
  if (del.returning) return nullptr;
  auto bounds = collect_range_bounds(*del.where_clause, ascii_lower(key_column.name));
  if (!bounds) return nullptr;
  return std::make_shared<const CompiledDelete>(table->name, std::move(*bounds), false, time_independent);
}

}  // namespace roz::sql
