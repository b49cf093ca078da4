// The syntax tree of a parsed SQL/JSON path.
//
// Plain data with value semantics: every node owns its children (through
// `Box`, whose copies behave as deep copies), and dropping the root frees
// what no other copy holds. Copies share unchanged nodes and the compiled
// regular expression of a like_regex test, both immutable and safe to read
// from several threads. A chain such as $.a[0].b nests inside out: the
// outermost node is the last step. Trees returned by the parser never hold a
// parenthesised plain primary, never a unary plus over a number literal, and
// never `@` or `last` where the validation below refuses them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "sql-json-path/parser/like_regex.h"

namespace roz::jsonpath {

// An owning pointer with value semantics: a copy behaves as a deep copy.
// Copies share the node until one of them is changed through a non-const
// access, which first gives that copy a node of its own; so copying a
// tree, as the parser does when it reuses a remembered result, costs O(1)
// instead of the tree's size. Nodes are never changed behind a const
// reference, so sharing is invisible to every reader.
template <typename T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(std::make_shared<T>(std::move(value))) {}

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return own(); }
  T* operator->() { return &own(); }

 private:
  T& own() {
    if (p_.use_count() > 1) p_ = std::make_shared<T>(std::as_const(*p_));
    return *p_;
  }
  std::shared_ptr<T> p_;
};

enum class Mode : std::uint8_t { Lax = 0, Strict = 1 };
enum class UnaryOp : std::uint8_t { Plus = 0, Minus = 1 };
enum class ArithOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4 };
enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

char unary_op_symbol(UnaryOp op);
char arith_op_symbol(ArithOp op);

struct Expr;
struct Predicate;

struct ExprOrPredicate {
  std::variant<Box<Expr>, Box<Predicate>> node;

  bool is_predicate() const { return node.index() == 1; }
  const Expr& expr() const { return *std::get<0>(node); }
  const Predicate& predicate() const { return *std::get<1>(node); }
};

struct Literal {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Variable };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number: canonical number text; String: the text; Variable: the name
};

struct Primary {
  enum class Kind : std::uint8_t { Root, Current, Last, Literal, Nested };
  Kind kind = Kind::Root;
  Literal literal;                // Literal
  Box<ExprOrPredicate> nested;    // Nested
};

struct Level {
  bool last = false;
  std::uint32_t number = 0;
  friend bool operator==(const Level&, const Level&) = default;
};

struct Levels {
  enum class Kind : std::uint8_t { All, Single, Range };
  Kind kind = Kind::All;
  Level from;  // Single: the level
  Level to;    // Range only
};

struct Subscript {
  Box<Expr> from;
  std::optional<Box<Expr>> to;  // present for `a to b`
};

enum class MethodKind : std::uint8_t {
  Type, Size, Double, Ceiling, Floor, Abs, KeyValue, Datetime, BigInt, Integer, Number, Decimal,
  String, Boolean, Date, Time, TimeTz, Timestamp, TimestampTz,
};

// The method's name as written in paths and messages ("time_tz").
const char* method_name(MethodKind kind);

struct Method {
  MethodKind kind = MethodKind::Type;
  std::optional<std::string> template_text;  // Datetime
  std::optional<std::int64_t> precision;     // Decimal, Time, TimeTz, Timestamp, TimestampTz
  std::optional<std::int64_t> scale;         // Decimal, only with a precision
};

struct AccessorOp {
  enum class Kind : std::uint8_t {
    MemberWildcard, DescendantWildcard, ElementWildcard, Member, Elements, Filter, Method,
  };
  Kind kind = Kind::MemberWildcard;
  Levels levels;                     // DescendantWildcard
  std::string key;                   // Member
  std::vector<Subscript> subscripts; // Elements, at least one
  Box<Predicate> filter;             // Filter
  jsonpath::Method method;           // Method
};

struct AccessorExpr {
  AccessorOp op;
  Box<Expr> base;
};

struct UnaryExpr {
  UnaryOp op = UnaryOp::Plus;
  Box<Expr> operand;
};

struct ArithmeticExpr {
  ArithOp op = ArithOp::Add;
  Box<Expr> left;
  Box<Expr> right;
};

struct Expr {
  std::variant<Primary, AccessorExpr, UnaryExpr, ArithmeticExpr> node;
};

struct ComparePredicate {
  CompareOp op = CompareOp::Eq;
  Box<Expr> left;
  Box<Expr> right;
};
struct ExistsPredicate {
  Box<Expr> expr;
};
struct AndPredicate {
  Box<Predicate> left;
  Box<Predicate> right;
};
struct OrPredicate {
  Box<Predicate> left;
  Box<Predicate> right;
};
struct NotPredicate {
  Box<Predicate> inner;
};
struct IsUnknownPredicate {
  Box<Predicate> inner;
};
struct StartsWithPredicate {
  Box<Expr> expr;
  Literal prefix;  // String or Variable
};
struct LikeRegexPredicate {
  Box<Expr> expr;
  LikeRegexPattern pattern;
};

struct Predicate {
  std::variant<ComparePredicate, ExistsPredicate, AndPredicate, OrPredicate, NotPredicate,
               IsUnknownPredicate, StartsWithPredicate, LikeRegexPredicate>
      node;
};

// Where `@` and `last` may stand: the first violation's message, or nothing.
std::optional<std::string> validate_expr(bool current_allowed, bool last_allowed, const Expr& expr);
std::optional<std::string> validate_predicate(bool current_allowed, bool last_allowed, const Predicate& predicate);

// Whether the tree calls the time_tz method anywhere: the only method whose
// result depends on the session time zone whatever the input.
bool walk_path_expr(const Expr& expr);
bool walk_path_predicate(const Predicate& predicate);
bool walk_path_expr_list(const std::vector<Subscript>& subscripts);

}  // namespace roz::jsonpath
