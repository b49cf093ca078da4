#include "sql/convert/from_conversion.h"

#include <string>

#include "sql/convert/expr_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/operators_and_types.h"
#include "sql/convert/query_conversion.h"
#include "sql/convert/statement_conversion.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

Converted<void> check_table_decorations(const p::TableFactor& f) {
  if (!f.with_hints.empty()) return refuse_unsupported("table hints");
  if (f.version) return refuse_unsupported("table version");
  if (f.with_ordinality) return refuse_unsupported("WITH ORDINALITY");
  if (!f.partitions.empty()) return refuse_unsupported("table partitions");
  if (f.sample) return refuse_unsupported("TABLESAMPLE");
  if (!f.index_hints.empty()) return refuse_unsupported("table index hints");
  return {};
}

bool has_column_aliases(const p::TableFactor& f) { return f.alias && !f.alias->columns.empty(); }

Converted<ConvertedSource> convert_table(const p::TableFactor& f) {
  ROZ_CV_CHECK(check_table_decorations(f));
  if (has_column_aliases(f)) return refuse_unsupported("table column aliases");
  ConvertedSource out;
  out.table.name = join_object_name(f.name);
  if (f.alias) out.table.alias = f.alias->name.value;
  if (f.has_args) {
    if (!f.arg_settings.empty()) return refuse_unsupported("table function SETTINGS");
    std::vector<Expr> args;
    for (const p::FunctionArg& arg : f.args) {
      if (arg.name_op != p::FunctionArg::NameOp::None || arg.kind != p::FunctionArg::Kind::Expr) {
        return refuse_unsupported("non-positional table function argument");
      }
      ROZ_CV_TRY(converted, convert_expr(*arg.expr));
      args.push_back(std::move(converted));
    }
    out.table.args = std::move(args);
  }
  return out;
}

bool has_dml_cte(const SelectQuery& query) {
  for (const CteDefinition& cte : query.ctes) {
    if (cte.body.is_data_modifying()) return true;
  }
  return false;
}

Converted<ConvertedSource> convert_derived(const p::TableFactor& f) {
  if (f.sample) return refuse_unsupported("TABLESAMPLE");
  if (!f.alias) return refuse_unsupported("derived table requires alias");
  if (has_column_aliases(f)) return refuse_unsupported("table column aliases");
  ROZ_CV_TRY(query, convert_query(*f.subquery));
  if (query.body.is_data_modifying()) return refuse_unsupported("INSERT, UPDATE or DELETE as a derived table");
  if (has_dml_cte(query)) return refuse_unsupported("WITH-DML inside subqueries (PG forbids)");
  ConvertedSource out;
  out.table.name = f.alias->name.value;
  out.derived = Box<DerivedTable>(DerivedTable{Box<SelectQuery>(std::move(query)), f.lateral, f.alias->name.value});
  return out;
}

// Single-quoted and dollar-quoted strings; every other literal is refused.
Converted<std::string> json_table_path(const p::Value& path) {
  bool string = path.kind == p::Value::Kind::String &&
                (path.string_kind == p::StringKind::Single || path.string_kind == p::StringKind::Dollar);
  if (!string) return refuse_unsupported("JSON_TABLE path must be a string literal, got: " + p::to_sql(path));
  return path.text;
}

Converted<ConvertedSource> convert_json_table(const p::TableFactor& f) {
  if (has_column_aliases(f)) return refuse_unsupported("table column aliases");
  ConvertedSource out;
  out.table.name = f.alias ? f.alias->name.value : "json_table";
  JsonTableSpec spec;
  ROZ_CV_TRY(source, convert_expr(*f.expr));
  spec.source = std::move(source);
  ROZ_CV_TRY(root, json_table_path(f.json_path));
  spec.root_path = std::move(root);
  ROZ_CV_TRY(columns, convert_json_table_columns(f.json_columns));
  spec.columns = std::move(columns);
  out.json_table = Box<JsonTableSpec>(std::move(spec));
  return out;
}

Converted<JsonTableColumn> convert_json_table_column(const p::JsonTableColumn& column) {
  switch (column.kind) {
    case p::JsonTableColumn::Kind::Named: {
      ROZ_CV_TRY(path, json_table_path(column.path));
      ROZ_CV_TRY(type, convert_data_type(*column.data_type));
      // ON EMPTY and ON ERROR are accepted and not kept.
      return JsonTableColumn(JsonTableColumn::Named{column.name.value, type, std::move(path), column.exists});
    }
    case p::JsonTableColumn::Kind::ForOrdinality:
      return JsonTableColumn(JsonTableColumn::Ordinality{column.name.value});
    case p::JsonTableColumn::Kind::Nested: {
      ROZ_CV_TRY(path, json_table_path(column.path));
      ROZ_CV_TRY(inner, convert_json_table_columns(column.columns));
      return JsonTableColumn(JsonTableColumn::Nested{std::move(path), std::move(inner)});
    }
  }
  return refuse_unsupported("non-table FROM source");
}

}  // namespace

Converted<ConvertedSource> convert_table_factor(const parser::TableFactor& factor) {
  switch (factor.kind) {
    case p::TableFactor::Kind::Table: return convert_table(factor);
    case p::TableFactor::Kind::Derived: return convert_derived(factor);
    case p::TableFactor::Kind::JsonTable: return convert_json_table(factor);
    case p::TableFactor::Kind::Function:
      // Named, since the user wrote a function; a LATERAL subquery over it
      // is the form that runs.
      return refuse_unsupported("LATERAL table function: " + join_object_name(factor.name));
    default:
      // UNNEST, TABLE(...), a parenthesised join.
      return refuse_unsupported("non-table FROM source");
  }
}

Converted<std::vector<JsonTableColumn>> convert_json_table_columns(const std::vector<parser::JsonTableColumn>& columns) {
  return convert_each<JsonTableColumn>(columns,
                                       [](const p::JsonTableColumn& column) { return convert_json_table_column(column); });
}

Converted<ConvertedWith> convert_ctes(const parser::With& with) {
  ConvertedWith out;
  out.recursive = with.recursive;
  for (const p::Cte& cte : with.ctes) {
    if (cte.from) return refuse_unsupported("CTE FROM");
    if (cte.materialized) return refuse_unsupported("CTE materialization directive");
    if (cte.query->with) return refuse_unsupported("nested WITH in CTE body");
    std::string name = ascii_lower(cte.alias.name.value);
    for (const CteDefinition& earlier : out.ctes) {
      if (earlier.name == name) return std::unexpected(SqlError::duplicate_cte_name(name));
    }
    CteDefinition definition;
    definition.name = std::move(name);
    for (const p::TableAliasColumn& column : cte.alias.columns) {
      definition.column_aliases.push_back(ascii_lower(column.name.value));
    }
    ROZ_CV_TRY(body, convert_query_body(*cte.query));
    definition.body = std::move(body);
    out.ctes.push_back(std::move(definition));
  }
  return out;
}

}  // namespace roz::sql
