#include "sql/executor/ddl/create_index.h"

#include <algorithm>
#include <memory>

#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl/index_build.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/schema_format.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::optional<std::uint16_t> column_named(const TableSchema& table, std::string_view name) {
  for (const ColumnDef& column : table.columns()) {
    if (equals_ignoring_ascii_case(column.name, name)) return column.position;
  }
  return std::nullopt;
}

bool is_virtual(const ColumnDef& column) { return column.generated_kind == GeneratedKind::Virtual; }

std::expected<IndexKey, SqlError> key_part(const CreateIndexStmt& stmt, const TableSchema& table, std::size_t i) {
  const bool collated = i < stmt.collations.size() && stmt.collations[i].has_value();
  const Collation collation = collated ? *stmt.collations[i] : Collation::Binary;
  if (i < stmt.key_exprs.size() && stmt.key_exprs[i]) {
    if (collation != Collation::Binary) {
      return std::unexpected(SqlError::unsupported("expression index keys require BINARY collation"));
    }
    const IndexKeyExpr& e = *stmt.key_exprs[i];
    return IndexKeyExpression{std::make_shared<const Expr>(e.expr.clone()), e.sql};
  }
  const auto position = column_named(table, stmt.columns[i]);
  if (!position) return std::unexpected(SqlError::column_not_found(stmt.columns[i]));
  const ColumnDef& column = table.columns()[*position];
  if (is_virtual(column)) {
    return std::unexpected(
        SqlError::unsupported("cannot CREATE INDEX on VIRTUAL generated column '" + column.name + "'"));
  }
  if (!collated) return IndexKeyColumn{*position, column.collation};
  if (column.data_type.kind == ValueKind::Interval) {
    return std::unexpected(
        SqlError::unsupported("collations are not supported by type " + column.data_type.to_string()));
  }
  return IndexKeyColumn{*position, collation};
}

std::expected<std::vector<std::uint16_t>, SqlError> ann_filter_columns(const CreateIndexStmt& stmt,
                                                                       const TableSchema& table,
                                                                       const std::vector<IndexKey>& keys) {
  std::vector<std::uint16_t> out;
  if (stmt.ann_filter_cols.empty()) return out;
  if (stmt.kind.tag() != IndexKind::kAnnTag) {
    return std::unexpected(SqlError::unsupported("WITH (filters = ...) is only valid for USING ann indexes"));
  }
  for (const std::string& name : stmt.ann_filter_cols) {
    const auto position = column_named(table, name);
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    const bool keyed = std::any_of(keys.begin(), keys.end(), [&](const IndexKey& key) {
      const auto* column = std::get_if<IndexKeyColumn>(&key);
      return column != nullptr && column->position == *position;
    });
    if (keyed) {
      return std::unexpected(
          SqlError::unsupported("ANN filter column '" + name + "' cannot also be the indexed vector column"));
    }
    if (is_virtual(table.columns()[*position])) {
      return std::unexpected(
          SqlError::unsupported("ANN filter column '" + name + "' cannot be a VIRTUAL generated column"));
    }
    if (std::find(out.begin(), out.end(), *position) == out.end()) out.push_back(*position);
  }
  return out;
}

}  // namespace

std::expected<IndexDef, SqlError> build_index_def(const CreateIndexStmt& stmt, const TableSchema& table,
                                                  std::string name) {
  IndexDef index;
  index.name = std::move(name);
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    ROZ_EX_TRY(key, key_part(stmt, table, i));
    index.keys.push_back(std::move(key));
  }
  ROZ_EX_TRY(filters, ann_filter_columns(stmt, table, index.keys));
  index.ann_filter_cols = std::move(filters);
  index.predicate_sql = stmt.predicate_sql;
  if (stmt.predicate_expr) index.predicate_expr = std::make_shared<const Expr>(stmt.predicate_expr->clone());
  index.kind = stmt.kind;
  index.unique = stmt.unique;
  return index;
}

std::expected<TableSchema, SqlError> read_table_record(txn::WriteTxn& txn, const std::string& key,
                                                       const std::string& shown) {
  auto record = txn.get(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(key));
  if (!record) {
    if (record.error().is<io::StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::table_not_found(shown));
    }
    return std::unexpected(SqlError::storage(record.error()));
  }
  if (!*record) return std::unexpected(SqlError::table_not_found(shown));
  return decode_table_schema(**record);
}

std::expected<ExecutionResult, SqlError> execute_create_index(DdlContext& ctx, const CreateIndexStmt& stmt) {
  const json::CancelFlag* cancel = cancel_flag_of(ctx.txn.cancel_token());
  const TableSchema* cached = ctx.cache.get_table(stmt.table_name);
  const std::string key = ascii_lower(cached != nullptr ? cached->name : stmt.table_name);
  ROZ_EX_TRY(table, read_table_record(ctx.txn, key, stmt.table_name));

  std::string name = ascii_lower(stmt.index_name);
  if (table.find_index(name) != nullptr) {
    if (!stmt.if_not_exists) return std::unexpected(SqlError::index_already_exists(stmt.index_name));
    ctx.cache.put_table(std::move(table));
    return ExecutionResult::done();
  }
  ROZ_EX_TRY(index, build_index_def(stmt, table, std::move(name)));
  {
    ROZ_EX_TRY(plan, IndexKeyPlan::compile(table, index, cancel));
    ROZ_EX_CHECK(ensure_schema_table(ctx.txn));
    ROZ_EX_CHECK(create_and_fill_index(ctx.txn, plan));
  }
  table.indexes.push_back(std::move(index));
  ROZ_EX_CHECK(save_table_schema(ctx.txn, table));
  ctx.cache.put_table(std::move(table));
  return ExecutionResult::done();
}

}  // namespace roz::sql
