#include "llm/model_price.h"

namespace roz::llm {

std::uint8_t model_family(std::string_view model) {
  if (model == "gpt-5" || model == "gpt-5-2025-08-07") return 0;
  if (model == "gpt-5-mini" || model == "gpt-5-mini-2025-08-07") return 1;
  return 2;
}

std::optional<ModelPrice> model_price(std::string_view model) {
  // First match wins: the mini prefix must come before the plain one, and
  // the one dated id with its own price before both.
  switch (model_family(model)) {
    case 0: return ModelPrice{1.25, 10.0};
    case 1: return ModelPrice{0.25, 2.0};
    default: break;
  }
  struct Row {
    std::string_view prefix;
    bool exact;
    ModelPrice price;
  };
  static constexpr Row kRows[] = {
      {"claude-fable-5", false, {10.0, 50.0}},  {"claude-opus-4", false, {5.0, 25.0}},
      {"claude-sonnet-4", false, {3.0, 15.0}},  {"claude-haiku-4", false, {1.0, 5.0}},
      {"gpt-4o-mini", false, {0.15, 0.6}},      {"gpt-4o-2024-05-13", true, {5.0, 15.0}},
      {"gpt-4o", false, {2.5, 10.0}},           {"gemini-3.5-flash", false, {1.5, 9.0}},
  };
  for (const Row& row : kRows) {
    if (row.exact ? model == row.prefix : model.starts_with(row.prefix)) return row.price;
  }
  return std::nullopt;
}

double usage_cost(const ModelPrice& price, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return static_cast<double>(input_tokens) / 1e6 * price.input +
         static_cast<double>(output_tokens) / 1e6 * price.output;
}

}  // namespace roz::llm
