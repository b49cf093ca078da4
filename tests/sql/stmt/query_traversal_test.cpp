#include "sql/stmt/query_traversal.h"

#include <string>

#include <gtest/gtest.h>

namespace roz::sql {
namespace {

Expr col(const char* name) { return Expr::column(name); }

SelectStmt select_of(const char* name) {
  SelectStmt s;
  s.columns.push_back(SelectColumn::ExprItem{col(name), {}});
  return s;
}

SelectQuery query_of(const char* cte, const char* body) {
  SelectQuery q;
  q.ctes.push_back(CteDefinition{"c", {}, SelectBody(select_of(cte))});
  q.body = SelectBody(select_of(body));
  return q;
}

template <class T>
std::string visited(const T& root) {
  std::string out;
  visit_exprs_of(root, [&](const Expr& e) { out += (out.empty() ? "" : " ") + e.as<Expr::Column>().name; });
  return out;
}

TEST(QueryTraversal, OneSelectLevelInClauseOrder) {
  SelectStmt s;
  s.from_subquery = DerivedTable{Box<SelectQuery>(query_of("from_cte", "from_body")), false, "d"};
  s.from_args = std::vector<Expr>{};
  s.from_args->push_back(col("from_arg"));
  s.from_json_table = JsonTableSpec{col("json_source"), "$", {}};
  s.columns.push_back(SelectColumn::AllColumns{});
  s.columns.push_back(SelectColumn::ExprItem{col("item"), std::string("alias")});
  JoinClause j1;
  j1.subquery = DerivedTable{Box<SelectQuery>(query_of("join_cte", "join_body")), true, "l"};
  j1.on_clause = col("on1");
  JoinClause j2;
  j2.table.args = std::vector<Expr>{};
  j2.table.args->push_back(col("join_arg"));
  j2.on_clause = col("on2");
  s.joins.push_back(std::move(j1));
  s.joins.push_back(std::move(j2));
  s.where_clause = col("where");
  s.order_by.push_back(OrderByItem{col("order"), {}, {}, false, {}});
  s.limit = col("limit");
  s.offset = col("offset");
  s.group_by.push_back(col("group"));
  s.having = col("having");
  EXPECT_EQ(visited(s),
            "from_cte from_body from_arg json_source item join_cte join_body on1 join_arg on2 where order limit "
            "offset group having");
}

TEST(QueryTraversal, SetOperationsLeftRightThenTheirOwnClauses) {
  auto compound = [](SelectBody left, SelectBody right, const char* order) {
    CompoundSelect c;
    c.left = Box<SelectBody>(std::move(left));
    c.right = Box<SelectBody>(std::move(right));
    c.order_by.push_back(OrderByItem{col(order), {}, {}, false, {}});
    return SelectBody(std::move(c));
  };
  SelectBody body = compound(compound(SelectBody(select_of("a")), SelectBody(select_of("b")), "o1"),
                             SelectBody(select_of("c")), "o2");
  EXPECT_EQ(visited(body), "a b o1 c o2");

  // A chain of any length is walked without recursion.
  SelectBody chain(select_of("x"));
  for (int i = 0; i < 50000; ++i) chain = compound(std::move(chain), SelectBody(select_of("x")), "x");
  int count = 0;
  visit_exprs_of(chain, [&](const Expr&) { ++count; });
  EXPECT_EQ(count, 1 + 2 * 50000);

  // Data modification anywhere among the operands, also at the end of a
  // long chain, needs the write transaction.
  EXPECT_FALSE(contains_dml(chain));
  EXPECT_TRUE(contains_dml(compound(std::move(chain), SelectBody(InsertStmt{}), "x")));
  EXPECT_TRUE(contains_dml(SelectBody(DeleteStmt{})));
  EXPECT_FALSE(contains_dml(body));
}

TEST(QueryTraversal, StatementsInTheirOrder) {
  InsertStmt insert;
  insert.returning = std::vector<SelectColumn>{};
  insert.returning->push_back(SelectColumn::AllFromNew{});
  insert.returning->push_back(SelectColumn::ExprItem{col("ret"), {}});
  InsertSource::Values values;
  values.rows.emplace_back();
  values.rows[0].push_back(col("v1"));
  values.rows[0].push_back(col("v2"));
  insert.source = std::move(values);
  ConflictAction::DoUpdate update;
  update.assignments.push_back(Assignment{"a", col("set")});
  update.where_clause = col("conflict_where");
  insert.on_conflict = OnConflictClause{std::nullopt, ConflictAction(std::move(update))};
  EXPECT_EQ(visited(Statement(std::move(insert))), "ret v1 v2 set conflict_where");

  InsertStmt from_query;
  from_query.source = InsertSource(Box<SelectQuery>(query_of("cte", "body")));
  EXPECT_EQ(visited(Statement(std::move(from_query))), "cte body");

  UpdateStmt up;
  up.assignments.push_back(Assignment{"a", col("value")});
  up.where_clause = col("where");
  up.returning = std::vector<SelectColumn>{};
  up.returning->push_back(SelectColumn::ExprItem{col("ret"), {}});
  EXPECT_EQ(visited(Statement(std::move(up))), "ret value where");

  DeleteStmt del;
  del.where_clause = col("where");
  Statement explain(Statement::Explain{Box<Statement>(Statement(Statement::Explain{Box<Statement>(Statement(std::move(del))), false})), true});
  EXPECT_EQ(visited(explain), "where");

  EXPECT_EQ(visited(Statement(query_of("cte", "main"))), "cte main");
  EXPECT_EQ(visited(Statement(Statement::Commit{})), "");
}

}  // namespace
}  // namespace roz::sql
