#include "sql/executor/ddl/create_table.h"

#include <memory>
#include <unordered_set>

#include "sql/executor/ddl/constraint_definitions.h"
#include "sql/executor/ddl/index_build.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_entries.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "sql/types/temp_table_name.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

constexpr std::size_t kMaxValueColumns = 32767;

ExprPtr shared_copy(const std::optional<Expr>& expr) {
  return expr ? std::make_shared<const Expr>(expr->clone()) : nullptr;
}

SqlError too_many_columns() { return SqlError::invalid_value("schema exceeds 65535 logical columns"); }

SqlError too_wide() {
  return SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxValueColumns) + " physical columns");
}

std::expected<void, SqlError> check_column_names(std::span<const ColumnSpec> columns) {
  std::unordered_set<std::string> seen;
  for (const ColumnSpec& column : columns) {
    if (!seen.insert(ascii_lower(column.name)).second) return std::unexpected(SqlError::duplicate_column(column.name));
  }
  return {};
}

std::expected<std::vector<std::uint16_t>, SqlError> resolve_primary_key(const std::vector<ColumnDef>& columns,
                                                                       std::span<const std::string> names) {
  std::vector<std::uint16_t> positions;
  for (const std::string& name : names) {
    const std::string lowered = ascii_lower(name);
    auto column = std::find_if(columns.begin(), columns.end(), [&](const ColumnDef& c) { return c.name == lowered; });
    if (column == columns.end()) return std::unexpected(SqlError::column_not_found(name));
    if (std::find(positions.begin(), positions.end(), column->position) != positions.end()) {
      return std::unexpected(SqlError::duplicate_column(name));
    }
    positions.push_back(column->position);
  }
  return positions;
}

std::vector<StoredCheckConstraint> stored_checks(std::span<const TableCheckConstraint> checks) {
  std::vector<StoredCheckConstraint> out;
  for (const TableCheckConstraint& check : checks) {
    out.push_back({check.name, std::make_shared<const Expr>(check.expr.clone()), check.sql});
  }
  return out;
}

std::expected<std::vector<ForeignKeyConstraint>, SqlError> stored_foreign_keys(
    const std::vector<ColumnDef>& columns, std::span<const ForeignKeyDef> defs) {
  std::vector<ForeignKeyConstraint> out;
  for (const ForeignKeyDef& def : defs) {
    std::vector<std::uint16_t> positions;
    for (const std::string& name : def.columns) {
      auto column = std::find_if(columns.begin(), columns.end(),
                                 [&](const ColumnDef& c) { return equals_ignoring_ascii_case(c.name, name); });
      if (column == columns.end()) return std::unexpected(SqlError::column_not_found(name));
      positions.push_back(column->position);
    }
    out.push_back(foreign_key_from_def(def, std::move(positions)));
  }
  return out;
}

std::expected<void, SqlError> create_tree(txn::WriteTxn& txn, std::string_view name) {
  if (auto created = txn.create_table(txn::name_bytes(name)); !created) {
    return std::unexpected(SqlError::storage(created.error()));
  }
  return {};
}

}  // namespace

ColumnDef column_def_from_declaration(const ColumnSpec& declared, std::uint16_t position) {
  ColumnDef def;
  def.name = ascii_lower(declared.name);
  def.data_type = declared.data_type;
  def.nullable = declared.nullable;
  def.position = position;
  def.default_expr = shared_copy(declared.default_expr);
  def.default_sql = declared.default_sql;
  def.check_expr = shared_copy(declared.check_expr);
  def.check_sql = declared.check_sql;
  def.check_name = declared.check_name;
  def.generated_expr = shared_copy(declared.generated_expr);
  def.generated_sql = declared.generated_sql;
  def.generated_kind = declared.generated_kind;
  def.collation = declared.collation;
  return def;
}

void collect_column_refs(const Expr& expr, std::vector<std::string>& out) {
  walk_exprs(expr, [&out](const Expr& e) {
    if (const auto* column = e.get_if<Expr::Column>()) {
      out.push_back(ascii_lower(column->name));
    } else if (const auto* qualified = e.get_if<Expr::QualifiedColumn>()) {
      out.push_back(ascii_lower(qualified->column));
    }
  });
}

std::expected<void, SqlError> check_generated_column_refs(std::span<const ColumnDef> columns) {
  std::unordered_set<std::string> generated;
  std::unordered_set<std::string> names;
  for (const ColumnDef& column : columns) {
    names.insert(ascii_lower(column.name));
    if (column.generated_kind) generated.insert(ascii_lower(column.name));
  }
  std::vector<std::string> refs;
  for (const ColumnDef& column : columns) {
    if (!column.generated_expr) continue;
    const std::string own = ascii_lower(column.name);
    refs.clear();
    collect_column_refs(*column.generated_expr, refs);
    for (const std::string& ref : refs) {
      if (ref == own) return std::unexpected(SqlError::generated_column_self_reference(own));
      if (generated.contains(ref)) return std::unexpected(SqlError::generated_column_reference(own));
      // Refused here, or every later write of the table would fail on it.
      if (!names.contains(ref)) return std::unexpected(SqlError::column_not_found(ref));
    }
  }
  return {};
}

std::expected<void, SqlError> check_constraint_column_refs(const Expr& check, std::string_view table,
                                                           std::span<const ColumnDef> columns) {
  const std::string_view user_name = user_table_name(table);
  const auto is_column = [&](std::string_view name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const ColumnDef& c) { return equals_ignoring_ascii_case(c.name, name); });
  };
  // A qualifier may carry a schema in front of the table's name.
  const auto names_table = [&](std::string_view qualifier) {
    const std::size_t dot = qualifier.rfind('.');
    return equals_ignoring_ascii_case(dot == std::string_view::npos ? qualifier : qualifier.substr(dot + 1), user_name);
  };
  std::optional<SqlError> missing;
  walk_exprs(check, [&](const Expr& e) {
    if (const auto* column = e.get_if<Expr::Column>(); column != nullptr && !is_column(column->name)) {
      missing = SqlError::column_not_found(column->name);
    } else if (const auto* qualified = e.get_if<Expr::QualifiedColumn>();
               qualified != nullptr && (!names_table(qualified->table) || !is_column(qualified->column))) {
      missing = SqlError::column_not_found(qualified->table + "." + qualified->column);
    }
    return missing ? WalkAction::Stop : WalkAction::Continue;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return {};
}

std::expected<void, SqlError> ensure_schema_table(txn::WriteTxn& txn) {
  return ensure_catalog_table(txn, kSchemaCatalogTable);
}

std::expected<ExecutionResult, SqlError> execute_create_table(DdlContext& ctx, const CreateTableStmt& stmt) {
  const std::string name = ascii_lower(stmt.name);
  if (ctx.cache.get_view(name) != nullptr) return std::unexpected(SqlError::view_already_exists(stmt.name));
  if (ctx.cache.name_taken(name)) {
    if (stmt.if_not_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::table_already_exists(stmt.name));
  }
  if (stmt.primary_key.empty()) return std::unexpected(SqlError::primary_key_required());
  ROZ_EX_CHECK(check_column_names(stmt.columns));
  if (stmt.columns.size() > kMaxTableColumns) return std::unexpected(too_many_columns());

  std::vector<ColumnDef> columns;
  columns.reserve(stmt.columns.size());
  for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
    columns.push_back(column_def_from_declaration(stmt.columns[i], static_cast<std::uint16_t>(i)));
  }
  ROZ_EX_CHECK(check_generated_column_refs(columns));
  // Refused here, or every later write of the table would fail on them.
  for (const ColumnDef& column : columns) {
    if (column.check_expr) ROZ_EX_CHECK(check_constraint_column_refs(*column.check_expr, name, columns));
  }
  for (const TableCheckConstraint& check : stmt.check_constraints) {
    ROZ_EX_CHECK(check_constraint_column_refs(check.expr, name, columns));
  }
  ROZ_EX_TRY(primary_key, resolve_primary_key(columns, stmt.primary_key));
  if (columns.size() - primary_key.size() > kMaxValueColumns) return std::unexpected(too_wide());
  ROZ_EX_TRY(foreign_keys, stored_foreign_keys(columns, stmt.foreign_keys));

  ROZ_EX_TRY(table, TableSchema::create(name, std::move(columns), std::move(primary_key), {},
                                        stored_checks(stmt.check_constraints), std::move(foreign_keys), {}));
  table.strict = stmt.strict;
  ROZ_EX_CHECK(add_constraint_indexes(ctx.cache, table, stmt.unique_indices));
  ROZ_EX_CHECK(check_foreign_key_targets(ctx.cache, table));

  ROZ_EX_CHECK(ensure_schema_table(ctx.txn));
  ROZ_EX_CHECK(create_tree(ctx.txn, name));
  ROZ_EX_CHECK(create_index_tables(ctx.txn, table));
  ROZ_EX_CHECK(add_foreign_key_indexes(ctx.txn, ctx.cache, table));
  ROZ_EX_CHECK(save_table_schema(ctx.txn, table));
  ctx.cache.put_table(std::move(table));
  return ExecutionResult::done();
}

}  // namespace roz::sql
