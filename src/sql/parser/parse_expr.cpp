// Expressions: Pratt parsing on the dialect's binding strengths.
//
// `parse_subexpr(min)` reads a prefix form and then, in a loop, every infix
// or postfix form that binds tighter than `min`. A left-associative chain
// (a + b + c) therefore grows in the loop, not by recursion; recursion
// happens only for the right operand of an operator (which stops at the
// next operator of equal strength) and for bracketed forms, which the
// nesting guard counts.
#include <algorithm>

#include "sql/parser/parser_internal.h"

namespace roz::sql::parser {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

struct SymbolOp {
  BinaryOperator op;
  int strength;
};

std::optional<SymbolOp> symbol_binary(Sym sym) {
  using B = BinaryOperator;
  namespace s = strength;
  switch (sym) {
    case Sym::Plus: return SymbolOp{B::Plus, s::kAdditive};
    case Sym::Minus: return SymbolOp{B::Minus, s::kAdditive};
    case Sym::Star: return SymbolOp{B::Multiply, s::kMultiplicative};
    case Sym::Slash: return SymbolOp{B::Divide, s::kMultiplicative};
    case Sym::DoubleSlash: return SymbolOp{B::IntegerDivide, s::kMultiplicative};
    case Sym::Percent: return SymbolOp{B::Modulo, s::kMultiplicative};
    case Sym::Caret: return SymbolOp{B::Exponent, s::kExponent};
    case Sym::Concat: return SymbolOp{B::StringConcat, s::kOperator};
    case Sym::Pipe: return SymbolOp{B::BitwiseOr, s::kOperator};
    case Sym::Amp: return SymbolOp{B::BitwiseAnd, s::kOperator};
    case Sym::Hash: return SymbolOp{B::BitwiseXor, s::kOperator};
    case Sym::ShiftLeft: return SymbolOp{B::ShiftLeft, s::kOperator};
    case Sym::ShiftRight: return SymbolOp{B::ShiftRight, s::kOperator};
    case Sym::Overlap: return SymbolOp{B::Overlap, s::kOperator};
    case Sym::JsonArrow: return SymbolOp{B::Arrow, s::kOperator};
    case Sym::JsonLongArrow: return SymbolOp{B::LongArrow, s::kOperator};
    case Sym::HashArrow: return SymbolOp{B::HashArrow, s::kOperator};
    case Sym::HashLongArrow: return SymbolOp{B::HashLongArrow, s::kOperator};
    case Sym::HashMinus: return SymbolOp{B::HashMinus, s::kOperator};
    case Sym::AtArrow: return SymbolOp{B::AtArrow, s::kOperator};
    case Sym::ArrowAt: return SymbolOp{B::ArrowAt, s::kOperator};
    case Sym::AtQuestion: return SymbolOp{B::AtQuestion, s::kOperator};
    case Sym::AtAt: return SymbolOp{B::AtAt, s::kOperator};
    case Sym::Question: return SymbolOp{B::Question, s::kOperator};
    case Sym::QuestionPipe: return SymbolOp{B::QuestionPipe, s::kOperator};
    case Sym::QuestionAmp: return SymbolOp{B::QuestionAnd, s::kOperator};
    case Sym::CaretAt: return SymbolOp{B::StartsWith, s::kOperator};
    case Sym::Distance: return SymbolOp{B::Distance, s::kOperator};
    case Sym::DoubleHash: case Sym::AmpLt: case Sym::AmpGt: case Sym::ShiftLeftPipe:
    case Sym::PipeShiftRight: case Sym::AmpLtPipe: case Sym::PipeAmpGt: case Sym::LtCaret:
    case Sym::GtCaret: case Sym::QuestionHash: case Sym::QuestionMinus:
    case Sym::QuestionMinusPipe: case Sym::QuestionDoublePipe: case Sym::TildeEq:
    case Sym::ShiftLeftEq: case Sym::ShiftRightEq:
      return SymbolOp{B::Geometric, s::kOperator};
    case Sym::Eq: return SymbolOp{B::Eq, s::kComparison};
    case Sym::DoubleEq: return SymbolOp{B::DoubleEq, s::kComparison};
    case Sym::NotEq: return SymbolOp{B::NotEq, s::kComparison};
    case Sym::BangEq: return SymbolOp{B::BangNotEq, s::kComparison};
    case Sym::Lt: return SymbolOp{B::Lt, s::kComparison};
    case Sym::Gt: return SymbolOp{B::Gt, s::kComparison};
    case Sym::LtEq: return SymbolOp{B::LtEq, s::kComparison};
    case Sym::GtEq: return SymbolOp{B::GtEq, s::kComparison};
    case Sym::Spaceship: return SymbolOp{B::Spaceship, s::kComparison};
    case Sym::Assign: return SymbolOp{B::Assignment, s::kComparison};
    case Sym::Tilde: return SymbolOp{B::Regex, s::kComparison};
    case Sym::TildeStar: return SymbolOp{B::RegexI, s::kComparison};
    case Sym::BangTilde: return SymbolOp{B::NotRegex, s::kComparison};
    case Sym::BangTildeStar: return SymbolOp{B::NotRegexI, s::kComparison};
    case Sym::DoubleTilde: return SymbolOp{B::LikeOp, s::kComparison};
    case Sym::DoubleTildeStar: return SymbolOp{B::ILikeOp, s::kComparison};
    case Sym::BangDoubleTilde: return SymbolOp{B::NotLikeOp, s::kComparison};
    case Sym::BangDoubleTildeStar: return SymbolOp{B::NotILikeOp, s::kComparison};
    default: return std::nullopt;
  }
}

std::optional<UnaryOperator> symbol_prefix(Sym sym) {
  switch (sym) {
    case Sym::Minus: return UnaryOperator::Minus;
    case Sym::Plus: return UnaryOperator::Plus;
    case Sym::Tilde: return UnaryOperator::BitwiseNot;
    case Sym::SquareRoot: return UnaryOperator::SquareRoot;
    case Sym::CubeRoot: return UnaryOperator::CubeRoot;
    case Sym::DoubleBang: return UnaryOperator::PrefixFactorial;
    case Sym::At: return UnaryOperator::Abs;
    case Sym::Hash: return UnaryOperator::Hash;
    default: return std::nullopt;
  }
}

bool is_not_infix_follower(Keyword k) {
  switch (k) {
    case Keyword::BETWEEN: case Keyword::IN: case Keyword::LIKE: case Keyword::ILIKE:
    case Keyword::SIMILAR: case Keyword::REGEXP: case Keyword::RLIKE: case Keyword::MEMBER:
      return true;
    default:
      return false;
  }
}

template <class T>
Expr at(T node, const Token& where) {
  Expr e(std::move(node));
  e.line = where.line;
  e.column = where.column;
  return e;
}

// The same, made as a result in the caller's slot.
template <class T>
Parsed<Expr> located(T&& node, std::uint32_t line, std::uint32_t column) {
  Parsed<Expr> e(std::in_place, std::forward<T>(node));
  e->line = line;
  e->column = column;
  return e;
}

template <class T>
Parsed<Expr> located(T&& node, const Token& where) {
  return located(std::forward<T>(node), where.line, where.column);
}

}  // namespace

bool Parser::word_is(std::size_t ahead, std::string_view upper) const {
  const Token& t = peek(ahead);
  return t.kind == TokenKind::Word && t.quote == 0 && iequals(t.text, upper);
}

// ------------------------------------------------------------ the loop --

Parsed<Expr> Parser::parse_expr() { return parse_subexpr(0); }

Parsed<void> Parser::parse_expr_after(std::initializer_list<Keyword> keywords, ExprBox& slot) {
  if (!parse_keywords(keywords)) return {};
  ROZ_TRY(e, parse_expr());
  slot = std::move(e);
  return {};
}

Parsed<Expr> Parser::parse_subexpr(int min_strength) {
  ROZ_TRY(left, parse_prefix());
  return parse_subexpr_from(std::move(left), min_strength);
}

Parsed<Expr> Parser::parse_subexpr_from(Expr&& left, int min_strength) {
  while (true) {
    int s = next_strength();
    if (s <= min_strength) break;
    ROZ_TRY(combined, parse_infix(std::move(left), s));
    left = std::move(combined);
  }
  return left;
}

int Parser::next_strength() {
  const Token& t = peek();
  if (t.kind == TokenKind::Symbol) {
    switch (t.sym) {
      case Sym::DoubleColon: return strength::kCast;
      case Sym::LBracket: return strength::kSubscript;
      case Sym::Period: return peek(1).is_word() ? strength::kPeriod : 0;
      case Sym::Bang: return strength::kExponent;
      default: break;
    }
    auto op = symbol_binary(t.sym);
    return op ? op->strength : 0;
  }
  if (t.kind != TokenKind::Word || t.quote != 0) return 0;
  switch (t.keyword) {
    case Keyword::OR: return strength::kOr;
    case Keyword::AND: return strength::kAnd;
    case Keyword::XOR: return strength::kXor;
    case Keyword::DIV: return strength::kMultiplicative;
    case Keyword::IS: case Keyword::ISNULL: case Keyword::NOTNULL: return strength::kIs;
    case Keyword::COLLATE: return in_column_definition() ? 0 : strength::kCollate;
    case Keyword::AT:
      return peek(1).is(Keyword::TIME) && peek(2).is(Keyword::ZONE) ? strength::kAtTimeZone : 0;
    case Keyword::BETWEEN: case Keyword::IN: case Keyword::LIKE: case Keyword::ILIKE:
    case Keyword::SIMILAR: case Keyword::REGEXP: case Keyword::RLIKE: case Keyword::OVERLAPS:
      return strength::kBetweenLike;
    case Keyword::MEMBER: return peek(1).is(Keyword::OF) ? strength::kBetweenLike : 0;
    case Keyword::OPERATOR: return peek(1).is(Sym::LParen) ? strength::kBetweenLike : 0;
    case Keyword::NOT:
      if (peek(1).quote == 0 && is_not_infix_follower(peek(1).keyword)) return strength::kBetweenLike;
      if (peek(1).is(Keyword::NULL_) && !in_column_definition()) return strength::kIs;
      return 0;
    default: return 0;
  }
}

Parsed<Expr> Parser::parse_quantified_right(Expr&& left, BinaryOperator op, std::string&& op_text, int s) {
  const Token& q = peek();
  if (q.quote == 0 && (q.keyword == Keyword::ANY || q.keyword == Keyword::SOME || q.keyword == Keyword::ALL) &&
      peek(1).is(Sym::LParen)) {
    return parse_quantified(std::move(left), op, std::move(op_text));
  }
  std::uint32_t line = left.line, column = left.column;
  ROZ_TRY(right, parse_subexpr(s));
  return located(BinaryOp{std::move(left), op, std::move(op_text), std::move(right)}, line, column);
}

// x op ANY (...), SOME (...), ALL (...).
[[gnu::noinline]] Parsed<Expr> Parser::parse_quantified(Expr&& left, BinaryOperator op, std::string&& op_text) {
  const Token& q = next();
  Quantified node;
  node.quantifier = q.keyword == Keyword::ANY    ? Quantified::Kind::Any
                    : q.keyword == Keyword::SOME ? Quantified::Kind::Some
                                                 : Quantified::Kind::All;
  ROZ_NEST();
  const Token& open = next();
  if (at_query_start()) {
    ROZ_TRY(query, parse_query());
    node.right = at(Subquery{std::move(query)}, open);
  } else {
    ROZ_TRY(right, parse_expr());
    node.right = std::move(right);
  }
  ROZ_TRY_VOID(expect(Sym::RParen));
  std::uint32_t line = left.line, column = left.column;
  node.left = std::move(left);
  node.op = op;
  node.op_text = std::move(op_text);
  return located(std::move(node), line, column);
}

// Binary operators are read here; the other forms after an operand in
// functions of their own, so that a level of a long operator expression
// holds only what a binary operator needs.
Parsed<Expr> Parser::parse_infix(Expr&& left, int s) {
  const Token& t = peek();
  if (t.kind == TokenKind::Symbol) {
    switch (t.sym) {
      case Sym::DoubleColon: case Sym::LBracket: case Sym::Period: case Sym::Bang:
        return parse_postfix(std::move(left));
      case Sym::Lt:
        // "<" then "#>" (with or without white space between) is <#>.
        if (peek(1).is(Sym::HashArrow)) {
          next();
          next();
          return parse_quantified_right(std::move(left), BinaryOperator::Custom, "<#>", s);
        }
        break;
      case Sym::AtAt:
      case Sym::AtQuestion:
        if (peek(1).is_unquoted_word() && iequals(peek(1).text, "_tz")) {
          std::string text = t.sym == Sym::AtAt ? "@@_tz" : "@?_tz";
          next();
          next();
          return parse_quantified_right(std::move(left), BinaryOperator::Custom, std::move(text), s);
        }
        break;
      default:
        break;
    }
    auto op = symbol_binary(t.sym);
    if (!op) return std::unexpected(error_expected("an operator"));
    std::string text = op->op == BinaryOperator::Geometric ? t.text : std::string();
    next();
    return parse_quantified_right(std::move(left), op->op, std::move(text), s);
  }

  switch (t.keyword) {
    case Keyword::OR: case Keyword::AND: case Keyword::XOR: case Keyword::DIV: case Keyword::OVERLAPS: {
      Keyword k = next().keyword;
      BinaryOperator op = k == Keyword::OR    ? BinaryOperator::Or
                          : k == Keyword::AND ? BinaryOperator::And
                          : k == Keyword::XOR ? BinaryOperator::Xor
                          : k == Keyword::DIV ? BinaryOperator::Div
                                              : BinaryOperator::Overlaps;
      std::uint32_t line = left.line, column = left.column;
      ROZ_TRY(right, parse_subexpr(s));
      return located(BinaryOp{std::move(left), op, {}, std::move(right)}, line, column);
    }
    default:
      return parse_keyword_infix(std::move(left), s);
  }
}

// x::type, x[i], x[a:b], (x).field, x !
[[gnu::noinline]] Parsed<Expr> Parser::parse_postfix(Expr&& left) {
  const Token& t = peek();
  std::uint32_t line = left.line, column = left.column;
  auto finish = [&](auto&& node) { return located(std::move(node), line, column); };
  switch (t.sym) {
      case Sym::DoubleColon: {
        next();
        ROZ_TRY(type, parse_data_type());
        return finish(Cast{Cast::Kind::DoubleColon, Box<Expr>(std::move(left)), Box<DataType>(std::move(type)), {}});
      }
      case Sym::LBracket: {
        ROZ_NEST();
        next();
        Subscript sub;
        if (!peek().is(Sym::Colon)) {
          ROZ_TRY(index, parse_expr());
          sub.index = std::move(index);
        }
        if (consume(Sym::Colon)) {
          sub.slice = true;
          if (!peek().is(Sym::RBracket)) {
            ROZ_TRY(upper, parse_expr());
            sub.upper = std::move(upper);
          }
        } else if (!sub.index) {
          return std::unexpected(error_expected("an expression"));
        }
        ROZ_TRY_VOID(expect(Sym::RBracket));
        sub.expr = Box<Expr>(std::move(left));
        return finish(std::move(sub));
      }
      case Sym::Period: {
        next();
        ROZ_TRY(field, parse_any_word());
        return finish(FieldAccess{Box<Expr>(std::move(left)), std::move(field)});
      }
      case Sym::Bang:
        next();
        return finish(Factorial{Box<Expr>(std::move(left))});
    default:
      return std::unexpected(error_expected("an operator"));
  }
}

// IS ..., COLLATE, AT TIME ZONE, OPERATOR(...), and BETWEEN, IN, LIKE,
// SIMILAR TO, REGEXP, MEMBER OF with or without NOT.
[[gnu::noinline]] Parsed<Expr> Parser::parse_keyword_infix(Expr&& left, int s) {
  const Token& t = peek();
  std::uint32_t line = left.line, column = left.column;
  auto finish = [&](auto&& node) { return located(std::move(node), line, column); };
  Keyword k = t.keyword;
  switch (k) {
    case Keyword::ISNULL:
      next();
      return finish(IsTest{Box<Expr>(std::move(left)), IsTest::Kind::Null});
    case Keyword::NOTNULL:
      next();
      return finish(IsTest{Box<Expr>(std::move(left)), IsTest::Kind::NotNull});
    case Keyword::IS: {
      next();
      bool negated = parse_keyword(Keyword::NOT);
      using K = IsTest::Kind;
      if (parse_keyword(Keyword::NULL_)) return finish(IsTest{Box<Expr>(std::move(left)), negated ? K::NotNull : K::Null});
      if (parse_keyword(Keyword::TRUE)) return finish(IsTest{Box<Expr>(std::move(left)), negated ? K::NotTrue : K::True});
      if (parse_keyword(Keyword::FALSE)) return finish(IsTest{Box<Expr>(std::move(left)), negated ? K::NotFalse : K::False});
      if (parse_keyword(Keyword::UNKNOWN)) return finish(IsTest{Box<Expr>(std::move(left)), negated ? K::NotUnknown : K::Unknown});
      if (parse_keyword(Keyword::DISTINCT)) {
        ROZ_TRY_VOID(expect_keyword(Keyword::FROM));
        ROZ_TRY(right, parse_subexpr(s));
        return finish(IsDistinctFrom{Box<Expr>(std::move(left)), Box<Expr>(std::move(right)), negated});
      }
      std::optional<Keyword> form = parse_one_of({Keyword::NFC, Keyword::NFD, Keyword::NFKC, Keyword::NFKD});
      if (parse_keyword(Keyword::NORMALIZED)) return finish(IsNormalized{Box<Expr>(std::move(left)), form, negated});
      return std::unexpected(error_expected("NULL, TRUE, FALSE, UNKNOWN, DISTINCT FROM or NORMALIZED after IS"));
    }
    case Keyword::COLLATE: {
      next();
      ROZ_TRY(name, parse_object_name());
      return finish(Collate{Box<Expr>(std::move(left)), std::move(name)});
    }
    case Keyword::AT: {
      next();
      next();
      next();
      ROZ_TRY(zone, parse_subexpr(s));
      return finish(AtTimeZone{Box<Expr>(std::move(left)), Box<Expr>(std::move(zone))});
    }
    case Keyword::OPERATOR: {
      next();
      next();  // (
      std::string path;
      while (peek().is_word() && peek(1).is(Sym::Period)) {
        path += peek().text;
        path += '.';
        next();
        next();
      }
      if (peek().kind != TokenKind::Symbol || peek().is(Sym::RParen) || peek().is(Sym::Comma)) {
        return std::unexpected(error_expected("an operator"));
      }
      path += next().text;
      ROZ_TRY_VOID(expect(Sym::RParen));
      ROZ_TRY(right, parse_subexpr(s));
      return finish(BinaryOp{Box<Expr>(std::move(left)), BinaryOperator::Operator, std::move(path), Box<Expr>(std::move(right))});
    }
    default:
      break;
  }

  // The forms that NOT may negate.
  bool negated = false;
  if (k == Keyword::NOT) {
    next();
    if (parse_keyword(Keyword::NULL_)) return finish(IsTest{Box<Expr>(std::move(left)), IsTest::Kind::NotNull});
    negated = true;
  }
  const Token& w = peek();
  switch (w.keyword) {
    case Keyword::BETWEEN: {
      next();
      ROZ_TRY(low, parse_subexpr(strength::kBetweenLike));
      ROZ_TRY_VOID(expect_keyword(Keyword::AND));
      ROZ_TRY(high, parse_subexpr(strength::kBetweenLike));
      return finish(Between{Box<Expr>(std::move(left)), Box<Expr>(std::move(low)), Box<Expr>(std::move(high)), negated});
    }
    case Keyword::IN: {
      next();
      if (other() && parse_keyword(Keyword::UNNEST)) {
        ROZ_NEST();
        ROZ_TRY_VOID(expect(Sym::LParen));
        ROZ_TRY(array, parse_expr());
        ROZ_TRY_VOID(expect(Sym::RParen));
        return finish(InUnnest{Box<Expr>(std::move(left)), Box<Expr>(std::move(array)), negated});
      }
      ROZ_NEST();
      ROZ_TRY_VOID(expect(Sym::LParen));
      if (at_query_start()) {
        ROZ_TRY(query, parse_query());
        ROZ_TRY_VOID(expect(Sym::RParen));
        return finish(InSubquery{Box<Expr>(std::move(left)), Box<Query>(std::move(query)), negated});
      }
      ROZ_TRY(list, parse_expr_list());
      ROZ_TRY_VOID(expect(Sym::RParen));
      return finish(InList{Box<Expr>(std::move(left)), std::move(list), negated});
    }
    case Keyword::LIKE: case Keyword::ILIKE: case Keyword::SIMILAR: case Keyword::REGEXP: case Keyword::RLIKE: {
      next();
      Like like;
      like.negated = negated;
      like.kind = w.keyword == Keyword::LIKE    ? Like::Kind::Like
                  : w.keyword == Keyword::ILIKE ? Like::Kind::ILike
                  : w.keyword == Keyword::REGEXP ? Like::Kind::Regexp
                  : w.keyword == Keyword::RLIKE  ? Like::Kind::RLike
                                                 : Like::Kind::SimilarTo;
      if (like.kind == Like::Kind::SimilarTo) ROZ_TRY_VOID(expect_keyword(Keyword::TO));
      ROZ_TRY(pattern, parse_subexpr(strength::kBetweenLike));
      like.pattern = std::move(pattern);
      if (parse_keyword(Keyword::ESCAPE)) {
        ROZ_TRY(escape, parse_literal_value());
        like.escape = std::move(escape);
      }
      like.expr = Box<Expr>(std::move(left));
      return finish(std::move(like));
    }
    case Keyword::MEMBER: {
      if (negated) return std::unexpected(error_expected("BETWEEN, IN, LIKE, ILIKE, SIMILAR TO, REGEXP or RLIKE after NOT"));
      next();
      ROZ_TRY_VOID(expect_keyword(Keyword::OF));
      ROZ_NEST();
      ROZ_TRY_VOID(expect(Sym::LParen));
      ROZ_TRY(array, parse_expr());
      ROZ_TRY_VOID(expect(Sym::RParen));
      return finish(MemberOf{Box<Expr>(std::move(left)), Box<Expr>(std::move(array))});
    }
    default:
      return std::unexpected(error_expected("an operator"));
  }
}

// ----------------------------------------------------------- prefixes --

Parsed<Value> Parser::parse_literal_value() {
  const Token& t = peek();
  Value v;
  switch (t.kind) {
    case TokenKind::Number:
      v.kind = Value::Kind::Number;
      v.text = t.text;
      next();
      return v;
    case TokenKind::String:
      v.kind = Value::Kind::String;
      v.string_kind = t.string_kind;
      v.text = t.text;
      v.tag = t.tag;
      next();
      return v;
    case TokenKind::Placeholder:
      v.kind = Value::Kind::Placeholder;
      v.text = t.text;
      next();
      return v;
    case TokenKind::Symbol:
      if (t.sym == Sym::Minus && peek(1).kind == TokenKind::Number) {
        next();
        v.kind = Value::Kind::Number;
        v.text = "-" + next().text;
        return v;
      }
      break;
    case TokenKind::Word:
      if (t.is(Keyword::TRUE) || t.is(Keyword::FALSE)) {
        v.kind = Value::Kind::Boolean;
        v.boolean = t.is(Keyword::TRUE);
        next();
        return v;
      }
      if (t.is(Keyword::NULL_)) {
        v.kind = Value::Kind::Null;
        next();
        return v;
      }
      break;
    default:
      break;
  }
  return std::unexpected(error_expected("a literal"));
}

// Only the dispatch lives here, and the forms that nest are tail calls:
// this frame is part of every level of nesting.
Parsed<Expr> Parser::parse_prefix() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Number: case TokenKind::String: case TokenKind::Placeholder:
      return parse_literal_expr();
    case TokenKind::Word:
      return parse_word_expr();
    case TokenKind::Symbol:
      if (t.sym == Sym::LParen) return parse_parenthesized_or_subquery();
      return parse_symbol_prefix();
    default:
      return std::unexpected(error_expected("an expression"));
  }
}

[[gnu::noinline]] Parsed<Expr> Parser::parse_literal_expr() {
  const Token& where = peek();
  ROZ_TRY(value, parse_literal_value());
  return located(Literal{std::move(value)}, where);
}

// ?, :name, [a, b] and the symbolic prefix operators (- x, ~ x, |/ x, ...).
[[gnu::noinline]] Parsed<Expr> Parser::parse_symbol_prefix() {
  const Token& t = peek();
  if (t.sym == Sym::Question) {
    next();
    return located(Literal{Value{Value::Kind::Placeholder, StringKind::Single, "?", {}, false}}, t);
  }
  if (t.sym == Sym::Colon && peek(1).is_unquoted_word() && !peek(1).space_before) {
    next();
    const Token& name = next();
    return located(Literal{Value{Value::Kind::Placeholder, StringKind::Single, ":" + name.text, {}, false}}, t);
  }
  if (t.sym == Sym::LBracket && other()) {
    ROZ_NEST();
    next();
    Array array;
    array.array_keyword = false;
    if (!peek().is(Sym::RBracket)) {
      ROZ_TRY(items, parse_expr_list());
      array.elements = std::move(items);
    }
    ROZ_TRY_VOID(expect(Sym::RBracket));
    return located(std::move(array), t);
  }
  if (auto op = symbol_prefix(t.sym)) {
    ROZ_NEST();
    next();
    ROZ_TRY(operand, parse_subexpr(strength::kPrefix));
    return located(UnaryOp{*op, std::move(operand)}, t);
  }
  return std::unexpected(error_expected("an expression"));
}

bool Parser::at_query_start(std::size_t ahead) const {
  const Token& t = peek(ahead);
  return t.is(Keyword::SELECT) || t.is(Keyword::WITH) || t.is(Keyword::VALUES) ||
         (other() && t.is(Keyword::FROM));
}

bool Parser::starts_query_in_parens() const {
  std::size_t i = 0;
  while (peek(i).is(Sym::LParen)) ++i;
  return i > 0 && at_query_start(i);
}

bool Parser::query_follows_parenthesis() const {
  if (!at_query_start()) return false;
  // VALUES opens a query only with its rows; otherwise it is a name.
  if (!peek().is(Keyword::VALUES)) return true;
  return peek(1).is(Sym::LParen) || (other() && peek(1).is(Keyword::ROW));
}

// A query in parentheses may itself be parenthesised, ((SELECT 1)), and a
// parenthesised query may start a longer query, ((SELECT 1) UNION ...), or
// an expression, ((SELECT 1) + 1). Reading the inner parentheses first and
// looking at what follows them decides between the two without reading
// anything twice. The result is a Subquery exactly when the parentheses
// hold a query: an expression in parentheses is a Nested or a Tuple.
Parsed<Expr> Parser::parse_parenthesized_or_subquery() {
  const Token& open = peek();
  ROZ_NEST();
  next();  // (
  if (!query_follows_parenthesis()) return parse_parenthesized_expr(open);
  ROZ_TRY(query, parse_query());
  ROZ_TRY_VOID(expect(Sym::RParen));
  return located(Subquery{std::move(query)}, open);
}

// After "(" that does not open a query right away.
[[gnu::noinline]] Parsed<Expr> Parser::parse_parenthesized_expr(const Token& open) {
  Expr first;
  if (peek().is(Sym::LParen)) {
    ROZ_TRY(inner, parse_parenthesized_or_subquery());
    if (auto* inner_query = inner.get_if<Subquery>()) {
      ROZ_TRY(whole, parse_query_continuing(inner_query->query));
      if (whole) return located(Subquery{std::move(*whole)}, open);
      // Nothing of a query followed: the inner query is a subquery operand.
    }
    ROZ_TRY(operand, parse_subexpr_from(std::move(inner), 0));
    first = std::move(operand);
  } else {
    ROZ_TRY(e, parse_expr());
    first = std::move(e);
  }
  if (peek().is(Sym::Comma)) return parse_tuple_rest(std::move(first), open);
  ROZ_TRY_VOID(expect(Sym::RParen));
  return located(Nested{std::move(first)}, open);
}

// The items after the first of a parenthesised list, and its ")".
[[gnu::noinline]] Parsed<Expr> Parser::parse_tuple_rest(Expr&& first, const Token& open) {
  Tuple tuple;
  tuple.items.push_back(std::move(first));
  while (consume(Sym::Comma)) {
    ROZ_TRY(item, parse_expr());
    tuple.items.push_back(std::move(item));
  }
  ROZ_TRY_VOID(expect(Sym::RParen));
  return located(std::move(tuple), open);
}

Parsed<ExprList> Parser::parse_expr_list() {
  ExprList list;
  do {
    ROZ_TRY(e, parse_expr());
    list.push_back(std::move(e));
  } while (consume(Sym::Comma));
  return list;
}

Parsed<ExprList> Parser::parse_parenthesized_expr_list() {
  ROZ_NEST();
  ROZ_TRY_VOID(expect(Sym::LParen));
  ExprList list;
  if (!consume(Sym::RParen)) {
    ROZ_TRY(items, parse_expr_list());
    list = std::move(items);
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  return list;
}

// Word-led forms: keywords with a grammar of their own, typed literals,
// names and function calls.
Parsed<Expr> Parser::parse_word_expr() {
  const Token& t = peek();
  if (t.quote == 0 && t.keyword != Keyword::None) {
    switch (t.keyword) {
      case Keyword::NULL_: case Keyword::TRUE: case Keyword::FALSE: {
        ROZ_TRY(value, parse_literal_value());
        return at(Literal{std::move(value)}, t);
      }
      case Keyword::NOT: {
        ROZ_NEST();
        next();
        if (peek().is(Keyword::EXISTS) && peek(1).is(Sym::LParen)) {
          ROZ_TRY(exists, parse_word_expr());
          exists.as<Exists>().negated = true;
          exists.line = t.line;
          exists.column = t.column;
          return std::move(exists);
        }
        ROZ_TRY(operand, parse_subexpr(strength::kNot));
        return at(UnaryOp{UnaryOperator::Not, Box<Expr>(std::move(operand))}, t);
      }
      case Keyword::PRIOR:
        if (other()) {
          ROZ_NEST();
          next();
          ROZ_TRY(operand, parse_subexpr(strength::kPrefix));
          return at(UnaryOp{UnaryOperator::Prior, Box<Expr>(std::move(operand))}, t);
        }
        break;
      case Keyword::CASE:
        return parse_case();
      case Keyword::DEFAULT:
        next();
        return at(DefaultExpr{}, t);
      case Keyword::EXISTS:
        if (peek(1).is(Sym::LParen)) {
          ROZ_NEST();
          next();
          next();
          ROZ_TRY(query, parse_query());
          ROZ_TRY_VOID(expect(Sym::RParen));
          return at(Exists{Box<Query>(std::move(query)), false}, t);
        }
        break;
      case Keyword::INTERVAL: {
        const Token& n = peek(1);
        bool value_follows = n.kind == TokenKind::String || n.kind == TokenKind::Number ||
                             n.kind == TokenKind::Placeholder || n.is(Sym::LParen) || n.is(Sym::Minus) ||
                             n.is(Sym::Plus) ||
                             (other() && n.is_word() && (n.quote != 0 || !is_reserved(n.keyword)));
        if (value_follows) return parse_interval();
        break;
      }
      case Keyword::ARRAY:
        if (peek(1).is(Sym::LBracket)) {
          ROZ_NEST();
          next();
          next();
          Array array;
          if (!peek().is(Sym::RBracket)) {
            ROZ_TRY(items, parse_expr_list());
            array.elements = std::move(items);
          }
          ROZ_TRY_VOID(expect(Sym::RBracket));
          return at(std::move(array), t);
        }
        if (peek(1).is(Sym::LParen)) {
          next();
          return parse_function_call(ObjectName{{Ident{t.text, 0}}});
        }
        break;
      case Keyword::ROW:
        if (peek(1).is(Sym::LParen)) {
          next();
          ROZ_TRY(items, parse_parenthesized_expr_list());
          return at(Tuple{std::move(items), true}, t);
        }
        break;
      case Keyword::CURRENT_DATE: case Keyword::CURRENT_TIME: case Keyword::CURRENT_TIMESTAMP:
      case Keyword::LOCALTIME: case Keyword::LOCALTIMESTAMP: case Keyword::CURRENT_USER:
      case Keyword::SESSION_USER: case Keyword::USER: case Keyword::CURRENT_ROLE:
      case Keyword::CURRENT_CATALOG: case Keyword::CURRENT_SCHEMA: {
        next();
        ObjectName name{{Ident{t.text, 0}}};
        if (peek().is(Sym::LParen)) return parse_function_call(std::move(name));
        Function f;
        f.name = std::move(name);
        return at(std::move(f), t);
      }
      case Keyword::CAST: case Keyword::TRY_CAST: case Keyword::SAFE_CAST:
      case Keyword::EXTRACT: case Keyword::CEIL: case Keyword::FLOOR: case Keyword::POSITION:
      case Keyword::SUBSTRING: case Keyword::TRIM: case Keyword::OVERLAY: case Keyword::CONVERT:
      case Keyword::MATCH: {
        if (!peek(1).is(Sym::LParen)) break;
        ROZ_TRY(special, try_special_function(t.keyword));
        if (special) return std::move(*special);
        break;
      }
      default:
        break;
    }
    ROZ_TRY(typed, try_typed_string());
    if (typed) return std::move(*typed);
    if (is_reserved(t.keyword)) return std::unexpected(error_expected("an expression"));
  }

  // A name, a qualified name, a function call or a typed literal of a named type.
  ObjectName name;
  name.parts.push_back(Ident{t.text, t.quote});
  next();
  while (peek().is(Sym::Period) && peek(1).is_word()) {
    next();
    name.parts.push_back(Ident{peek().text, peek().quote});
    next();
  }
  if (peek().is(Sym::LParen)) {
    ROZ_TRY(call, parse_function_call(std::move(name)));
    call.line = t.line;
    call.column = t.column;
    return std::move(call);
  }
  const Token& n = peek();
  if (n.kind == TokenKind::String && n.string_kind != StringKind::Hex && n.string_kind != StringKind::Bit) {
    DataType type;
    type.kind = DataType::Kind::Custom;
    type.name = std::move(name);
    ROZ_TRY(value, parse_literal_value());
    return at(TypedString{Box<DataType>(std::move(type)), std::move(value)}, t);
  }
  if (name.parts.size() == 1) return at(Identifier{std::move(name.parts[0])}, t);
  return at(CompoundIdentifier{std::move(name.parts)}, t);
}

Parsed<std::optional<Expr>> Parser::try_typed_string() {
  const Token& t = peek();
  std::size_t start = position();
  auto type = parse_data_type();
  if (type && type->kind != DataType::Kind::Custom) {
    const Token& n = peek();
    if (n.kind == TokenKind::String && n.string_kind != StringKind::Hex && n.string_kind != StringKind::Bit) {
      ROZ_TRY(value, parse_literal_value());
      return std::optional<Expr>(at(TypedString{Box<DataType>(std::move(*type)), std::move(value)}, t));
    }
  }
  if (!type && type.error().kind == ParseError::Kind::RecursionLimit) return std::unexpected(type.error());
  rewind(start);
  return std::optional<Expr>();
}

Parsed<Expr> Parser::parse_case() {
  const Token& t = peek();
  ROZ_NEST();
  next();
  Case c;
  if (!peek().is(Keyword::WHEN)) {
    ROZ_TRY(operand, parse_expr());
    c.operand = std::move(operand);
  }
  while (parse_keyword(Keyword::WHEN)) {
    ROZ_TRY(condition, parse_expr());
    ROZ_TRY_VOID(expect_keyword(Keyword::THEN));
    ROZ_TRY(result, parse_expr());
    c.conditions.push_back(WhenClause{std::move(condition), std::move(result)});
  }
  if (c.conditions.empty()) return std::unexpected(error_expected("WHEN"));
  ROZ_TRY_VOID(parse_expr_after({Keyword::ELSE}, c.else_result));
  ROZ_TRY_VOID(expect_keyword(Keyword::END));
  return at(std::move(c), t);
}

Parsed<Expr> Parser::parse_cast(Cast::Kind kind) {
  const Token& t = peek();
  next();  // CAST
  ROZ_TRY_VOID(expect(Sym::LParen));
  ROZ_TRY(operand, parse_expr());
  ROZ_TRY_VOID(expect_keyword(Keyword::AS));
  ROZ_TRY(type, parse_data_type());
  Cast cast{kind, Box<Expr>(std::move(operand)), Box<DataType>(std::move(type)), {}};
  if (parse_keyword(Keyword::FORMAT)) {
    ROZ_TRY(format, parse_literal_value());
    cast.format = std::move(format);
  }
  ROZ_TRY_VOID(expect(Sym::RParen));
  return at(std::move(cast), t);
}

namespace {

std::optional<DateTimeField::Kind> known_date_time_field(Keyword keyword) {
  using K = DateTimeField::Kind;
  std::optional<K> kind;
  switch (keyword) {
    case Keyword::YEAR: kind = K::Year; break;
    case Keyword::YEARS: kind = K::Years; break;
    case Keyword::MONTH: kind = K::Month; break;
    case Keyword::MONTHS: kind = K::Months; break;
    case Keyword::WEEK: kind = K::Week; break;
    case Keyword::WEEKS: kind = K::Weeks; break;
    case Keyword::DAY: kind = K::Day; break;
    case Keyword::DAYS: kind = K::Days; break;
    case Keyword::DAYOFWEEK: kind = K::DayOfWeek; break;
    case Keyword::DAYOFYEAR: kind = K::DayOfYear; break;
    case Keyword::DATE: kind = K::Date; break;
    case Keyword::DATETIME: kind = K::Datetime; break;
    case Keyword::HOUR: kind = K::Hour; break;
    case Keyword::HOURS: kind = K::Hours; break;
    case Keyword::MINUTE: kind = K::Minute; break;
    case Keyword::MINUTES: kind = K::Minutes; break;
    case Keyword::SECOND: kind = K::Second; break;
    case Keyword::SECONDS: kind = K::Seconds; break;
    case Keyword::CENTURY: kind = K::Century; break;
    case Keyword::DECADE: kind = K::Decade; break;
    case Keyword::DOW: kind = K::Dow; break;
    case Keyword::DOY: kind = K::Doy; break;
    case Keyword::EPOCH: kind = K::Epoch; break;
    case Keyword::ISODOW: kind = K::Isodow; break;
    case Keyword::ISOWEEK: kind = K::IsoWeek; break;
    case Keyword::ISOYEAR: kind = K::Isoyear; break;
    case Keyword::JULIAN: kind = K::Julian; break;
    case Keyword::MICROSECOND: kind = K::Microsecond; break;
    case Keyword::MICROSECONDS: kind = K::Microseconds; break;
    case Keyword::MILLENIUM: kind = K::Millenium; break;
    case Keyword::MILLENNIUM: kind = K::Millennium; break;
    case Keyword::MILLISECOND: kind = K::Millisecond; break;
    case Keyword::MILLISECONDS: kind = K::Milliseconds; break;
    case Keyword::NANOSECOND: kind = K::Nanosecond; break;
    case Keyword::NANOSECONDS: kind = K::Nanoseconds; break;
    case Keyword::QUARTER: kind = K::Quarter; break;
    case Keyword::TIME: kind = K::Time; break;
    case Keyword::TIMEZONE: kind = K::Timezone; break;
    case Keyword::TIMEZONE_ABBR: kind = K::TimezoneAbbr; break;
    case Keyword::TIMEZONE_HOUR: kind = K::TimezoneHour; break;
    case Keyword::TIMEZONE_MINUTE: kind = K::TimezoneMinute; break;
    case Keyword::TIMEZONE_REGION: kind = K::TimezoneRegion; break;
    default: break;
  }
  return kind;
}

}  // namespace

std::optional<DateTimeField> Parser::parse_known_date_time_field() {
  const Token& t = peek();
  if (!t.is_unquoted_word()) return std::nullopt;
  std::optional<DateTimeField::Kind> kind = known_date_time_field(t.keyword);
  if (!kind) return std::nullopt;
  next();
  DateTimeField field;
  field.kind = *kind;
  return field;
}

Parsed<DateTimeField> Parser::parse_date_time_field(bool allow_custom) {
  if (auto known = parse_known_date_time_field()) {
    if (known->kind == DateTimeField::Kind::Week && peek().is(Sym::LParen) && peek(1).is_word() &&
        peek(2).is(Sym::RParen)) {
      next();
      known->ident = Ident{peek().text, peek().quote};
      known->has_weekday = true;
      next();
      next();
    }
    return *known;
  }
  const Token& t = peek();
  if (allow_custom && (t.is_word() || (t.kind == TokenKind::String && t.string_kind == StringKind::Single))) {
    DateTimeField field;
    field.kind = DateTimeField::Kind::Custom;
    field.ident = Ident{t.text, t.kind == TokenKind::String ? '\'' : t.quote};
    next();
    return field;
  }
  return std::unexpected(error_expected("a date/time field"));
}

Parsed<Expr> Parser::parse_extract() {
  const Token& t = peek();
  ROZ_NEST();
  next();
  ROZ_TRY_VOID(expect(Sym::LParen));
  ROZ_TRY(field, parse_date_time_field(true));
  Extract e;
  e.field = std::move(field);
  if (consume(Sym::Comma)) {
    e.syntax = Extract::Syntax::Comma;
  } else {
    ROZ_TRY_VOID(expect_keyword(Keyword::FROM));
  }
  ROZ_TRY(operand, parse_expr());
  e.expr = std::move(operand);
  ROZ_TRY_VOID(expect(Sym::RParen));
  return at(std::move(e), t);
}

// LEADING [(p)] [TO LAST [(p)]]; DATE, TIME and DATETIME never lead (they
// would be names here), so nothing is consumed for them.
std::optional<IntervalQualifier> Parser::parse_interval_qualifier() {
  auto precision = [&]() -> std::optional<std::string> {
    if (!(peek().is(Sym::LParen) && peek(1).kind == TokenKind::Number && peek(2).is(Sym::RParen))) return std::nullopt;
    next();
    std::string digits = next().text;
    next();
    return digits;
  };
  std::size_t start = position();
  auto leading = parse_known_date_time_field();
  if (!leading) return std::nullopt;
  using K = DateTimeField::Kind;
  if (leading->kind == K::Date || leading->kind == K::Time || leading->kind == K::Datetime) {
    rewind(start);
    return std::nullopt;
  }
  IntervalQualifier q;
  q.leading = *leading;
  q.leading_precision = precision();
  std::size_t before_to = position();
  if (parse_keyword(Keyword::TO)) {
    auto last = parse_known_date_time_field();
    if (!last) {
      rewind(before_to);
      return q;
    }
    q.last = *last;
    q.last_precision = precision();
  }
  return q;
}

Parsed<Expr> Parser::parse_interval() {
  const Token& t = peek();
  next();  // INTERVAL
  Interval iv;
  if (peek().kind == TokenKind::String) {
    const Token& s = peek();
    ROZ_TRY(value, parse_literal_value());
    iv.value = at(Literal{std::move(value)}, s);
  } else {
    ROZ_TRY(value, parse_subexpr(strength::kPrefix));
    iv.value = std::move(value);
  }
  iv.fields = parse_interval_qualifier();
  return at(std::move(iv), t);
}

// Forms with a grammar of their own inside the parentheses. CAST and
// EXTRACT always have it; the others are ordinary calls when what follows
// the first argument does not fit (ceil(a, b)), and then the argument read
// so far becomes the call's first argument: nothing is read twice.
Parsed<std::optional<Expr>> Parser::try_special_function(Keyword keyword) {
  const Token& t = peek();
  std::size_t start = position();
  auto none = [&]() -> Parsed<std::optional<Expr>> {
    rewind(start);
    return std::optional<Expr>();
  };
  auto some = [](Expr e) -> Parsed<std::optional<Expr>> { return std::optional<Expr>(std::move(e)); };
  auto call = [&](std::optional<Expr>&& first) -> Parsed<std::optional<Expr>> {
    ROZ_TRY(args, parse_function_arguments_inside(std::move(first)));
    ROZ_TRY(f, finish_function_call(ObjectName{{Ident{t.text, 0}}}, std::move(args), t));
    return std::optional<Expr>(std::move(f));
  };
  switch (keyword) {
    case Keyword::CAST: case Keyword::TRY_CAST: case Keyword::SAFE_CAST: {
      if (keyword != Keyword::CAST && !other()) return none();
      ROZ_NEST();
      ROZ_TRY(cast, parse_cast(keyword == Keyword::CAST ? Cast::Kind::Cast
                               : keyword == Keyword::TRY_CAST ? Cast::Kind::TryCast
                                                              : Cast::Kind::SafeCast));
      return some(std::move(cast));
    }
    case Keyword::EXTRACT: {
      ROZ_TRY(e, parse_extract());
      return some(std::move(e));
    }
    case Keyword::CONVERT: case Keyword::MATCH:
      if (!other()) return none();
      break;
    default:
      break;
  }
  ROZ_NEST();
  next();  // the keyword
  next();  // (
  switch (keyword) {
    case Keyword::CEIL: case Keyword::FLOOR: {
      if (!plain_argument_follows()) return call(std::nullopt);
      ROZ_TRY(operand, parse_expr());
      // CEIL(x), CEIL(x TO field), CEIL(x, scale); anything else is a call.
      CeilFloor cf;
      cf.ceil = keyword == Keyword::CEIL;
      if (peek().is(Keyword::TO) && peek(1).is_unquoted_word() && known_date_time_field(peek(1).keyword) &&
          peek(2).is(Sym::RParen)) {
        next();
        cf.kind = CeilFloor::Kind::Field;
        cf.field = *parse_known_date_time_field();
      } else if (peek().is(Sym::Comma) && ((peek(1).kind == TokenKind::Number && peek(2).is(Sym::RParen)) ||
                                           (peek(1).is(Sym::Minus) && peek(2).kind == TokenKind::Number &&
                                            peek(3).is(Sym::RParen)))) {
        next();
        ROZ_TRY(scale, parse_literal_value());
        cf.kind = CeilFloor::Kind::Scale;
        cf.scale = std::move(scale);
      } else if (!peek().is(Sym::RParen)) {
        return call(std::move(operand));
      }
      next();  // )
      cf.expr = std::move(operand);
      return some(at(std::move(cf), t));
    }
    case Keyword::POSITION: {
      if (!plain_argument_follows()) return call(std::nullopt);
      // The needle stops before IN; without IN it continues as the call's
      // first argument, exactly as parse_expr would have read it.
      ROZ_TRY(needle, parse_subexpr(strength::kBetweenLike));
      if (!parse_keyword(Keyword::IN)) {
        ROZ_TRY(first, parse_subexpr_from(std::move(needle), 0));
        return call(std::move(first));
      }
      ROZ_TRY(haystack, parse_expr());
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(Position{Box<Expr>(std::move(needle)), Box<Expr>(std::move(haystack))}, t));
    }
    case Keyword::SUBSTRING: {
      Substring sub;
      ROZ_TRY(operand, parse_expr());
      sub.expr = std::move(operand);
      if (consume(Sym::Comma)) {
        sub.comma_syntax = true;
        ROZ_TRY(from, parse_expr());
        sub.from = std::move(from);
        if (consume(Sym::Comma)) {
          ROZ_TRY(len, parse_expr());
          sub.for_ = std::move(len);
        }
      } else {
        ROZ_TRY_VOID(parse_expr_after({Keyword::FROM}, sub.from));
        ROZ_TRY_VOID(parse_expr_after({Keyword::FOR}, sub.for_));
      }
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(std::move(sub), t));
    }
    case Keyword::TRIM: {
      Trim trim;
      if (auto where = parse_one_of({Keyword::BOTH, Keyword::LEADING, Keyword::TRAILING})) {
        trim.where = *where == Keyword::BOTH      ? Trim::Where::Both
                     : *where == Keyword::LEADING ? Trim::Where::Leading
                                                  : Trim::Where::Trailing;
      }
      if (peek().is(Keyword::FROM)) {
        ROZ_TRY_VOID(parse_expr_after({Keyword::FROM}, trim.expr));
      } else {
        ROZ_TRY(first, parse_expr());
        if (parse_keyword(Keyword::FROM)) {
          trim.what = std::move(first);
          ROZ_TRY(operand, parse_expr());
          trim.expr = std::move(operand);
        } else if (trim.where != Trim::Where::None) {
          return std::unexpected(error_expected("FROM"));
        } else {
          trim.expr = std::move(first);
          if (consume(Sym::Comma)) {
            ROZ_TRY(chars, parse_expr_list());
            trim.characters = std::move(chars);
          }
        }
      }
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(std::move(trim), t));
    }
    case Keyword::OVERLAY: {
      if (!plain_argument_follows()) return call(std::nullopt);
      ROZ_TRY(operand, parse_expr());
      if (!parse_keyword(Keyword::PLACING)) return call(std::move(operand));
      Overlay o;
      o.expr = std::move(operand);
      ROZ_TRY(what, parse_expr());
      o.what = std::move(what);
      ROZ_TRY_VOID(expect_keyword(Keyword::FROM));
      ROZ_TRY(from, parse_expr());
      o.from = std::move(from);
      ROZ_TRY_VOID(parse_expr_after({Keyword::FOR}, o.for_));
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(std::move(o), t));
    }
    case Keyword::CONVERT: {
      if (!plain_argument_follows()) return call(std::nullopt);
      ROZ_TRY(operand, parse_expr());
      if (!parse_keyword(Keyword::USING)) return call(std::move(operand));
      ROZ_TRY(charset, parse_object_name());
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(Convert{Box<Expr>(std::move(operand)), std::move(charset)}, t));
    }
    case Keyword::MATCH: {
      MatchAgainst m;
      do {
        auto column = parse_object_name();
        if (!column) return none();
        m.columns.push_back(std::move(*column));
      } while (consume(Sym::Comma));
      if (!consume(Sym::RParen) || !parse_keyword(Keyword::AGAINST)) return none();
      ROZ_TRY_VOID(expect(Sym::LParen));
      ROZ_TRY(against, parse_literal_value());
      m.against = std::move(against);
      while (peek().is_unquoted_word()) {
        if (!m.modifier.empty()) m.modifier += ' ';
        for (char c : next().text) m.modifier += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      ROZ_TRY_VOID(expect(Sym::RParen));
      return some(at(std::move(m), t));
    }
    default:
      return none();
  }
}

// ------------------------------------------------------ function calls --

Parsed<std::optional<ObjectName>> Parser::parse_qualified_wildcard() {
  if (!peek().is_word()) return std::optional<ObjectName>();
  std::size_t i = 1;
  while (peek(i).is(Sym::Period) && peek(i + 1).is_word()) i += 2;
  if (!peek(i).is(Sym::Period) || !peek(i + 1).is(Sym::Star)) return std::optional<ObjectName>();
  ROZ_TRY(qualifier, parse_object_name());
  next();  // .
  next();  // *
  return std::optional<ObjectName>(std::move(qualifier));
}

Parsed<FunctionArg> Parser::parse_function_arg() {
  FunctionArg arg;
  if (consume(Sym::Star)) {
    arg.kind = FunctionArg::Kind::Wildcard;
    return arg;
  }
  ROZ_TRY(qualifier, parse_qualified_wildcard());
  if (qualifier) {
    arg.kind = FunctionArg::Kind::QualifiedWildcard;
    arg.qualifier = std::move(*qualifier);
    return arg;
  }
  ROZ_TRY(first, parse_expr());
  return finish_function_arg(std::move(first));
}

Parsed<FunctionArg> Parser::finish_function_arg(Expr&& first) {
  FunctionArg arg;
  if (consume(Sym::Arrow)) {
    arg.name_op = FunctionArg::NameOp::RightArrow;
  } else if (consume(Sym::Colon)) {
    arg.name_op = FunctionArg::NameOp::Colon;
  } else {
    arg.expr = std::move(first);
    return arg;
  }
  arg.name = std::move(first);
  ROZ_TRY(value, parse_expr());
  arg.expr = std::move(value);
  return arg;
}

bool Parser::plain_argument_follows() const {
  const Token& t = peek();
  if (t.is(Sym::RParen) || t.is(Sym::Star) || t.is(Keyword::DISTINCT) || t.is(Keyword::ALL) ||
      t.is(Keyword::ORDER) || query_follows_parenthesis()) {
    return false;
  }
  // name.* and name.name.*
  if (!t.is_word()) return true;
  std::size_t i = 1;
  while (peek(i).is(Sym::Period) && peek(i + 1).is_word()) i += 2;
  return !(peek(i).is(Sym::Period) && peek(i + 1).is(Sym::Star));
}

Parsed<FunctionArguments> Parser::parse_function_arguments() {
  ROZ_TRY_VOID(expect(Sym::LParen));
  return parse_function_arguments_inside(std::nullopt);
}

Parsed<FunctionArguments> Parser::parse_function_arguments_inside(std::optional<Expr>&& first) {
  FunctionArguments args;
  args.kind = FunctionArguments::Kind::List;
  bool clause_start = false;
  if (!first) {
    if (consume(Sym::RParen)) return args;
    if (at_query_start()) {
      ROZ_TRY(query, parse_query());
      ROZ_TRY_VOID(expect(Sym::RParen));
      args.kind = FunctionArguments::Kind::Subquery;
      args.subquery = Box<Query>(std::move(query));
      return args;
    }
    if (parse_keyword(Keyword::DISTINCT)) args.treatment = FunctionArguments::Treatment::Distinct;
    else if (parse_keyword(Keyword::ALL)) args.treatment = FunctionArguments::Treatment::All;
    clause_start = peek().is(Keyword::ORDER) || peek().is(Sym::RParen);
  }
  if (!clause_start) {
    do {
      if (first) {
        ROZ_TRY(arg, finish_function_arg(std::move(*first)));
        first.reset();
        args.args.push_back(std::move(arg));
      } else {
        ROZ_TRY(arg, parse_function_arg());
        args.args.push_back(std::move(arg));
      }
    } while (consume(Sym::Comma));
  }
  using C = FunctionArgumentClause::Kind;
  while (!consume(Sym::RParen)) {
    FunctionArgumentClause clause;
    if (parse_keywords({Keyword::ORDER, Keyword::BY})) {
      clause.kind = C::OrderBy;
      ROZ_TRY(items, parse_order_by_list());
      clause.order_by = std::move(items);
    } else if (parse_keyword(Keyword::LIMIT)) {
      clause.kind = C::Limit;
      ROZ_TRY(e, parse_expr());
      clause.expr = std::move(e);
    } else if (parse_keywords({Keyword::ON, Keyword::OVERFLOW_})) {
      if (parse_keyword(Keyword::ERROR)) {
        clause.kind = C::OnOverflowError;
      } else {
        ROZ_TRY_VOID(expect_keyword(Keyword::TRUNCATE));
        clause.kind = C::OnOverflowTruncate;
        if (!peek().is(Keyword::WITH) && !peek().is(Keyword::WITHOUT)) {
          ROZ_TRY(filler, parse_expr());
          clause.expr = std::move(filler);
        }
        if (parse_keyword(Keyword::WITH)) clause.with_count = true;
        else ROZ_TRY_VOID(expect_keyword(Keyword::WITHOUT));
        if (!word_is(0, "COUNT")) return std::unexpected(error_expected("COUNT"));
        next();
      }
    } else if (parse_keyword(Keyword::HAVING)) {
      if (parse_keyword(Keyword::MIN)) clause.kind = C::HavingMin;
      else if (parse_keyword(Keyword::MAX)) clause.kind = C::HavingMax;
      else return std::unexpected(error_expected("MIN or MAX"));
      ROZ_TRY(e, parse_expr());
      clause.expr = std::move(e);
    } else if (parse_keyword(Keyword::SEPARATOR)) {
      clause.kind = C::Separator;
      ROZ_TRY(v, parse_literal_value());
      clause.separator = std::move(v);
    } else if (parse_keywords({Keyword::NULL_, Keyword::ON, Keyword::NULL_})) {
      clause.kind = C::NullOnNull;
    } else if (parse_keywords({Keyword::ABSENT, Keyword::ON, Keyword::NULL_})) {
      clause.kind = C::AbsentOnNull;
    } else if (parse_keyword(Keyword::RETURNING)) {
      clause.kind = C::Returning;
      ROZ_TRY(type, parse_data_type());
      clause.returning = Box<DataType>(std::move(type));
    } else if (parse_keywords({Keyword::IGNORE, Keyword::NULLS})) {
      clause.kind = C::IgnoreNulls;
    } else if (parse_keywords({Keyword::RESPECT, Keyword::NULLS})) {
      clause.kind = C::RespectNulls;
    } else {
      return std::unexpected(error_expected(args.args.empty() ? "an argument or ')'" : "',' or ')'"));
    }
    args.clauses.push_back(std::move(clause));
  }
  return args;
}

Parsed<Expr> Parser::parse_function_call(ObjectName&& name) {
  const Token& t = peek();
  ROZ_NEST();
  ROZ_TRY(args, parse_function_arguments());
  return finish_function_call(std::move(name), std::move(args), t);
}

Parsed<Expr> Parser::finish_function_call(ObjectName&& name, FunctionArguments&& args, const Token& where) {
  Function f;
  f.name = std::move(name);
  if (peek().is(Sym::LParen)) {
    f.parameters = std::move(args);
    ROZ_TRY(inner, parse_function_arguments());
    f.args = std::move(inner);
  } else {
    f.args = std::move(args);
  }
  if (parse_keywords({Keyword::WITHIN, Keyword::GROUP})) {
    ROZ_TRY_VOID(expect(Sym::LParen));
    ROZ_TRY_VOID(expect_keyword(Keyword::ORDER));
    ROZ_TRY_VOID(expect_keyword(Keyword::BY));
    ROZ_TRY(items, parse_order_by_list());
    f.within_group = std::move(items);
    f.has_within_group = true;
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  if (peek().is(Keyword::FILTER) && peek(1).is(Sym::LParen)) {
    next();
    next();
    ROZ_TRY_VOID(expect_keyword(Keyword::WHERE));
    ROZ_TRY(filter, parse_expr());
    f.filter = std::move(filter);
    ROZ_TRY_VOID(expect(Sym::RParen));
  }
  if (parse_keywords({Keyword::IGNORE, Keyword::NULLS})) f.null_treatment = Function::NullTreatment::Ignore;
  else if (parse_keywords({Keyword::RESPECT, Keyword::NULLS})) f.null_treatment = Function::NullTreatment::Respect;
  if (parse_keyword(Keyword::OVER)) {
    WindowType over;
    if (peek().is(Sym::LParen)) {
      ROZ_TRY(spec, parse_window_spec());
      over.spec = Box<WindowSpec>(std::move(spec));
    } else {
      ROZ_TRY(window, parse_identifier());
      over.named = true;
      over.name = std::move(window);
    }
    f.over = std::move(over);
  }
  return at(std::move(f), where);
}

Parsed<WindowSpec> Parser::parse_window_spec() {
  ROZ_NEST();
  ROZ_TRY_VOID(expect(Sym::LParen));
  WindowSpec spec;
  const Token& t = peek();
  if (t.is_word() && !t.is(Keyword::PARTITION) && !t.is(Keyword::ORDER) && !t.is(Keyword::ROWS) &&
      !t.is(Keyword::RANGE) && !t.is(Keyword::GROUPS)) {
    ROZ_TRY(name, parse_identifier());
    spec.window_name = std::move(name);
  }
  if (parse_keywords({Keyword::PARTITION, Keyword::BY})) {
    ROZ_TRY(exprs, parse_expr_list());
    spec.partition_by = std::move(exprs);
  }
  if (parse_keywords({Keyword::ORDER, Keyword::BY})) {
    ROZ_TRY(items, parse_order_by_list());
    spec.order_by = std::move(items);
  }
  if (auto units = parse_one_of({Keyword::ROWS, Keyword::RANGE, Keyword::GROUPS})) {
    WindowFrame frame;
    frame.units = *units == Keyword::ROWS    ? WindowFrame::Units::Rows
                  : *units == Keyword::RANGE ? WindowFrame::Units::Range
                                             : WindowFrame::Units::Groups;
    if (parse_keyword(Keyword::BETWEEN)) {
      ROZ_TRY(start, parse_frame_bound());
      ROZ_TRY_VOID(expect_keyword(Keyword::AND));
      ROZ_TRY(end, parse_frame_bound());
      frame.start = std::move(start);
      frame.end = std::move(end);
    } else {
      ROZ_TRY(start, parse_frame_bound());
      frame.start = std::move(start);
    }
    spec.frame = std::move(frame);
  }
  ROZ_TRY_VOID(expect(Sym::RParen));
  return spec;
}

Parsed<WindowFrameBound> Parser::parse_frame_bound() {
  WindowFrameBound bound;
  if (parse_keywords({Keyword::CURRENT, Keyword::ROW})) return bound;
  if (parse_keyword(Keyword::UNBOUNDED)) {
    if (parse_keyword(Keyword::PRECEDING)) {
      bound.kind = WindowFrameBound::Kind::Preceding;
    } else {
      ROZ_TRY_VOID(expect_keyword(Keyword::FOLLOWING));
      bound.kind = WindowFrameBound::Kind::Following;
    }
    return bound;
  }
  ROZ_TRY(offset, parse_expr());
  bound.offset = std::move(offset);
  if (parse_keyword(Keyword::PRECEDING)) {
    bound.kind = WindowFrameBound::Kind::Preceding;
  } else {
    ROZ_TRY_VOID(expect_keyword(Keyword::FOLLOWING));
    bound.kind = WindowFrameBound::Kind::Following;
  }
  return bound;
}

}  // namespace roz::sql::parser
