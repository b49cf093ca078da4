#include "sql/convert/function_call_conversion.h"

#include <optional>
#include <string>

#include "sql/stmt/aggregate_function.h"
#include "sql/convert/expr_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/convert/query_conversion.h"
#include "sql/convert/wildcard_probe.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

// The functions for which RESPECT NULLS means something (with OVER).
bool takes_null_treatment(std::string_view name) {
  return name == "LAG" || name == "LEAD" || name == "FIRST_VALUE" || name == "LAST_VALUE";
}

std::string_view clause_text(p::FunctionArgumentClause::Kind kind) {
  using K = p::FunctionArgumentClause::Kind;
  switch (kind) {
    case K::IgnoreNulls:
    case K::RespectNulls: return "function argument NULL treatment";
    case K::OrderBy: return "function argument ORDER BY";
    case K::Limit: return "function argument LIMIT";
    case K::OnOverflowError:
    case K::OnOverflowTruncate: return "function argument ON OVERFLOW";
    case K::HavingMin:
    case K::HavingMax: return "function argument HAVING";
    case K::Separator: return "function argument SEPARATOR";
    case K::NullOnNull:
    case K::AbsentOnNull: return "function argument JSON NULL clause";
    case K::Returning: return "function argument JSON RETURNING";
  }
  return "function argument ORDER BY";
}

Converted<void> check_call_clauses(const p::Function& call, bool null_treatment_function) {
  if (call.parameters.kind != p::FunctionArguments::Kind::None) return refuse_unsupported("parametric functions");
  if (call.null_treatment == p::Function::NullTreatment::Ignore ||
      (call.null_treatment == p::Function::NullTreatment::Respect && !null_treatment_function)) {
    return refuse_unsupported("function NULL treatment");
  }
  if (call.has_within_group) return refuse_unsupported("WITHIN GROUP");
  if (call.args.kind == p::FunctionArguments::Kind::Subquery) return refuse_unsupported("subquery in function");
  for (const p::FunctionArgumentClause& clause : call.args.clauses) {
    // RESPECT NULLS inside the parentheses of LAG and the like is the default.
    if (null_treatment_function && clause.kind == p::FunctionArgumentClause::Kind::RespectNulls) continue;
    return refuse_unsupported(std::string(clause_text(clause.kind)));
  }
  return {};
}

Converted<void> check_combinations(bool distinct, bool count_star, bool aggregate, bool over, const Expr* filter) {
  if (distinct && over) return refuse_unsupported("DISTINCT window functions");
  if (distinct && count_star) return refuse_unsupported("COUNT(DISTINCT *)");
  if (distinct && !aggregate) return refuse_unsupported("DISTINCT on scalar expressions");
  if (filter && over) return refuse_unsupported("aggregate FILTER in window functions");
  if (filter && !aggregate) return refuse_unsupported("FILTER on scalar functions");
  if (filter && contains_aggregate(*filter, true)) return refuse_unsupported("aggregate or window functions in FILTER");
  return {};
}

Converted<Expr> plain_call(std::string name, std::vector<Expr> args, bool distinct, std::optional<Expr> filter) {
  if (name == "IIF") {
    if (args.size() != 3) return refuse_parse("IIF requires exactly three arguments");
    Expr::Case c;
    c.conditions.push_back(Expr::CaseBranch{std::move(args[0]), std::move(args[1])});
    c.else_result = Box<Expr>(std::move(args[2]));
    return Expr(std::move(c));
  }
  if (name == "NULLIF") {
    if (args.size() != 2) return refuse_parse("NULLIF requires exactly two arguments");
    Expr::Case c;
    Expr a = args[0].clone();
    c.conditions.push_back(
        Expr::CaseBranch{Expr::binary(std::move(args[0]), BinOp::Eq, std::move(args[1])), Expr::literal(Value::null())});
    c.else_result = Box<Expr>(std::move(a));
    return Expr(std::move(c));
  }
  if (name == "COALESCE") {
    if (args.empty()) return refuse_parse("COALESCE requires at least one argument");
    return Expr(Expr::Coalesce{std::move(args)});
  }
  Expr::Function f{std::move(name), std::move(args), distinct, {}};
  if (filter) f.filter = Box<Expr>(std::move(*filter));
  return Expr(std::move(f));
}

}  // namespace

Converted<std::vector<Expr>> convert_function_args(std::string_view name, const std::vector<parser::FunctionArg>& args,
                                                   bool& saw_wildcard) {
  std::vector<Expr> out;
  out.reserve(args.size());
  for (const p::FunctionArg& arg : args) {
    if (arg.kind == p::FunctionArg::Kind::QualifiedWildcard) {
      if (QualifiedWildcardProbe::active()) {
        out.push_back(Expr::qualified_column(join_object_name(arg.qualifier), kProbedWildcardColumn));
        continue;
      }
      return refuse_unsupported("qualified wildcard (table.*) as an argument of " + std::string(name) +
                                ": name the columns");
    }
    if (arg.name_op != p::FunctionArg::NameOp::None) {
      return refuse_unsupported("function arg type in " + std::string(name));
    }
    if (arg.kind == p::FunctionArg::Kind::Wildcard) {
      if (name != "COUNT" || args.size() != 1) {
        return refuse_unsupported("wildcard must be the sole argument of COUNT, got " + std::string(name));
      }
      saw_wildcard = true;
      out.push_back(Expr(Expr::CountStar{}));
      continue;
    }
    ROZ_CV_TRY(converted, convert_expr(*arg.expr));
    out.push_back(std::move(converted));
  }
  return out;
}

Converted<Expr> convert_function_call(const parser::Function& call) {
  std::string name = ascii_upper(join_object_name(call.name));
  const bool over = call.over.has_value();
  const bool null_treatment_function = over && takes_null_treatment(name);
  ROZ_CV_CHECK(check_call_clauses(call, null_treatment_function));
  const bool distinct = call.args.treatment == p::FunctionArguments::Treatment::Distinct;

  bool count_star = false;
  std::vector<Expr> args;
  if (name == "COUNT" && call.args.args.empty()) {
    count_star = true;
  } else {
    bool saw_wildcard = false;
    ROZ_CV_TRY(converted, convert_function_args(name, call.args.args, saw_wildcard));
    args = std::move(converted);
    if (saw_wildcard) {
      count_star = true;
      args.clear();
    }
  }
  std::optional<Expr> filter;
  if (call.filter) {
    ROZ_CV_TRY(converted, convert_expr(*call.filter));
    filter = std::move(converted);
  }
  const bool aggregate = is_aggregate_function(name, count_star ? 0 : args.size());
  ROZ_CV_CHECK(check_combinations(distinct, count_star, aggregate, over, filter ? &*filter : nullptr));

  if (!over) {
    if (count_star) {
      if (!filter) return Expr(Expr::CountStar{});
      return plain_call("COUNT", {}, false, std::move(filter));
    }
    return plain_call(std::move(name), std::move(args), distinct, std::move(filter));
  }
  if (call.over->named) return refuse_unsupported("named windows");
  ROZ_CV_TRY(spec, convert_window_spec(*call.over->spec));
  return Expr(Expr::WindowFunction{std::move(name), std::move(args), std::move(spec)});
}

Converted<WindowSpec> convert_window_spec(const parser::WindowSpec& spec) {
  if (spec.window_name) return refuse_unsupported("named base windows");
  WindowSpec out;
  ROZ_CV_TRY(partition, convert_expr_list(spec.partition_by));
  out.partition_by = std::move(partition);
  ROZ_CV_TRY(order, convert_order_by_items(spec.order_by));
  out.order_by = std::move(order);
  if (!spec.frame) return out;
  if (spec.frame->units == p::WindowFrame::Units::Groups) return refuse_unsupported("GROUPS window frame");
  WindowFrame frame;
  frame.units = spec.frame->units == p::WindowFrame::Units::Rows ? WindowFrameUnits::Rows : WindowFrameUnits::Range;
  ROZ_CV_TRY(start, convert_frame_bound(spec.frame->start));
  frame.start = std::move(start);
  if (spec.frame->end) {
    ROZ_CV_TRY(end, convert_frame_bound(*spec.frame->end));
    frame.end = std::move(end);
  } else {
    frame.end = WindowFrameBound::CurrentRow{};
  }
  out.frame = std::move(frame);
  return out;
}

Converted<WindowFrameBound> convert_frame_bound(const parser::WindowFrameBound& bound) {
  using K = p::WindowFrameBound::Kind;
  auto made = [](auto kind) { return converted_kind<WindowFrameBound>(std::move(kind)); };
  switch (bound.kind) {
    case K::CurrentRow: return made(WindowFrameBound::CurrentRow{});
    case K::Preceding:
      if (!bound.offset) return made(WindowFrameBound::UnboundedPreceding{});
      break;
    case K::Following:
      if (!bound.offset) return made(WindowFrameBound::UnboundedFollowing{});
      break;
  }
  ROZ_CV_TRY(offset, convert_expr(*bound.offset));
  if (bound.kind == K::Preceding) return made(WindowFrameBound::Preceding{Box<Expr>(std::move(offset))});
  return made(WindowFrameBound::Following{Box<Expr>(std::move(offset))});
}

}  // namespace roz::sql
