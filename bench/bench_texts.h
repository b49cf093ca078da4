// Synthetic texts for the memory benchmarks: 8 to 20 words "w0".."w{n-1}"
// drawn with a skewed (1/rank) distribution, so some words are common and
// most are rare, as in prose. Fixed by the seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace roz::bench {

inline std::string text_word(std::size_t i) { return "w" + std::to_string(i); }

inline std::vector<std::string> make_texts(std::size_t n, std::uint64_t seed, std::size_t vocabulary) {
  std::mt19937_64 rng(seed);
  std::vector<double> weights(vocabulary);
  for (std::size_t i = 0; i < vocabulary; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(8, 20);
  std::vector<std::string> texts(n);
  for (std::string& t : texts) {
    const int words = length(rng);
    for (int w = 0; w < words; ++w) t += (w ? " " : "") + text_word(pick(rng));
  }
  return texts;
}

}  // namespace roz::bench
