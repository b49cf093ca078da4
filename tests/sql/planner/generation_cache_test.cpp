#include "sql/planner/generation_cache.h"

#include <gtest/gtest.h>

namespace roz::sql {
namespace {

// A value is read once per generation; read only when a generation asks a
// second time, it is never read for a statement run once per generation.
TEST(GenerationCache, ReadsOncePerGenerationAndOnlyWhenReused) {
  GenerationCache<int> cache;
  int reads = 0;
  auto read = [&]() -> std::expected<int, SqlError> { return ++reads * 10; };
  struct Step {
    std::uint64_t generation;
    bool when_reused;
    int value;  // 0: none
    int reads;
  };
  const Step steps[] = {
      {1, true, 0, 0}, {1, true, 10, 1}, {1, true, 10, 1}, {1, false, 10, 1},
      {2, true, 0, 1}, {3, true, 0, 1},  {3, true, 20, 2}, {4, false, 30, 3},
  };
  for (const Step& step : steps) {
    auto got = step.when_reused ? cache.get_when_reused(step.generation, read) : cache.get(step.generation, read);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got ? **got : 0, step.value) << "generation " << step.generation;
    EXPECT_EQ(reads, step.reads) << "generation " << step.generation;
  }
  auto failing = cache.get(5, []() -> std::expected<int, SqlError> { return std::unexpected(SqlError::plan("no")); });
  EXPECT_FALSE(failing.has_value());
  EXPECT_EQ(**cache.get(4, read), 30);
}

}  // namespace
}  // namespace roz::sql
