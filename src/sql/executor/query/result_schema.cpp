#include "sql/executor/query/result_schema.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/column_resolver.h"
#include "sql/executor/from/relation_sources.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/derived_column_names.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {

namespace {

ColumnDef result_column(std::string name, Collation collation, std::size_t index) {
  ColumnDef column;
  column.name = std::move(name);
  column.data_type = ValueKind::Null;
  column.nullable = true;
  column.position = static_cast<std::uint16_t>(index);
  column.collation = collation;
  return column;
}

// A source column as a result column: name, type, nullability and
// collation kept, everything else reset.
ColumnDef copied_column(const ColumnDef& source, std::string name, std::size_t index) {
  ColumnDef column = result_column(std::move(name), source.collation, index);
  column.data_type = source.data_type;
  column.nullable = source.nullable;
  return column;
}

// The SELECT or RETURNING list walked over derived source columns.
std::optional<std::vector<ColumnDef>> derive_list_columns(std::span<const SelectColumn> items,
                                                          std::vector<ColumnDef> source) {
  const ColumnResolver resolver(source);
  std::vector<ColumnDef> out;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      out.push_back(result_column(e->alias ? *e->alias : expr_to_sql(e->expr),
                                  expression_collation(e->expr, resolver).value_or(Collation::Binary), out.size()));
    } else {
      for (const ColumnDef& c : source) {
        out.push_back(c);
        out.back().position = static_cast<std::uint16_t>(out.size() - 1);
      }
    }
    if (out.size() > kMaxTableColumns) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<ColumnDef>> derive_returning_columns(const std::string& table,
                                                               const std::optional<std::vector<SelectColumn>>& list,
                                                               const SchemaCache& schema) {
  if (!list) return std::nullopt;
  const TableSchema* target = schema.get_table(table);
  if (target == nullptr) return std::nullopt;
  return derive_list_columns(*list, target->columns());
}

bool append_source(std::vector<ColumnDef>& source, const SchemaCache& schema, const CteBindings& ctes,
                   const DerivedTable* derived, std::string_view name, std::string_view alias) {
  auto columns = derive_source_columns(schema, ctes, derived, name, alias);
  if (!columns) return false;
  for (ColumnDef& c : *columns) source.push_back(std::move(c));
  return source.size() <= kMaxTableColumns;
}

std::vector<std::uint8_t> collations_of(const std::optional<std::vector<ColumnDef>>& columns, std::size_t count) {
  std::vector<std::uint8_t> out(count, 0);
  if (!columns || columns->size() != count) return out;
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((*columns)[i].collation);
  return out;
}

// Derived columns renamed for a derived source over `body`.
void name_derived_definitions(const SelectBody& body, std::vector<ColumnDef>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const ColumnDef& c : columns) names.push_back(c.name);
  name_derived_columns(body, names, true);
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = std::move(names[i]);
}

// Views nest at most this deep here too, so a view that reads itself
// derives nothing instead of recursing for ever.
thread_local std::size_t t_view_derivations = 0;

// One level of view derivation, left on every way out.
struct ViewDerivation {
  ViewDerivation() { ++t_view_derivations; }
  ~ViewDerivation() { --t_view_derivations; }
  ViewDerivation(const ViewDerivation&) = delete;
  ViewDerivation& operator=(const ViewDerivation&) = delete;
};

}  // namespace

std::optional<std::vector<ColumnDef>> derive_view_columns(const ViewDef& view, const SchemaCache& schema) {
  if (t_view_derivations >= kMaxViewNesting) return std::nullopt;
  auto statement = parse_statement(view.sql, true);
  if (!statement || !statement->is<SelectQuery>()) return std::nullopt;
  auto columns = [&] {
    const ViewDerivation level;
    return derive_query_columns(statement->as<SelectQuery>(), schema, CteBindings{});
  }();
  if (!columns) return std::nullopt;
  name_derived_definitions(statement->as<SelectQuery>().body, *columns);
  for (std::size_t i = 0; i < std::min(view.column_aliases.size(), columns->size()); ++i) {
    (*columns)[i].name = view.column_aliases[i];
  }
  return columns;
}

RowSet row_set_from_result(const SchemaCache& schema, const CteBindings& ctes, const SelectStmt& select,
                           ExecutionResult result) {
  QueryResult* rows = result.query_result();
  if (rows == nullptr) return {};
  RowSet set;
  set.collations = query_output_collations(select, schema, ctes, rows->columns.size());
  set.columns = std::move(rows->columns);
  set.rows = std::move(rows->rows);
  return set;
}

std::optional<std::vector<ColumnDef>> derive_select_columns(const SelectStmt& select, const SchemaCache& schema,
                                                            const CteBindings& ctes) {
  if (select.from_args || select.from_json_table) return std::nullopt;
  std::vector<ColumnDef> source;
  if (!select.from.empty() || select.from_subquery) {
    const DerivedTable* derived = select.from_subquery ? select.from_subquery.get() : nullptr;
    const std::string_view alias = select.from_alias ? std::string_view(*select.from_alias)
                                   : derived != nullptr ? std::string_view(derived->alias)
                                                        : std::string_view(select.from);
    if (!append_source(source, schema, ctes, derived, select.from, alias)) return std::nullopt;
    for (const JoinClause& join : select.joins) {
      const DerivedTable* joined = join.subquery ? join.subquery.get() : nullptr;
      const std::string_view join_alias = join.table.alias ? std::string_view(*join.table.alias)
                                          : joined != nullptr ? std::string_view(joined->alias)
                                                              : std::string_view(join.table.name);
      if (!append_source(source, schema, ctes, joined, join.table.name, join_alias)) return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < source.size(); ++i) source[i].position = static_cast<std::uint16_t>(i);
  return derive_list_columns(select.columns, std::move(source));
}

std::optional<std::vector<ColumnDef>> derive_body_columns(const SelectBody& body, const SchemaCache& schema,
                                                          const CteBindings& ctes) {
  const SelectBody* leftmost = &body;
  while (const auto* compound = leftmost->get_if<CompoundSelect>()) leftmost = compound->left.get();
  if (const auto* select = leftmost->get_if<SelectStmt>()) return derive_select_columns(*select, schema, ctes);
  if (const auto* insert = leftmost->get_if<InsertStmt>()) {
    return derive_returning_columns(insert->table, insert->returning, schema);
  }
  if (const auto* update = leftmost->get_if<UpdateStmt>()) {
    return derive_returning_columns(update->table, update->returning, schema);
  }
  const auto& del = leftmost->as<DeleteStmt>();
  return derive_returning_columns(del.table, del.returning, schema);
}

std::optional<std::vector<ColumnDef>> derive_query_columns(const SelectQuery& query, const SchemaCache& schema,
                                                           const CteBindings& ctes) {
  if (query.ctes.empty()) return derive_body_columns(query.body, schema, ctes);
  CteBindings scope = ctes;
  for (const CteDefinition& cte : query.ctes) {
    auto columns = derive_body_columns(cte.body, schema, scope);
    if (!columns) continue;
    name_derived_definitions(cte.body, *columns);
    auto empty = std::make_shared<RowSet>();
    if (!cte.column_aliases.empty()) {
      empty->columns = cte.column_aliases;
    } else {
      for (const ColumnDef& c : *columns) empty->columns.push_back(c.name);
    }
    for (const ColumnDef& c : *columns) empty->collations.push_back(static_cast<std::uint8_t>(c.collation));
    scope.insert(cte.name, std::move(empty));
  }
  return derive_body_columns(query.body, schema, scope);
}

std::optional<std::vector<ColumnDef>> derive_source_columns(const SchemaCache& schema, const CteBindings& ctes,
                                                            const DerivedTable* derived, std::string_view table_name,
                                                            std::string_view alias) {
  std::optional<TableSchema> source;
  if (derived != nullptr) {
    auto columns = derive_query_columns(*derived->query, schema, ctes);
    if (!columns) return std::nullopt;
    name_derived_definitions(derived->query->body, *columns);
    auto table = TableSchema::create(std::string(alias), std::move(*columns), {}, {}, {}, {}, {});
    if (!table) return std::nullopt;
    source = std::move(*table);
  } else if (const SharedRowSet* bound = ctes.get(ascii_lower(table_name))) {
    auto table = table_schema_from_result_columns(std::string(alias), (*bound)->columns, (*bound)->collations);
    if (!table) return std::nullopt;
    source = std::move(*table);
  } else if (const TableSchema* table = schema.get_table(resolve_alias(schema, table_name))) {
    source = *table;
  } else if (const ViewDef* view = schema.get_view(table_name)) {
    auto columns = derive_view_columns(*view, schema);
    if (!columns) return std::nullopt;
    auto table_of_view = TableSchema::create(std::string(alias), std::move(*columns), {}, {}, {}, {}, {});
    if (!table_of_view) return std::nullopt;
    source = std::move(*table_of_view);
  } else {
    return std::nullopt;
  }
  std::vector<ColumnDef> out;
  append_qualified_columns(out, alias, *source);
  return out;
}

std::vector<std::uint8_t> query_output_collations(const SelectBody& body, const SchemaCache& schema,
                                                  const CteBindings& ctes, std::size_t column_count) {
  return collations_of(derive_body_columns(body, schema, ctes), column_count);
}

std::vector<std::uint8_t> query_output_collations(const SelectStmt& select, const SchemaCache& schema,
                                                  const CteBindings& ctes, std::size_t column_count) {
  return collations_of(derive_select_columns(select, schema, ctes), column_count);
}

std::expected<TableSchema, SqlError> table_schema_from_result_columns(std::string name,
                                                                      std::span<const std::string> columns,
                                                                      std::span<const std::uint8_t> collations) {
  if (columns.size() > kMaxTableColumns) {
    return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  }
  std::vector<ColumnDef> defs;
  defs.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::uint8_t byte = collation_at(collations, i);
    defs.push_back(result_column(columns[i], collation_from_byte(byte).value_or(Collation::Binary), i));
  }
  auto table = TableSchema::create(std::move(name), std::move(defs), {}, {}, {}, {}, {});
  if (!table) return std::unexpected(SqlError::internal_fault("unrepresentable schema column layout"));
  return table;
}

std::string resolve_alias(const SchemaCache& schema, std::string_view name) {
  const auto& aliases = schema.aliases();
  if (auto it = aliases.find(ascii_lower(name)); it != aliases.end()) return it->second;
  return std::string(name);
}

void append_qualified_columns(std::vector<ColumnDef>& out, std::string_view alias, const TableSchema& table) {
  const std::string prefix = ascii_lower(alias) + ".";
  for (const ColumnDef& c : table.columns()) out.push_back(copied_column(c, prefix + c.name, out.size()));
}

}  // namespace roz::sql
