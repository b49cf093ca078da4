#include "sql-json-path/eval/predicates.h"

#include <algorithm>
#include <compare>

#include "sql-json-path/datetime/datetime_compare.h"
#include "sql-json-path/eval/path_eval.h"
#include "sql-json-path/numeric/numeric.h"

namespace roz::jsonpath {
namespace {

bool holds(CompareOp op, std::strong_ordering c) {
  switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::Ne: return c != 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::Le: return c <= 0;
    case CompareOp::Gt: return c > 0;
    case CompareOp::Ge: return c >= 0;
  }
  return false;
}

Truth from_bool(bool b) { return b ? Truth::True : Truth::False; }

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

std::expected<Truth, Error> compare_items(const PathEvalContext& ctx, CompareOp op, const JsonItem& l,
                                          const JsonItem& r) {
  if (l.is_datetime() != r.is_datetime()) return Truth::Unknown;
  if (l.is_datetime()) {
    auto order = compare_datetimes(l.datetime(), r.datetime(), *ctx.session_zone, ctx.current_date, ctx.use_tz);
    if (!order) return std::unexpected(order.error());
    if (!*order) return Truth::Unknown;
    return from_bool(holds(op, **order));
  }
  const JsonValue& a = l.json();
  const JsonValue& b = r.json();
  // Null equals only null, so an object or an array compared with null is
  // simply unequal to it; other comparisons of containers are unknown.
  if (a.is_null() && b.is_null()) return from_bool(op == CompareOp::Eq || op == CompareOp::Le || op == CompareOp::Ge);
  if (a.is_null() || b.is_null()) return from_bool(op == CompareOp::Ne);
  if (a.is_container() || b.is_container()) return Truth::Unknown;
  if (a.is_bool() && b.is_bool()) return from_bool(holds(op, a.as_bool() <=> b.as_bool()));
  if (a.is_number() && b.is_number()) {
    auto c = numeric::compare(a.number_text(), b.number_text());
    if (!c) return std::unexpected(Error::make(ErrorCode::NumericOverflow));
    return from_bool(holds(op, *c));
  }
  if (a.is_string() && b.is_string()) return from_bool(holds(op, compare_bytes(a.as_string(), b.as_string())));
  return Truth::Unknown;
}

// An operand of a comparison, prefix or regular-expression test: errors
// other than an unknown variable make the predicate Unknown (nullopt).
std::expected<std::optional<Sequence>, Error> operand(const PathEvalContext& ctx, const Expr& expr, bool first_only) {
  auto seq = eval_path_expr(ctx.with_first_only(first_only), expr);
  if (seq) return std::optional<Sequence>(std::move(*seq));
  if (seq.error().code == ErrorCode::VariableNotFound) return std::unexpected(seq.error());
  return std::optional<Sequence>();
}

// Lax mode stops at the first True, strict mode at the first Unknown.
class Combiner {
 public:
  explicit Combiner(bool strict) : strict_(strict) {}
  // Returns true when the result is settled.
  bool add(Truth t) {
    if (t == Truth::True) any_true_ = true;
    if (t == Truth::Unknown) any_unknown_ = true;
    return (!strict_ && t == Truth::True) || (strict_ && t == Truth::Unknown);
  }
  Truth result() const {
    if (strict_ && any_unknown_) return Truth::Unknown;
    if (any_true_) return Truth::True;
    return any_unknown_ ? Truth::Unknown : Truth::False;
  }

 private:
  bool strict_;
  bool any_true_ = false;
  bool any_unknown_ = false;
};

std::expected<Truth, Error> eval_compare(const PathEvalContext& ctx, const ComparePredicate& p) {
  auto left = operand(ctx, *p.left, false);
  if (!left) return std::unexpected(left.error());
  if (!*left) return Truth::Unknown;
  auto right = operand(ctx, *p.right, false);
  if (!right) return std::unexpected(right.error());
  if (!*right) return Truth::Unknown;
  // Lax mode compares an array's elements, so that @.tags == "x" tests the
  // members of tags; the prefix and regular-expression tests do the same.
  const Sequence lefts = unwrap_lax_arrays(ctx, std::move(**left));
  const Sequence rights = unwrap_lax_arrays(ctx, std::move(**right));
  if (rights.empty() || lefts.empty()) return Truth::False;
  Combiner combined(ctx.strict);
  for (const JsonItem& r : rights) {
    for (const JsonItem& l : lefts) {
      if (auto polled = poll_cancel(ctx); !polled) return std::unexpected(polled.error());
      auto t = compare_items(ctx, p.op, l, r);
      if (!t) return t;
      if (combined.add(*t)) return *t;
    }
  }
  return combined.result();
}

std::expected<Truth, Error> eval_starts_with(const PathEvalContext& ctx, const StartsWithPredicate& p) {
  auto seq = operand(ctx, *p.expr, false);
  if (!seq) return std::unexpected(seq.error());
  if (!*seq) return Truth::Unknown;
  auto prefix = eval_path_primary(ctx, p.prefix);
  if (!prefix) return std::unexpected(prefix.error());
  if (prefix->is_datetime() || !prefix->json().is_string()) return Truth::Unknown;
  const std::string& pre = prefix->json().as_string();
  Combiner combined(ctx.strict);
  for (const JsonItem& item : unwrap_lax_arrays(ctx, std::move(**seq))) {
    if (auto polled = poll_cancel(ctx); !polled) return std::unexpected(polled.error());
    Truth t = Truth::Unknown;
    if (!item.is_datetime() && item.json().is_string()) t = from_bool(item.json().as_string().starts_with(pre));
    if (combined.add(t)) return t;
  }
  return combined.result();
}

std::expected<Truth, Error> eval_like_regex(const PathEvalContext& ctx, const LikeRegexPredicate& p) {
  auto seq = operand(ctx, *p.expr, false);
  if (!seq) return std::unexpected(seq.error());
  if (!*seq) return Truth::Unknown;
  Combiner combined(ctx.strict);
  for (const JsonItem& item : unwrap_lax_arrays(ctx, std::move(**seq))) {
    if (auto polled = poll_cancel(ctx); !polled) return std::unexpected(polled.error());
    Truth t = Truth::Unknown;
    if (!item.is_datetime() && item.json().is_string()) t = from_bool(p.pattern.matches(item.json().as_string()));
    if (combined.add(t)) return t;
  }
  return combined.result();
}

}  // namespace

std::expected<Truth, Error> eval_path_predicate(const PathEvalContext& ctx, const Predicate& predicate) {
  return std::visit(
      [&](const auto& p) -> std::expected<Truth, Error> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ComparePredicate>) {
          return eval_compare(ctx, p);
        } else if constexpr (std::is_same_v<T, ExistsPredicate>) {
          auto seq = operand(ctx, *p.expr, true);
          if (!seq) return std::unexpected(seq.error());
          if (!*seq) return Truth::Unknown;
          return from_bool(!(*seq)->empty());
        } else if constexpr (std::is_same_v<T, AndPredicate> || std::is_same_v<T, OrPredicate>) {
          auto l = eval_path_predicate(ctx, *p.left);
          if (!l) return l;
          auto r = eval_path_predicate(ctx, *p.right);
          if (!r) return r;
          const Truth decisive = std::is_same_v<T, AndPredicate> ? Truth::False : Truth::True;
          if (*l == decisive || *r == decisive) return decisive;
          if (*l == Truth::Unknown || *r == Truth::Unknown) return Truth::Unknown;
          return std::is_same_v<T, AndPredicate> ? Truth::True : Truth::False;
        } else if constexpr (std::is_same_v<T, NotPredicate>) {
          auto t = eval_path_predicate(ctx, *p.inner);
          if (!t) return t;
          if (*t == Truth::Unknown) return Truth::Unknown;
          return *t == Truth::True ? Truth::False : Truth::True;
        } else if constexpr (std::is_same_v<T, IsUnknownPredicate>) {
          auto t = eval_path_predicate(ctx, *p.inner);
          if (!t) return t;
          return from_bool(*t == Truth::Unknown);
        } else if constexpr (std::is_same_v<T, StartsWithPredicate>) {
          return eval_starts_with(ctx, p);
        } else {
          return eval_like_regex(ctx, p);
        }
      },
      predicate.node);
}

}  // namespace roz::jsonpath
