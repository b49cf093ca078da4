// Published prices of the hosted models, for cost accounting, and the GPT-5
// family, which decides how the factory treats a request's effort.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roz::llm {

// US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// 0 for GPT-5, 1 for GPT-5 mini, 2 for any other model; exact ids only.
std::uint8_t model_family(std::string_view model);

std::optional<ModelPrice> model_price(std::string_view model);

// input / 10^6 x input price + output / 10^6 x output price.
double usage_cost(const ModelPrice& price, std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace roz::llm
