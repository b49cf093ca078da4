#include "sql/executor/scan/aggregate_accumulator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/encoding/row_format.h"
#include "sql/executor/executor_fixture.h"

namespace roz::sql {
namespace {

using testing::show;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One argument: an owned value, or (`stored`) the same value read from the
// bytes of a stored row.
struct Input {
  Value value;
  bool stored = false;
};

std::string finished(AggregateKind kind, Collation collation, const std::vector<Input>& inputs) {
  AggregateAccumulator a(kind, collation);
  for (const Input& in : inputs) {
    std::expected<void, SqlError> ok;
    if (in.stored) {
      std::vector<std::uint8_t> row;
      const Value values[] = {in.value};
      EXPECT_TRUE(encode_row(values, row).has_value());
      auto column = decode_column(row, 0);
      EXPECT_TRUE(column.has_value());
      ok = a.update(*column);
    } else {
      ok = a.update_value(in.value);
    }
    if (!ok) return "ERROR " + ok.error().message();
  }
  auto value = a.finish();
  if (!value) return "ERROR " + value.error().message();
  return show(*value);
}

TEST(AggregateAccumulator, Rules) {
  using K = AggregateKind;
  const Value one = Value::integer(1);
  const Value day = Value::interval(0, 1, 0);
  struct Case {
    const char* name;
    AggregateKind kind;
    std::vector<Input> inputs;
    std::string expected;
    Collation collation = Collation::Binary;
  };
  const Case cases[] = {
      {"nothing: COUNT", K::Count, {}, "0"},
      {"only NULLs: COUNT(*) counts them", K::CountStar, {{Value()}, {Value(), true}}, "2"},
      {"only NULLs: SUM", K::Sum, {{Value()}}, "NULL"},
      {"nothing: AVG", K::Avg, {}, "NULL"},
      {"only NULLs: MAX", K::Max, {{Value()}}, "NULL"},
      {"SUM of integers stays INTEGER", K::Sum, {{one}, {Value::integer(2), true}}, "3"},
      {"SUM of 1 and 2.5", K::Sum, {{one}, {Value::real(2.5), true}}, show(Value::real(3.5))},
      {"SUM leaving the range and coming back", K::Sum,
       {{Value::integer(kMax)}, {Value::integer(kMax), true}, {Value::integer(-kMax)}}, std::to_string(kMax)},
      {"SUM ending outside the range", K::Sum, {{Value::integer(kMax)}, {one, true}}, "ERROR integer overflow"},
      {"AVG of 1 and 2", K::Avg, {{one}, {Value::integer(2), true}}, show(Value::real(1.5))},
      {"SUM of intervals", K::Sum, {{day}, {Value::interval(0, 2, 0), true}}, show(Value::interval(0, 3, 0))},
      {"an INTEGER after an INTERVAL", K::Sum, {{day}, {one}},
       "ERROR type mismatch: expected INTERVAL, got INTEGER"},
      {"an INTERVAL after a number", K::Avg, {{one, true}, {day}},
       "ERROR type mismatch: expected numeric, got INTERVAL"},
      {"AVG of 1 month and 2 months", K::Avg, {{Value::interval(1, 0, 0)}, {Value::interval(2, 0, 0), true}},
       show(Value::interval(1, 15, 0))},
      {"SUM of a stored TEXT", K::Sum, {{Value::text("7"), true}}, "ERROR type mismatch: expected numeric, got non-numeric"},
      {"SUM of a TEXT default", K::Sum, {{Value::text("7")}}, "ERROR type mismatch: expected numeric, got TEXT"},
      {"AVG of a BOOLEAN default", K::Avg, {{Value::boolean(true)}}, "ERROR type mismatch: expected numeric, got BOOLEAN"},
      {"MIN under NoCase keeps the first of a tie", K::Min,
       {{Value::text("b"), true}, {Value::text("B")}, {Value::text("c"), true}}, "'b'", Collation::NoCase},
      {"MAX compares unlike numbers by value", K::Max, {{Value::real(2.5), true}, {Value::integer(2)}, {Value::integer(3), true}},
       "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(finished(c.kind, c.collation, c.inputs), c.expected) << c.name;
}

}  // namespace
}  // namespace roz::sql
