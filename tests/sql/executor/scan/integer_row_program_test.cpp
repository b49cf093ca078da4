#include "sql/executor/scan/integer_row_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/executor/scan_fixture.h"
#include "sql/schema/stored_row.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

// id INTEGER key, a and b INTEGER, s TEXT, c INTEGER added later with a
// DEFAULT (rows of width 3 predate it).
TableSchema numbers() {
  return table_of("t",
                  {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                   column("s", ValueKind::Text), with_default(column("c", ValueKind::Integer), "7")},
                  {0});
}

std::optional<IntegerRowProgram> program_of(const FilterNode& node, const TableSchema& table,
                                            std::span<const Value> params) {
  const FilterNode* root = &node;
  return IntegerRowProgram::compile(std::span<const FilterNode* const>(&root, 1), table, params);
}

TEST(IntegerRowProgram, CompilesOnlyIntegerShapes) {
  const TableSchema t = numbers();
  const auto resolver = t.resolver();
  const std::vector<Value> params = {Value::integer(3), Value::text("x")};
  struct Case {
    const char* where;
    bool compiles;
  };
  const Case cases[] = {
      {"a + b * 2 > $1", true},     {"NOT (a < 3 OR b IS NULL)", true}, {"-a - id = c", true},
      {"a < 3 AND TRUE", true},     {"a / 2 > 1", false},               {"s = 'x'", false},
      {"a + $2 > 1", false},        {"a > $3", false},                  {"(a < 1) + 1 > 0", false},
      {"(a < 1) = (b < 1)", false}, {"a + 1.5 > 2", false},             {"a > NULL OR NULL", true},
      {"id % 2 = 0", true},         {"a % $1 > b", true},               {"a % b = 0", false},
      {"a % 0 = 0", false},         {"a % NULL IS NULL", false},
  };
  for (const Case& c : cases) {
    const Expr where = where_of(c.where);
    const FilterNode node = compile_filter_node(where, *resolver);
    EXPECT_EQ(program_of(node, t, params).has_value(), c.compiles) << c.where;
  }
}

// Random integer and truth expressions over random rows: every row the
// program computes gives the value or the error the evaluator gives over
// the decoded row; only rows it cannot read on their bytes are declined.
TEST(IntegerRowProgram, AgreesWithTheEvaluator) {
  std::mt19937_64 rng(test::storage_seed("IntegerRowProgram.AgreesWithTheEvaluator"));
  const TableSchema t = numbers();
  const auto resolver = t.resolver();
  auto pick = [&](std::initializer_list<const char*> list) { return std::string(list.begin()[rng() % list.size()]); };
  std::function<std::string(int)> integer_expr;
  std::function<std::string(int)> truth_expr;
  integer_expr = [&](int depth) -> std::string {
    if (depth <= 0 || rng() % 3 == 0) {
      return pick({"a", "b", "c", "id", "$1", "2", "(-3)", "9223372036854775807", "4611686018427387904"});
    }
    if (rng() % 6 == 0) return "(- " + integer_expr(depth - 1) + ")";
    if (rng() % 5 == 0) return "(" + integer_expr(depth - 1) + " % " + pick({"2", "7", "9223372036854775807"}) + ")";
    return "(" + integer_expr(depth - 1) + pick({" + ", " - ", " * "}) + integer_expr(depth - 1) + ")";
  };
  truth_expr = [&](int depth) -> std::string {
    switch (depth <= 0 ? 0 : rng() % 5) {
      case 0: return "(" + integer_expr(2) + pick({" = ", " <> ", " < ", " <= ", " > ", " >= "}) + integer_expr(2) + ")";
      case 1: return "(" + truth_expr(depth - 1) + pick({" AND ", " OR "}) + truth_expr(depth - 1) + ")";
      case 2: return "(NOT " + truth_expr(depth - 1) + ")";
      case 3: return "(" + integer_expr(1) + pick({" IS NULL", " IS NOT NULL"}) + ")";
      default: return pick({"TRUE", "FALSE"});
    }
  };
  auto random_integer = [&]() -> Value {
    switch (rng() % 5) {
      case 0: return Value();
      case 1: return Value::integer(std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 3));
      case 2: return Value::integer(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng() % 3));
      default: return Value::integer(static_cast<std::int64_t>(rng() % 21) - 10);
    }
  };
  int computed = 0;
  int errors = 0;
  for (int round = 0; round < test::rounds(3000); ++round) {
    const bool integer_root = rng() % 2 == 0;
    const std::string text = integer_root ? integer_expr(3) : truth_expr(3);
    const Expr where = where_of(text);
    const FilterNode node = compile_filter_node(where, *resolver);
    const std::vector<Value> params = {random_integer()};
    const auto program = program_of(node, t, params);
    ASSERT_TRUE(program.has_value()) << text;

    // Keys of every encoded width, both signs, near the widths' edges.
    const int shift = static_cast<int>(rng() % 64);
    // Unsigned until the cast, so nothing here overflows.
    std::uint64_t bits = rng() >> shift;
    bits += rng() % 3;
    bits -= rng() % 2;
    const auto wide = static_cast<std::int64_t>(bits);
    const bool negate = rng() % 2 == 1 && wide != std::numeric_limits<std::int64_t>::min();
    const std::int64_t small = static_cast<std::int64_t>(rng() % 100) - 50;
    const std::int64_t id = rng() % 3 == 0 ? (negate ? -wide : wide) : small;
    Row row = {Value::integer(id), random_integer(), random_integer(), Value::text("s"), random_integer()};
    // A REAL where an INTEGER column is declared (a non-strict table keeps
    // what it is given), and rows from before c existed.
    const bool real_cell = rng() % 8 == 0;
    if (real_cell) row[1 + rng() % 2] = Value::real(1.5);
    const std::size_t width = rng() % 6 == 0 ? 3 : SIZE_MAX;
    const auto key = stored_key(t, row);
    const auto value = stored_value(t, row, width);

    Value got;
    auto result = program->eval(key, value, std::span<Value>(&got, 1));
    auto decoded = decode_table_row(t, key, value, nullptr);
    ASSERT_TRUE(decoded.has_value());
    EvalContext context;
    context.resolver = resolver.get();
    context.row = *decoded;
    context.params = params;
    auto expected = eval_filter_node(node, context);
    SCOPED_TRACE(text + " over " + shown(*decoded) + " with $1 = " + show(params[0]));
    // The integers-only form: the same value or error for an INTEGER root,
    // declined for a truth value (before computing it) and for NULL.
    std::int64_t integer = 0;
    auto integers = program->eval_integers(key, value, std::span<std::int64_t>(&integer, 1));
    if (!integer_root || (result && (!*result || got.is_null()))) {
      EXPECT_TRUE(integers.has_value() && !*integers);
    } else if (!result) {
      ASSERT_FALSE(integers.has_value());
      EXPECT_EQ(integers.error().message(), result.error().message());
    } else {
      ASSERT_TRUE(integers.has_value() && *integers);
      EXPECT_EQ(integer, got.as_integer());
    }
    // The verdict form: the scan filters' truth of the same value, or the
    // same error.
    auto verdict = program->accepts(key, value);
    if (!result) {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().message(), result.error().message());
    } else if (!*result) {
      EXPECT_TRUE(verdict.has_value() && !verdict->has_value());
    } else {
      ASSERT_TRUE(verdict.has_value() && verdict->has_value());
      EXPECT_EQ(**verdict, filter_accepts(got));
    }
    if (!result) {
      ASSERT_FALSE(expected.has_value());
      EXPECT_EQ(result.error().message(), expected.error().message());
      ++errors;
      continue;
    }
    if (!*result) {
      // Declined: only rows holding a REAL or predating c.
      EXPECT_TRUE(real_cell || width == 3);
      continue;
    }
    ++computed;
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    EXPECT_EQ(got.kind(), expected->kind());
    EXPECT_TRUE(got.is_null() ? expected->is_null() : got.eq(*expected)) << show(got) << " vs " << show(*expected);
  }
  EXPECT_GT(computed, 100);
  EXPECT_GT(errors, 10);
}

}  // namespace
}  // namespace roz::sql
