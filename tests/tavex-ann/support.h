// Small data sets shared by the index tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace roz::tavex::testing {

// n points of dimension dim around `clusters` random centres.
inline std::vector<float> clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> centre(0.0f, 4.0f), spread(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t c = rng() % clusters;
    for (std::uint64_t j = 0; j < dim; ++j) out[p * dim + j] = centres[c * dim + j] + spread(rng);
  }
  return out;
}

}  // namespace roz::tavex::testing
