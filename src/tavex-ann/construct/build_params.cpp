#include "tavex-ann/construct/build_params.h"

#include <bit>
#include <cmath>
#include <vector>

#include "platform/blake3.h"
#include "platform/bytes.h"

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

std::array<std::uint8_t, 32> AnnBuildParams::fingerprint() const {
  constexpr std::string_view kTag = "kestrix-annseg-config-v4";
  std::vector<std::uint8_t> bytes(kTag.begin(), kTag.end());
  auto u64 = [&](std::uint64_t v) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 8);
    platform::store_le<std::uint64_t>(bytes, at, v);
  };
  auto f32 = [&](float v) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 4);
    platform::store_le<std::uint32_t>(bytes, at, std::bit_cast<std::uint32_t>(v));
  };
  u64(m_local);
  u64(m_greedy);
  u64(m_random);
  u64(covering_strength);
  f32(alpha);
  f32(vamana_alpha);
  u64(beam_width);
  u64(cross_cell_exact_ranking_limit);
  bytes.push_back(static_cast<std::uint8_t>(metric));
  f32(sigma_high);
  f32(sigma_low);
  f32(beta);
  f32(epsilon);
  u64(binary_oversample);
  u64(scan_threshold);
  u64(multi_cell_scan_threshold);
  u64(graph_expansion);
  u64(seed);
  return platform::Blake3Hasher().update(bytes).finalize();
}

}  // namespace roz::tavex
