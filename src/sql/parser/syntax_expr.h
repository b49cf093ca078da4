// The expression part of the syntax tree: names, literals, date/time
// fields, data types, operators, expressions and function calls with their
// ORDER BY items and window specifications.
//
// `Expr` is one node kind out of a variant; chains of binary and postfix
// forms grow through the `OperandBox` child that `Expr::operand()` returns,
// and equality and destruction walk those chains with loops. Queries inside
// expressions (subqueries) are declared with the queries; code that makes,
// compares or drops nodes includes syntax_tree.h, which completes every part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/parser/box.h"
#include "sql/parser/token.h"

namespace roz::sql::parser {

struct Expr;
struct Query;
struct SetExpr;
struct Statement;
struct DataType;

using ExprBox = Box<Expr>;
using ExprList = std::vector<Expr>;

// ---------------------------------------------------------------- names --

struct Ident {
  std::string value;  // as written, without quotes
  char quote = 0;     // '"' or '`' when quoted; '\'' for a string used as a name
  bool operator==(const Ident&) const = default;
};

struct ObjectName {
  std::vector<Ident> parts;
  bool operator==(const ObjectName&) const = default;
};

// -------------------------------------------------------------- literals --

struct Value {
  enum class Kind : std::uint8_t { Number, String, Boolean, Null, Placeholder };
  Kind kind = Kind::Null;
  StringKind string_kind = StringKind::Single;  // String only
  std::string text;  // Number: digits as read; String: the value; Placeholder: "$1", "?", ":name"
  std::string tag;   // dollar-quote tag
  bool boolean = false;
  bool operator==(const Value&) const = default;
};

// ------------------------------------------------------- date/time fields --

struct DateTimeField {
  enum class Kind : std::uint8_t {
    Year, Years, Month, Months, Week, Weeks, Day, Days, DayOfWeek, DayOfYear, Date, Datetime,
    Hour, Hours, Minute, Minutes, Second, Seconds, Century, Decade, Dow, Doy, Epoch, Isodow,
    IsoWeek, Isoyear, Julian, Microsecond, Microseconds, Millenium, Millennium, Millisecond,
    Milliseconds, Nanosecond, Nanoseconds, Quarter, Time, Timezone, TimezoneAbbr, TimezoneHour,
    TimezoneMinute, TimezoneRegion,
    Custom,  // any other identifier or a quoted string (EXTRACT only)
  };
  Kind kind = Kind::Year;
  Ident ident;               // Custom: the name; Week: the weekday when has_weekday
  bool has_weekday = false;  // WEEK(MONDAY)
  bool operator==(const DateTimeField&) const = default;
};

// The field's debug name: its keyword in CamelCase ("Nanosecond",
// "TimezoneHour"); a custom field gives its name as written.
std::string date_time_field_debug_name(const DateTimeField& field);

// ------------------------------------------------------------ data types --

struct IntervalQualifier {
  DateTimeField leading;
  std::optional<std::string> leading_precision;
  std::optional<DateTimeField> last;
  std::optional<std::string> last_precision;
  bool operator==(const IntervalQualifier&) const = default;
};

struct DataType {
  enum class Kind : std::uint8_t {
    Int, Integer, SmallInt, BigInt, TinyInt, MediumInt, Int2, Int4, Int8, Int16, Int32, Int64,
    Int128, Real, Float, Float4, Float8, Float32, Float64, Double, DoublePrecision, Numeric,
    Decimal, Dec, Text, Varchar, CharacterVarying, CharVarying, Char, Character, NVarchar, Clob,
    String, Blob, Bytea, Binary, Varbinary, Bytes, Boolean, Bool, Date, Time, Timestamp,
    TimestampTz, TimestampNtz, Datetime, Interval, Json, Jsonb, Uuid, Bit, BitVarying, TinyText,
    MediumText, LongText,
    Custom,  // any other name, e.g. VECTOR(3) or a user-defined type
  };
  enum class TimeZone : std::uint8_t { None, With, Without };

  Kind kind = Kind::Custom;
  ObjectName name;                // Custom only
  std::vector<std::string> args;  // parenthesised arguments as written: (255), (10, 2), (+3)
  bool has_args = false;          // parentheses written (also when empty)
  TimeZone time_zone = TimeZone::None;
  bool is_unsigned = false;
  std::optional<IntervalQualifier> interval;            // INTERVAL DAY TO SECOND(3)
  std::vector<std::optional<std::string>> array_dims;   // INTEGER[] or INTEGER[3]
  bool operator==(const DataType&) const = default;
};

// ------------------------------------------------------------- operators --

enum class BinaryOperator : std::uint8_t {
  Plus, Minus, Multiply, Divide, IntegerDivide /* // */, Div /* DIV */, Modulo, Exponent,
  StringConcat, Eq, DoubleEq, NotEq /* <> */, BangNotEq /* != */, Lt, Gt, LtEq, GtEq,
  Spaceship /* <=> */, Assignment /* := */, And, Or, Xor, BitwiseAnd, BitwiseOr, BitwiseXor /* # */,
  ShiftLeft, ShiftRight, Overlap /* && */, Arrow /* -> */, LongArrow /* ->> */, HashArrow,
  HashLongArrow, HashMinus, AtArrow /* @> */, ArrowAt /* <@ */, AtQuestion /* @? */, AtAt /* @@ */,
  Question, QuestionPipe, QuestionAnd, Regex /* ~ */, RegexI /* ~* */, NotRegex, NotRegexI,
  LikeOp /* ~~ */, ILikeOp /* ~~* */, NotLikeOp, NotILikeOp, StartsWith /* ^@ */,
  Distance /* <-> */, Overlaps /* OVERLAPS */,
  Geometric,  // another geometric operator, spelled in `op_text`
  Custom,     // an operator added by the system's dialect: "<#>", "@@_tz", "@?_tz"
  Operator,   // OPERATOR(schema.op), the path joined with "." in `op_text`
};

enum class UnaryOperator : std::uint8_t {
  Plus, Minus, Not, BitwiseNot /* ~ */, SquareRoot /* |/ */, CubeRoot /* ||/ */,
  PrefixFactorial /* !! */, Abs /* @ */, Hash /* # */, Prior /* PRIOR */,
};

// The operator as written in SQL ("+", "AND", "OPERATOR(pg_catalog.+)", "<#>").
std::string binary_operator_text(BinaryOperator op, const std::string& op_text);
std::string_view unary_operator_text(UnaryOperator op);

// ------------------------------------------------------------ expressions --

struct OrderByExpr;
struct WindowSpec;

struct Identifier { Ident ident; bool operator==(const Identifier&) const = default; };
struct CompoundIdentifier { std::vector<Ident> parts; bool operator==(const CompoundIdentifier&) const = default; };
struct Literal { Value value; bool operator==(const Literal&) const = default; };
struct TypedString { Box<DataType> data_type; Value value; bool operator==(const TypedString&) const = default; };
struct DefaultExpr { bool operator==(const DefaultExpr&) const = default; };  // DEFAULT in VALUES / SET

struct BinaryOp {
  OperandBox<Expr> left;
  BinaryOperator op = BinaryOperator::Plus;
  std::string op_text;  // Geometric, Custom, Operator only
  ExprBox right;
  bool operator==(const BinaryOp&) const = default;
};

struct UnaryOp {
  UnaryOperator op = UnaryOperator::Minus;
  OperandBox<Expr> expr;
  bool operator==(const UnaryOp&) const = default;
};

struct Factorial { OperandBox<Expr> expr; bool operator==(const Factorial&) const = default; };  // x !
struct Nested { OperandBox<Expr> expr; bool operator==(const Nested&) const = default; };

struct IsTest {
  enum class Kind : std::uint8_t { Null, NotNull, True, NotTrue, False, NotFalse, Unknown, NotUnknown };
  OperandBox<Expr> expr;
  Kind kind = Kind::Null;
  bool operator==(const IsTest&) const = default;
};

struct IsDistinctFrom {
  OperandBox<Expr> left;
  ExprBox right;
  bool negated = false;  // IS NOT DISTINCT FROM
  bool operator==(const IsDistinctFrom&) const = default;
};

struct IsNormalized {
  OperandBox<Expr> expr;
  std::optional<Keyword> form;  // NFC, NFD, NFKC, NFKD
  bool negated = false;
  bool operator==(const IsNormalized&) const = default;
};

struct InList {
  OperandBox<Expr> expr;
  ExprList list;
  bool negated = false;
  bool operator==(const InList&) const = default;
};

struct InSubquery {
  OperandBox<Expr> expr;
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const InSubquery&) const = default;
};

struct InUnnest {
  OperandBox<Expr> expr;
  ExprBox array;
  bool negated = false;
  bool operator==(const InUnnest&) const = default;
};

struct Between {
  OperandBox<Expr> expr;
  ExprBox low;
  ExprBox high;
  bool negated = false;
  bool operator==(const Between&) const = default;
};

struct Like {
  enum class Kind : std::uint8_t { Like, ILike, SimilarTo, Regexp, RLike };
  OperandBox<Expr> expr;
  Kind kind = Kind::Like;
  ExprBox pattern;
  std::optional<Value> escape;
  bool negated = false;
  bool operator==(const Like&) const = default;
};

struct MemberOf {
  OperandBox<Expr> value;
  ExprBox array;
  bool operator==(const MemberOf&) const = default;
};

struct Cast {
  enum class Kind : std::uint8_t { Cast, TryCast, SafeCast, DoubleColon };
  Kind kind = Kind::Cast;
  OperandBox<Expr> expr;
  Box<DataType> data_type;
  std::optional<Value> format;  // CAST(x AS t FORMAT 'f')
  bool operator==(const Cast&) const = default;
};

struct Collate {
  OperandBox<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};

struct AtTimeZone {
  OperandBox<Expr> timestamp;
  ExprBox time_zone;
  bool operator==(const AtTimeZone&) const = default;
};

struct Subscript {
  OperandBox<Expr> expr;
  bool slice = false;  // a[lower:upper]
  ExprBox index;       // the index, or the lower bound of a slice (may be empty)
  ExprBox upper;       // slice only (may be empty)
  bool operator==(const Subscript&) const = default;
};

struct FieldAccess {  // (expr).field
  OperandBox<Expr> expr;
  Ident field;
  bool operator==(const FieldAccess&) const = default;
};

struct Quantified {  // x = ANY (...), x < ALL (...)
  enum class Kind : std::uint8_t { Any, Some, All };
  OperandBox<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  std::string op_text;
  Kind quantifier = Kind::Any;
  ExprBox right;  // a Subquery node for ANY (SELECT ...), otherwise the expression
  bool operator==(const Quantified&) const = default;
};

struct Extract {
  enum class Syntax : std::uint8_t { From, Comma };
  DateTimeField field;
  Syntax syntax = Syntax::From;
  ExprBox expr;
  bool operator==(const Extract&) const = default;
};

struct CeilFloor {
  enum class Kind : std::uint8_t { None, Field, Scale };
  bool ceil = true;
  ExprBox expr;
  Kind kind = Kind::None;
  DateTimeField field;  // CEIL(x TO DAY)
  Value scale;          // FLOOR(x, 2)
  bool operator==(const CeilFloor&) const = default;
};

struct Position {
  ExprBox expr;
  ExprBox in;
  bool operator==(const Position&) const = default;
};

struct Substring {
  ExprBox expr;
  ExprBox from;
  ExprBox for_;
  bool comma_syntax = false;  // SUBSTRING(x, 2, 3)
  bool operator==(const Substring&) const = default;
};

struct Trim {
  enum class Where : std::uint8_t { None, Both, Leading, Trailing };
  Where where = Where::None;
  ExprBox what;         // TRIM([where] what FROM expr)
  ExprBox expr;
  ExprList characters;  // TRIM(expr, chars, ...)
  bool operator==(const Trim&) const = default;
};

struct Overlay {
  ExprBox expr;
  ExprBox what;
  ExprBox from;
  ExprBox for_;
  bool operator==(const Overlay&) const = default;
};

struct Convert {  // CONVERT(expr USING charset)
  ExprBox expr;
  ObjectName charset;
  bool operator==(const Convert&) const = default;
};

struct WhenClause {
  ExprBox condition;
  ExprBox result;
  bool operator==(const WhenClause&) const = default;
};

struct Case {
  ExprBox operand;
  std::vector<WhenClause> conditions;
  ExprBox else_result;
  bool operator==(const Case&) const = default;
};

struct Exists {
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const Exists&) const = default;
};

struct Subquery { Box<Query> query; bool operator==(const Subquery&) const = default; };

struct GroupingSets {  // also CUBE and ROLLUP in GROUP BY
  enum class Kind : std::uint8_t { GroupingSets, Cube, Rollup };
  Kind kind = Kind::GroupingSets;
  std::vector<ExprList> sets;
  bool operator==(const GroupingSets&) const = default;
};

struct Tuple {
  ExprList items;
  bool row_keyword = false;  // ROW(a, b)
  bool operator==(const Tuple&) const = default;
};

struct Array {
  ExprList elements;
  bool array_keyword = true;  // ARRAY[...]; false for a bare [...]
  bool operator==(const Array&) const = default;
};

struct Interval {
  ExprBox value;
  std::optional<IntervalQualifier> fields;  // '1' DAY, '1:30' HOUR TO MINUTE, '1' SECOND(3)
  bool operator==(const Interval&) const = default;
};

struct MatchAgainst {  // MATCH (cols) AGAINST ('text' [modifier])
  std::vector<ObjectName> columns;
  Value against;
  std::string modifier;  // as written in upper case, or empty
  bool operator==(const MatchAgainst&) const = default;
};

// Function calls.

struct FunctionArg {
  enum class Kind : std::uint8_t { Expr, Wildcard, QualifiedWildcard };
  enum class NameOp : std::uint8_t { None, RightArrow /* => */, Colon, Equals, Assignment /* := */ };
  NameOp name_op = NameOp::None;  // None: a positional argument
  ExprBox name;                   // named arguments: the name (an identifier or any expression)
  Kind kind = Kind::Expr;
  ExprBox expr;                   // Kind::Expr
  ObjectName qualifier;           // Kind::QualifiedWildcard: t.*
  bool operator==(const FunctionArg&) const = default;
};

struct FunctionArgumentClause {
  enum class Kind : std::uint8_t {
    IgnoreNulls, RespectNulls, OrderBy, Limit, OnOverflowError, OnOverflowTruncate, HavingMin,
    HavingMax, Separator, NullOnNull, AbsentOnNull, Returning,
  };
  Kind kind = Kind::OrderBy;
  std::vector<OrderByExpr> order_by;  // OrderBy
  ExprBox expr;                       // Limit, HavingMin/Max, OnOverflowTruncate filler (optional)
  bool with_count = false;            // OnOverflowTruncate
  Value separator;                    // Separator
  Box<DataType> returning;            // Returning
  bool operator==(const FunctionArgumentClause&) const;
};

struct FunctionArguments {
  enum class Kind : std::uint8_t { None, Subquery, List };
  enum class Treatment : std::uint8_t { None, Distinct, All };
  Kind kind = Kind::None;  // None: no parentheses (CURRENT_TIMESTAMP)
  Box<Query> subquery;
  Treatment treatment = Treatment::None;
  std::vector<FunctionArg> args;
  std::vector<FunctionArgumentClause> clauses;
  bool operator==(const FunctionArguments&) const = default;
};

struct WindowType {
  bool named = false;  // OVER w
  Ident name;
  Box<WindowSpec> spec;
  bool operator==(const WindowType&) const = default;
};

struct Function {
  enum class NullTreatment : std::uint8_t { None, Ignore, Respect };
  ObjectName name;
  FunctionArguments parameters;  // f(p)(x): the first list; Kind::None when absent
  FunctionArguments args;
  std::vector<OrderByExpr> within_group;
  bool has_within_group = false;
  ExprBox filter;
  NullTreatment null_treatment = NullTreatment::None;  // written after the call
  std::optional<WindowType> over;
  bool operator==(const Function&) const;
};

struct Expr {
  using Node = std::variant<
      Identifier, CompoundIdentifier, Literal, TypedString, DefaultExpr, BinaryOp, UnaryOp,
      Factorial, Nested, IsTest, IsDistinctFrom, IsNormalized, InList, InSubquery, InUnnest,
      Between, Like, MemberOf, Cast, Collate, AtTimeZone, Subscript, FieldAccess, Quantified,
      Extract, CeilFloor, Position, Substring, Trim, Overlay, Convert, Case, Exists, Subquery,
      GroupingSets, Tuple, Array, Interval, MatchAgainst, Function>;

  Node node;
  std::uint32_t line = 0;  // where the expression starts (not part of equality)
  std::uint32_t column = 0;

  Expr() = default;
  // From any node kind, moved straight into place (no temporary node).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expr>)
  Expr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit by design
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr();

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }

  // The child through which chains grow (see the header comment), or null.
  Expr* operand();
  const Expr* operand() const;

  friend bool operator==(const Expr& a, const Expr& b);
};

// ORDER BY items and window specifications, used by calls and queries.

struct OrderByExpr {
  struct WithFill {
    ExprBox from, to, step;
    bool operator==(const WithFill&) const = default;
  };
  ExprBox expr;
  std::optional<bool> asc;          // ASC = true, DESC = false
  std::optional<bool> nulls_first;  // NULLS FIRST = true, NULLS LAST = false
  std::optional<WithFill> with_fill;
  bool operator==(const OrderByExpr&) const = default;
};

struct WindowFrameBound {
  enum class Kind : std::uint8_t { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  ExprBox offset;  // empty: UNBOUNDED
  bool operator==(const WindowFrameBound&) const = default;
};

struct WindowFrame {
  enum class Units : std::uint8_t { Rows, Range, Groups };
  Units units = Units::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // present with BETWEEN
  bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
  std::optional<Ident> window_name;  // OVER (w ORDER BY ...)
  ExprList partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

}  // namespace roz::sql::parser
