#include "sql/stmt/aggregate_function.h"

#include <gtest/gtest.h>

namespace roz::sql {
namespace {

TEST(AggregateFunction, NamesAndArgumentCounts) {
  struct Case {
    const char* name;
    std::size_t args;
    bool aggregate;
  };
  const Case cases[] = {
      {"count", 0, true},         {"Count", 3, true},          {"COUNT", 1, true},
      {"sum", 1, true},           {"avg", 1, true},            {"json_agg", 1, true},
      {"JSONB_AGG", 1, true},     {"min", 1, true},            {"min", 2, false},
      {"max", 0, false},          {"MAX", 1, true},            {"json_object_agg", 2, true},
      {"json_object_agg", 1, false}, {"jsonb_object_agg", 2, true}, {"string_agg", 2, false},
      {"array_agg", 1, false},    {"bool_and", 1, false},      {"pg_catalog.count", 1, false},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_aggregate_function(c.name, c.args), c.aggregate) << c.name << "/" << c.args;
}

}  // namespace
}  // namespace roz::sql
