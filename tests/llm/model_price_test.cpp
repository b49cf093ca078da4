#include "llm/model_price.h"

#include <gtest/gtest.h>

namespace roz::llm {
namespace {

TEST(ModelFamily, ExactIdsOnly) {
  struct Case {
    const char* model;
    int family;
  };
  const Case cases[] = {
      {"gpt-5", 0},      {"gpt-5-2025-08-07", 0}, {"gpt-5-mini", 1}, {"gpt-5-mini-2025-08-07", 1},
      {"GPT-5", 2},      {"gpt-5.1", 2},          {"gpt-5-nano", 2}, {"gpt-5-mini-x", 2},
      {"", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(model_family(c.model), c.family) << c.model;
}

TEST(ModelPrice, FirstMatchingRow) {
  struct Case {
    const char* model;
    std::optional<ModelPrice> price;
  };
  const Case cases[] = {
      {"gpt-5", ModelPrice{1.25, 10.0}},
      {"gpt-5-mini-2025-08-07", ModelPrice{0.25, 2.0}},
      {"gpt-5.1", std::nullopt},
      {"claude-fable-5-1", ModelPrice{10.0, 50.0}},
      {"claude-opus-4", ModelPrice{5.0, 25.0}},
      {"claude-opus-4-1-20250805", ModelPrice{5.0, 25.0}},
      {"claude-sonnet-4-5", ModelPrice{3.0, 15.0}},
      {"claude-haiku-4-5", ModelPrice{1.0, 5.0}},
      {"claude-3-opus-20240229", std::nullopt},
      {"Claude-opus-4", std::nullopt},
      {"gpt-4o-mini-2024-07-18", ModelPrice{0.15, 0.6}},
      {"gpt-4o-2024-05-13", ModelPrice{5.0, 15.0}},
      {"gpt-4o-2024-08-06", ModelPrice{2.5, 10.0}},
      {"gpt-4o", ModelPrice{2.5, 10.0}},
      {"gemini-3.5-flash-lite", ModelPrice{1.5, 9.0}},
      {"gemini-2.0-flash", std::nullopt},
      {"llama3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_price(c.model), c.price) << c.model;
  EXPECT_DOUBLE_EQ(usage_cost(ModelPrice{3.0, 15.0}, 15, 2), 15 / 1e6 * 3 + 2 / 1e6 * 15);
}

}  // namespace
}  // namespace roz::llm
