#include "sql/executor/ddl/reindex.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/executor/exec_support.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/constraint_indexes.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/untyped_reading.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

struct IndexTarget {
  std::string table;
  std::string index;
};

// One index, or a list of tables.
using Work = std::variant<IndexTarget, std::vector<std::string>>;

std::optional<std::string> resolve_table(const SchemaCache& cache, std::string_view name) {
  const TableSchema* table = cache.get_table(name);
  if (table == nullptr) return std::nullopt;
  return table->name;
}

// Tables in name order, so that a name two tables use for an index always
// finds the same one.
std::optional<IndexTarget> resolve_index(const SchemaCache& cache, std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (const TableSchema* table : tables_by_name(cache.tables())) {
    for (const IndexDef& index : table->indexes) {
      if (index.name == lowered) return IndexTarget{table->name, lowered};
    }
  }
  return std::nullopt;
}

std::expected<Work, SqlError> resolve(const SchemaCache& cache, const ReindexTarget& target) {
  if (target.is<ReindexTarget::All>()) {
    std::vector<std::string> names;
    for (const TableSchema* table : tables_by_name(cache.tables())) names.push_back(table->name);
    return names;
  }
  if (const auto* table = target.get_if<ReindexTarget::Table>()) {
    auto found = resolve_table(cache, table->name);
    if (!found) return std::unexpected(SqlError::table_not_found(table->name));
    return std::vector<std::string>{*found};
  }
  if (const auto* index = target.get_if<ReindexTarget::Index>()) {
    auto found = resolve_index(cache, index->name);
    if (!found) return std::unexpected(SqlError::index_not_found(index->name));
    return *found;
  }
  const std::string& name = target.get_if<ReindexTarget::TableOrIndex>()->name;
  if (auto found = resolve_table(cache, name)) return std::vector<std::string>{*found};
  if (auto found = resolve_index(cache, name)) return *found;
  return std::unexpected(SqlError::table_not_found(name));
}

const TableSchema* find_table(const SchemaCache& cache, const std::string& name) {
  auto found = cache.tables().find(name);
  return found == cache.tables().end() ? nullptr : &found->second;
}

// The table with the interval rule on every INTERVAL column and on every
// index key over one.
std::expected<TableSchema, SqlError> with_interval_rule(const TableSchema& table) {
  std::vector<ColumnDef> columns = table.columns();
  for (ColumnDef& column : columns) {
    if (column.data_type.kind == ValueKind::Interval) column.collation = Collation::IntervalLength;
  }
  std::vector<IndexDef> indexes = table.indexes;
  for (IndexDef& index : indexes) {
    for (IndexKey& key : index.keys) {
      auto* column = std::get_if<IndexKeyColumn>(&key);
      if (column != nullptr && column->position < columns.size() &&
          columns[column->position].data_type.kind == ValueKind::Interval) {
        column->collation = Collation::IntervalLength;
      }
    }
  }
  ROZ_EX_TRY(out, TableSchema::create(table.name, std::move(columns), table.primary_key(), std::move(indexes),
                                      table.check_constraints, table.foreign_keys, table.dropped_positions()));
  out.strict = table.strict;
  return out;
}

std::expected<void, SqlError> reindex_tables(DdlContext& ctx, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const TableSchema* cached = find_table(ctx.cache, name);
    if (cached == nullptr) return std::unexpected(SqlError::table_not_found(name));
    ROZ_EX_TRY(table, with_interval_rule(*cached));
    for (const IndexDef& index : table.indexes) ROZ_EX_CHECK(rebuild_index(ctx.txn, table, index));
    ROZ_EX_CHECK(save_table_schema(ctx.txn, table));
    ctx.cache.put_table(std::move(table));
  }
  ROZ_EX_TRY(built, build_constraint_indexes(ctx.txn, ctx.cache));
  static_cast<void>(built);  // the statement's own snapshot covers it
  return {};
}

std::expected<void, SqlError> reindex_one(DdlContext& ctx, const IndexTarget& target) {
  const TableSchema* table = find_table(ctx.cache, target.table);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(target.table));
  const IndexDef* index = table->find_index(target.index);
  if (index == nullptr) return std::unexpected(SqlError::index_not_found(target.index));
  return rebuild_index(ctx.txn, *table, *index);
}

}  // namespace

std::expected<void, SqlError> rebuild_index(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index) {
  const std::string tree = index_tree_name(table.name, index.name);
  if (auto cleared = txn.clear_table(txn::name_bytes(tree)); !cleared) {
    return std::unexpected(SqlError::storage(cleared.error()));
  }
  if (index.kind.tag() == IndexKind::kAnnTag) ROZ_EX_CHECK(drop_ann_segment_table(txn, table.name));
  ROZ_EX_TRY(plan, IndexKeyPlan::compile(table, index, cancel_flag_of(txn.cancel_token())));
  auto filled = fill_index(plan, txn, tree);
  if (!filled && filled.error().kind() == SqlErrorKind::UniqueViolation && table.is_pk_equality_index(index)) {
    return std::unexpected(SqlError::unique_violation("primary key of '" + table.name + "' under its declared collation"));
  }
  return filled;
}

std::expected<std::vector<std::string>, SqlError> tables_read_anew(core::Database& database, const SchemaCache& cache) {
  std::vector<std::string> out;
  std::optional<txn::ReadTxn> snapshot;
  for (const TableSchema* table : tables_by_name(cache.tables())) {
    if (std::none_of(table->indexes.begin(), table->indexes.end(),
                     [&](const IndexDef& index) { return index_reads_untyped_text_anew(*table, index); })) {
      continue;
    }
    if (!snapshot) snapshot.emplace(database.begin_read());
    auto stored = snapshot->get(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(ascii_lower(table->name)));
    if (!stored) return std::unexpected(SqlError::storage(stored.error()));
    if (*stored && predates_untyped_reading(**stored)) out.push_back(table->name);
  }
  return out;
}

std::expected<void, SqlError> rebuild_indexes_read_anew(txn::WriteTxn& txn, SchemaCache& cache,
                                                        std::span<const std::string> tables) {
  for (const std::string& name : tables) {
    const TableSchema* table = find_table(cache, name);
    if (table == nullptr) return std::unexpected(SqlError::table_not_found(name));
    for (const IndexDef& index : table->indexes) {
      if (!index_reads_untyped_text_anew(*table, index)) continue;
      if (auto done = rebuild_index(txn, *table, index); !done) {
        return std::unexpected(SqlError::invalid_value("index '" + index.name + "' on table '" + table->name +
                                                       "' was built under an older reading of string constants "
                                                       "and cannot be rebuilt: " + done.error().message()));
      }
    }
    ROZ_EX_CHECK(save_table_schema(txn, *table));
  }
  ROZ_EX_TRY(identity, catalog_identity_for_write(txn));
  cache.record_catalog_identity(identity);
  return {};
}

std::expected<ExecutionResult, SqlError> execute_reindex(DdlContext& ctx, const ReindexTarget& target) {
  ROZ_EX_TRY(work, resolve(ctx.cache, target));
  ROZ_EX_CHECK(run_all_or_nothing(ctx, [&]() -> std::expected<void, SqlError> {
    if (const auto* one = std::get_if<IndexTarget>(&work)) {
      ROZ_EX_CHECK(reindex_one(ctx, *one));
    } else {
      ROZ_EX_CHECK(reindex_tables(ctx, std::get<std::vector<std::string>>(work)));
    }
    return check_cancel(cancel_flag_of(ctx.txn.cancel_token()));
  }));
  return ExecutionResult::done();
}

}  // namespace roz::sql
