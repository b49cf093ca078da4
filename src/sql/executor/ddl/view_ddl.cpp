#include "sql/executor/ddl/view_ddl.h"

#include <string>
#include <unordered_set>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/result_schema.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_entries.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

std::expected<void, SqlError> delete_view_entry(txn::WriteTxn& txn, std::string_view name) {
  auto erased = txn.erase(txn::name_bytes(kViewsCatalogTable), txn::name_bytes(ascii_lower(name)));
  if (!erased) {
    if (erased.error().is<io::StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::view_not_found(std::string(name)));
    }
    return std::unexpected(SqlError::storage(erased.error()));
  }
  return {};
}

namespace {

// Every name given names a column, and no query of the view could name
// either of two columns of one name. Checked when the view is made only, so
// views stored before still load.
std::expected<void, SqlError> check_view_columns(const ViewDef& view, const SchemaCache& cache) {
  const auto columns = derive_view_columns(view, cache);
  if (!columns) return {};
  if (view.column_aliases.size() > columns->size()) {
    return std::unexpected(SqlError::parse("CREATE VIEW specifies more column names than columns"));
  }
  std::unordered_set<std::string> seen;
  for (const ColumnDef& column : *columns) {
    if (!seen.insert(ascii_lower(column.name)).second) return std::unexpected(SqlError::duplicate_column(column.name));
  }
  return {};
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_create_view(DdlContext& ctx, const CreateViewStmt& stmt) {
  const std::string name = ascii_lower(stmt.name);
  if (ctx.cache.name_taken(name)) return std::unexpected(SqlError::table_already_exists(stmt.name));
  const ViewDef* existing = ctx.cache.get_view(name);
  if (existing != nullptr && !stmt.or_replace) {
    if (stmt.if_not_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::view_already_exists(existing->name));
  }
  ROZ_EX_TRY(body, parse_statement(stmt.sql, false));
  if (body.kind() != StatementKind::Select) {
    return std::unexpected(SqlError::parse("view body must be a SELECT statement"));
  }
  ViewDef def{name, stmt.sql, stmt.column_aliases};
  ROZ_EX_CHECK(check_view_columns(def, ctx.cache));
  ROZ_EX_TRY(value, encode_view_entry(def));
  ROZ_EX_CHECK(ensure_catalog_table(ctx.txn, kViewsCatalogTable));
  if (existing != nullptr) ROZ_EX_CHECK(delete_view_entry(ctx.txn, name));
  if (auto put = ctx.txn.insert(txn::name_bytes(kViewsCatalogTable), txn::name_bytes(name), value); !put) {
    return std::unexpected(SqlError::storage(put.error()));
  }
  ctx.cache.put_view(std::move(def));
  return ExecutionResult::done();
}

std::expected<ExecutionResult, SqlError> execute_drop_view(DdlContext& ctx, const DropViewStmt& stmt) {
  const std::string name = ascii_lower(stmt.name);
  if (ctx.cache.get_view(name) != nullptr) {
    ROZ_EX_CHECK(delete_view_entry(ctx.txn, name));
    ctx.cache.remove_view(name);
    return ExecutionResult::done();
  }
  if (stmt.if_exists) return ExecutionResult::done();
  return std::unexpected(SqlError::view_not_found(stmt.name));
}

}  // namespace roz::sql
