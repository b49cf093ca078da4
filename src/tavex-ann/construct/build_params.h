// AnnBuildParams: every setting of an ANN index build.
//
// No caller chooses a setting: `fixed` gives the values every build and
// every reassembly uses, with only the metric varying. `validate` checks a
// record against the fixed rules in their fixed order and names the first
// offending setting. `fingerprint` identifies the settings a persisted index
// was built with; a change of the hashed layout changes its tag.
#pragma once

#include <array>
#include <cstdint>

#include "tavex-ann/error.h"
#include "vector/metric.h"

namespace roz::tavex {

using vector::Metric;

struct AnnBuildParams {
  std::uint64_t m_local = 48;
  std::uint64_t m_greedy = 12;
  std::uint64_t m_random = 4;
  std::uint64_t covering_strength = 2;
  float alpha = 1.0f;
  float vamana_alpha = 1.0f;
  std::uint64_t beam_width = 128;
  std::uint64_t cross_cell_exact_ranking_limit = 4096;
  Metric metric = Metric::L2;
  float sigma_high = 0.001f;
  float sigma_low = 0.001f;
  float beta = 3.0f;
  float epsilon = 0.2f;
  std::uint64_t binary_oversample = 0;
  std::uint64_t scan_threshold = 20000;
  std::uint64_t multi_cell_scan_threshold = 500000;
  std::uint64_t graph_expansion = 3;
  std::uint64_t seed = 0x5441564558414E4EULL;  // "TAVEXANN" read big-endian

  static AnnBuildParams fixed(Metric metric) {
    AnnBuildParams p;
    p.metric = metric;
    return p;
  }

  Result<void> validate() const;
  // Whether a build of `point_count` points in `cell_count` cells also makes
  // the global graph over all points.
  bool global_graph_enabled(std::uint64_t point_count, std::uint64_t cell_count) const;
  std::array<std::uint8_t, 32> fingerprint() const;

  bool operator==(const AnnBuildParams&) const = default;
};

inline constexpr std::uint64_t kMaxCrossCellExactRankingLimit = 8192;
inline constexpr std::uint64_t kMaxGraphParameter = 4294967295ULL;

}  // namespace roz::tavex
