#include "sql/convert/statement_conversion.h"

#include <string>

#include "sql/convert/alter_table_conversion.h"
#include "sql/convert/create_index_conversion.h"
#include "sql/convert/create_table_conversion.h"
#include "sql/convert/create_trigger_conversion.h"
#include "sql/convert/dml_conversion.h"
#include "sql/convert/from_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/query_conversion.h"
#include "sql/convert/time_zone_setting.h"
#include "sql/frontend/parse_statement.h"
#include "sql/parser/printer.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

std::unexpected<SqlError> refuse_statement(const p::Statement& s) {
  return refuse_unsupported("statement type: " + p::to_sql(s));
}

// A data-modifying body or WITH member would run whenever the view is read
// or refreshed.
bool changes_data(const SelectQuery& query) {
  if (query.body.is_data_modifying()) return true;
  for (const CteDefinition& cte : query.ctes) {
    if (cte.body.is_data_modifying()) return true;
  }
  return false;
}

// The stored body is the printer's rendering of the query, checked to parse
// again as one SELECT.
Converted<Statement> convert_view(const p::CreateView& view) {
  std::string name = join_object_name(view.name);
  std::string sql = p::to_sql(*view.query);
  ROZ_CV_TRY(body, split_and_parse_script(sql, true));
  if (body.size() != 1) return refuse_parse("matview body must be a single SELECT statement");
  auto* query = body.front().get_if<SelectQuery>();
  if (!query || changes_data(*query)) return refuse_parse("matview body must be a SELECT statement");
  // A stored definition has no statement to take a parameter from.
  bool parameter = false;
  contains_parameter(body.front(), parameter);
  if (parameter) return refuse_unsupported("bound parameters are not allowed in view definitions");
  if (view.materialized) {
    CreateMatviewStmt out;
    out.name = std::move(name);
    out.select_sql = std::move(sql);
    out.select_parsed = std::move(*query);
    // WITH NO DATA was recorded in the tree (by the grammar, or by the
    // pipeline's pre-pass that removed it from the text).
    out.with_data = view.with_data.value_or(true);
    out.if_not_exists = view.if_not_exists;
    return Statement(std::move(out));
  }
  CreateViewStmt out;
  out.name = std::move(name);
  out.sql = std::move(sql);
  for (const p::ViewColumn& column : view.columns) out.column_aliases.push_back(ascii_lower(column.name.value));
  out.or_replace = view.or_replace;
  out.if_not_exists = view.if_not_exists;
  return Statement(std::move(out));
}

Converted<Statement> convert_drop(const p::Drop& drop, const p::Statement& whole) {
  using T = p::Drop::ObjectType;
  const char* several = nullptr;
  switch (drop.object_type) {
    case T::Table: several = "multi-table DROP"; break;
    case T::View: several = "multi-view DROP"; break;
    case T::MaterializedView: several = "multi-matview DROP"; break;
    case T::Index: several = "multi-index DROP"; break;
    default: return refuse_statement(whole);
  }
  if (drop.names.size() != 1) return refuse_unsupported(several);
  std::string name = join_object_name(drop.names.front());
  switch (drop.object_type) {
    case T::Table: return Statement(DropTableStmt{std::move(name), drop.if_exists});
    case T::View: return Statement(DropViewStmt{std::move(name), drop.if_exists});
    case T::MaterializedView: return Statement(DropMatviewStmt{std::move(name), drop.if_exists, drop.cascade});
    default: return Statement(DropIndexStmt{std::move(name), drop.if_exists});
  }
}

Converted<Statement> convert_truncate(const p::Truncate& truncate) {
  if (truncate.behavior == p::AlterTableOperation::Behavior::Cascade) return refuse_unsupported("TRUNCATE CASCADE");
  if (truncate.if_exists) return refuse_unsupported("TRUNCATE IF EXISTS");
  if (truncate.partitions) return refuse_unsupported("TRUNCATE PARTITION");
  if (truncate.on_cluster) return refuse_unsupported("TRUNCATE ON CLUSTER");
  if (truncate.tables.empty()) return refuse_parse("TRUNCATE requires at least one table");
  TruncateStmt out;
  for (const p::Truncate::Target& target : truncate.tables) out.tables.push_back(join_object_name(target.name));
  return Statement(std::move(out));
}

Converted<Statement> convert_begin(const p::StartTransaction& begin) {
  AccessMode mode = AccessMode::Default;
  for (const p::TransactionMode& m : begin.modes) {
    if (m.kind == p::TransactionMode::Kind::ReadOnly) mode = AccessMode::ReadOnly;
    if (m.kind == p::TransactionMode::Kind::ReadWrite) mode = AccessMode::ReadWrite;
  }
  return Statement(Statement::Begin{mode});
}

Converted<Statement> convert_rollback(const p::Rollback& rollback) {
  if (rollback.chain == true) return refuse_unsupported("ROLLBACK AND CHAIN");
  if (rollback.savepoint) return Statement(Statement::RollbackTo{ascii_lower(rollback.savepoint->value)});
  return Statement(Statement::Rollback{});
}

Converted<Statement> convert_set_variable(const p::SetVariable& set, const p::Statement& whole) {
  std::string name = join_object_name(set.variable);
  if (name.size() != 8 || !equals_ignoring_ascii_case(name, "timezone")) return refuse_statement(whole);
  if (set.values.size() != 1) return refuse_parse("SET TIMEZONE expects exactly one value");
  ROZ_CV_TRY(zone, convert_set(set.values.front()));
  return Statement(Statement::SetTimezone{std::move(zone), set.scope == p::SetScope::Local});
}

Converted<Statement> convert_explain(const p::Explain& explain) {
  if (explain.verbose) return refuse_unsupported("EXPLAIN VERBOSE");
  if (explain.query_plan) return refuse_unsupported("EXPLAIN QUERY PLAN");
  if (explain.estimate) return refuse_unsupported("EXPLAIN ESTIMATE");
  if (explain.format) return refuse_unsupported("EXPLAIN " + p::explain_format_text(explain));
  bool analyze = explain.analyze;
  if (explain.options) {
    bool seen = false;
    for (const p::UtilityOption& option : *explain.options) {
      if (ascii_lower(option.name.value) != "analyze") {
        return refuse_unsupported("EXPLAIN option " + option.name.value);
      }
      if (seen) return refuse_parse("EXPLAIN option ANALYZE was specified more than once");
      seen = true;
      ROZ_CV_TRY(value, explain_option_bool(option.name.value, option.arg.get()));
      analyze = value;
    }
  }
  ROZ_CV_TRY(inner, convert_statement(*explain.statement));
  return Statement(Statement::Explain{Box<Statement>(std::move(inner)), analyze});
}

template <class T>
Converted<Statement> as_statement(Converted<T> converted) {
  if (!converted) return std::unexpected(std::move(converted.error()));
  return Statement(std::move(*converted));
}

}  // namespace

Converted<SelectQuery> convert_query(const parser::Query& query) {
  SelectQuery out;
  if (query.with) {
    ROZ_CV_TRY(with, convert_ctes(*query.with));
    out.ctes = std::move(with.ctes);
    out.recursive = with.recursive;
  }
  ROZ_CV_TRY(body, convert_query_body(query));
  out.body = std::move(body);
  return out;
}

Converted<Statement> convert_statement(const parser::Statement& s) {
  if (const auto* query = s.get_if<p::Query>()) return as_statement(convert_query(*query));
  if (const auto* insert = s.get_if<p::Insert>()) return as_statement(convert_insert(*insert));
  if (const auto* update = s.get_if<p::Update>()) return as_statement(convert_update(*update));
  if (const auto* del = s.get_if<p::Delete>()) return as_statement(convert_delete(*del));
  if (const auto* table = s.get_if<p::CreateTable>()) return as_statement(convert_create_table(*table));
  if (const auto* index = s.get_if<p::CreateIndex>()) return as_statement(convert_create_index(*index));
  if (const auto* alter = s.get_if<p::AlterTable>()) return as_statement(convert_alter_table(*alter));
  if (const auto* trigger = s.get_if<p::CreateTrigger>()) return as_statement(convert_create_trigger(*trigger));
  if (const auto* view = s.get_if<p::CreateView>()) return convert_view(*view);
  if (const auto* drop = s.get_if<p::Drop>()) return convert_drop(*drop, s);
  if (const auto* drop = s.get_if<p::DropTrigger>()) {
    DropTriggerStmt out;
    out.name = join_object_name(drop->name);
    if (drop->table) out.table = join_object_name(*drop->table);
    out.if_exists = drop->if_exists;
    return Statement(std::move(out));
  }
  if (const auto* truncate = s.get_if<p::Truncate>()) return convert_truncate(*truncate);
  if (const auto* begin = s.get_if<p::StartTransaction>()) return convert_begin(*begin);
  if (const auto* commit = s.get_if<p::Commit>()) {
    if (commit->chain == true) return refuse_unsupported("COMMIT AND CHAIN");
    return Statement(Statement::Commit{});
  }
  if (const auto* rollback = s.get_if<p::Rollback>()) return convert_rollback(*rollback);
  if (const auto* savepoint = s.get_if<p::Savepoint>()) {
    return Statement(Statement::Savepoint{ascii_lower(savepoint->name.value)});
  }
  if (const auto* release = s.get_if<p::ReleaseSavepoint>()) {
    return Statement(Statement::ReleaseSavepoint{ascii_lower(release->name.value)});
  }
  if (const auto* zone = s.get_if<p::SetTimeZone>()) {
    ROZ_CV_TRY(setting, convert_set(*zone->value));
    return Statement(Statement::SetTimezone{std::move(setting), zone->scope == p::SetScope::Local});
  }
  if (const auto* set = s.get_if<p::SetVariable>()) return convert_set_variable(*set, s);
  if (const auto* explain = s.get_if<p::Explain>()) return convert_explain(*explain);
  return refuse_statement(s);
}

}  // namespace roz::sql
