#include "sql/executor/from/named_sources.h"

#include <memory>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/from/views.h"
#include "sql/executor/query/query.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select.h"
#include "sql/executor/scan/scan.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/derived_column_names.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// Runs one derived table and binds it under `name`.
std::expected<void, SqlError> bind_derived(QueryContext& context, const DerivedTable& derived, const CteBindings& ctes,
                                           const std::string& name, CteBindings& out) {
  ROZ_EX_TRY(result, run_query_body(context, *derived.query, ctes));
  auto set = std::make_shared<RowSet>();
  set->collations = select_output_collations(context.schema(), ctes, *derived.query, result.columns.size());
  set->columns = std::move(result.columns);
  name_derived_columns(derived.query->body, set->columns);
  set->rows = std::move(result.rows);
  out.insert(name, std::move(set));
  return {};
}

}  // namespace

std::string hidden_source_name(std::size_t index) { return "__kestrix_from_" + std::to_string(index); }

std::expected<QueryResult, SqlError> run_query_body(QueryContext& context, const SelectQuery& query,
                                                    const CteBindings& ctes) {
  auto result = execute_query(context, query, ctes);
  if (!result) return std::unexpected(std::move(result.error()));
  QueryResult* rows = result->query_result();
  if (rows == nullptr) return std::unexpected(SqlError::plan("expected Query result"));
  return std::move(*rows);
}

std::expected<RowSet, SqlError> run_select_query(QueryContext& context, const SelectStmt& stmt,
                                                 const CteBindings& ctes) {
  ROZ_EX_TRY(result, execute_select(context, stmt, ctes));
  return row_set_from_result(context.schema(), ctes, stmt, ExecutionResult::rows(std::move(result)));
}

const SystemTableEntry* system_table_for_name(std::string_view name, const SchemaCache& schema) {
  if (schema.get_table(name) != nullptr || schema.get_view(name) != nullptr) return nullptr;
  return find_system_table(schema.system_tables(), name);
}

std::expected<RelationRows, SqlError> resolve_named_source(QueryContext& context, std::string_view name) {
  const SchemaCache& schema = context.schema();
  if (txn::WriteTxn* write = context.write_txn()) {
    return load_relation_rows(*write, schema, name,
                              [&context](txn::WriteTxn&, const ViewDef& view) { return view_rows(context, view); });
  }
  txn::ReadTxn& read = *context.read_txn();
  if (const TableSchema* table = schema.get_table(name)) {
    ROZ_EX_TRY(scanned, scan_table(read, *table, nullptr, std::nullopt, plan_table_access(*table, nullptr, true)));
    return RelationRows{*table, std::move(scanned.rows)};
  }
  if (const ViewDef* view = schema.get_view(name)) {
    ROZ_EX_TRY(rows, materialize_view(context, *view));
    ROZ_EX_TRY(table, table_schema_from_result_columns(std::string(name), rows.columns, rows.collations));
    return RelationRows{std::move(table), std::move(rows.rows)};
  }
  if (const SystemTableEntry* system = system_table_for_name(name, schema)) {
    ROZ_EX_TRY(result, system->table->rows(schema, context.cancel()));
    ROZ_EX_TRY(table, table_schema_from_result_columns(std::string(name), result.columns, {}));
    return RelationRows{std::move(table), std::move(result.rows)};
  }
  return std::unexpected(SqlError::table_not_found(std::string(name)));
}

std::expected<DerivedSources, SqlError> materialize_from_subqueries(QueryContext& context, const SelectStmt& stmt,
                                                                    const CteBindings& ctes) {
  DerivedSources out{deep_copy(stmt), ctes};
  if (out.stmt.from_subquery) {
    const std::string name = hidden_source_name(0);
    ROZ_EX_CHECK(bind_derived(context, *out.stmt.from_subquery, ctes, name, out.ctes));
    out.stmt.from = name;
    out.stmt.from_alias = out.stmt.from_subquery->alias;
    out.stmt.from_subquery.reset();
  }
  for (std::size_t n = 0; n < out.stmt.joins.size(); ++n) {
    JoinClause& join = out.stmt.joins[n];
    if (!join.subquery) continue;
    const std::string name = hidden_source_name(n + 1);
    ROZ_EX_CHECK(bind_derived(context, *join.subquery, ctes, name, out.ctes));
    join.table = TableRef{name, join.subquery->alias, std::nullopt};
    join.subquery.reset();
  }
  return out;
}

std::vector<std::uint8_t> select_output_collations(const SchemaCache& schema, const CteBindings& ctes,
                                                   const SelectQuery& query, std::size_t expected) {
  std::vector<std::uint8_t> out(expected, 0);
  auto columns = derive_query_columns(query, schema, ctes);
  if (!columns || columns->size() != expected) return out;
  for (std::size_t i = 0; i < expected; ++i) out[i] = static_cast<std::uint8_t>((*columns)[i].collation);
  return out;
}

std::string alias_or_lower_name(const std::optional<std::string>& alias, std::string_view name) {
  return alias ? *alias : ascii_lower(name);
}

bool contains_name_ignore_case(const CteBindings& ctes, std::string_view name) {
  bool found = false;
  ctes.for_each_name([&](std::string_view bound) { found = found || equals_ignoring_ascii_case(bound, name); });
  return found;
}

SqlError name_whole_row_reference(SqlError error, const SelectStmt& stmt) {
  if (error.kind() != SqlErrorKind::ColumnNotFound || error.text().find('.') != std::string_view::npos) return error;
  const std::string_view name = error.text();
  const auto names_item = [name](std::string_view table, const std::optional<std::string>& alias) {
    return equals_ignoring_ascii_case(alias ? std::string_view(*alias) : table, name);
  };
  bool item = stmt.from_subquery ? equals_ignoring_ascii_case(stmt.from_subquery->alias, name)
                                 : !stmt.from.empty() && names_item(stmt.from, stmt.from_alias);
  for (const JoinClause& join : stmt.joins) {
    item = item || (join.subquery ? equals_ignoring_ascii_case(join.subquery->alias, name)
                                  : names_item(join.table.name, join.table.alias));
  }
  if (!item) return error;
  return SqlError::unsupported("whole-row reference '" + std::string(name) + "': name the columns");
}

}  // namespace roz::sql
