#include "sql/eval/evaluator.h"

#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "sql/eval/binary_ops.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/like.h"
#include "sql/eval/predicates.h"
#include "sql/eval/scalar_functions.h"
#include "sql/eval/session_cells.h"
#include "sql/eval/trigger_rows.h"
#include "sql/types/ascii_text.h"
#include "sql/types/cast.h"

namespace roz::sql {

namespace {

thread_local const EvalContext* t_current_context = nullptr;

using Result = std::expected<Value, SqlError>;

SqlError too_deep() {
  return SqlError::unsupported("expression nested more than " + std::to_string(kMaxEvalDepth) + " levels deep");
}

class DepthGuard {
 public:
  explicit DepthGuard(const EvalFrame& frame) : depth_(frame.depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool exceeded() const { return depth_ > kMaxEvalDepth; }

 private:
  std::uint32_t& depth_;
};

// Names the context whose session scope is installed and restores the
// previous name and JSON scope when it ends; the zone has a scope of its own.
class ContextAndJsonScope {
 public:
  explicit ContextAndJsonScope(const EvalContext& context)
      : previous_context_(std::exchange(t_current_context, &context)), previous_json_(detail::json_scope_cell()) {}
  ~ContextAndJsonScope() {
    detail::json_scope_cell() = std::move(previous_json_);
    t_current_context = previous_context_;
  }
  ContextAndJsonScope(const ContextAndJsonScope&) = delete;
  ContextAndJsonScope& operator=(const ContextAndJsonScope&) = delete;

 private:
  const EvalContext* previous_context_;
  std::optional<JsonSessionScope> previous_json_;
};

Result eval_in_scope(const Expr& expr, const EvalFrame& frame) {
  const EvalContext& context = frame.context;
  const TimeZone& zone = *context.session_zone;
  ContextAndJsonScope names(context);
  SessionZoneScope zone_scope(zone);
  // A clock the connection fixed was checked when it was set; only the
  // system clock can still be out of range here.
  const std::int64_t clock = current_instant();
  if (auto ok = validate_statement_clock(clock); !ok) return std::unexpected(std::move(ok.error()));
  detail::json_scope_cell() = JsonSessionScope{zone, local_date_in_zone(zone, clock)};
  return eval_expr(expr, frame);
}

// The collation of a comparison, computed only when it can matter: both
// values are TEXT.
std::optional<Collation> collation_if_text(const Value& a, const Value& b, const Expr& left, const Expr& right,
                                           const EvalFrame& frame) {
  if (a.kind() != ValueKind::Text || b.kind() != ValueKind::Text) return std::nullopt;
  return comparison_collation(left, right, *frame.context.resolver);
}

[[gnu::noinline]] Result eval_binary_chain(const Expr::BinaryOp& top, const EvalFrame& frame) {
  // The left spine of a left-deep chain, top first; evaluated bottom up so
  // that the order stays left to right.
  boost::container::small_vector<const Expr::BinaryOp*, 16> spine{&top};
  const Expr* leftmost = top.left.get();
  while (const auto* inner = leftmost->get_if<Expr::BinaryOp>()) {
    spine.push_back(inner);
    leftmost = inner->left.get();
  }
  Result acc = evaluate(*leftmost, frame);
  if (!acc) return acc;
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Expr::BinaryOp& node = *spine[i];
    Result right = evaluate(*node.right, frame);
    if (!right) return right;
    if (acc->kind() != right->kind() && types_untyped_operands(node.op)) {
      if (auto typed = type_untyped_operands(*acc, *node.left, *right, *node.right); !typed) {
        return std::unexpected(std::move(typed.error()));
      }
    }
    std::optional<Collation> collation;
    if (is_comparison_op(node.op)) collation = collation_if_text(*acc, *right, *node.left, *node.right, frame);
    acc = eval_comparison_collated(*acc, node.op, *right, collation, frame.context.cancel);
    if (!acc) return acc;
  }
  return acc;
}

[[gnu::noinline]] Result eval_input_ref(const Expr::InputRef& ref, const EvalFrame& frame) {
  const EvalContext& context = frame.context;
  if (frame.slots != nullptr) {
    if (context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed)) {
      return std::unexpected(SqlError::interrupted());
    }
    auto supplied = frame.slots->slot_value(ref.index, context);
    if (!supplied) return std::unexpected(std::move(supplied.error()));
    if (*supplied) return std::move(**supplied);
  }
  if (ref.index >= context.row.size()) {
    return std::unexpected(
        SqlError::plan("internal input slot " + std::to_string(ref.index) + " is outside the execution row"));
  }
  return context.row[ref.index];
}

bool names_table(std::string_view table, std::string_view name) {
  if (table.size() != name.size()) return false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (ascii_lower_char(table[i]) != name[i]) return false;
  }
  return true;
}

[[gnu::noinline]] Result eval_qualified(const Expr::QualifiedColumn& q, const EvalFrame& frame) {
  const EvalContext& context = frame.context;
  const bool is_new = names_table(q.table, "new");
  const bool is_old = !is_new && names_table(q.table, "old");
  std::string scratch;
  const std::string_view column = ascii_lowercase_view(q.column, scratch);
  if (context.excluded_resolver != nullptr && names_table(q.table, "excluded")) {
    auto p = context.excluded_resolver->resolve(column);
    if (!p) return std::unexpected(std::move(p.error()));
    if (context.excluded_source != nullptr) return context.excluded_source->value_at(*p);
    return row_value_at(context.excluded_row, *p);
  }
  if (context.trigger_resolver != nullptr && (is_new || is_old)) {
    auto p = context.trigger_resolver->resolve(column);
    if (!p) return std::unexpected(std::move(p.error()));
    const auto& row = is_new ? context.new_row : context.old_row;
    if (!row) return Value::null();
    return row_value_at(*row, *p);
  }
  if (is_new || is_old) {
    if (auto rows = current_trigger_rows()) {
      const TriggerRowContext::Side& side = is_new ? rows->new_side : rows->old_side;
      auto p = side.resolver->resolve(column);
      if (!p) return std::unexpected(std::move(p.error()));
      if (!side.row) return Value::null();
      return row_value_at(*side.row, *p);
    }
  }
  auto p = context.resolver->resolve_qualified(q.table, q.column);
  if (!p) return std::unexpected(std::move(p.error()));
  return row_value_at(context.row, *p);
}

[[gnu::noinline]] Result eval_parameter(std::uint64_t n, const EvalFrame& frame) {
  std::span<const Value> params = frame.context.params;
  if (params.empty()) params = statement_parameters();
  if (n == 0 || n > params.size()) return std::unexpected(SqlError::parameter_count_mismatch(n, params.size()));
  return params[n - 1];
}

[[gnu::noinline]] Result eval_quantified(const Expr::Quantified& q, const EvalFrame& frame) {
  if (!is_comparison_op(q.op)) {
    return std::unexpected(SqlError::unsupported("ANY/ALL comparison op " + std::string(enum_name(q.op))));
  }
  Result left = evaluate(*q.left, frame);
  if (!left) return left;
  const Expr* right_expr = q.right.get_if<Expr>();
  if (right_expr == nullptr) {
    return std::unexpected(SqlError::unsupported("ANY/ALL subquery not materialized (internal error)"));
  }
  Result right = evaluate(*right_expr, frame);
  if (!right) return right;
  if (right->is_null()) return Value::null();
  if (right->kind() != ValueKind::Array) {
    return std::unexpected(SqlError::type_mismatch("ARRAY", right->data_type().to_string()));
  }
  const bool all = q.quantifier == Quantifier::All;
  const auto elements = right->as_array();
  // An ARRAY[...] written in place keeps its items' expressions, so that an
  // untyped constant among them is read as the left operand's type.
  const auto* written = right_expr->get_if<Expr::ArrayLiteral>();
  if (written != nullptr && written->items.size() != elements.size()) written = nullptr;
  if (left->is_null()) {
    if (elements.empty()) return Value::boolean(all);
    return Value::null();
  }
  bool saw_null = false;
  bool any_true = false;
  bool any_false = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Value& element = elements[i];
    if (element.is_null()) {
      saw_null = true;
      continue;
    }
    const Value* probe = &*left;
    const Value* item = &element;
    Value typed_probe;
    Value typed_item;
    if (written != nullptr && left->kind() != element.kind()) {
      typed_probe = *left;
      typed_item = element;
      if (auto typed = type_untyped_operands(typed_probe, *q.left, typed_item, written->items[i]); !typed) {
        return std::unexpected(std::move(typed.error()));
      }
      probe = &typed_probe;
      item = &typed_item;
    }
    const auto collation = collation_if_text(*probe, *item, *q.left, *right_expr, frame);
    auto r = eval_comparison_collated(*probe, q.op, *item, collation, frame.context.cancel);
    if (!r) return r;
    if (r->is_null()) {
      saw_null = true;
    } else if (r->kind() != ValueKind::Boolean) {
      return std::unexpected(SqlError::type_mismatch("BOOLEAN", r->data_type().to_string()));
    } else if (r->as_boolean()) {
      any_true = true;
    } else {
      any_false = true;
    }
  }
  if (all) {
    if (any_false) return Value::boolean(false);
    if (saw_null) return Value::null();
    return Value::boolean(true);
  }
  if (any_true) return Value::boolean(true);
  if (saw_null) return Value::null();
  return Value::boolean(false);
}

// One function per node kind, kept out of line: `eval_expr` recurses through
// them, and its own frame stays small only if their locals are not in it.
#define ROZ_EVAL_KIND [[gnu::noinline]] Result

ROZ_EVAL_KIND eval_column(const Expr::Column& n, const EvalFrame& frame) {
  auto p = frame.context.resolver->resolve(n.name);
  if (!p) return std::unexpected(std::move(p.error()));
  return row_value_at(frame.context.row, *p);
}

ROZ_EVAL_KIND eval_unary(const Expr::UnaryOp& n, const EvalFrame& frame) {
  Result v = evaluate(*n.expr, frame);
  if (!v) return v;
  return eval_unary_op(*v, n.op);
}

ROZ_EVAL_KIND eval_null_test(const Expr& operand, bool want_null, const EvalFrame& frame) {
  Result v = evaluate(operand, frame);
  if (!v) return v;
  return Value::boolean(v->is_null() == want_null);
}

ROZ_EVAL_KIND eval_in_list_node(const Expr::InList& n, const EvalFrame& frame) {
  Result x = evaluate(*n.expr, frame);
  if (!x) return x;
  return eval_in_list(*n.expr, *x, n.list, n.negated, frame);
}

ROZ_EVAL_KIND eval_in_set_node(const Expr::InSet& n, const EvalFrame& frame) {
  Result x = evaluate(*n.expr, frame);
  if (!x) return x;
  std::optional<Collation> collation;
  if (x->kind() == ValueKind::Text) {
    collation = expression_collation(*n.expr, *frame.context.resolver);
    if (!collation) collation = n.collation;
    if (collation != Collation::NoCase && collation != Collation::Rtrim) collation.reset();
  }
  return eval_in_set(*x, n.values, n.families, n.has_null, n.negated, collation);
}

ROZ_EVAL_KIND eval_between_node(const Expr::Between& n, const EvalFrame& frame) {
  Result x = evaluate(*n.expr, frame);
  if (!x) return x;
  Result low = evaluate(*n.low, frame);
  if (!low) return low;
  Result high = evaluate(*n.high, frame);
  if (!high) return high;
  if (auto typed = type_untyped_operands(*x, *n.expr, *low, *n.low); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  if (auto typed = type_untyped_operands(*x, *n.expr, *high, *n.high); !typed) {
    return std::unexpected(std::move(typed.error()));
  }
  return eval_between(*x, *low, *high, n.negated, collation_if_text(*x, *low, *n.expr, *n.low, frame),
                      collation_if_text(*x, *high, *n.expr, *n.high, frame), frame.context.cancel);
}

ROZ_EVAL_KIND eval_distinct_from(const Expr::IsDistinctFrom& n, const EvalFrame& frame) {
  Result l = evaluate(*n.left, frame);
  if (!l) return l;
  Result r = evaluate(*n.right, frame);
  if (!r) return r;
  bool same = false;
  if (l->is_null() || r->is_null()) {
    same = l->is_null() && r->is_null();
  } else {
    if (auto typed = type_untyped_operands(*l, *n.left, *r, *n.right); !typed) {
      return std::unexpected(std::move(typed.error()));
    }
    auto eq = sql_equals(*l, *r, collation_if_text(*l, *r, *n.left, *n.right, frame));
    if (!eq) return std::unexpected(std::move(eq.error()));
    same = *eq;
  }
  return Value::boolean(same == n.negated);
}

ROZ_EVAL_KIND eval_like(const Expr::Like& n, const EvalFrame& frame) {
  Result v = evaluate(*n.expr, frame);
  if (!v) return v;
  Result pattern = evaluate(*n.pattern, frame);
  if (!pattern) return pattern;
  if (!n.escape) return like_match(*v, *pattern, nullptr, n.negated);
  Result escape = evaluate(*n.escape, frame);
  if (!escape) return escape;
  return like_match(*v, *pattern, &*escape, n.negated);
}

ROZ_EVAL_KIND eval_coalesce(const Expr::Coalesce& n, const EvalFrame& frame) {
  for (const Expr& item : n.items) {
    Result v = evaluate(item, frame);
    if (!v || !v->is_null()) return v;
  }
  return Value::null();
}

ROZ_EVAL_KIND eval_cast(const Expr::Cast& n, const EvalFrame& frame) {
  Result v = evaluate(*n.expr, frame);
  if (!v) return v;
  return cast_value_cancellable(*v, n.data_type, frame.context.cancel);
}

ROZ_EVAL_KIND eval_array(const Expr::ArrayLiteral& n, const EvalFrame& frame) {
  std::vector<Value> values;
  values.reserve(n.items.size());
  for (const Expr& item : n.items) {
    Result v = evaluate(item, frame);
    if (!v) return v;
    values.push_back(std::move(*v));
  }
  return Value::array(std::move(values));
}

ROZ_EVAL_KIND eval_call(const Expr::Function& n, const EvalFrame& frame) { return eval_function(n.name, n.args, frame); }

ROZ_EVAL_KIND refused(std::string_view text) { return std::unexpected(SqlError::unsupported(std::string(text))); }

#undef ROZ_EVAL_KIND

}  // namespace

std::expected<Value, SqlError> eval_expr(const Expr& start, const EvalFrame& frame) {
  DepthGuard depth(frame);
  if (depth.exceeded()) return std::unexpected(too_deep());
  const Expr* e = &start;
  // COLLATE is transparent to evaluation; continue with its operand.
  while (const auto* collate = e->get_if<Expr::Collate>()) e = collate->expr.get();
  switch (e->kind()) {
    case ExprKind::Literal: return e->as<Expr::Literal>().value;
    case ExprKind::BoundColumn: return e->as<Expr::BoundColumn>().value;
    case ExprKind::InputRef: return eval_input_ref(e->as<Expr::InputRef>(), frame);
    case ExprKind::Column: return eval_column(e->as<Expr::Column>(), frame);
    case ExprKind::QualifiedColumn: return eval_qualified(e->as<Expr::QualifiedColumn>(), frame);
    case ExprKind::BinaryOp: return eval_binary_chain(e->as<Expr::BinaryOp>(), frame);
    case ExprKind::UnaryOp: return eval_unary(e->as<Expr::UnaryOp>(), frame);
    case ExprKind::IsNull: return eval_null_test(*e->as<Expr::IsNull>().expr, true, frame);
    case ExprKind::IsNotNull: return eval_null_test(*e->as<Expr::IsNotNull>().expr, false, frame);
    case ExprKind::Function: return eval_call(e->as<Expr::Function>(), frame);
    case ExprKind::CountStar: return refused("COUNT(*) in non-aggregate context");
    case ExprKind::InSubquery:
    case ExprKind::Exists:
    case ExprKind::ScalarSubquery: return refused("subquery not materialized (internal error)");
    case ExprKind::WindowFunction: return refused("window functions are only allowed in SELECT columns");
    case ExprKind::InList: return eval_in_list_node(e->as<Expr::InList>(), frame);
    case ExprKind::InSet: return eval_in_set_node(e->as<Expr::InSet>(), frame);
    case ExprKind::Between: return eval_between_node(e->as<Expr::Between>(), frame);
    case ExprKind::IsDistinctFrom: return eval_distinct_from(e->as<Expr::IsDistinctFrom>(), frame);
    case ExprKind::Like: return eval_like(e->as<Expr::Like>(), frame);
    case ExprKind::Case: return eval_case(e->as<Expr::Case>(), frame);
    case ExprKind::Coalesce: return eval_coalesce(e->as<Expr::Coalesce>(), frame);
    case ExprKind::Cast: return eval_cast(e->as<Expr::Cast>(), frame);
    case ExprKind::Parameter: return eval_parameter(e->as<Expr::Parameter>().number, frame);
    case ExprKind::Collate: break;  // stripped above
    case ExprKind::TypedNullRecord: return Value::null();
    case ExprKind::ArrayLiteral: return eval_array(e->as<Expr::ArrayLiteral>(), frame);
    case ExprKind::Quantified: return eval_quantified(e->as<Expr::Quantified>(), frame);
  }
  return refused("expression kind");
}

const EvalContext* current_eval_context() { return t_current_context; }

std::expected<Value, SqlError> detail::evaluate_with_zone(const Expr& expr, const EvalFrame& frame) {
  if (t_current_context == &frame.context) return eval_expr(expr, frame);
  return eval_in_scope(expr, frame);
}

std::expected<Value, SqlError> eval_case(const Expr::Case& node, const EvalFrame& frame) {
  if (node.operand) {
    Result operand = evaluate(*node.operand, frame);
    if (!operand) return operand;
    for (const Expr::CaseBranch& arm : node.conditions) {
      Result condition = evaluate(arm.when, frame);
      if (!condition) return condition;
      if (operand->is_null() || condition->is_null()) continue;
      // Each arm types an untyped constant on either side afresh.
      const Value* subject = &*operand;
      Value typed_subject;
      if (operand->kind() != condition->kind()) {
        typed_subject = *operand;
        if (auto typed = type_untyped_operands(typed_subject, *node.operand, *condition, arm.when); !typed) {
          return std::unexpected(std::move(typed.error()));
        }
        subject = &typed_subject;
      }
      auto eq = sql_equals(*subject, *condition,
                           collation_if_text(*subject, *condition, *node.operand, arm.when, frame));
      if (!eq) return std::unexpected(std::move(eq.error()));
      if (*eq) return evaluate(arm.then, frame);
    }
  } else {
    for (const Expr::CaseBranch& arm : node.conditions) {
      Result condition = evaluate(arm.when, frame);
      if (!condition) return condition;
      bool taken = false;
      switch (condition->kind()) {
        case ValueKind::Null: break;
        case ValueKind::Boolean: taken = condition->as_boolean(); break;
        case ValueKind::Integer: taken = condition->as_integer() != 0; break;
        default: taken = true; break;
      }
      if (taken) return evaluate(arm.then, frame);
    }
  }
  if (node.else_result) return evaluate(*node.else_result, frame);
  return Value::null();
}

std::expected<std::vector<Value>, SqlError> project_row_values(std::span<const ProjectionItem> items,
                                                               std::span<const Value> row,
                                                               const ColumnResolver& resolver,
                                                               const json::CancelFlag* cancel) {
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  context.cancel = cancel;
  std::vector<Value> out;
  out.reserve(items.size());
  for (const ProjectionItem& item : items) {
    if (const auto* position = std::get_if<std::uint16_t>(&item)) {
      out.push_back(row_value_at(row, *position));
      continue;
    }
    auto v = evaluate(std::get<Expr>(item), context);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace roz::sql
