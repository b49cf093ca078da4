#include "sql-json-path/eval/path_eval.h"

#include <algorithm>

#include "platform/fatal.h"
#include "sql-json-path/eval/item_methods.h"
#include "sql-json-path/eval/predicates.h"
#include "sql-json-path/numeric/numeric.h"
#include "sql/datetime/datetime_context.h"

namespace roz::jsonpath {

std::int64_t ObjectIdentityTable::id_of(const JsonItem& object) {
  const JsonValue* key = &object.json();
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  platform::check(counter_ < INT64_MAX, "ObjectIdentityTable::id_of: object ids exhausted");
  ids_.emplace(key, ++counter_);
  if (object.owner()) keep_alive_.push_back(object.owner());
  return counter_;
}

namespace {

using sql::json::JsonObject;

std::unexpected<Error> fail(ErrorCode code, std::string first = {}) {
  return std::unexpected(Error::make(code, std::move(first)));
}

// Whether a `.**` stands earlier in the chain of steps that `acc` ends.
bool follows_descendant_wildcard(const AccessorExpr& acc) {
  const Expr* base = &*acc.base;
  while (const auto* step = std::get_if<AccessorExpr>(&base->node)) {
    if (step->op.kind == AccessorOp::Kind::DescendantWildcard) return true;
    base = &*step->base;
  }
  return false;
}

JsonItem truth_item(Truth t) {
  if (t == Truth::Unknown) return JsonItem::owned(JsonValue::null());
  return JsonItem::owned(JsonValue::boolean(t == Truth::True));
}

// The items a step works on: in lax mode an array stands for its elements.
Sequence lax_targets(const PathEvalContext& ctx, const JsonItem& item) {
  Sequence out;
  if (!ctx.strict && !item.is_datetime() && item.json().is_array()) {
    for (const JsonValue& e : item.json().as_array()) out.push_back(item.part(e));
  } else {
    out.push_back(item);
  }
  return out;
}

std::expected<Sequence, Error> eval_unary(const PathEvalContext& ctx, const UnaryExpr& u) {
  auto operand = eval_path_expr(ctx, *u.operand);
  if (!operand) return operand;
  const std::string symbol(1, unary_op_symbol(u.op));
  Sequence values;
  for (const JsonItem& item : *operand) {
    if (item.is_datetime()) return fail(ErrorCode::UnaryOperandNotNumeric, symbol);
    for (JsonItem& v : lax_targets(ctx, item)) values.push_back(std::move(v));
  }
  Sequence out;
  out.reserve(values.size());
  for (const JsonItem& v : values) {
    if (v.is_datetime() || !v.json().is_number()) return fail(ErrorCode::UnaryOperandNotNumeric, symbol);
    if (u.op == UnaryOp::Plus) {
      out.push_back(v);
      continue;
    }
    auto n = Numeric::parse(v.json().number_text());
    if (!n) return fail(ErrorCode::NumericOverflow);
    if (!n->is_zero()) n->negative = !n->negative;
    out.push_back(JsonItem::owned(JsonValue::number(Numeric::to_text(*n, n->scale))));
  }
  return out;
}

// The one value of an arithmetic operand, or the operand's error.
std::expected<JsonItem, Error> single_operand(const PathEvalContext& ctx, const Sequence& seq, ErrorCode code,
                                              const std::string& symbol) {
  if (seq.size() != 1 || seq[0].is_datetime()) return fail(code, symbol);
  const JsonItem& item = seq[0];
  if (!ctx.strict && item.json().is_array()) {
    if (item.json().as_array().size() != 1) return fail(code, symbol);
    return item.part(item.json().as_array()[0]);
  }
  return item;
}

std::expected<Sequence, Error> eval_arithmetic(const PathEvalContext& ctx, const ArithmeticExpr& a) {
  auto left = eval_path_expr(ctx, *a.left);
  if (!left) return left;
  auto right = eval_path_expr(ctx, *a.right);
  if (!right) return right;
  const std::string symbol(1, arith_op_symbol(a.op));
  if (left->size() != 1) return fail(ErrorCode::LeftOperandNotSingleNumeric, symbol);
  if (right->size() != 1) return fail(ErrorCode::RightOperandNotSingleNumeric, symbol);
  auto l = single_operand(ctx, *left, ErrorCode::LeftOperandNotSingleNumeric, symbol);
  if (!l) return std::unexpected(l.error());
  auto r = single_operand(ctx, *right, ErrorCode::RightOperandNotSingleNumeric, symbol);
  if (!r) return std::unexpected(r.error());
  if (!l->json().is_number()) return fail(ErrorCode::LeftOperandNotSingleNumeric, symbol);
  if (!r->json().is_number()) return fail(ErrorCode::RightOperandNotSingleNumeric, symbol);
  const std::string& x = l->json().number_text();
  const std::string& y = r->json().number_text();
  std::expected<std::string, NumericError> result;
  switch (a.op) {
    case ArithOp::Add: result = numeric::add(x, y, false); break;
    case ArithOp::Sub: result = numeric::add(x, y, true); break;
    case ArithOp::Mul: result = numeric::mul(x, y); break;
    case ArithOp::Div: result = numeric::div(x, y); break;
    case ArithOp::Mod: result = numeric::rem(x, y); break;
  }
  if (!result) {
    return fail(result.error() == NumericError::DivisionByZero ? ErrorCode::DivisionByZero : ErrorCode::NumericOverflow);
  }
  Sequence out;
  out.push_back(JsonItem::owned(JsonValue::number(std::move(*result))));
  return out;
}

std::expected<Sequence, Error> eval_primary(const PathEvalContext& ctx, const Primary& p) {
  Sequence out;
  switch (p.kind) {
    case Primary::Kind::Root: out.push_back(*ctx.root); break;
    case Primary::Kind::Current: out.push_back(*ctx.current); break;
    case Primary::Kind::Last: {
      platform::check(ctx.last_len.has_value(), "eval_primary: last outside a subscript");
      const auto last = static_cast<std::int64_t>(*ctx.last_len) - 1;
      out.push_back(JsonItem::owned(JsonValue::number(std::to_string(last))));
      break;
    }
    case Primary::Kind::Literal: {
      auto item = eval_path_primary(ctx, p.literal);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
      break;
    }
    case Primary::Kind::Nested: {
      if (!p.nested->is_predicate()) return eval_path_expr(ctx, p.nested->expr());
      auto t = eval_path_predicate(ctx, p.nested->predicate());
      if (!t) return std::unexpected(t.error());
      out.push_back(truth_item(*t));
      break;
    }
  }
  return out;
}

#define ROZ_PATH_POLL(ctx)                                   \
  do {                                                       \
    if (auto polled = poll_cancel(ctx); !polled) {           \
      return std::unexpected(std::move(polled.error()));     \
    }                                                        \
  } while (false)

std::expected<Sequence, Error> member_step(const PathEvalContext& ctx, const std::string* key) {
  const ErrorCode not_object = key ? ErrorCode::MemberAccessorNotObject : ErrorCode::WildcardMemberAccessorNotObject;
  const JsonItem& current = *ctx.current;
  if (current.is_datetime()) {
    if (ctx.raises_structural()) return fail(not_object);
    return Sequence{};
  }
  Sequence out;
  for (const JsonItem& target : lax_targets(ctx, current)) {
    // Lax mode skips a target that is not an object or lacks the key and
    // keeps what the other targets give.
    if (!target.json().is_object()) {
      if (ctx.raises_structural()) return fail(not_object);
      continue;
    }
    const JsonObject& object = target.json().as_object();
    if (!key) {
      for (const auto& member : object) {
        ROZ_PATH_POLL(ctx);
        out.push_back(target.part(member.value));
      }
      continue;
    }
    const JsonValue* value = object.find(*key);
    if (!value) {
      if (ctx.raises_structural()) return fail(ErrorCode::NoSuchKey, *key);
      continue;
    }
    out.push_back(target.part(*value));
  }
  return out;
}

std::expected<Sequence, Error> element_wildcard_step(const PathEvalContext& ctx) {
  const JsonItem& current = *ctx.current;
  if (current.is_datetime() || !current.json().is_array()) {
    if (ctx.raises_structural()) return fail(ErrorCode::WildcardArrayAccessorNotArray);
    if (ctx.strict) return Sequence{};
    return Sequence{current};
  }
  Sequence out;
  for (const JsonValue& e : current.json().as_array()) {
    ROZ_PATH_POLL(ctx);
    out.push_back(current.part(e));
    if (ctx.first_only && !ctx.strict) break;
  }
  return out;
}

std::expected<Sequence, Error> elements_step(const PathEvalContext& ctx, const std::vector<Subscript>& subscripts) {
  const JsonItem& current = *ctx.current;
  const bool is_array = !current.is_datetime() && current.json().is_array();
  if (!is_array && ctx.strict) {
    if (ctx.raises_structural()) return fail(ErrorCode::ArrayAccessorNotArray);
    return Sequence{};
  }
  const std::uint64_t len = is_array ? current.json().as_array().size() : 1;
  auto element = [&](std::int64_t i) {
    return is_array ? current.part(current.json().as_array()[static_cast<std::size_t>(i)]) : current;
  };
  const auto slen = static_cast<std::int64_t>(len);
  Sequence out;
  for (const Subscript& s : subscripts) {
    auto from = eval_subscript_index(len, ctx, *s.from);
    if (!from) return std::unexpected(from.error());
    if (!s.to) {
      if (*from >= 0 && *from < slen) {
        out.push_back(element(*from));
      } else if (ctx.raises_structural()) {
        return fail(ErrorCode::SubscriptOutOfBounds);
      }
      continue;
    }
    auto to = eval_subscript_index(len, ctx, **s.to);
    if (!to) return std::unexpected(to.error());
    std::int64_t a = *from, b = *to;
    if (ctx.raises_structural()) {
      if (a < 0 || b < 0 || a > b) return fail(ErrorCode::SubscriptOutOfBounds);
      for (std::int64_t i = a; i <= b; ++i) {
        if (i >= slen) return fail(ErrorCode::SubscriptOutOfBounds);
        ROZ_PATH_POLL(ctx);
        out.push_back(element(i));
      }
      continue;
    }
    a = std::max<std::int64_t>(a, 0);
    if (b < 0 || a > b) continue;
    for (std::int64_t i = a; i <= b && i < slen; ++i) {
      ROZ_PATH_POLL(ctx);
      out.push_back(element(i));
    }
  }
  return out;
}

// `.**` walks the item and everything below it depth first, members in key
// order and array elements in order, the item itself being level 0. `last`
// as a bound stands for no bound; `{last}` alone selects the scalars at
// every level below the item.
std::expected<Sequence, Error> descendant_step(const PathEvalContext& ctx, const Levels& lv) {
  constexpr std::uint64_t kLast = UINT64_MAX;
  const auto bound = [](const Level& l) { return l.last ? kLast : std::uint64_t{l.number}; };
  std::uint64_t lo = 0, hi = kLast;
  if (lv.kind == Levels::Kind::Single) lo = hi = bound(lv.from);
  if (lv.kind == Levels::Kind::Range) {
    lo = bound(lv.from);
    hi = bound(lv.to);
  }
  const bool leaves_only = lo == kLast && hi == kLast;
  const JsonItem& current = *ctx.current;
  Sequence out;
  if (lo == 0) out.push_back(current);
  if (current.is_datetime() || !current.json().is_container() || hi == 0) return out;
  // Pending children, last first, each with its level.
  std::vector<std::pair<const JsonValue*, std::uint64_t>> stack;
  const auto push_children = [&stack](const JsonValue& v, std::uint64_t level) {
    const std::size_t at = stack.size();
    if (v.is_array()) {
      for (const JsonValue& e : v.as_array()) stack.emplace_back(&e, level);
    } else {
      for (const auto& member : v.as_object()) stack.emplace_back(&member.value, level);
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
  };
  push_children(current.json(), 1);
  while (!stack.empty()) {
    ROZ_PATH_POLL(ctx);
    const auto [value, level] = stack.back();
    stack.pop_back();
    const bool container = value->is_container();
    if ((level >= lo && level <= hi) || (leaves_only && !container)) out.push_back(current.part(*value));
    if (container && level < hi) push_children(*value, level + 1);
  }
  return out;
}

std::expected<Sequence, Error> filter_step(const PathEvalContext& ctx, const Predicate& predicate) {
  Sequence out;
  for (const JsonItem& target : lax_targets(ctx, *ctx.current)) {
    ROZ_PATH_POLL(ctx);
    auto t = eval_path_predicate(ctx.with_current(target), predicate);
    if (!t) return std::unexpected(t.error());
    if (*t != Truth::True) continue;
    out.push_back(target);
    if (ctx.first_only && !ctx.strict) break;
  }
  return out;
}

}  // namespace

std::expected<void, Error> poll_cancel(const PathEvalContext& ctx) {
  if (ctx.poll == nullptr || ctx.poll->tick()) return {};
  return fail(ErrorCode::Interrupted);
}

std::expected<JsonItem, Error> eval_path_primary(const PathEvalContext& ctx, const Literal& literal) {
  switch (literal.kind) {
    case Literal::Kind::Null: return JsonItem::owned(JsonValue::null());
    case Literal::Kind::Bool: return JsonItem::owned(JsonValue::boolean(literal.boolean));
    case Literal::Kind::Number: return JsonItem::owned(JsonValue::number(literal.text));
    case Literal::Kind::String: return JsonItem::owned(JsonValue::string(literal.text));
    case Literal::Kind::Variable: break;
  }
  if (ctx.vars->is_object()) {
    if (const JsonValue* v = ctx.vars->as_object().find(literal.text)) return JsonItem::borrowed(*v);
  }
  if (ctx.absent_variables_null) return JsonItem::owned(JsonValue::null());
  return fail(ErrorCode::VariableNotFound, literal.text);
}

std::expected<std::int64_t, Error> eval_subscript_index(std::uint64_t view_len, const PathEvalContext& ctx,
                                                        const Expr& expr) {
  PathEvalContext sub = ctx;
  sub.last_len = view_len;
  auto seq = eval_path_expr(sub, expr);
  if (!seq) return std::unexpected(seq.error());
  if (seq->size() != 1 || (*seq)[0].is_datetime() || !(*seq)[0].json().is_number()) {
    return fail(ErrorCode::SubscriptNotSingleNumber);
  }
  auto n = Numeric::parse((*seq)[0].json().number_text());
  if (!n) return fail(ErrorCode::SubscriptOutOfIntegerRange);
  auto truncated = Numeric::from_coefficient(Numeric::integer_digits(*n), n->negative, 0);
  if (!truncated) return fail(ErrorCode::SubscriptOutOfIntegerRange);
  auto parsed = numeric::parse_integer(Numeric::to_text(*truncated, 0), numeric::kInt32PositiveLimit,
                                       numeric::kInt32NegativeLimit);
  if (!parsed || parsed->overflowed) return fail(ErrorCode::SubscriptOutOfIntegerRange);
  const auto magnitude = static_cast<std::int64_t>(parsed->magnitude);
  return parsed->negative ? -magnitude : magnitude;
}

std::expected<Sequence, Error> eval_path_step(const PathEvalContext& ctx, const AccessorOp& op) {
  switch (op.kind) {
    case AccessorOp::Kind::MemberWildcard: return member_step(ctx, nullptr);
    case AccessorOp::Kind::Member: return member_step(ctx, &op.key);
    case AccessorOp::Kind::ElementWildcard: return element_wildcard_step(ctx);
    case AccessorOp::Kind::Elements: return elements_step(ctx, op.subscripts);
    case AccessorOp::Kind::DescendantWildcard: return descendant_step(ctx, op.levels);
    case AccessorOp::Kind::Filter: return filter_step(ctx, *op.filter);
    case AccessorOp::Kind::Method: return eval_item_method(ctx, op.method);
  }
  return Sequence{};
}

Sequence unwrap_lax_arrays(const PathEvalContext& ctx, Sequence items) {
  if (ctx.strict) return items;
  Sequence out;
  for (const JsonItem& item : items) {
    for (JsonItem& v : lax_targets(ctx, item)) out.push_back(std::move(v));
  }
  return out;
}

std::expected<Sequence, Error> eval_path_expr(const PathEvalContext& ctx, const Expr& expr) {
  if (const auto* p = std::get_if<Primary>(&expr.node)) return eval_primary(ctx, *p);
  if (const auto* u = std::get_if<UnaryExpr>(&expr.node)) return eval_unary(ctx, *u);
  if (const auto* a = std::get_if<ArithmeticExpr>(&expr.node)) return eval_arithmetic(ctx, *a);
  const auto& acc = std::get<AccessorExpr>(expr.node);
  auto base = eval_path_expr(ctx.with_first_only(false), *acc.base);
  if (!base) return base;
  PathEvalContext step_ctx = ctx;
  if (follows_descendant_wildcard(acc)) step_ctx.ignore_structural = true;
  Sequence out;
  for (const JsonItem& item : *base) {
    ROZ_PATH_POLL(ctx);
    auto step = eval_path_step(step_ctx.with_current(item), acc.op);
    if (!step) return step;
    if (out.empty()) {
      out = std::move(*step);
    } else {
      for (JsonItem& s : *step) out.push_back(std::move(s));
    }
    if (ctx.first_only && !ctx.strict && !out.empty()) break;
  }
  return out;
}

std::expected<Sequence, Error> evaluate_path(const JsonPath& path, const JsonValue& target,
                                             const EvalOptions& options) {
  static const JsonValue kNoVariables = JsonValue::null();
  const sql::TimeZone zone = path.session_zone.value_or(sql::TimeZone::utc());
  sql::CivilDate today;
  if (path.current_date) {
    today = *path.current_date;
  } else {
    const std::int64_t seconds = sql::floor_div(sql::current_instant(), 1'000'000);
    today = sql::civil_from_days(sql::floor_div(seconds + zone.offset_at(seconds), 86'400));
  }
  ObjectIdentityTable ids;
  sql::json::CancelPoll poll(options.cancel);
  if (poll.cancelled()) return fail(ErrorCode::Interrupted);
  const JsonItem root = JsonItem::borrowed(target);
  PathEvalContext ctx;
  ctx.current = &root;
  ctx.root = &root;
  ctx.vars = options.vars ? options.vars : &kNoVariables;
  ctx.absent_variables_null = options.absent_variables_null;
  ctx.session_zone = &zone;
  ctx.keyvalue_ids = &ids;
  ctx.poll = &poll;
  ctx.current_date = today;
  ctx.strict = path.mode == Mode::Strict;
  ctx.first_only = options.first_only;
  ctx.use_tz = options.use_tz;
  Sequence out;
  if (path.root.is_predicate()) {
    auto t = eval_path_predicate(ctx, path.root.predicate());
    if (!t) return std::unexpected(t.error());
    out.push_back(truth_item(*t));
    return out;
  }
  auto seq = eval_path_expr(ctx, path.root.expr());
  if (!seq) return seq;
  if (poll.cancelled()) return fail(ErrorCode::Interrupted);
  out.reserve(seq->size());
  for (JsonItem& item : *seq) {
    if (item.is_datetime()) {
      out.push_back(JsonItem::owned(JsonValue::string(item.datetime().text)));
    } else {
      out.push_back(std::move(item));
    }
  }
  return out;
}

JsonValue result_value(const JsonItem& item) {
  if (item.is_datetime()) return JsonValue::string(item.datetime().text);
  return item.json();
}

}  // namespace roz::jsonpath
