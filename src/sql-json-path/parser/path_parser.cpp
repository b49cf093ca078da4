#include "sql-json-path/parser/path_parser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include "sql-json-path/numeric/numeric.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::jsonpath {

std::string ParseError::to_string() const { return "at position " + std::to_string(position) + ", " + message; }

namespace {

constexpr const char* kTooDeep = "jsonpath is nested too deeply";

struct Fail {
  std::size_t pos = 0;
  bool committed = false;
  const char* message = nullptr;  // set only for failures that are not syntax errors
};

template <typename T>
struct Ok {
  T value;
  std::size_t end = 0;
  std::size_t depth = 1;  // depth of the tree built
};

template <typename T>
using R = std::expected<Ok<T>, Fail>;

using ExprBox = Box<Expr>;
using PredBox = Box<Predicate>;

std::unexpected<Fail> fail_at(std::size_t pos) { return std::unexpected(Fail{pos, false, nullptr}); }
std::unexpected<Fail> commit_at(std::size_t pos, const char* message = nullptr) {
  return std::unexpected(Fail{pos, true, message});
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using sql::is_ascii_letter;
bool is_key_char(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

Expr make_primary(Primary p) { return Expr{std::move(p)}; }
bool is_number_literal(const Expr& e) {
  const auto* p = std::get_if<Primary>(&e.node);
  return p && p->kind == Primary::Kind::Literal && p->literal.kind == Literal::Kind::Number;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  std::expected<JsonPath, ParseError> run();

 private:
  std::size_t ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }
  bool at(std::size_t p, char c) const { return p < t_.size() && t_[p] == c; }
  bool exact(std::size_t p, std::string_view word) const { return t_.substr(std::min(p, t_.size())).starts_with(word); }
  bool keyword(std::size_t p, std::string_view word) const {
    if (p > t_.size() || t_.size() - p < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (sql::ascii_lower_char(t_[p + i]) != word[i]) return false;
    }
    return true;
  }

  // Rule nesting guard: entering a recursive rule beyond the bound is a
  // committed failure.
  struct Guard {
    Parser& parser;
    explicit Guard(Parser& p) : parser(p) { ++parser.nesting_; }
    ~Guard() { --parser.nesting_; }
    bool too_deep() const { return parser.nesting_ > kMaxRuleNesting; }
  };

  template <typename T>
  static R<T> deeper(Ok<T> ok, std::size_t depth, std::size_t at_pos) {
    if (depth > kMaxTreeDepth) return commit_at(at_pos, kTooDeep);
    ok.depth = depth;
    return ok;
  }

  // operand (ws operator ws operand)*, left-associative; an operator is
  // taken only with a good right operand.
  template <typename T, typename Operand, typename Operator, typename Make>
  R<T> left_assoc(std::size_t p, Operand operand, Operator match, Make make) {
    auto left = operand(p);
    if (!left) return left;
    while (true) {
      const std::size_t q = ws(left->end);
      auto op = match(q);
      if (!op) break;
      auto right = operand(ws(q + op->second));
      if (!right) {
        if (right.error().committed) return right;
        break;
      }
      T node = make(op->first, std::move(left->value), std::move(right->value));
      auto next = deeper(Ok<T>{std::move(node), right->end, 0}, std::max(left->depth, right->depth) + 1, q);
      if (!next) return next;
      left = std::move(next);
    }
    return left;
  }
  static ExprBox arithmetic(int op, ExprBox l, ExprBox r) {
    return ExprBox(Expr{ArithmeticExpr{static_cast<ArithOp>(op), std::move(l), std::move(r)}});
  }

  // The memoised rules hand out the remembered result; callers copy the
  // tree only when they keep it. Map elements never move, so the
  // references stay valid while the parser lives.
  const R<PredBox>& predicate(std::size_t p);
  R<PredBox> predicate_uncached(std::size_t p);
  R<PredBox> conjunction(std::size_t p);
  R<PredBox> predicate_primary(std::size_t p);
  R<PredBox> delimited_predicate(std::size_t p);
  const R<ExprBox>& additive(std::size_t p);
  R<ExprBox> additive_uncached(std::size_t p);
  R<ExprBox> multiplicative(std::size_t p);
  R<ExprBox> unary(std::size_t p);
  R<ExprBox> accessor_chain(std::size_t p);
  R<Primary> primary(std::size_t p);
  R<AccessorOp> accessor(std::size_t p);
  R<AccessorOp> method_call(std::size_t p);
  R<Subscript> subscript(std::size_t p);
  std::optional<std::pair<Levels, std::size_t>> levels(std::size_t p) const;
  std::optional<std::pair<Level, std::size_t>> level(std::size_t p) const;
  R<std::string> string(std::size_t p) const;
  R<std::string> key(std::size_t p) const;
  R<std::string> variable(std::size_t p) const;
  R<std::string> number(std::size_t p) const;
  std::optional<std::size_t> integer_end(std::size_t p) const;
  R<std::int64_t> integer(std::size_t p) const;
  R<std::int64_t> signed_integer(std::size_t p) const;
  std::size_t decimal_run(std::size_t p) const;

  std::string syntax_message(std::size_t p) const;
  std::size_t number_scan(std::size_t start, std::size_t p) const;

  std::string_view t_;
  std::size_t nesting_ = 0;
  std::unordered_map<std::size_t, R<ExprBox>> additive_memo_;
  std::unordered_map<std::size_t, R<PredBox>> predicate_memo_;
};

// ---- predicates ----

const R<PredBox>& Parser::predicate(std::size_t p) {
  if (auto it = predicate_memo_.find(p); it != predicate_memo_.end()) return it->second;
  R<PredBox> r = predicate_uncached(p);
  return predicate_memo_.emplace(p, std::move(r)).first->second;
}

R<PredBox> Parser::predicate_uncached(std::size_t p) {
  Guard guard(*this);
  if (guard.too_deep()) return commit_at(p, kTooDeep);
  return left_assoc<PredBox>(
      p, [this](std::size_t q) { return conjunction(q); },
      [this](std::size_t q) { return exact(q, "||") ? std::optional<std::pair<int, std::size_t>>({0, 2}) : std::nullopt; },
      [](int, PredBox l, PredBox r) { return PredBox(Predicate{OrPredicate{std::move(l), std::move(r)}}); });
}

R<PredBox> Parser::conjunction(std::size_t p) {
  return left_assoc<PredBox>(
      p, [this](std::size_t q) { return predicate_primary(q); },
      [this](std::size_t q) { return exact(q, "&&") ? std::optional<std::pair<int, std::size_t>>({0, 2}) : std::nullopt; },
      [](int, PredBox l, PredBox r) { return PredBox(Predicate{AndPredicate{std::move(l), std::move(r)}}); });
}

R<PredBox> Parser::predicate_primary(std::size_t p) {
  // 1. Comparison.
  {
    const auto& a = additive(p);
    if (!a && a.error().committed) return std::unexpected(a.error());
    if (a) {
      const std::size_t q = ws(a->end);
      static constexpr std::array<std::pair<std::string_view, CompareOp>, 7> kOps = {{
          {"==", CompareOp::Eq}, {"!=", CompareOp::Ne}, {"<>", CompareOp::Ne}, {"<=", CompareOp::Le},
          {"<", CompareOp::Lt}, {">=", CompareOp::Ge}, {">", CompareOp::Gt},
      }};
      for (const auto& [text, op] : kOps) {
        if (!exact(q, text)) continue;
        const auto& b = additive(ws(q + text.size()));
        if (!b && b.error().committed) return std::unexpected(b.error());
        if (b) {
          PredBox node(Predicate{ComparePredicate{op, a->value, b->value}});
          return deeper(Ok<PredBox>{std::move(node), b->end, 0}, std::max(a->depth, b->depth) + 1, p);
        }
        break;
      }
    }
  }
  // 2. Unknown test.
  if (at(p, '(')) {
    const auto& inner = predicate(ws(p + 1));
    if (!inner && inner.error().committed) return std::unexpected(inner.error());
    if (inner) {
      std::size_t q = ws(inner->end);
      if (at(q, ')')) {
        q = ws(q + 1);
        if (keyword(q, "is")) {
          q = ws(q + 2);
          if (keyword(q, "unknown")) {
            PredBox node(Predicate{IsUnknownPredicate{inner->value}});
            return deeper(Ok<PredBox>{std::move(node), q + 7, 0}, inner->depth + 1, p);
          }
        }
      }
    }
  }
  // 3. Prefix test and 4. regular-expression test share the left operand.
  {
    const auto& a = additive(p);
    if (!a && a.error().committed) return std::unexpected(a.error());
    if (a) {
      std::size_t q = ws(a->end);
      if (keyword(q, "starts")) {
        std::size_t r = ws(q + 6);
        if (keyword(r, "with")) {
          r = ws(r + 4);
          auto s = string(r);
          if (!s && s.error().committed) return std::unexpected(s.error());
          Literal prefix;
          std::size_t end = 0;
          bool have = false;
          if (s) {
            prefix.kind = Literal::Kind::String;
            prefix.text = std::move(s->value);
            end = s->end;
            have = true;
          } else if (auto v = variable(r)) {
            prefix.kind = Literal::Kind::Variable;
            prefix.text = std::move(v->value);
            end = v->end;
            have = true;
          }
          if (have) {
            PredBox node(Predicate{StartsWithPredicate{a->value, std::move(prefix)}});
            return deeper(Ok<PredBox>{std::move(node), end, 0}, a->depth + 1, p);
          }
        }
      }
      if (keyword(q, "like_regex")) {
        const std::size_t r = ws(q + 10);
        auto pattern = string(r);
        if (!pattern && pattern.error().committed) return std::unexpected(pattern.error());
        if (pattern) {
          std::size_t end = pattern->end;
          std::optional<std::string> flags;
          const std::size_t f = ws(end);
          if (keyword(f, "flag")) {
            auto flag_text = string(ws(f + 4));
            if (!flag_text && flag_text.error().committed) return std::unexpected(flag_text.error());
            if (flag_text) {
              flags = std::move(flag_text->value);
              end = flag_text->end;
            }
          }
          auto compiled = compile_like_regex(pattern->value, flags);
          if (!compiled) return commit_at(p);
          PredBox node(Predicate{LikeRegexPredicate{a->value, std::move(*compiled)}});
          return deeper(Ok<PredBox>{std::move(node), end, 0}, a->depth + 1, p);
        }
      }
    }
  }
  // 5. Negation.
  if (at(p, '!')) {
    auto inner = delimited_predicate(ws(p + 1));
    if (!inner && inner.error().committed) return inner;
    if (inner) {
      PredBox node(Predicate{NotPredicate{inner->value}});
      return deeper(Ok<PredBox>{std::move(node), inner->end, 0}, inner->depth + 1, p);
    }
  }
  // 6.
  return delimited_predicate(p);
}

R<PredBox> Parser::delimited_predicate(std::size_t p) {
  if (at(p, '(')) {
    const auto& inner = predicate(ws(p + 1));
    if (!inner && inner.error().committed) return inner;
    if (inner) {
      const std::size_t q = ws(inner->end);
      if (at(q, ')')) {
        Ok<PredBox> out = *inner;
        out.end = q + 1;
        return out;
      }
    }
  }
  if (!keyword(p, "exists")) return fail_at(p);
  std::size_t q = ws(p + 6);
  if (!at(q, '(')) return fail_at(q);
  const auto& e = additive(ws(q + 1));
  if (!e) return std::unexpected(e.error());
  q = ws(e->end);
  if (!at(q, ')')) return fail_at(q);
  PredBox node(Predicate{ExistsPredicate{e->value}});
  return deeper(Ok<PredBox>{std::move(node), q + 1, 0}, e->depth + 1, p);
}

// ---- expressions ----

const R<ExprBox>& Parser::additive(std::size_t p) {
  if (auto it = additive_memo_.find(p); it != additive_memo_.end()) return it->second;
  R<ExprBox> r = additive_uncached(p);
  return additive_memo_.emplace(p, std::move(r)).first->second;
}

R<ExprBox> Parser::additive_uncached(std::size_t p) {
  Guard guard(*this);
  if (guard.too_deep()) return commit_at(p, kTooDeep);
  return left_assoc<ExprBox>(
      p, [this](std::size_t q) { return multiplicative(q); },
      [this](std::size_t q) -> std::optional<std::pair<int, std::size_t>> {
        if (at(q, '+')) return std::pair{static_cast<int>(ArithOp::Add), std::size_t{1}};
        if (at(q, '-')) return std::pair{static_cast<int>(ArithOp::Sub), std::size_t{1}};
        return std::nullopt;
      },
      arithmetic);
}

R<ExprBox> Parser::multiplicative(std::size_t p) {
  return left_assoc<ExprBox>(
      p, [this](std::size_t q) { return unary(q); },
      [this](std::size_t q) -> std::optional<std::pair<int, std::size_t>> {
        if (at(q, '*')) return std::pair{static_cast<int>(ArithOp::Mul), std::size_t{1}};
        if (at(q, '/')) return std::pair{static_cast<int>(ArithOp::Div), std::size_t{1}};
        if (at(q, '%')) return std::pair{static_cast<int>(ArithOp::Mod), std::size_t{1}};
        return std::nullopt;
      },
      arithmetic);
}

R<ExprBox> Parser::unary(std::size_t p) {
  auto chain = accessor_chain(p);
  if (chain || chain.error().committed) return chain;
  for (const char sign : {'+', '-'}) {
    const bool last_alternative = sign == '-';
    if (!at(p, sign)) {
      if (last_alternative) return fail_at(p);
      continue;
    }
    Guard guard(*this);
    if (guard.too_deep()) return commit_at(p, kTooDeep);
    auto operand = unary(ws(p + 1));
    if (!operand) {
      if (operand.error().committed || last_alternative) return operand;
      continue;
    }
    if (sign == '+' && is_number_literal(*operand->value)) return operand;
    const UnaryOp op = sign == '+' ? UnaryOp::Plus : UnaryOp::Minus;
    ExprBox node(Expr{UnaryExpr{op, std::move(operand->value)}});
    return deeper(Ok<ExprBox>{std::move(node), operand->end, 0}, operand->depth + 1, p);
  }
  return fail_at(p);
}

R<ExprBox> Parser::accessor_chain(std::size_t p) {
  auto prim = primary(p);
  if (!prim) return std::unexpected(prim.error());
  Ok<ExprBox> out{ExprBox(), prim->end, prim->depth};
  const Primary& pr = prim->value;
  if (pr.kind == Primary::Kind::Nested && !pr.nested->is_predicate() &&
      std::holds_alternative<Primary>(pr.nested->expr().node)) {
    out.value = std::get<0>(pr.nested->node);
  } else {
    out.value = ExprBox(make_primary(std::move(prim->value)));
  }
  while (true) {
    auto step = accessor(ws(out.end));
    if (!step) {
      if (step.error().committed) return std::unexpected(step.error());
      break;
    }
    ExprBox node(Expr{AccessorExpr{std::move(step->value), std::move(out.value)}});
    auto next = deeper(Ok<ExprBox>{std::move(node), step->end, 0}, std::max(out.depth, step->depth) + 1, out.end);
    if (!next) return next;
    out = std::move(*next);
  }
  return out;
}

R<Primary> Parser::primary(std::size_t p) {
  auto literal = [&](Literal l, std::size_t end) -> R<Primary> {
    Primary pr;
    pr.kind = Primary::Kind::Literal;
    pr.literal = std::move(l);
    return Ok<Primary>{std::move(pr), end, 1};
  };
  auto simple = [&](Primary::Kind kind, std::size_t end) -> R<Primary> {
    Primary pr;
    pr.kind = kind;
    return Ok<Primary>{std::move(pr), end, 1};
  };
  if (exact(p, "null")) return literal(Literal{Literal::Kind::Null, false, {}}, p + 4);
  if (exact(p, "true")) return literal(Literal{Literal::Kind::Bool, true, {}}, p + 4);
  if (exact(p, "false")) return literal(Literal{Literal::Kind::Bool, false, {}}, p + 5);
  if (auto n = number(p)) return literal(Literal{Literal::Kind::Number, false, std::move(n->value)}, n->end);
  if (auto s = string(p); s || s.error().committed) {
    if (!s) return std::unexpected(s.error());
    return literal(Literal{Literal::Kind::String, false, std::move(s->value)}, s->end);
  }
  if (auto v = variable(p)) return literal(Literal{Literal::Kind::Variable, false, std::move(v->value)}, v->end);
  if (at(p, '$')) return simple(Primary::Kind::Root, p + 1);
  if (at(p, '@')) return simple(Primary::Kind::Current, p + 1);
  if (keyword(p, "last")) return simple(Primary::Kind::Last, p + 4);
  if (!at(p, '(')) return fail_at(p);
  const std::size_t q = ws(p + 1);
  auto nested = [&](ExprOrPredicate content, std::size_t inner_end, std::size_t depth) -> R<Primary> {
    const std::size_t r = ws(inner_end);
    if (!at(r, ')')) return fail_at(r);
    Primary pr;
    pr.kind = Primary::Kind::Nested;
    pr.nested = Box<ExprOrPredicate>(std::move(content));
    return deeper(Ok<Primary>{std::move(pr), r + 1, 0}, depth + 1, p);
  };
  const auto& pred = predicate(q);
  if (!pred && pred.error().committed) return std::unexpected(pred.error());
  if (pred) return nested(ExprOrPredicate{pred->value}, pred->end, pred->depth);
  const auto& expr = additive(q);
  if (!expr) return std::unexpected(expr.error());
  return nested(ExprOrPredicate{expr->value}, expr->end, expr->depth);
}

// ---- accessors ----

R<AccessorOp> Parser::accessor(std::size_t p) {
  AccessorOp op;
  if (exact(p, ".**")) {
    op.kind = AccessorOp::Kind::DescendantWildcard;
    auto lv = levels(p + 3);
    op.levels = lv->first;
    return Ok<AccessorOp>{std::move(op), lv->second, 1};
  }
  if (exact(p, ".*")) {
    op.kind = AccessorOp::Kind::MemberWildcard;
    return Ok<AccessorOp>{std::move(op), p + 2, 1};
  }
  if (at(p, '[')) {
    std::size_t q = ws(p + 1);
    if (at(q, '*')) {
      q = ws(q + 1);
      if (at(q, ']')) {
        op.kind = AccessorOp::Kind::ElementWildcard;
        return Ok<AccessorOp>{std::move(op), q + 1, 1};
      }
    }
  }
  if (at(p, '.')) {
    auto m = method_call(p);
    if (m || m.error().committed) return m;
    const std::size_t q = ws(p + 1);
    auto s = string(q);
    if (!s && s.error().committed) return std::unexpected(s.error());
    if (!s) s = key(q);
    if (s) {
      op.kind = AccessorOp::Kind::Member;
      op.key = std::move(s->value);
      return Ok<AccessorOp>{std::move(op), s->end, 1};
    }
  }
  if (at(p, '[')) {
    auto first = subscript(p + 1);
    if (!first && first.error().committed) return std::unexpected(first.error());
    if (first) {
      std::size_t depth = first->depth;
      std::size_t end = first->end;
      op.subscripts.push_back(std::move(first->value));
      while (at(end, ',')) {
        auto next = subscript(end + 1);
        if (!next) {
          if (next.error().committed) return std::unexpected(next.error());
          break;
        }
        depth = std::max(depth, next->depth);
        end = next->end;
        op.subscripts.push_back(std::move(next->value));
      }
      if (at(end, ']')) {
        op.kind = AccessorOp::Kind::Elements;
        return Ok<AccessorOp>{std::move(op), end + 1, depth};
      }
    }
  }
  if (!at(p, '?')) return fail_at(p);
  std::size_t q = ws(p + 1);
  if (!at(q, '(')) return fail_at(q);
  const auto& pred = predicate(ws(q + 1));
  if (!pred) return std::unexpected(pred.error());
  q = ws(pred->end);
  if (!at(q, ')')) return fail_at(q);
  op.kind = AccessorOp::Kind::Filter;
  op.filter = pred->value;
  return Ok<AccessorOp>{std::move(op), q + 1, pred->depth};
}

R<AccessorOp> Parser::method_call(std::size_t p) {
  static constexpr std::array<std::pair<std::string_view, MethodKind>, 19> kNames = {{
      {"type", MethodKind::Type},           {"size", MethodKind::Size},
      {"double", MethodKind::Double},       {"ceiling", MethodKind::Ceiling},
      {"floor", MethodKind::Floor},         {"abs", MethodKind::Abs},
      {"keyvalue", MethodKind::KeyValue},   {"datetime", MethodKind::Datetime},
      {"timestamp_tz", MethodKind::TimestampTz}, {"timestamp", MethodKind::Timestamp},
      {"time_tz", MethodKind::TimeTz},      {"time", MethodKind::Time},
      {"date", MethodKind::Date},           {"decimal", MethodKind::Decimal},
      {"bigint", MethodKind::BigInt},       {"boolean", MethodKind::Boolean},
      {"integer", MethodKind::Integer},     {"number", MethodKind::Number},
      {"string", MethodKind::String},
  }};
  const std::size_t q = ws(p + 1);
  for (const auto& [name, kind] : kNames) {
    if (!keyword(q, name)) continue;
    std::size_t r = ws(q + name.size());
    if (!at(r, '(')) return fail_at(r);
    r = ws(r + 1);
    AccessorOp op;
    op.kind = AccessorOp::Kind::Method;
    op.method.kind = kind;
    switch (kind) {
      case MethodKind::Datetime: {
        auto s = string(r);
        if (!s && s.error().committed) return std::unexpected(s.error());
        if (s) {
          op.method.template_text = std::move(s->value);
          r = s->end;
        }
        break;
      }
      case MethodKind::Decimal: {
        if (auto precision = signed_integer(r)) {
          op.method.precision = precision->value;
          r = precision->end;
          std::size_t c = ws(r);
          if (at(c, ',')) {
            c = ws(c + 1);
            auto scale = signed_integer(c);
            if (!scale) return commit_at(c);
            op.method.scale = scale->value;
            r = scale->end;
          }
        }
        break;
      }
      case MethodKind::Time:
      case MethodKind::TimeTz:
      case MethodKind::Timestamp:
      case MethodKind::TimestampTz:
        if (auto precision = integer(r)) {
          op.method.precision = precision->value;
          r = precision->end;
        }
        break;
      default: break;
    }
    r = ws(r);
    if (!at(r, ')')) return commit_at(r);
    return Ok<AccessorOp>{std::move(op), r + 1, 1};
  }
  return fail_at(q);
}

R<Subscript> Parser::subscript(std::size_t p) {
  const auto& from = additive(ws(p));
  if (!from) return std::unexpected(from.error());
  Subscript s;
  std::size_t depth = from->depth;
  std::size_t end = from->end;
  s.from = from->value;
  const std::size_t q = ws(end);
  if (keyword(q, "to")) {
    const auto& to = additive(ws(q + 2));
    if (!to && to.error().committed) return std::unexpected(to.error());
    if (to) {
      depth = std::max(depth, to->depth);
      end = to->end;
      s.to = to->value;
    }
  }
  return Ok<Subscript>{std::move(s), ws(end), depth};
}

std::optional<std::pair<Level, std::size_t>> Parser::level(std::size_t p) const {
  if (keyword(p, "last")) return std::pair{Level{true, 0}, p + 4};
  std::size_t q = p;
  std::uint64_t value = 0;
  while (q < t_.size() && is_digit(t_[q])) {
    value = value * 10 + static_cast<std::uint64_t>(t_[q] - '0');
    if (value > 4294967295ULL) return std::nullopt;
    ++q;
  }
  if (q == p) return std::nullopt;
  return std::pair{Level{false, static_cast<std::uint32_t>(value)}, q};
}

std::optional<std::pair<Levels, std::size_t>> Parser::levels(std::size_t p) const {
  if (at(p, '{')) {
    if (auto from = level(ws(p + 1))) {
      std::size_t q = ws(from->second);
      if (keyword(q, "to")) {
        if (auto to = level(ws(q + 2))) {
          const std::size_t r = ws(to->second);
          if (at(r, '}')) {
            Levels lv;
            lv.kind = from->first == to->first ? Levels::Kind::Single : Levels::Kind::Range;
            lv.from = from->first;
            lv.to = to->first;
            return std::pair{lv, r + 1};
          }
        }
      }
      if (at(q, '}')) {
        Levels lv;
        lv.kind = Levels::Kind::Single;
        lv.from = from->first;
        return std::pair{lv, q + 1};
      }
    }
  }
  return std::pair{Levels{}, p};
}

// ---- lexical rules ----

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of exactly `count` hex digits at `at`.
std::optional<std::uint32_t> fixed_hex(std::string_view t, std::size_t at, std::size_t count) {
  if (at + count > t.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int d = hex_value(t[at + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

bool is_high_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The character of a \x or \u escape whose backslash is at `q`, and where
// the escape ends; nothing for a malformed one. \xNN takes two hex digits,
// \uNNNN four (a high surrogate must be followed by an escaped low one), and
// \u{N...} one to six; NUL cannot be written.
std::optional<std::pair<std::uint32_t, std::size_t>> code_point_escape(std::string_view t, std::size_t q) {
  std::uint32_t cp = 0;
  std::size_t end = 0;
  if (t[q + 1] == 'x') {
    auto v = fixed_hex(t, q + 2, 2);
    if (!v) return std::nullopt;
    cp = *v;
    end = q + 4;
  } else if (q + 2 < t.size() && t[q + 2] == '{') {
    std::size_t i = q + 3;
    while (i < t.size() && i - (q + 3) < 7 && hex_value(t[i]) >= 0) {
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(t[i]));
      ++i;
    }
    const std::size_t digits = i - (q + 3);
    if (digits == 0 || digits > 6 || i >= t.size() || t[i] != '}') return std::nullopt;
    if (cp > 0x10FFFF || is_high_surrogate(cp) || is_low_surrogate(cp)) return std::nullopt;
    end = i + 1;
  } else {
    auto v = fixed_hex(t, q + 2, 4);
    if (!v || is_low_surrogate(*v)) return std::nullopt;
    cp = *v;
    end = q + 6;
    if (is_high_surrogate(cp)) {
      if (end + 1 >= t.size() || t[end] != '\\' || t[end + 1] != 'u') return std::nullopt;
      auto low = fixed_hex(t, end + 2, 4);
      if (!low || !is_low_surrogate(*low)) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      end += 6;
    }
  }
  if (cp == 0) return std::nullopt;
  return std::pair{cp, end};
}

}  // namespace

R<std::string> Parser::string(std::size_t p) const {
  if (!at(p, '"')) return fail_at(p);
  std::string out;
  std::size_t q = p + 1;
  while (true) {
    if (q >= t_.size()) return commit_at(t_.size());
    const char c = t_[q];
    if (c == '"') return Ok<std::string>{std::move(out), q + 1, 1};
    if (static_cast<unsigned char>(c) < 0x20) return commit_at(q);
    if (c == '\\') {
      if (q + 1 >= t_.size()) return commit_at(t_.size());
      const char e = t_[q + 1];
      if (e == 'x' || e == 'u') {
        auto escaped = code_point_escape(t_, q);
        if (!escaped) return commit_at(q);
        sql::append_utf8(out, escaped->first);
        q = escaped->second;
        continue;
      }
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        // Any other character stands for itself: \" \\ \/ and the rest.
        default: out += e; break;
      }
      q += 2;
      continue;
    }
    out += c;
    ++q;
  }
}

R<std::string> Parser::key(std::size_t p) const {
  std::size_t q = p;
  while (q < t_.size() && is_key_char(t_[q])) ++q;
  if (q == p) return fail_at(p);
  return Ok<std::string>{std::string(t_.substr(p, q - p)), q, 1};
}

R<std::string> Parser::variable(std::size_t p) const {
  if (!at(p, '$')) return fail_at(p);
  if (at(p + 1, '"')) return string(p + 1);
  return key(p + 1);
}

std::size_t Parser::decimal_run(std::size_t p) const {
  while (p < t_.size()) {
    if (is_digit(t_[p])) {
      ++p;
    } else if (t_[p] == '_' && p + 1 < t_.size() && is_digit(t_[p + 1])) {
      p += 2;
    } else {
      break;
    }
  }
  return p;
}

namespace {

int prefix_radix(std::string_view t, std::size_t p) {
  if (p + 1 >= t.size() || t[p] != '0') return 0;
  switch (t[p + 1]) {
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    case 'x': case 'X': return 16;
    default: return 0;
  }
}

bool is_radix_digit(char c, int radix) {
  if (radix == 16) return is_digit(c) || (sql::ascii_lower_char(c) >= 'a' && sql::ascii_lower_char(c) <= 'f');
  return c >= '0' && c < '0' + radix;
}

// The end of a prefixed integer starting at p, or nothing.
std::optional<std::size_t> prefixed_end(std::string_view t, std::size_t p, int radix) {
  std::size_t q = p + 2;
  if (q >= t.size() || !is_radix_digit(t[q], radix)) return std::nullopt;
  ++q;
  while (q < t.size()) {
    if (is_radix_digit(t[q], radix)) {
      ++q;
    } else if (t[q] == '_' && q + 1 < t.size() && is_radix_digit(t[q + 1], radix)) {
      q += 2;
    } else {
      break;
    }
  }
  return q;
}

}  // namespace

R<std::string> Parser::number(std::size_t p) const {
  std::size_t q = p;
  if (const int radix = prefix_radix(t_, p); radix != 0) {
    auto end = prefixed_end(t_, p, radix);
    if (!end) return fail_at(p);
    q = *end;
  } else {
    bool int_part = false;
    if (at(q, '0')) {
      ++q;
      int_part = true;
    } else if (q < t_.size() && t_[q] >= '1' && t_[q] <= '9') {
      q = decimal_run(q + 1);
      int_part = true;
    } else if (!at(q, '.')) {
      return fail_at(p);
    }
    if (at(q, '.')) {
      ++q;
      if (q < t_.size() && is_digit(t_[q])) {
        q = decimal_run(q + 1);
      } else if (!int_part) {
        return fail_at(p);
      }
    }
    if (at(q, 'e') || at(q, 'E')) {
      std::size_t e = q + 1;
      if (at(e, '+') || at(e, '-')) ++e;
      if (e >= t_.size() || !is_digit(t_[e])) return fail_at(p);
      q = decimal_run(e + 1);
    }
  }
  auto canonical = canonical_number_text(t_.substr(p, q - p));
  if (!canonical) return fail_at(p);
  return Ok<std::string>{std::move(*canonical), q, 1};
}

std::optional<std::size_t> Parser::integer_end(std::size_t p) const {
  if (const int radix = prefix_radix(t_, p); radix != 0) return prefixed_end(t_, p, radix);
  if (at(p, '0')) return p + 1;
  if (p < t_.size() && t_[p] >= '1' && t_[p] <= '9') return decimal_run(p + 1);
  return std::nullopt;
}

R<std::int64_t> Parser::integer(std::size_t p) const {
  auto end = integer_end(p);
  if (!end) return fail_at(p);
  auto parsed = numeric::parse_integer(t_.substr(p, *end - p), numeric::kInt64PositiveLimit,
                                       numeric::kInt64NegativeLimit);
  if (!parsed) return fail_at(p);
  return Ok<std::int64_t>{static_cast<std::int64_t>(parsed->magnitude), *end, 1};
}

R<std::int64_t> Parser::signed_integer(std::size_t p) const {
  bool negative = false;
  std::size_t q = p;
  if (at(q, '+') || at(q, '-')) {
    negative = t_[q] == '-';
    ++q;
  }
  q = ws(q);
  auto end = integer_end(q);
  if (!end) return fail_at(q);
  // The limit of the sign read: a larger magnitude saturates to it.
  const std::uint64_t limit = negative ? numeric::kInt64NegativeLimit : numeric::kInt64PositiveLimit;
  auto parsed = numeric::parse_integer(t_.substr(q, *end - q), limit, limit);
  if (!parsed) return fail_at(q);
  std::int64_t value = static_cast<std::int64_t>(std::min(parsed->magnitude, numeric::kInt64PositiveLimit));
  if (negative) {
    value = parsed->magnitude == numeric::kInt64NegativeLimit ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(parsed->magnitude);
  }
  return Ok<std::int64_t>{value, *end, 1};
}

// ---- messages ----

std::size_t Parser::number_scan(std::size_t start, std::size_t p) const {
  while (p < t_.size()) {
    const char c = t_[p];
    if (is_digit(c) || is_ascii_letter(c) || c == '.' || c == '_') {
      ++p;
    } else if ((c == '+' || c == '-') && p > start && (t_[p - 1] == 'e' || t_[p - 1] == 'E')) {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

std::string Parser::syntax_message(std::size_t p) const {
  if (p >= t_.size()) return "syntax error at end of jsonpath input";
  std::size_t start = p;
  std::size_t end;
  const char c = t_[p];
  if (c == '.' && p > 0 && is_digit(t_[p - 1])) {
    while (start > 0 && (is_digit(t_[start - 1]) || t_[start - 1] == '_')) --start;
    end = number_scan(start, p);
  } else if (is_digit(c)) {
    end = number_scan(start, p);
  } else if (static_cast<unsigned char>(c) < 0x80 && !is_key_char(c)) {
    end = p + 1;
  } else {
    end = p;
    while (end < t_.size() && is_key_char(t_[end])) ++end;
  }
  return "syntax error at or near \"" + std::string(t_.substr(start, end - start)) + "\" of jsonpath input";
}

std::expected<JsonPath, ParseError> Parser::run() {
  if (sql::trim_unicode_whitespace(t_).empty()) return std::unexpected(ParseError{"empty jsonpath", 0});
  auto failure = [&](const Fail& f) {
    return std::unexpected(ParseError{f.message ? std::string(f.message) : syntax_message(f.pos), f.pos});
  };
  std::size_t p = ws(0);
  JsonPath out;
  if (keyword(p, "strict")) {
    out.mode = Mode::Strict;
    p += 6;
  } else if (keyword(p, "lax")) {
    p += 3;
  }
  p = ws(p);
  bool done = false;
  if (const auto& pred = predicate(p)) {
    if (ws(pred->end) == t_.size()) {
      out.root = ExprOrPredicate{pred->value};
      done = true;
    }
  } else if (pred.error().committed) {
    return failure(pred.error());
  }
  if (!done) {
    const auto& expr = additive(p);
    if (!expr) return failure(expr.error());
    const std::size_t q = ws(expr->end);
    if (q != t_.size()) return failure(Fail{q, false, nullptr});
    out.root = ExprOrPredicate{expr->value};
  }
  auto violation = out.root.is_predicate() ? validate_predicate(false, false, out.root.predicate())
                                           : validate_expr(false, false, out.root.expr());
  if (violation) return std::unexpected(ParseError{std::move(*violation), 0});
  return out;
}

}  // namespace

std::expected<JsonPath, ParseError> parse(std::string_view text) { return Parser(text).run(); }

bool depends_on_session_zone(const JsonPath& path) {
  return path.root.is_predicate() ? walk_path_predicate(path.root.predicate()) : walk_path_expr(path.root.expr());
}

}  // namespace roz::jsonpath
