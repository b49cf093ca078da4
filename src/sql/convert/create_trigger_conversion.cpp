#include "sql/convert/create_trigger_conversion.h"

#include <string>

#include "sql/convert/expr_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/statement_conversion.h"
#include "sql/parser/printer.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {
namespace {

namespace p = parser;

Converted<TriggerTiming> convert_timing(p::CreateTrigger::Period period) {
  switch (period) {
    case p::CreateTrigger::Period::Before: return TriggerTiming::Before;
    case p::CreateTrigger::Period::After: return TriggerTiming::After;
    case p::CreateTrigger::Period::InsteadOf: return TriggerTiming::InsteadOf;
    default: return refuse_parse("CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF");
  }
}

Converted<std::vector<TriggerEvent>> convert_events(const std::vector<p::TriggerEvent>& events) {
  if (events.empty()) return refuse_parse("CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)");
  std::vector<TriggerEvent> out;
  for (const p::TriggerEvent& event : events) {
    switch (event.kind) {
      case p::TriggerEvent::Kind::Insert: out.emplace_back(TriggerEvent::Insert{}); break;
      case p::TriggerEvent::Kind::Update:
        out.emplace_back(TriggerEvent::Update{lowercase_ident_list(event.columns)});
        break;
      case p::TriggerEvent::Kind::Delete: out.emplace_back(TriggerEvent::Delete{}); break;
      case p::TriggerEvent::Kind::Truncate: return refuse_unsupported("TRUNCATE triggers are not supported");
    }
  }
  return out;
}

}  // namespace

Converted<CreateTriggerStmt> convert_create_trigger(const parser::CreateTrigger& create) {
  CreateTriggerStmt out;
  out.name = join_object_name(create.name);
  out.target = join_object_name(create.table);
  ROZ_CV_TRY(timing, convert_timing(create.period));
  out.timing = timing;
  ROZ_CV_TRY(events, convert_events(create.events));
  out.events = std::move(events);
  out.granularity = create.for_each == p::CreateTrigger::ForEach::Statement ? TriggerGranularity::ForEachStatement
                                                                            : TriggerGranularity::ForEachRow;
  if (out.timing == TriggerTiming::InsteadOf && out.granularity == TriggerGranularity::ForEachStatement) {
    return refuse_unsupported("INSTEAD OF triggers must be FOR EACH ROW");
  }
  if (!create.referencing.empty()) {
    TransitionTables tables;
    for (const p::TriggerReferencing& ref : create.referencing) {
      (ref.new_table ? tables.new_table_alias : tables.old_table_alias) = join_object_name(ref.name);
    }
    out.referencing = std::move(tables);
  }
  if (create.condition) {
    std::string sql = p::to_sql(*create.condition);
    ROZ_CV_TRY(when, convert_expr(*create.condition));
    out.when_sql = std::move(sql);
    out.when_expr = std::move(when);
  }
  if (create.body_kind != p::CreateTrigger::Body::Statements) {
    return refuse_parse("CREATE TRIGGER body must contain BEGIN ... END or one or more statements");
  }
  for (const p::Statement& statement : create.statements) {
    ROZ_CV_TRY(converted, convert_statement(statement));
    out.body.push_back(std::move(converted));
  }
  // A stored definition has no statement to take a parameter from.
  bool parameter = false;
  if (out.when_expr) contains_parameter(*out.when_expr, parameter);
  for (const Statement& statement : out.body) contains_parameter(statement, parameter);
  if (parameter) return refuse_unsupported("bound parameters are not allowed in trigger definitions");
  for (std::size_t i = 0; i < create.statements.size(); ++i) {
    if (i > 0) out.body_sql += ';';
    out.body_sql += p::to_sql(create.statements[i]);
  }
  return out;
}

}  // namespace roz::sql
