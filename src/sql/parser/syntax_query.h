// The query part of the syntax tree: FROM sources and joins, select items,
// SELECT blocks, set operations, WITH, and the clauses after a query body.
//
// `SetExpr` chains (a UNION b UNION c) grow through the `OperandBox` child
// that `SetExpr::operand()` returns and are compared and destroyed with
// loops, as expression chains are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/parser/syntax_expr.h"

namespace roz::sql::parser {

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

}  // namespace roz::sql::parser
