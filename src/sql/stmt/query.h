// Query records: a query with its WITH clause, its body, SELECT blocks, set
// operations, FROM items, SELECT and RETURNING items, ORDER BY items and
// window specifications.
//
// The records own everything they hold (names, expressions, nested queries)
// and name tables, views and CTEs by string; names are resolved when the
// query runs. A query's own ORDER BY, LIMIT and OFFSET sit in its
// `SelectStmt` when the body is one block and in its `CompoundSelect` when it
// is a set operation; set-operation chains nest through the operands. A
// data-modifying body (INSERT, UPDATE or DELETE in query position) never
// carries ORDER BY, LIMIT or OFFSET and never occurs inside an expression.
// Field order is rendering order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/stmt/expr.h"
#include "sql/stmt/record_traits.h"
#include "sql/types/data_type.h"

namespace roz::sql {

struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;
struct SelectStmt;
struct CompoundSelect;
struct SelectQuery;
struct CteDefinition;
struct DerivedTable;
struct JsonTableSpec;

ROZ_ENUM(SetOperator, Union, Intersect, Except);
ROZ_ENUM(JoinType, Inner, Cross, Left, Right, FullOuter);
// The converter refuses GROUPS frames.
ROZ_ENUM(WindowFrameUnits, Rows, Range, Groups);

// The body of a query or of a CTE.
struct SelectBody : SumAccess<SelectBody> {
  using Node = std::variant<Box<SelectStmt>, Box<CompoundSelect>, Box<InsertStmt>, Box<UpdateStmt>, Box<DeleteStmt>>;
  Node node;
  ROZ_SUM(Select, Compound, Insert, Update, Delete);
  ROZ_SUM_CONSTRUCTORS(SelectBody);

  bool is_data_modifying() const noexcept { return node.index() >= 2; }
};

struct SelectQuery {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
  SelectBody body;
  ROZ_RECORD(SelectQuery, ctes, recursive, body);
};

struct CteDefinition {
  std::string name;
  std::vector<std::string> column_aliases;
  SelectBody body;
  ROZ_RECORD(CteDefinition, name, column_aliases, body);
};

struct OrderByItem {
  Expr expr;
  // Sort by the output column of this name (ASCII case ignored when run).
  std::optional<std::string> output_name;
  // ORDER BY n, stored as n - 1.
  std::optional<std::uint64_t> output_ordinal;
  bool descending = false;
  std::optional<bool> nulls_first;
  ROZ_RECORD(OrderByItem, expr, output_name, output_ordinal, descending, nulls_first);
};

// One item of a SELECT or RETURNING list.
struct SelectColumn : SumAccess<SelectColumn> {
  struct AllColumns {
    ROZ_KIND_UNIT();
  };
  struct AllFromOld {
    ROZ_KIND_UNIT();
  };
  struct AllFromNew {
    ROZ_KIND_UNIT();
  };
  struct ExprItem {
    Expr expr;
    std::optional<std::string> alias;
    ROZ_KIND(expr, alias);
  };
  using Node = std::variant<AllColumns, AllFromOld, AllFromNew, ExprItem>;
  Node node;
  ROZ_SUM(AllColumns, AllFromOld, AllFromNew, Expr);
  ROZ_SUM_CONSTRUCTORS(SelectColumn);
};

// A subquery in FROM, with its own WITH clause.
struct DerivedTable {
  Box<SelectQuery> query;
  bool lateral = false;
  std::string alias;
  ROZ_RECORD(DerivedTable, query, lateral, alias);
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  // Present for a table function call.
  std::optional<std::vector<Expr>> args;
  ROZ_RECORD(TableRef, name, alias, args);
};

// One source after the first. `from_item` marks the first source of a
// further FROM list item (written after a comma; its `Cross` join carries
// no ON as written): the joins up to the next such source belong to that
// item, whose ON conditions read its own sources alone. An explicit CROSS
// JOIN continues the item it stands in.
struct JoinClause {
  JoinType join_type = JoinType::Inner;
  TableRef table;
  OptBox<DerivedTable> subquery;
  std::optional<Expr> on_clause;
  bool from_item = false;
  ROZ_RECORD(JoinClause, join_type, table, subquery, on_clause, from_item);
};

struct JsonTableColumn : SumAccess<JsonTableColumn> {
  // The first kind of a sum takes no member initializers: the variant must
  // see it default-constructible before the sum is complete. Value
  // initialization (the variant's, and `Named{}`) clears `exists`.
  struct Named {
    std::string name;
    DataType ty;
    std::string path;
    bool exists;
    ROZ_KIND(name, ty, path, exists);
  };
  struct Ordinality {
    std::string name;
    ROZ_KIND(name);
  };
  struct Nested {
    std::string path;
    std::vector<JsonTableColumn> columns;
    ROZ_KIND(path, columns);
  };
  using Node = std::variant<Named, Ordinality, Nested>;
  Node node;
  ROZ_SUM(Named, Ordinality, Nested);
  ROZ_SUM_CONSTRUCTORS(JsonTableColumn);
};

struct JsonTableSpec {
  Expr source;
  std::string root_path;
  std::vector<JsonTableColumn> columns;
  ROZ_RECORD(JsonTableSpec, source, root_path, columns);
};

// One SELECT block; also the whole of every subquery inside an expression.
struct SelectStmt {
  std::vector<SelectColumn> columns;
  // The first FROM item's name; empty without a FROM clause.
  std::string from;
  std::optional<std::string> from_alias;
  OptBox<DerivedTable> from_subquery;
  // Present when the first FROM item is a table function call.
  std::optional<std::vector<Expr>> from_args;
  OptBox<JsonTableSpec> from_json_table;
  std::vector<JoinClause> joins;
  bool distinct = false;
  std::optional<Expr> where_clause;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  ROZ_RECORD(SelectStmt, columns, from, from_alias, from_subquery, from_args, from_json_table, joins, distinct,
             where_clause, order_by, limit, offset, group_by, having);
};

struct CompoundSelect {
  SetOperator op = SetOperator::Union;
  bool all = false;
  Box<SelectBody> left;
  Box<SelectBody> right;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  ROZ_RECORD(CompoundSelect, op, all, left, right, order_by, limit, offset);
};

struct WindowFrameBound : SumAccess<WindowFrameBound> {
  struct UnboundedPreceding {
    ROZ_KIND_UNIT();
  };
  struct Preceding {
    Box<Expr> offset;
    ROZ_KIND_TUPLE(offset);
  };
  struct CurrentRow {
    ROZ_KIND_UNIT();
  };
  struct Following {
    Box<Expr> offset;
    ROZ_KIND_TUPLE(offset);
  };
  struct UnboundedFollowing {
    ROZ_KIND_UNIT();
  };
  using Node = std::variant<UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing>;
  Node node;
  ROZ_SUM(UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing);
  ROZ_SUM_CONSTRUCTORS(WindowFrameBound);
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start;
  WindowFrameBound end;
  ROZ_RECORD(WindowFrame, units, start, end);
};

// The OVER clause of a window call.
struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
  ROZ_RECORD(WindowSpec, partition_by, order_by, frame);
};

struct Expr::WindowFunction {
  std::string name;
  std::vector<Expr> args;
  WindowSpec spec;
  ROZ_KIND(name, args, spec);
};

// Calls `visit(Expr&)` on every expression of a window call: arguments,
// PARTITION BY, ORDER BY, frame offsets, in that order. `visit` returns a
// `std::expected<void, E>`; the first error ends the walk and is returned.
template <class F>
auto for_each_window_expr(Expr::WindowFunction& w, F&& visit) -> decltype(visit(std::declval<Expr&>())) {
  auto& [name, args, window] = w;
  for (Expr& arg : args) {
    if (auto done = visit(arg); !done) return done;
  }
  for (Expr& key : window.partition_by) {
    if (auto done = visit(key); !done) return done;
  }
  for (OrderByItem& item : window.order_by) {
    if (auto done = visit(item.expr); !done) return done;
  }
  if (!window.frame) return {};
  for (WindowFrameBound* bound : {&window.frame->start, &window.frame->end}) {
    Expr* offset = nullptr;
    if (auto* p = bound->get_if<WindowFrameBound::Preceding>()) offset = p->offset.get();
    if (auto* f = bound->get_if<WindowFrameBound::Following>()) offset = f->offset.get();
    if (offset == nullptr) continue;
    if (auto done = visit(*offset); !done) return done;
  }
  return {};
}

}  // namespace roz::sql

// The data-modifying bodies complete `SelectBody`.
#include "sql/stmt/dml.h"  // IWYU pragma: export
