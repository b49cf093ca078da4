#include "tavex-ann/construct/build_params.h"

#include <cmath>

#include "tavex-ann/text.h"

namespace roz::tavex {
namespace {

// Zero of either sign passes; every value below zero fails, negative
// subnormals included.
bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

}  // namespace

Result<void> AnnBuildParams::validate() const {
  if (m_local == 0) return invalid_input("m_local must be greater than zero");
  if (beam_width == 0) return invalid_input("beam_width must be greater than zero");
  if (m_random != 0 && (m_random < 4 || m_random % 2 != 0)) {
    return invalid_input("m_random must be 0 or an even value of at least 4");
  }
  if (!finite_nonnegative(alpha)) return invalid_input("alpha must be finite and nonnegative");
  if (!std::isfinite(vamana_alpha) || vamana_alpha < 1.0f) {
    return invalid_input("vamana_alpha must be finite and at least 1");
  }
  if (!std::isfinite(sigma_low) || !std::isfinite(sigma_high) || sigma_low < 0.0f || sigma_low > 1.0f ||
      sigma_high < 0.0f || sigma_low > sigma_high || sigma_high > 1.0f) {
    return invalid_input("selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1");
  }
  if (!finite_nonnegative(beta)) return invalid_input("beta must be finite and nonnegative");
  if (!finite_nonnegative(epsilon)) return invalid_input("epsilon must be finite and nonnegative");
  if (graph_expansion == 0) return invalid_input("graph_expansion must be greater than zero");
  if (cross_cell_exact_ranking_limit > kMaxCrossCellExactRankingLimit) {
    return invalid_input(text::cat("cross_cell_exact_ranking_limit must be between 0 and ",
                                   kMaxCrossCellExactRankingLimit));
  }
  const struct {
    const char* name;
    std::uint64_t value;
  } graph_parameters[] = {{"m_local", m_local}, {"m_greedy", m_greedy}, {"m_random", m_random}, {"beam_width", beam_width}};
  for (const auto& p : graph_parameters) {
    if (p.value > kMaxGraphParameter) {
      return overflow(text::cat(p.name, "=", p.value, " exceeds the maximum representable graph parameter ",
                                kMaxGraphParameter));
    }
  }
  return {};
}

bool AnnBuildParams::global_graph_enabled(std::uint64_t point_count, std::uint64_t cell_count) const {
  return metric != Metric::InnerProduct && cell_count >= 2 && (scan_threshold == 0 || point_count > scan_threshold) &&
         sigma_high > sigma_low && (m_greedy > 0 || m_random > 0);
}

}  // namespace roz::tavex
