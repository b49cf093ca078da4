#include "sql/eval/volatility.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string found(const Expr& e) { return find_volatile_call(e).value_or("none"); }

TEST(Volatility, CallsByNameAndArguments) {
  EXPECT_EQ(found(bin(col("price"), BinOp::Mul, i(2))), "none");
  EXPECT_EQ(found(bin(col("price"), BinOp::Mul, call("random"))), "random");  // as written
  EXPECT_EQ(found(call("DATE", t("now"))), "DATE");
  EXPECT_EQ(found(call("date", t(" NOW "))), "date");
  EXPECT_EQ(found(call("DATE")), "DATE");
  EXPECT_EQ(found(call("DATE", t("2024-01-01"))), "none");
  EXPECT_EQ(found(call("DATETIME", col("c"))), "none");
  EXPECT_EQ(found(call("AGE", col("a"))), "AGE");
  EXPECT_EQ(found(call("AGE", col("a"), col("b"))), "none");
  EXPECT_EQ(found(call("UPPER", call("Now"))), "Now");
  EXPECT_TRUE(is_volatile_function("AT_TIMEZONE", 2));
  EXPECT_FALSE(is_volatile_function("AGE", 2));
}

SelectQuery select_of(Expr item) {
  SelectStmt select;
  select.columns.push_back(SelectColumn::ExprItem{std::move(item), std::nullopt});
  return SelectQuery{{}, false, SelectBody(Box<SelectStmt>(std::move(select)))};
}

TEST(Volatility, SubqueriesAndWalkOrder) {
  Expr sub = Expr::ScalarSubquery{Box<SelectStmt>([] {
    SelectStmt s;
    s.columns.push_back(SelectColumn::ExprItem{call("NOW"), std::nullopt});
    return s;
  }())};
  EXPECT_EQ(found(bin(std::move(sub), BinOp::Add, call("RANDOM"))), "NOW");
}

TEST(Volatility, StatementOrder) {
  // RETURNING is searched before the VALUES rows.
  InsertStmt insert;
  insert.table = "t";
  insert.source = InsertSource::Values{[] {
    std::vector<std::vector<Expr>> rows(1);
    rows[0].push_back(call("RANDOM"));
    return rows;
  }()};
  std::vector<SelectColumn> returning;
  returning.push_back(SelectColumn::ExprItem{call("NOW"), std::nullopt});
  insert.returning = std::move(returning);
  insert.on_conflict = OnConflictClause{std::nullopt, ConflictAction::DoNothing{}};
  std::optional<std::string> result;
  find_volatile_call_in_statement(Statement(std::move(insert)), result);
  EXPECT_EQ(result, "NOW");

  // An already filled result is kept.
  find_volatile_call_in_statement(Statement(select_of(call("RANDOM"))), result);
  EXPECT_EQ(result, "NOW");

  std::optional<std::string> none;
  UpdateStmt update;
  update.table = "t";
  update.assignments.push_back(Assignment{"a", i(1)});
  find_volatile_call_in_statement(Statement(std::move(update)), none);
  EXPECT_FALSE(none.has_value());

  // EXPLAIN looks through to its statement; DO UPDATE values are searched.
  InsertStmt upsert;
  upsert.table = "t";
  upsert.source = InsertSource::Values{};
  upsert.on_conflict =
      OnConflictClause{std::nullopt, ConflictAction::DoUpdate{[] {
                                                                std::vector<Assignment> a;
                                                                a.push_back(Assignment{"x", call("CLOCK_TIMESTAMP")});
                                                                return a;
                                                              }(),
                                                              std::nullopt}};
  Statement explain = Statement::Explain{Box<Statement>(Statement(std::move(upsert))), false};
  std::optional<std::string> in_explain;
  find_volatile_call_in_statement(explain, in_explain);
  EXPECT_EQ(in_explain, "CLOCK_TIMESTAMP");
}

}  // namespace
}  // namespace roz::sql
