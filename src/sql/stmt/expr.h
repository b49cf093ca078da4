// The engine's bound expression tree.
//
// `Expr` is a closed set of 28 node kinds (`ExprKind`, in declaration order);
// every scalar expression of a statement reaches the evaluator, the planner
// and the executors in this form. Names are resolved when an expression is
// evaluated, never stored as schema references; only the pre-bound kinds
// (`BoundColumn`, `InputRef`, `InSet`), which rewriters and the window stage
// build, carry values or row positions instead.
//
// Layout: a node is 48 bytes (a variant of the kinds); the kinds whose fields
// do not fit (qualified columns, function calls, window calls, value sets)
// live in a box of their own, which `get_if` / `as` reach transparently. A
// node owns its whole subtree, subqueries and values included; nothing is
// shared between trees. Nodes are move-only; `clone` makes the deep copy.
//
// Invariants of converted trees (the converter guarantees them): column and
// qualifier names are ASCII lower case; a subquery is one SELECT block
// without WITH, set operation or data-modifying body; `distinct` and
// `filter` appear only on aggregate calls; parameter numbers are at least 1.
// An `InSet` holds no NULL in `values` (`has_null` records one), and
// `families` is the OR of the family bits of its values' kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "sql/stmt/record_traits.h"
#include "sql/types/collation.h"
#include "sql/types/data_type.h"
#include "sql/types/value.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

struct SelectStmt;
struct WindowSpec;

ROZ_ENUM(BinOp, Add, Sub, Mul, Div, Mod, Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or, Concat, JsonGet, JsonGetText,
         JsonPath, JsonPathText, JsonContains, JsonContainedBy, JsonHasKey, JsonHasAnyKey, JsonHasAllKeys,
         JsonDeletePath, JsonPathExists, JsonPathMatch, JsonPathExistsTz, JsonPathMatchTz, VectorL2, VectorInner,
         VectorCosine);
inline constexpr std::size_t kBinOpCount = 31;

ROZ_ENUM(UnOp, Neg, Not);
ROZ_ENUM(Quantifier, Any, All);

std::string_view enum_name(Collation c);

// The SQL spelling of an operator ("+", "<>", "@?_tz", ...).
std::string_view sql_form(BinOp op);

// The bits naming the kinds of the values of an `InSet` that a probe of
// another kind may still equal after conversion.
struct ConversionFamilies {
  static constexpr std::uint8_t kDate = 0x01;
  static constexpr std::uint8_t kTime = 0x02;
  static constexpr std::uint8_t kTimestamp = 0x04;
  static constexpr std::uint8_t kInterval = 0x08;
  static constexpr std::uint8_t kText = 0x10;
  static constexpr std::uint8_t kInteger = 0x20;

  std::uint8_t bits = 0;

  // The bit of one value's kind; 0 for the kinds that add none.
  static std::uint8_t bit_of(ValueKind kind) noexcept;

  friend bool operator==(ConversionFamilies, ConversionFamilies) = default;
};

using ValueSet = std::unordered_set<Value, ValueHash, ValueEq>;

// The families of a set's values.
ConversionFamilies conversion_families(const ValueSet& values) noexcept;

// Whether probing an `InSet` with `probe` may need conversion, so that every
// member must be compared by SQL equality instead of one hash lookup.
// `collation` is the collation the comparison applies.
bool in_set_probe_needs_conversion(const Value& probe, ConversionFamilies families, Collation collation) noexcept;

enum class ExprKind : std::uint8_t {
  Literal,
  BoundColumn,
  InputRef,
  Column,
  QualifiedColumn,
  BinaryOp,
  UnaryOp,
  IsNull,
  IsNotNull,
  Function,
  CountStar,
  InSubquery,
  InList,
  Exists,
  ScalarSubquery,
  InSet,
  Between,
  IsDistinctFrom,
  Like,
  Case,
  Coalesce,
  Cast,
  Parameter,
  WindowFunction,
  Collate,
  TypedNullRecord,
  ArrayLiteral,
  Quantified,
};
inline constexpr std::size_t kExprKindCount = 28;

struct Expr : SumAccess<Expr> {
  // `untyped`: a string constant as the statement wrote it ('...'). Beside
  // an INTEGER, REAL, JSON or JSONB operand of a comparison, IN, BETWEEN,
  // @> or <@, and written into such a column, it reads as that type
  // (`untyped_text_literal`). Literals the engine makes from computed values
  // are typed. (No member initializer: the first kind must stay default
  // constructible inside the incomplete `Expr`; value-initialisation zeroes it.)
  struct Literal {
    Value value;
    bool untyped;
    ROZ_KIND_TUPLE(value, untyped);
  };
  struct BoundColumn {
    Value value;
    Collation collation = Collation::Binary;
    ROZ_KIND(value, collation);
  };
  struct InputRef {
    std::uint64_t index = 0;
    std::optional<Collation> collation;
    ROZ_KIND(index, collation);
  };
  struct Column {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct QualifiedColumn {
    std::string table;
    std::string column;
    ROZ_KIND(table, column);
  };
  struct BinaryOp {
    Box<Expr> left;
    BinOp op = BinOp::Add;
    Box<Expr> right;
    ROZ_KIND(left, op, right);
  };
  struct UnaryOp {
    UnOp op = UnOp::Neg;
    Box<Expr> expr;
    ROZ_KIND(op, expr);
  };
  struct IsNull {
    Box<Expr> expr;
    ROZ_KIND_TUPLE(expr);
  };
  struct IsNotNull {
    Box<Expr> expr;
    ROZ_KIND_TUPLE(expr);
  };
  // `name` as the call wrote it; consumers compare it ignoring ASCII case.
  struct Function {
    std::string name;
    std::vector<Expr> args;
    bool distinct = false;
    OptBox<Expr> filter;
    ROZ_KIND(name, args, distinct, filter);
  };
  struct CountStar {
    ROZ_KIND_UNIT();
  };
  struct InSubquery {
    Box<Expr> expr;
    Box<SelectStmt> subquery;
    bool negated = false;
    ROZ_KIND(expr, subquery, negated);
  };
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
    ROZ_KIND(expr, list, negated);
  };
  struct Exists {
    Box<SelectStmt> subquery;
    bool negated = false;
    ROZ_KIND(subquery, negated);
  };
  struct ScalarSubquery {
    Box<SelectStmt> subquery;
    ROZ_KIND_TUPLE(subquery);
  };
  struct InSet {
    Box<Expr> expr;
    ValueSet values;
    ConversionFamilies families;
    bool has_null = false;
    bool negated = false;
    Collation collation = Collation::Binary;
    ROZ_KIND(expr, values, families, has_null, negated, collation);
  };
  struct Between {
    Box<Expr> expr;
    Box<Expr> low;
    Box<Expr> high;
    bool negated = false;
    ROZ_KIND(expr, low, high, negated);
  };
  struct IsDistinctFrom {
    Box<Expr> left;
    Box<Expr> right;
    bool negated = false;
    ROZ_KIND(left, right, negated);
  };
  struct Like {
    Box<Expr> expr;
    Box<Expr> pattern;
    OptBox<Expr> escape;
    bool negated = false;
    ROZ_KIND(expr, pattern, escape, negated);
  };
  // One WHEN ... THEN ... of a CASE.
  struct CaseBranch;
  struct Case {
    OptBox<Expr> operand;
    std::vector<CaseBranch> conditions;
    OptBox<Expr> else_result;
    ROZ_KIND(operand, conditions, else_result);
  };
  struct Coalesce {
    std::vector<Expr> items;
    ROZ_KIND_TUPLE(items);
  };
  struct Cast {
    Box<Expr> expr;
    DataType data_type;
    ROZ_KIND(expr, data_type);
  };
  // $n, numbered from 1.
  struct Parameter {
    std::uint64_t number = 1;
    ROZ_KIND_TUPLE(number);
  };
  // Defined with the window records (query.h).
  struct WindowFunction;
  struct Collate {
    Box<Expr> expr;
    Collation collation = Collation::Binary;
    ROZ_KIND(expr, collation);
  };
  // NULL::name, typed as the row type of table `type_name`.
  struct TypedNullRecord {
    std::string type_name;
    ROZ_KIND_TUPLE(type_name);
  };
  struct ArrayLiteral {
    std::vector<Expr> items;
    ROZ_KIND_TUPLE(items);
  };
  // The right side of ANY / ALL: a subquery or an array-valued expression.
  struct QuantifiedRight : SumAccess<QuantifiedRight> {
    using Node = std::variant<Box<SelectStmt>, Box<Expr>>;
    ROZ_SUM(Subquery, Array);
    Node node;
    ROZ_SUM_CONSTRUCTORS(QuantifiedRight);
  };
  struct Quantified {
    Box<Expr> left;
    BinOp op = BinOp::Eq;
    Quantifier quantifier = Quantifier::Any;
    QuantifiedRight right;
    ROZ_KIND(left, op, quantifier, right);
  };

  using Node = std::variant<Literal, BoundColumn, InputRef, Column, Box<QualifiedColumn>, BinaryOp, UnaryOp, IsNull,
                            IsNotNull, Box<Function>, CountStar, InSubquery, InList, Exists, ScalarSubquery,
                            Box<InSet>, Between, IsDistinctFrom, Like, Case, Coalesce, Cast, Parameter,
                            Box<WindowFunction>, Collate, TypedNullRecord, ArrayLiteral, Quantified>;
  Node node;
  ROZ_SUM(Literal, BoundColumn, InputRef, Column, QualifiedColumn, BinaryOp, UnaryOp, IsNull, IsNotNull, Function,
          CountStar, InSubquery, InList, Exists, ScalarSubquery, InSet, Between, IsDistinctFrom, Like, Case, Coalesce,
          Cast, Parameter, WindowFunction, Collate, TypedNullRecord, ArrayLiteral, Quantified);


  // The default is a NULL literal.
  ROZ_SUM_CONSTRUCTORS(Expr);

  ExprKind kind() const noexcept { return static_cast<ExprKind>(node.index()); }

  // The deep copy.
  Expr clone() const;

  static Expr literal(Value value) { return Literal{std::move(value)}; }
  static Expr untyped_text(std::string text) { return Literal{Value::text(std::move(text)), true}; }
  static Expr column(std::string name) { return Column{std::move(name)}; }
  static Expr qualified_column(std::string table, std::string column) {
    return QualifiedColumn{std::move(table), std::move(column)};
  }
  static Expr binary(Expr left, BinOp op, Expr right) {
    return BinaryOp{Box<Expr>(std::move(left)), op, Box<Expr>(std::move(right))};
  }
  static Expr unary(UnOp op, Expr operand) { return UnaryOp{op, Box<Expr>(std::move(operand))}; }
  static Expr parameter(std::uint64_t number) { return Parameter{number}; }
  static Expr function(std::string name, std::vector<Expr> args) {
    return Function{std::move(name), std::move(args), false, {}};
  }
};

static_assert(std::variant_size_v<Expr::Node> == kExprKindCount);

// The TEXT value of an untyped string constant, else null.
inline const Value* untyped_text_literal(const Expr& e) noexcept {
  const auto* literal = e.get_if<Expr::Literal>();
  if (literal == nullptr || !literal->untyped || literal->value.kind() != ValueKind::Text) return nullptr;
  return &literal->value;
}

// Whether an untyped string constant beside a value of this kind takes its
// type: INTEGER, REAL, JSON and JSONB.
constexpr bool takes_untyped_text(ValueKind kind) noexcept {
  return kind == ValueKind::Integer || kind == ValueKind::Real || kind == ValueKind::Json ||
         kind == ValueKind::Jsonb;
}
static_assert(sizeof(Expr) == 48, "a node stays within 48 bytes; box the kinds that do not fit");

struct Expr::CaseBranch {
  Expr when;
  Expr then;
  ROZ_PAIR(when, then);
};

}  // namespace roz::sql

// Subqueries and window specifications complete the node kinds above.
#include "sql/stmt/query.h"  // IWYU pragma: export
