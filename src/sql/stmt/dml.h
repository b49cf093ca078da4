// The payload records of INSERT, UPDATE and DELETE, held by those statements
// and by the data-modifying bodies of queries.
//
// They own everything they hold and name their target table by string. A
// RETURNING list is absent without a RETURNING clause and never empty with
// one; no RETURNING item and no DO UPDATE assignment or WHERE holds a
// subquery (the converter refuses them). In DO UPDATE, `excluded.col` is a
// `QualifiedColumn` with table "excluded", the proposed row. Field order is
// rendering order.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/stmt/query.h"
#include "sql/stmt/record_traits.h"

namespace roz::sql {

// One `column = value` of a SET list.
struct Assignment {
  std::string column;
  Expr value;
  ROZ_PAIR(column, value);
};

struct InsertSource : SumAccess<InsertSource> {
  // VALUES (...), (...): the rows in written order.
  struct Values {
    std::vector<std::vector<Expr>> rows;
    ROZ_KIND_TUPLE(rows);
  };
  using Node = std::variant<Values, Box<SelectQuery>>;
  Node node;
  ROZ_SUM(Values, Select);
  ROZ_SUM_CONSTRUCTORS(InsertSource);
};

struct ConflictTarget : SumAccess<ConflictTarget> {
  struct Columns {
    std::vector<std::string> columns;
    ROZ_KIND_TUPLE(columns);
  };
  struct Constraint {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  using Node = std::variant<Columns, Constraint>;
  Node node;
  ROZ_SUM(Columns, Constraint);
  ROZ_SUM_CONSTRUCTORS(ConflictTarget);
};

struct ConflictAction : SumAccess<ConflictAction> {
  struct DoNothing {
    ROZ_KIND_UNIT();
  };
  struct DoUpdate {
    std::vector<Assignment> assignments;
    std::optional<Expr> where_clause;
    ROZ_KIND(assignments, where_clause);
  };
  using Node = std::variant<DoNothing, DoUpdate>;
  Node node;
  ROZ_SUM(DoNothing, DoUpdate);
  ROZ_SUM_CONSTRUCTORS(ConflictAction);
};

struct OnConflictClause {
  // Absent for a bare ON CONFLICT.
  std::optional<ConflictTarget> target;
  ConflictAction action;
  ROZ_RECORD(OnConflictClause, target, action);
};

struct InsertStmt {
  std::string table;
  // Empty when no column list was written.
  std::vector<std::string> columns;
  InsertSource source;
  std::optional<OnConflictClause> on_conflict;
  std::optional<std::vector<SelectColumn>> returning;
  ROZ_RECORD(InsertStmt, table, columns, source, on_conflict, returning);
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> assignments;
  std::optional<Expr> where_clause;
  std::optional<std::vector<SelectColumn>> returning;
  ROZ_RECORD(UpdateStmt, table, assignments, where_clause, returning);
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
  std::optional<std::vector<SelectColumn>> returning;
  ROZ_RECORD(DeleteStmt, table, where_clause, returning);
};

}  // namespace roz::sql
