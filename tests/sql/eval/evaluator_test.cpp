#include "sql/eval/evaluator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "sql/datetime/civil.h"
#include "sql/eval/session_cells.h"
#include "sql/eval/trigger_rows.h"
#include "sql/schema/table_schema.h"

namespace roz::sql {
namespace {

using namespace testing;

// One row (x INTEGER, name TEXT COLLATE NOCASE, s TEXT) = (5, 'A', 'b').
struct RowFixture {
  ColumnResolver resolver;
  Row row{Value::integer(5), Value::text("A"), Value::text("b")};
  EvalContext context;

  RowFixture() {
    resolver.add_column("x", Collation::Binary);
    resolver.add_column("name", Collation::NoCase);
    resolver.add_column("s", Collation::Binary);
    context.resolver = &resolver;
    context.row = row;
  }
  std::string operator()(const Expr& e) const { return show(evaluate(e, context)); }
};

TEST(Evaluator, NullTestsDistinctnessAndCoalesce) {
  RowFixture eval;
  EXPECT_EQ(eval(is_null(null_())), "TRUE");
  EXPECT_EQ(eval(is_not_null(null_())), "FALSE");
  EXPECT_EQ(eval(distinct_from(null_(), null_())), "FALSE");
  EXPECT_EQ(eval(distinct_from(i(1), null_())), "TRUE");
  EXPECT_EQ(eval(distinct_from(col("name"), t("a"), true)), "TRUE");  // NOCASE column
  EXPECT_EQ(eval(distinct_from(col("s"), t("B"), true)), "FALSE");
  EXPECT_EQ(eval(coalesce(list(null_(), i(2), bin(i(1), BinOp::Div, i(0))))), "2");  // later items never run
  EXPECT_EQ(eval(coalesce(list(null_(), null_()))), "NULL");
  EXPECT_EQ(eval(coalesce({})), "NULL");
}

// Both operands of AND and OR are evaluated, also when the left one decides.
TEST(Evaluator, NoShortCircuit) {
  const std::string cast_error = "ERR invalid value: cannot cast 'abc' to INTEGER";
  auto failing_eq = [] { return bin(cast(t("abc"), ValueKind::Integer), BinOp::Eq, i(1)); };
  EXPECT_EQ(eval_show(bin(b(false), BinOp::And, failing_eq())), cast_error);
  EXPECT_EQ(eval_show(bin(b(true), BinOp::Or, failing_eq())), cast_error);
  // Left to right: the first failure is the one reported.
  EXPECT_EQ(eval_show(bin(bin(i(1), BinOp::Div, i(0)), BinOp::And, failing_eq())), "ERR division by zero");
}

TEST(Evaluator, InAndBetweenThreeValued) {
  struct Case {
    Expr expr;
    std::string expected;
  };
  Case cases[] = {
      {in_list(i(1), list(i(2), null_())), "NULL"},
      {in_list(i(1), list(i(1), null_())), "TRUE"},
      {in_list(i(1), list(i(2), null_()), true), "NULL"},
      {in_list(i(1), list(i(2), i(3)), true), "TRUE"},
      {in_list(null_(), {}), "FALSE"},
      {in_list(null_(), {}, true), "TRUE"},
      {in_list(null_(), list(i(1))), "NULL"},
      {in_list(i(2), list(i(1), i(2), bin(i(1), BinOp::Div, i(0)))), "TRUE"},  // stops at the match
      {in_list(i(3), list(i(1), bin(i(1), BinOp::Div, i(0)))), "ERR division by zero"},
      {in_list(col("name"), list(t("a"))), "TRUE"},  // NOCASE column
      {in_list(col("s"), list(t("B"))), "FALSE"},
      {between(i(5), i(1), null_()), "NULL"},
      {between(i(0), i(1), null_()), "FALSE"},
      {between(i(0), i(1), null_(), true), "TRUE"},
      {between(i(5), null_(), i(1)), "FALSE"},
      {between(i(5), null_(), i(9)), "NULL"},
      {between(null_(), i(1), i(9)), "NULL"},
      {between(i(5), i(1), i(9)), "TRUE"},
      {between(i(5), i(1), i(9), true), "FALSE"},
      {between(col("name"), t("a"), t("a")), "TRUE"},  // both bounds collated
      {between(t("b"), i(1), t("c")), "TRUE"},          // mixed kinds compare by kind order
  };
  RowFixture eval;
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(eval(cases[k].expr), cases[k].expected) << "case " << k;
}

TEST(Evaluator, QuantifiedComparisons) {
  struct Case {
    Expr expr;
    std::string expected;
  };
  auto any = [](Expr l, Expr r) { return quantified(std::move(l), BinOp::Eq, Quantifier::Any, std::move(r)); };
  auto all = [](Expr l, BinOp op, Expr r) { return quantified(std::move(l), op, Quantifier::All, std::move(r)); };
  Case cases[] = {
      {any(i(1), array()), "FALSE"},
      {all(i(1), BinOp::Eq, array()), "TRUE"},
      {any(null_(), array()), "FALSE"},
      {all(null_(), BinOp::Eq, array()), "TRUE"},
      {any(null_(), array(i(1))), "NULL"},
      {any(i(1), array(i(2), null_())), "NULL"},
      {any(i(1), array(null_(), i(1))), "TRUE"},
      {all(i(1), BinOp::Lt, array(i(2), null_())), "NULL"},
      {all(i(1), BinOp::Lt, array(i(2), null_(), i(0))), "FALSE"},
      {all(i(1), BinOp::Lt, array(i(2), i(3))), "TRUE"},
      {any(i(1), null_()), "NULL"},
      {any(i(1), i(5)), "ERR type mismatch: expected ARRAY, got INTEGER"},
      {quantified(i(1), BinOp::Add, Quantifier::Any, array(i(1))), "ERR unsupported: ANY/ALL comparison op Add"},
      {any(col("name"), array(t("x"), t("a"))), "TRUE"},  // the column's NOCASE applies
  };
  RowFixture eval;
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(eval(cases[k].expr), cases[k].expected) << "case " << k;
}

TEST(Evaluator, CaseArms) {
  EXPECT_EQ(eval_show(case_(std::nullopt, [] {
              std::vector<std::pair<Expr, Expr>> arms;
              arms.emplace_back(r(0.0), t("a"));
              return arms;
            }(), t("b"))),
            "'a'");  // a REAL condition counts as true
  auto searched = [](Expr when) {
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(std::move(when), t("a"));
    return case_(std::nullopt, std::move(arms), t("b"));
  };
  EXPECT_EQ(eval_show(searched(i(0))), "'b'");
  EXPECT_EQ(eval_show(searched(i(7))), "'a'");
  EXPECT_EQ(eval_show(searched(b(false))), "'b'");
  EXPECT_EQ(eval_show(searched(t(""))), "'a'");
  {
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(null_(), t("a"));
    EXPECT_EQ(eval_show(case_(std::nullopt, std::move(arms))), "NULL");
  }
  {
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(null_(), i(1));
    EXPECT_EQ(eval_show(case_(null_(), std::move(arms), i(2))), "2");
  }
  {
    // Arms after the taken one and results of untaken arms never run.
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(i(1), bin(i(1), BinOp::Div, i(0)));
    arms.emplace_back(i(2), t("two"));
    arms.emplace_back(bin(i(1), BinOp::Div, i(0)), t("never"));
    EXPECT_EQ(eval_show(case_(i(2), std::move(arms))), "'two'");
  }
  {
    RowFixture eval;
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(t("a"), t("matched"));
    EXPECT_EQ(eval(case_(col("name"), std::move(arms), t("no"))), "'matched'");
  }
}

TEST(Evaluator, ParametersAndColumns) {
  const Row params{Value::integer(10), Value::text("p2")};
  RowFixture fixture;
  fixture.context.params = params;
  EXPECT_EQ(fixture(param(2)), "'p2'");
  EXPECT_EQ(fixture(param(3)), "ERR parameter count mismatch: expected 3, got 2");
  EXPECT_EQ(fixture(param(0)), "ERR parameter count mismatch: expected 0, got 2");
  // Without parameters of its own, the context reads the statement's.
  {
    StatementScope statement;
    ASSERT_TRUE(statement.install(std::nullopt, std::nullopt, params).has_value());
    EXPECT_EQ(eval_show(param(1)), "10");
  }
  EXPECT_EQ(eval_show(param(1)), "ERR parameter count mismatch: expected 1, got 0");

  EXPECT_EQ(fixture(col("x")), "5");
  EXPECT_EQ(fixture(col("nope")), "ERR column 'nope' not found");
  EXPECT_EQ(fixture(qcol("t", "x")), "5");
  EXPECT_EQ(fixture(collate(col("s"), Collation::NoCase)), "'b'");
  EXPECT_EQ(fixture(bin(collate(col("s"), Collation::NoCase), BinOp::Eq, t("B"))), "TRUE");
}

TEST(Evaluator, RefusedNodes) {
  EXPECT_EQ(eval_show(Expr::Exists{Box<SelectStmt>(SelectStmt{}), false}),
            "ERR unsupported: subquery not materialized (internal error)");
  Expr over_subquery = Expr::Quantified{Box<Expr>(i(1)), BinOp::Eq, Quantifier::Any,
                                        Expr::QuantifiedRight{Box<SelectStmt>(SelectStmt{})}};
  EXPECT_EQ(eval_show(over_subquery), "ERR unsupported: ANY/ALL subquery not materialized (internal error)");
  EXPECT_EQ(eval_show(Expr::CountStar{}), "ERR unsupported: COUNT(*) in non-aggregate context");
  EXPECT_EQ(eval_show(Expr::InputRef{3, std::nullopt}),
            "ERR plan error: internal input slot 3 is outside the execution row");
}

struct FakeSlots final : SlotSource {
  std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t slot, const EvalContext&) const override {
    if (slot == 7) return Value::text("computed");
    return std::optional<Value>();
  }
};

TEST(Evaluator, SlotSourceAndCancellation) {
  const Row row{Value::integer(1)};
  json::CancelFlag flag{false};
  EvalContext context;
  context.row = row;
  context.cancel = &flag;
  FakeSlots slots;
  const EvalFrame frame(context, &slots);
  EXPECT_EQ(show(evaluate(Expr::InputRef{7, std::nullopt}, frame)), "'computed'");
  EXPECT_EQ(show(evaluate(Expr::InputRef{0, std::nullopt}, frame)), "1");  // no value: read from the row
  flag = true;
  EXPECT_EQ(show(evaluate(Expr::InputRef{0, std::nullopt}, frame)), "ERR the operation was cancelled");
}

TEST(Evaluator, ExcludedAndTriggerRows) {
  ColumnResolver table;
  table.add_column("x", Collation::Binary);
  table.add_column("y", Collation::Binary);
  const Row proposed{Value::integer(1), Value::integer(2)};
  const Row old_row{Value::integer(8), Value::integer(9)};
  EvalContext context;
  context.excluded_resolver = &table;
  context.excluded_row = proposed;
  context.trigger_resolver = &table;
  context.old_row = std::span<const Value>(old_row);
  EXPECT_EQ(show(evaluate(qcol("excluded", "y"), context)), "2");
  EXPECT_EQ(show(evaluate(qcol("EXCLUDED", "Y"), context)), "2");
  EXPECT_EQ(show(evaluate(qcol("excluded", "z"), context)), "ERR column 'z' not found");
  EXPECT_EQ(show(evaluate(qcol("old", "y"), context)), "9");
  EXPECT_EQ(show(evaluate(qcol("new", "y"), context)), "NULL");  // no NEW row

  // Without trigger parts in the context, the running trigger's rows answer.
  ColumnDef a;
  a.name = "a";
  auto rows = TriggerRowContext::make({}, std::nullopt, {a}, Row{Value::text("fresh")});
  EXPECT_EQ(eval_show(qcol("new", "a")), "ERR column 'new.a' not found");
  {
    TriggerRowScope scope(rows);
    EXPECT_EQ(eval_show(qcol("NEW", "a")), "'fresh'");
    EXPECT_EQ(eval_show(qcol("old", "a")), "ERR column 'a' not found");
    EXPECT_EQ(eval_show(qcol("new", "b")), "ERR column 'b' not found");
  }
  EXPECT_EQ(current_trigger_rows(), nullptr);
}

// The session scope is installed for one evaluation and restored on every
// way out, errors included; evaluations under the same context inside it
// do not install it again.
TEST(Evaluator, SessionScopeRestoresCells) {
  const TimeZone kolkata = *resolve_time_zone("Asia/Kolkata");
  // 1969-12-31 20:00 UTC is 1970-01-01 01:30 in Kolkata: the local date is
  // the zone's, not UTC's.
  DateTimeContextScope clock(DateTimeContext{-14'400'000'000, std::nullopt, std::nullopt});
  EvalContext context;
  context.session_zone = &kolkata;
  ASSERT_EQ(current_eval_context(), nullptr);
  ASSERT_FALSE(current_datetime_context().session_zone.has_value());

  EXPECT_EQ(show(evaluate(bin(i(1), BinOp::Div, i(0)), context)), "ERR division by zero");
  EXPECT_EQ(current_eval_context(), nullptr);
  EXPECT_FALSE(current_datetime_context().session_zone.has_value());
  EXPECT_FALSE(json_session_scope().has_value());
  // The zone reaches the date/time functions.
  EXPECT_EQ(show(evaluate(call("LOCALTIMESTAMP"), context)), "TIMESTAMP(1970-01-01 01:30:00)");
  EXPECT_EQ(eval_show(call("LOCALTIMESTAMP")), "TIMESTAMP(1969-12-31 20:00:00)");

  // The scope is visible to what the evaluation calls.
  struct Probe final : SlotSource {
    mutable std::optional<JsonSessionScope> seen;
    mutable const EvalContext* context = nullptr;
    std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t, const EvalContext&) const override {
      seen = json_session_scope();
      context = current_eval_context();
      return Value::integer(1);
    }
  } probe;
  const EvalFrame frame(context, &probe);
  ASSERT_TRUE(evaluate(bin(Expr::InputRef{0, std::nullopt}, BinOp::Add, i(1)), frame).has_value());
  ASSERT_TRUE(probe.seen.has_value());
  EXPECT_EQ(probe.seen->local_date, 0);  // 1970-01-01 in Kolkata
  EXPECT_EQ(probe.seen->zone.name(), "Asia/Kolkata");
  EXPECT_EQ(probe.context, &context);
  EXPECT_EQ(current_eval_context(), nullptr);
}

// A fixed clock outside the TIMESTAMP range is refused when it is set, not
// when an evaluation reads it.
TEST(Evaluator, StatementClockIsCheckedWhenSet) {
  EXPECT_TRUE(validate_statement_clock(kMaxTimestampMicros).has_value());
  EXPECT_TRUE(validate_statement_clock(kMinTimestampMicros).has_value());
  EXPECT_EQ(validate_statement_clock(kMaxTimestampMicros + 1).error().message(),
            "invalid value: SQL statement clock must be a valid timestamp");
  EXPECT_FALSE(validate_statement_clock(kMinTimestampMicros - 1).has_value());

  const Row params{Value::integer(1)};
  StatementScope refused;
  EXPECT_FALSE(refused.install(std::nullopt, std::numeric_limits<std::int64_t>::max(), params).has_value());
  EXPECT_FALSE(current_datetime_context().statement_clock.has_value());  // nothing installed
  EXPECT_TRUE(statement_parameters().empty());
  {
    const TimeZone utc = TimeZone::utc();
    StatementScope statement;
    ASSERT_TRUE(statement.install(utc, 86'400'000'000, params).has_value());
    EXPECT_EQ(current_datetime_context().statement_clock, 86'400'000'000);
    EXPECT_EQ(json_session_scope()->local_date, 1);
    EXPECT_EQ(statement_parameters().size(), 1u);
  }
  EXPECT_FALSE(current_datetime_context().statement_clock.has_value());
  EXPECT_FALSE(json_session_scope().has_value());
}

TEST(Evaluator, LongChainsAndDeepNesting) {
  // A left-deep chain is walked without recursion.
  Expr chain = i(0);
  for (int k = 0; k < 200'000; ++k) chain = bin(std::move(chain), BinOp::Add, i(1));
  EXPECT_EQ(eval_show(chain), "200000");
  // Other nesting fails cleanly past the limit instead of exhausting the stack.
  Expr nested = b(true);
  for (std::size_t k = 0; k < kMaxEvalDepth + 10; ++k) nested = not_(std::move(nested));
  EXPECT_EQ(eval_show(nested),
            "ERR unsupported: expression nested more than " + std::to_string(kMaxEvalDepth) + " levels deep");
  // Just below the limit every kind of nesting still evaluates.
  Expr nots = b(true);
  for (std::size_t k = 1; k < kMaxEvalDepth; ++k) nots = not_(std::move(nots));
  EXPECT_EQ(eval_show(nots), "FALSE");
  Expr calls = i(-3);
  for (std::size_t k = 1; k < kMaxEvalDepth; ++k) calls = call("ABS", std::move(calls));
  EXPECT_EQ(eval_show(calls), "3");
  Expr cases = i(1);
  for (std::size_t k = 1; k < kMaxEvalDepth; ++k) {
    std::vector<std::pair<Expr, Expr>> arms;
    arms.emplace_back(b(true), std::move(cases));
    cases = case_(std::nullopt, std::move(arms));
  }
  EXPECT_EQ(eval_show(cases), "1");
}

TEST(Evaluator, ProjectRowValues) {
  ColumnResolver resolver;
  resolver.add_column("a", Collation::Binary);
  const Row row{Value::integer(4)};
  std::vector<ProjectionItem> items;
  items.emplace_back(std::uint16_t{0});
  items.emplace_back(bin(col("a"), BinOp::Mul, i(2)));
  auto out = project_row_values(items, row, resolver, nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(show((*out)[0]), "4");
  EXPECT_EQ(show((*out)[1]), "8");
  items.emplace_back(col("b"));
  EXPECT_EQ(project_row_values(items, row, resolver, nullptr).error().message(), "column 'b' not found");
}

}  // namespace
}  // namespace roz::sql
