// The syntax tree that the SQL parser produces and the printer renders.
//
// The tree mirrors what was written: names keep their letter case and quote
// style, parentheses around an expression are a `Nested` node, and refused
// constructs (other dialects' clauses, unsupported operators and statement
// kinds) have nodes of their own so that later stages can refuse them by
// name. Forms that mean the same are stored once (JOIN and INNER JOIN,
// LIMIT a, b and LIMIT b OFFSET a); the printer writes every node in one
// canonical spelling that parses back to the same tree.
//
// Ownership: every node owns its children (`Box` for a single child, which
// may be empty when the child is optional; vectors for lists). Trees are
// move-only. Chains of postfix and binary forms (a + b + ... + z) grow
// through one child per node, the `OperandBox` one returned by
// `Expr::operand()` (`SetExpr::operand()` for set operations); equality,
// destruction and the printer walk those chains with loops, so a chain of
// any length is safe. Every other kind of nesting is bounded by the
// parser's nesting limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// ---------------------------------------------------------------- queries --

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

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

struct TableAliasColumn {
  Ident name;
  Box<DataType> data_type;  // optional
  bool operator==(const TableAliasColumn&) const = default;
};

struct TableAlias {
  Ident name;
  std::vector<TableAliasColumn> columns;
  bool operator==(const TableAlias&) const = default;
};

struct TableSample {
  Ident method;
  ExprList args;
  ExprBox repeatable;
  bool operator==(const TableSample&) const = default;
};

struct IndexHint {  // USE / FORCE / IGNORE {INDEX|KEY} [FOR ...] (names)
  enum class Kind : std::uint8_t { Use, Ignore, Force };
  enum class For : std::uint8_t { None, Join, OrderBy, GroupBy };
  Kind kind = Kind::Use;
  bool key_keyword = false;
  For for_clause = For::None;
  std::vector<Ident> names;
  bool operator==(const IndexHint&) const = default;
};

struct Setting {  // SETTINGS key = value
  Ident key;
  ExprBox value;
  bool operator==(const Setting&) const = default;
};

struct JsonTableColumn {
  enum class Kind : std::uint8_t { Named, ForOrdinality, Nested };
  struct OnClause {  // NULL / ERROR / DEFAULT v  ON EMPTY / ON ERROR
    enum class Kind : std::uint8_t { Null, Error, Default };
    Kind kind = Kind::Null;
    Value value;
    bool operator==(const OnClause&) const = default;
  };
  Kind kind = Kind::Named;
  Ident name;
  Box<DataType> data_type;
  bool exists = false;
  Value path;  // Named and Nested
  std::optional<OnClause> on_empty;
  std::optional<OnClause> on_error;
  std::vector<JsonTableColumn> columns;  // Nested
  bool operator==(const JsonTableColumn&) const = default;
};

struct TableWithJoins;

struct TableFactor {
  enum class Kind : std::uint8_t { Table, Derived, TableFunction, Function, Unnest, JsonTable, NestedJoin };
  Kind kind = Kind::Table;
  std::optional<TableAlias> alias;
  std::optional<TableSample> sample;
  // Table
  ObjectName name;
  bool only = false;                    // ONLY t
  bool has_args = false;                // f(...) written as a source
  std::vector<FunctionArg> args;        // table function arguments (also Function)
  std::vector<Setting> arg_settings;    // f(a, SETTINGS k = v)
  ExprList with_hints;                  // WITH (NOLOCK)
  ExprBox version;                      // FOR SYSTEM_TIME AS OF expr
  bool with_ordinality = false;
  std::vector<Ident> partitions;        // PARTITION (p1, p2)
  std::vector<IndexHint> index_hints;
  // Derived, Function
  bool lateral = false;
  Box<Query> subquery;
  // TableFunction: TABLE(expr); JsonTable: the document; Unnest: the arrays
  ExprBox expr;
  ExprList array_exprs;
  bool with_offset = false;
  std::optional<Ident> offset_alias;
  // JsonTable
  Value json_path;
  std::vector<JsonTableColumn> json_columns;
  // NestedJoin
  Box<TableWithJoins> nested;
  bool operator==(const TableFactor&) const = default;
};

struct Join {
  enum class Operator : std::uint8_t {
    Inner, Left, Right, FullOuter, Cross, Semi, LeftSemi, RightSemi, Anti, LeftAnti, RightAnti,
    CrossApply, OuterApply, AsOf, StraightJoin,
  };
  struct Constraint {
    enum class Kind : std::uint8_t { None, On, Using, Natural };
    Kind kind = Kind::None;
    ExprBox on;
    std::vector<ObjectName> using_columns;
    bool operator==(const Constraint&) const = default;
  };
  TableFactor relation;
  bool global = false;
  Operator op = Operator::Inner;
  Constraint constraint;
  ExprBox match_condition;  // ASOF JOIN ... MATCH_CONDITION (...)
  bool operator==(const Join&) const = default;
};

// The operator's debug text, as used in refusal messages ("LeftSemi").
std::string_view join_operator_debug_name(Join::Operator op);
// The constraint's debug text ("Using(id)", "Natural").
std::string join_constraint_debug_text(const Join::Constraint& constraint);

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

struct WildcardOptions {
  struct Replace {
    ExprBox expr;
    Ident column;
    bool operator==(const Replace&) const = default;
  };
  struct Rename {
    Ident from, to;
    bool operator==(const Rename&) const = default;
  };
  std::optional<Value> ilike;
  std::optional<std::vector<Ident>> exclude;
  bool exclude_parenthesized = false;
  std::optional<std::vector<Ident>> except;
  std::optional<std::vector<Replace>> replace;
  std::optional<std::vector<Rename>> rename;
  bool rename_parenthesized = false;
  bool empty() const { return !ilike && !exclude && !except && !replace && !rename; }
  bool operator==(const WildcardOptions&) const = default;
};

struct SelectItem {
  enum class Kind : std::uint8_t { Expr, Wildcard, QualifiedWildcard, ExprWildcard };
  Kind kind = Kind::Expr;
  ExprBox expr;                 // Expr; ExprWildcard: the expression before .*
  std::optional<Ident> alias;   // Expr only
  ObjectName qualifier;         // QualifiedWildcard: t.*
  WildcardOptions options;      // the three wildcard kinds
  bool operator==(const SelectItem&) const = default;
};

struct Top {
  ExprBox quantity;
  bool parenthesized = false;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Top&) const = default;
};

struct SelectInto {
  bool temporary = false;
  bool unlogged = false;
  bool table_keyword = false;
  ObjectName name;
  bool operator==(const SelectInto&) const = default;
};

struct LateralView {
  bool outer = false;
  ExprBox expr;
  ObjectName view_name;
  std::vector<Ident> columns;
  bool operator==(const LateralView&) const = default;
};

struct ConnectBy {
  ExprBox start_with;
  bool start_first = false;  // START WITH written before CONNECT BY
  bool nocycle = false;
  ExprList relationships;
  bool operator==(const ConnectBy&) const = default;
};

struct GroupBy {
  enum class Kind : std::uint8_t { None, Expressions, All };
  enum class Modifier : std::uint8_t { Rollup, Cube, Totals };
  Kind kind = Kind::None;
  ExprList exprs;
  std::vector<Modifier> modifiers;  // WITH ROLLUP, WITH CUBE, WITH TOTALS
  bool operator==(const GroupBy&) const = default;
};

struct Select {
  enum class Distinct : std::uint8_t { None, Distinct, On };
  enum class Flavor : std::uint8_t { Standard, FromFirst, FromFirstNoSelect };
  enum class ValueTableMode : std::uint8_t { None, AsValue, AsStruct };
  Flavor flavor = Flavor::Standard;
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  Distinct distinct = Distinct::None;
  ExprList distinct_on;
  std::optional<Top> top;
  std::vector<Keyword> modifiers;  // HIGH_PRIORITY, STRAIGHT_JOIN, SQL_CALC_FOUND_ROWS, ...
  ValueTableMode value_table_mode = ValueTableMode::None;
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;
  std::vector<LateralView> lateral_views;
  ExprBox prewhere;
  ExprBox selection;
  std::optional<ConnectBy> connect_by;
  GroupBy group_by;
  ExprList cluster_by;
  ExprList distribute_by;
  std::vector<OrderByExpr> sort_by;
  ExprBox having;
  std::vector<NamedWindow> named_windows;
  ExprBox qualify;
  bool operator==(const Select&) const = default;
};

struct Values {
  bool explicit_row = false;  // VALUES ROW(...), ROW(...)
  std::vector<ExprList> rows;
  bool operator==(const Values&) const = default;
};

struct SetOperation {
  enum class Op : std::uint8_t { Union, Except, Intersect, Minus };
  enum class Quantifier : std::uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };
  OperandBox<SetExpr> left;
  Op op = Op::Union;
  Quantifier quantifier = Quantifier::None;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};

struct TableStatement { ObjectName name; bool operator==(const TableStatement&) const = default; };  // TABLE t

struct SetExpr {
  using Node = std::variant<Select, Box<Query>, SetOperation, Values, Box<Statement>, TableStatement>;
  Node node;

  SetExpr() = default;
  // From any node kind, moved straight into place (no temporary node).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SetExpr>)
  SetExpr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit by design
  SetExpr(SetExpr&&) noexcept = default;
  SetExpr& operator=(SetExpr&&) noexcept = default;
  ~SetExpr();

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }

  SetExpr* operand();
  const SetExpr* operand() const;

  friend bool operator==(const SetExpr& a, const SetExpr& b);
};

struct Cte {
  TableAlias alias;  // name and column list
  Box<Query> query;
  std::optional<bool> materialized;  // MATERIALIZED = true, NOT MATERIALIZED = false
  std::optional<Ident> from;         // WITH x AS (...) FROM y
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct OrderBy {
  enum class Kind : std::uint8_t { Expressions, All };
  struct Interpolation {
    Ident column;
    ExprBox expr;
    bool operator==(const Interpolation&) const = default;
  };
  Kind kind = Kind::Expressions;
  std::vector<OrderByExpr> exprs;
  std::optional<bool> all_asc;          // ORDER BY ALL ASC|DESC
  std::optional<bool> all_nulls_first;
  std::optional<std::vector<Interpolation>> interpolate;
  bool operator==(const OrderBy&) const = default;
};

struct Fetch {
  bool first = true;        // FIRST or NEXT
  ExprBox quantity;         // may be empty
  bool percent = false;
  bool rows = true;         // ROWS or ROW
  bool with_ties = false;   // WITH TIES or ONLY
  bool operator==(const Fetch&) const = default;
};

struct LockClause {
  enum class Kind : std::uint8_t { Update, NoKeyUpdate, Share, KeyShare };
  enum class Wait : std::uint8_t { Default, Nowait, SkipLocked };
  Kind kind = Kind::Update;
  std::vector<ObjectName> of;
  Wait wait = Wait::Default;
  bool operator==(const LockClause&) const = default;
};

struct TokenClause {  // a clause kept as written: FOR XML ..., FOR JSON ..., FOR BROWSE
  Keyword kind = Keyword::None;
  std::vector<Token> tokens;
  bool operator==(const TokenClause& o) const;
};

struct FormatClause {
  Ident name;  // FORMAT JSON; FORMAT NULL gives the name NULL
  bool operator==(const FormatClause&) const = default;
};

struct PipeOperator {  // |> WHERE e, |> SELECT items, |> LIMIT n, |> ORDER BY items
  enum class Kind : std::uint8_t { Where, Select, Limit, OrderBy };
  Kind kind = Kind::Where;
  ExprBox expr;
  std::vector<SelectItem> items;
  std::vector<OrderByExpr> order_by;
  bool operator==(const PipeOperator&) const = default;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  std::optional<OrderBy> order_by;
  ExprBox limit;
  ExprBox offset;
  bool offset_rows = false;  // OFFSET n ROWS
  ExprList limit_by;         // LIMIT n BY exprs
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  std::optional<TokenClause> for_clause;
  std::optional<std::vector<Setting>> settings;
  std::optional<FormatClause> format;
  std::vector<PipeOperator> pipe_operators;
  bool operator==(const Query&) const = default;
};

// ------------------------------------------------------------- statements --

struct Assignment {
  std::vector<ObjectName> targets;  // one target, or a parenthesised tuple
  bool tuple = false;
  ExprBox value;
  bool operator==(const Assignment&) const = default;
};

struct OnConflict {
  enum class Target : std::uint8_t { None, Columns, OnConstraint };
  enum class Action : std::uint8_t { DoNothing, DoUpdate };
  Target target = Target::None;
  std::vector<Ident> columns;
  ObjectName constraint;
  Action action = Action::DoNothing;
  std::vector<Assignment> assignments;
  ExprBox selection;
  bool operator==(const OnConflict&) const = default;
};

struct Insert {
  enum class Or : std::uint8_t { None, Replace, Rollback, Abort, Fail, Ignore };
  enum class Priority : std::uint8_t { None, LowPriority, Delayed, HighPriority };
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  bool replace_into = false;
  Or or_policy = Or::None;
  Priority priority = Priority::None;
  bool ignore = false;
  bool overwrite = false;
  bool table_keyword = false;          // INSERT INTO TABLE t / INSERT OVERWRITE TABLE t
  bool into = true;
  ObjectName table;
  Box<Expr> table_function;            // INSERT INTO TABLE FUNCTION f(...)
  std::optional<Ident> table_alias;    // INSERT INTO t AS a
  std::vector<Ident> columns;
  std::optional<ExprList> partitioned; // PARTITION (...)
  std::vector<Ident> after_columns;    // columns written after PARTITION
  Box<Query> source;                   // empty: DEFAULT VALUES (or SET assignments)
  std::vector<Assignment> assignments; // INSERT ... SET a = 1
  std::optional<ObjectName> row_alias;  // VALUES (...) AS new [(cols)]
  std::vector<Ident> row_alias_columns;
  std::optional<std::vector<Assignment>> on_duplicate_key_update;
  std::optional<OnConflict> on_conflict;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<std::vector<Setting>> settings;
  std::optional<FormatClause> format;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  Insert::Or or_policy = Insert::Or::None;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::vector<TableWithJoins> from;
  bool from_before_set = false;
  ExprBox selection;
  std::optional<std::vector<SelectItem>> returning;
  ExprBox limit;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  std::vector<ObjectName> tables;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;
  std::vector<TableWithJoins> from;
  std::optional<std::vector<TableWithJoins>> using_tables;
  ExprBox selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  ExprBox limit;
  bool operator==(const Delete&) const = default;
};

enum class ReferentialAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ConstraintCharacteristics {
  std::optional<bool> deferrable;          // DEFERRABLE / NOT DEFERRABLE
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED / IMMEDIATE
  bool operator==(const ConstraintCharacteristics&) const = default;
};

struct ForeignKeyReference {
  ObjectName table;
  std::vector<Ident> columns;
  std::string match;  // MATCH FULL / PARTIAL / SIMPLE, in capitals; empty when absent
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  bool operator==(const ForeignKeyReference&) const = default;
};

struct ColumnOption {
  enum class Kind : std::uint8_t {
    Null, NotNull, Default, PrimaryKey, Unique, References, Check, Collate, Generated,
    CharacterSet, Comment, OnUpdate, AutoIncrement,
  };
  enum class Storage : std::uint8_t { None, Stored, Virtual };
  Kind kind = Kind::Null;
  std::optional<Ident> constraint_name;  // CONSTRAINT name before the option
  ExprBox expr;                          // Default, Check, Generated, OnUpdate
  std::optional<bool> nulls_distinct;    // Unique: NULLS [NOT] DISTINCT
  std::optional<bool> ascending;         // PrimaryKey: ASC / DESC
  ForeignKeyReference references;
  ConstraintCharacteristics characteristics;
  ObjectName name;                       // Collate, CharacterSet
  Value comment;
  // Generated: GENERATED {ALWAYS | BY DEFAULT} AS (expr) | AS IDENTITY [(...)], or AS (expr)
  bool generated_keyword = true;
  bool by_default = false;
  bool identity = false;
  std::vector<Token> identity_options;
  Storage storage = Storage::None;
  Keyword auto_increment = Keyword::None;  // AUTO_INCREMENT or AUTOINCREMENT
  bool operator==(const ColumnOption&) const;
};

struct ColumnDef {
  Ident name;
  DataType data_type;
  std::vector<ColumnOption> options;
  bool operator==(const ColumnDef&) const = default;
};

struct TableConstraint {
  enum class Kind : std::uint8_t { Unique, PrimaryKey, ForeignKey, Check, Index };
  Kind kind = Kind::Unique;
  std::optional<Ident> name;
  ExprList columns;                     // Unique, PrimaryKey, Index (columns or expressions)
  std::vector<Ident> fk_columns;        // ForeignKey
  ForeignKeyReference references;
  ExprBox check;
  std::optional<bool> nulls_distinct;   // UNIQUE NULLS [NOT] DISTINCT
  ConstraintCharacteristics characteristics;
  bool key_keyword = false;             // Index: KEY instead of INDEX
  std::optional<Ident> index_name;      // Index
  bool operator==(const TableConstraint&) const = default;
};

struct CreateTable {
  enum class Temp : std::uint8_t { None, Temp, Temporary };
  bool or_replace = false;
  Temp temporary = Temp::None;
  bool unlogged = false;
  bool if_not_exists = false;
  ObjectName name;
  bool has_columns = false;  // a parenthesised element list was written
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  std::optional<ObjectName> like;   // LIKE t (also inside the parentheses)
  std::optional<ObjectName> clone;  // CLONE t
  ExprList with_options;            // WITH (k = v)
  bool strict = false;
  bool without_rowid = false;
  Box<Query> query;                 // AS query
  bool operator==(const CreateTable&) const = default;
};

struct IndexColumn {
  OrderByExpr column;
  std::optional<ObjectName> operator_class;
  bool operator==(const IndexColumn&) const = default;
};

struct CreateIndex {
  std::optional<ObjectName> name;
  ObjectName table;
  bool only = false;
  std::optional<Ident> using_method;  // the name as written; printed in capitals when known
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::vector<Ident> include;
  std::optional<bool> nulls_distinct;
  ExprList with;
  ExprBox predicate;
  bool operator==(const CreateIndex&) const = default;
};

// The index method as printed: a known method's keyword in capitals (BTREE,
// HASH, GIN, GIST, SPGIST, BRIN, BLOOM), any other name as written.
std::string index_method_text(const Ident& method);

struct ViewColumn {
  Ident name;
  Box<DataType> data_type;  // optional
  bool operator==(const ViewColumn&) const = default;
};

struct CreateView {
  bool or_replace = false;
  bool materialized = false;
  bool temporary = false;
  bool recursive = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ViewColumn> columns;
  ExprList options;                     // WITH (k = v)
  Box<Query> query;
  std::optional<bool> with_data;        // WITH DATA / WITH NO DATA (materialized only)
  std::optional<Keyword> check_option;  // WITH [LOCAL | CASCADED] CHECK OPTION: LOCAL, CASCADED or CHECK
  bool operator==(const CreateView&) const = default;
};

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert, Update, Delete, Truncate };
  Kind kind = Kind::Insert;
  std::vector<Ident> columns;  // UPDATE OF a, b
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  bool new_table = true;  // NEW TABLE or OLD TABLE
  bool as_keyword = true;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct CreateTrigger {
  enum class Period : std::uint8_t { None, Before, After, InsteadOf, For };
  enum class ForEach : std::uint8_t { None, Row, Statement };
  enum class Body : std::uint8_t { Statements, Execute };
  bool or_replace = false;
  bool constraint_trigger = false;
  ObjectName name;
  Period period = Period::None;
  std::vector<TriggerEvent> events;
  ObjectName table;
  std::optional<ObjectName> referenced_table;  // FROM t
  ConstraintCharacteristics characteristics;
  std::vector<TriggerReferencing> referencing;
  ForEach for_each = ForEach::None;
  bool each_keyword = true;
  ExprBox condition;  // WHEN
  Body body_kind = Body::Statements;
  bool begin_end = true;  // BEGIN ... END around the statements
  std::vector<Statement> statements;
  bool procedure_keyword = false;  // EXECUTE PROCEDURE instead of FUNCTION
  ObjectName exec_name;
  ExprList exec_args;
  bool operator==(const CreateTrigger&) const;
};

struct AlterTableOperation {
  enum class Kind : std::uint8_t {
    AddColumn, AddConstraint, DropColumn, DropConstraint, RenameColumn, RenameTable,
    RenameConstraint, AlterColumn, EnableTrigger, DisableTrigger, EnableRowLevelSecurity,
    DisableRowLevelSecurity, OwnerTo,
  };
  enum class ColumnChange : std::uint8_t { SetNotNull, DropNotNull, SetDefault, DropDefault, SetDataType };
  enum class Behavior : std::uint8_t { None, Cascade, Restrict };
  Kind kind = Kind::AddColumn;
  bool column_keyword = false;
  bool if_exists = false;  // also IF NOT EXISTS of ADD COLUMN
  ColumnDef column_def;
  TableConstraint constraint;
  bool not_valid = false;
  std::vector<Ident> names;  // DropColumn; DropConstraint, RenameColumn/Constraint, triggers: names[0] (and [1])
  Behavior behavior = Behavior::None;
  ObjectName new_table_name;
  ColumnChange change = ColumnChange::SetNotNull;
  ExprBox expr;               // SET DEFAULT, TYPE ... USING
  DataType data_type;
  bool set_data_keyword = false;  // SET DATA TYPE instead of TYPE
  bool operator==(const AlterTableOperation&) const = default;
};

struct AlterTable {
  ObjectName name;
  bool if_exists = false;
  bool only = false;
  std::vector<AlterTableOperation> operations;
  bool operator==(const AlterTable&) const = default;
};

struct Drop {
  enum class ObjectType : std::uint8_t {
    Table, View, MaterializedView, Index, Schema, Database, Role, Sequence, Type, User,
    Extension, Domain,
  };
  ObjectType object_type = ObjectType::Table;
  bool temporary = false;
  bool concurrently = false;
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false;
  bool restrict = false;
  bool purge = false;
  std::optional<ObjectName> table;  // DROP INDEX i ON t
  bool operator==(const Drop&) const = default;
};

struct DropTrigger {
  bool if_exists = false;
  ObjectName name;
  std::optional<ObjectName> table;
  AlterTableOperation::Behavior behavior = AlterTableOperation::Behavior::None;
  bool operator==(const DropTrigger&) const = default;
};

struct Truncate {
  struct Target {
    ObjectName name;
    bool only = false;
    bool operator==(const Target&) const = default;
  };
  enum class Identity : std::uint8_t { None, Restart, Continue };
  bool table_keyword = false;
  bool if_exists = false;
  std::vector<Target> tables;
  Identity identity = Identity::None;
  AlterTableOperation::Behavior behavior = AlterTableOperation::Behavior::None;
  std::optional<ExprList> partitions;
  std::optional<Ident> on_cluster;
  bool operator==(const Truncate&) const = default;
};

struct TransactionMode {
  enum class Kind : std::uint8_t { ReadOnly, ReadWrite, Isolation, Deferrable, NotDeferrable };
  enum class Level : std::uint8_t { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
  Kind kind = Kind::ReadWrite;
  Level level = Level::Serializable;
  bool operator==(const TransactionMode&) const = default;
};

enum class TransactionKeyword : std::uint8_t { None, Transaction, Work };

struct StartTransaction {
  bool begin = true;  // BEGIN, or START TRANSACTION
  TransactionKeyword keyword = TransactionKeyword::None;
  Keyword modifier = Keyword::None;  // DEFERRED, IMMEDIATE, EXCLUSIVE
  std::vector<TransactionMode> modes;
  bool operator==(const StartTransaction&) const = default;
};

struct Commit {
  bool end = false;  // END instead of COMMIT
  TransactionKeyword keyword = TransactionKeyword::None;
  std::optional<bool> chain;  // AND CHAIN = true, AND NO CHAIN = false
  bool operator==(const Commit&) const = default;
};

struct Rollback {
  TransactionKeyword keyword = TransactionKeyword::None;
  std::optional<bool> chain;
  std::optional<Ident> savepoint;  // ROLLBACK TO [SAVEPOINT] name
  bool savepoint_keyword = false;
  bool operator==(const Rollback&) const = default;
};

struct Savepoint { Ident name; bool operator==(const Savepoint&) const = default; };

struct ReleaseSavepoint {
  Ident name;
  bool savepoint_keyword = false;
  bool operator==(const ReleaseSavepoint&) const = default;
};

enum class SetScope : std::uint8_t { None, Session, Local, Global };

struct SetTimeZone {  // SET [LOCAL | SESSION] TIME ZONE value
  SetScope scope = SetScope::None;
  ExprBox value;
  bool operator==(const SetTimeZone&) const = default;
};

struct SetVariable {  // SET [scope] name {= | TO} value, ...
  SetScope scope = SetScope::None;
  ObjectName variable;
  bool to_keyword = false;
  ExprList values;
  bool operator==(const SetVariable&) const = default;
};

struct UtilityOption {  // EXPLAIN (name [arg], ...)
  Ident name;
  ExprBox arg;
  bool operator==(const UtilityOption&) const = default;
};

struct Explain {
  enum class Alias : std::uint8_t { Explain, Describe, Desc };
  Alias alias = Alias::Explain;
  bool analyze = false;
  bool verbose = false;
  bool query_plan = false;  // EXPLAIN QUERY PLAN
  bool estimate = false;    // EXPLAIN ESTIMATE
  std::optional<Ident> format;
  bool format_assignment = false;  // FORMAT=JSON
  std::optional<std::vector<UtilityOption>> options;
  Box<Statement> statement;
  bool operator==(const Explain&) const = default;
};

// The EXPLAIN format clause as printed: "FORMAT JSON" or "FORMAT=JSON".
std::string explain_format_text(const Explain& explain);

// Any statement the grammar knows only by its first words (GRANT, COPY,
// CREATE FUNCTION, ...), kept as its tokens.
struct OtherStatement {
  std::vector<Token> tokens;
  bool operator==(const OtherStatement& o) const;
};

struct Statement {
  using Node = std::variant<Query, Insert, Update, Delete, CreateTable, CreateIndex, CreateView,
                            CreateTrigger, AlterTable, Drop, DropTrigger, Truncate, StartTransaction,
                            Commit, Rollback, Savepoint, ReleaseSavepoint, SetTimeZone, SetVariable,
                            Explain, OtherStatement>;
  Node node;

  Statement() = default;
  // From any node kind, moved straight into place (no temporary node).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Statement>)
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit by design
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }

  bool operator==(const Statement&) const = default;
};

// Two token lists are equal when kind, symbol, text, quoting and string kind
// agree (positions and spacing are not part of the tree).
bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b);

}  // namespace roz::sql::parser
