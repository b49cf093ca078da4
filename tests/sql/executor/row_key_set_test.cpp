#include "sql/executor/row_key_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace roz::sql {
namespace {

TEST(RowKeySet, SameRowsUnderCollationsAndIntervals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> collations;
    Row first;
    Row second;
    bool same;
  };
  const Case cases[] = {
      {"NOCASE folds case", {1}, {Value::text("abc")}, {Value::text("ABC")}, true},
      {"BINARY keeps case", {0}, {Value::text("abc")}, {Value::text("ABC")}, false},
      {"missing byte is binary", {}, {Value::text("abc")}, {Value::text("ABC")}, false},
      {"RTRIM drops trailing spaces", {2}, {Value::text("a  ")}, {Value::text("a")}, true},
      {"1 month equals 30 days", {}, {Value::interval(1, 0, 0)}, {Value::interval(0, 30, 0)}, true},
      {"interval inside an array", {}, {Value::array({Value::interval(1, 0, 0)})},
       {Value::array({Value::interval(0, 30, 0)})}, true},
      {"integer equals real", {}, {Value::integer(1)}, {Value::real(1.0)}, true},
      {"NULLs are equal", {0, 0}, {Value(), Value::integer(2)}, {Value(), Value::integer(2)}, true},
      {"lengths differ", {}, {Value::integer(1)}, {Value::integer(1), Value()}, false},
  };
  for (const Case& c : cases) {
    RowKeySet set(c.collations, 4);
    EXPECT_TRUE(set.insert(c.first)) << c.what;
    EXPECT_EQ(set.contains(c.second), c.same) << c.what;
    EXPECT_EQ(set.insert(c.second), !c.same) << c.what;
  }
}

TEST(RowKeySet, KeysKeepOtherValuesAndJustifyIntervals) {
  const Row row = {Value::text("MiXed "), Value::interval(0, 0, 86'400'000'000), Value::integer(7)};
  const Row key = collation_key_row(row, std::vector<std::uint8_t>{1});
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0].as_text(), "mixed ");
  EXPECT_TRUE(key[1].eq(collation_key_value(Value::interval(0, 1, 0), 0)));
  EXPECT_TRUE(key[2].eq(Value::integer(7)));
}

}  // namespace
}  // namespace roz::sql
