#include "sql/executor/from/views.h"

#include <algorithm>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/from/from_clause.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/from/relation_sources.h"
#include "sql/executor/query/query.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/derived_column_names.h"

namespace roz::sql {

namespace {

std::expected<SelectQuery, SqlError> parsed_query(const ViewDef& view) {
  auto statement = parse_statement(view.sql, true);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto* query = statement->get_if<SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::invalid_value("view body is not a SELECT"));
  return std::move(*query);
}

bool is_star_of_one_table(const SelectStmt& s) {
  return !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() && s.group_by.empty() && !s.distinct && !s.having && !s.limit && !s.offset &&
         s.order_by.empty() && !select_contains_subquery(s) && s.columns.size() == 1 &&
         s.columns[0].is<SelectColumn::AllColumns>();
}

}  // namespace

std::expected<std::optional<SelectStmt>, SqlError> inline_view(const SelectStmt& stmt, const SchemaCache& schema,
                                                               const ViewDef& view, const CteBindings& ctes) {
  auto statement = parse_statement(view.sql, true);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const auto* query = statement->get_if<SelectQuery>();
  if (query == nullptr || !view.column_aliases.empty() || !query->ctes.empty() || query->recursive) {
    return std::optional<SelectStmt>();
  }
  const auto* inner = query->body.get_if<SelectStmt>();
  if (inner == nullptr || !is_star_of_one_table(*inner) || !stmt.joins.empty()) return std::optional<SelectStmt>();
  if (schema.get_table(inner->from) == nullptr || contains_name_ignore_case(ctes, inner->from)) {
    return std::optional<SelectStmt>();
  }
  SelectStmt out;
  out.columns = deep_copy(stmt.columns);
  out.from = inner->from;
  out.from_alias = stmt.from_alias ? *stmt.from_alias : ascii_lower(stmt.from);
  if (inner->where_clause && stmt.where_clause) {
    out.where_clause = Expr::binary(inner->where_clause->clone(), BinOp::And, stmt.where_clause->clone());
  } else if (inner->where_clause) {
    out.where_clause = inner->where_clause->clone();
  } else if (stmt.where_clause) {
    out.where_clause = stmt.where_clause->clone();
  }
  copy_post_source_clauses(stmt, out);
  return std::optional<SelectStmt>(std::move(out));
}

std::expected<RowSet, SqlError> view_rows(QueryContext& context, const ViewDef& view) {
  ROZ_EX_TRY(query, parsed_query(view));
  auto result = execute_query(context, query, CteBindings{});
  if (!result) return std::unexpected(std::move(result.error()));
  QueryResult* rows = result->query_result();
  if (rows == nullptr) return std::unexpected(SqlError::invalid_value("view query did not return results"));
  RowSet set;
  set.collations = select_output_collations(context.schema(), CteBindings{}, query, rows->columns.size());
  set.columns = std::move(rows->columns);
  name_derived_columns(query.body, set.columns);
  set.rows = std::move(rows->rows);
  const std::size_t renamed = std::min(view.column_aliases.size(), set.columns.size());
  for (std::size_t i = 0; i < renamed; ++i) set.columns[i] = view.column_aliases[i];
  return set;
}

std::expected<RowSet, SqlError> materialize_view(QueryContext& context, const ViewDef& view) {
  ROZ_EX_TRY(nesting, ViewNesting::enter(view.name));
  return view_rows(context, view);
}

}  // namespace roz::sql
