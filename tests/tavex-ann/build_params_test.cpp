#include "tavex-ann/construct/build_params.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

TEST(AnnBuildParams, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(AnnBuildParams&)> change;
    const char* error;  // nullptr: passes
  };
  const float tiny_negative = -std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"defaults", [](auto&) {}, nullptr},
      {"m_random 0", [](auto& p) { p.m_random = 0; }, nullptr},
      {"m_random 6", [](auto& p) { p.m_random = 6; }, nullptr},
      {"m_random 2", [](auto& p) { p.m_random = 2; }, "invalid input: m_random must be 0 or an even value of at least 4"},
      {"m_random 5", [](auto& p) { p.m_random = 5; }, "invalid input: m_random must be 0 or an even value of at least 4"},
      {"m_greedy 0", [](auto& p) { p.m_greedy = 0; }, nullptr},
      {"m_local first", [](auto& p) { p.m_local = 0; p.beam_width = 0; }, "invalid input: m_local must be greater than zero"},
      {"beam_width", [](auto& p) { p.beam_width = 0; }, "invalid input: beam_width must be greater than zero"},
      {"alpha -0", [](auto& p) { p.alpha = -0.0f; }, nullptr},
      {"alpha subnormal", [=](auto& p) { p.alpha = tiny_negative; }, "invalid input: alpha must be finite and nonnegative"},
      {"alpha inf", [=](auto& p) { p.alpha = inf; }, "invalid input: alpha must be finite and nonnegative"},
      {"vamana 0.999", [](auto& p) { p.vamana_alpha = 0.999f; }, "invalid input: vamana_alpha must be finite and at least 1"},
      {"sigma 0 0", [](auto& p) { p.sigma_low = p.sigma_high = 0; }, nullptr},
      {"sigma 1 1", [](auto& p) { p.sigma_low = p.sigma_high = 1; }, nullptr},
      {"sigma crossed", [](auto& p) { p.sigma_low = 0.5f; p.sigma_high = 0.4f; },
       "invalid input: selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {"sigma high", [](auto& p) { p.sigma_high = 1.5f; },
       "invalid input: selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {"beta", [](auto& p) { p.beta = -1; }, "invalid input: beta must be finite and nonnegative"},
      {"epsilon", [](auto& p) { p.epsilon = NAN; }, "invalid input: epsilon must be finite and nonnegative"},
      {"graph_expansion", [](auto& p) { p.graph_expansion = 0; }, "invalid input: graph_expansion must be greater than zero"},
      {"ranking 0", [](auto& p) { p.cross_cell_exact_ranking_limit = 0; }, nullptr},
      {"ranking 8192", [](auto& p) { p.cross_cell_exact_ranking_limit = 8192; }, nullptr},
      {"ranking 8193", [](auto& p) { p.cross_cell_exact_ranking_limit = 8193; },
       "invalid input: cross_cell_exact_ranking_limit must be between 0 and 8192"},
      {"m_local max", [](auto& p) { p.m_local = 4294967295ULL; }, nullptr},
      {"m_local over", [](auto& p) { p.m_local = 4294967296ULL; },
       "overflow: m_local=4294967296 exceeds the maximum representable graph parameter 4294967295"},
      {"m_random over", [](auto& p) { p.m_random = 4294967296ULL; },
       "overflow: m_random=4294967296 exceeds the maximum representable graph parameter 4294967295"},
      {"float rule before size rule", [](auto& p) { p.beta = -1; p.beam_width = 1ULL << 40; },
       "invalid input: beta must be finite and nonnegative"},
  };
  for (const auto& c : cases) {
    auto p = AnnBuildParams::fixed(Metric::L2);
    c.change(p);
    auto r = p.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(AnnBuildParams, GlobalGraphRule) {
  auto p = AnnBuildParams::fixed(Metric::L2);
  EXPECT_FALSE(p.global_graph_enabled(1'000'000, 10));  // equal sigmas
  p.sigma_high = 0.5f;
  EXPECT_TRUE(p.global_graph_enabled(20001, 2));
  EXPECT_FALSE(p.global_graph_enabled(20000, 2));
  EXPECT_FALSE(p.global_graph_enabled(20001, 1));
  p.scan_threshold = 0;
  EXPECT_TRUE(p.global_graph_enabled(3, 2));
  p.m_greedy = p.m_random = 0;
  EXPECT_FALSE(p.global_graph_enabled(3, 2));
  auto ip = AnnBuildParams::fixed(Metric::InnerProduct);
  ip.sigma_high = 0.5f;
  ip.scan_threshold = 0;
  EXPECT_FALSE(ip.global_graph_enabled(100, 5));
}

TEST(AnnBuildParams, FixedValues) {
  const auto p = AnnBuildParams::fixed(Metric::Cosine);
  EXPECT_EQ(p.metric, Metric::Cosine);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.sigma_high), 0x3A83126Fu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.epsilon), 0x3E4CCCCDu);
  EXPECT_EQ(p.seed, 0x5441564558414E4EULL);
  EXPECT_TRUE(p.validate().has_value());
}

TEST(AnnBuildParams, FingerprintOfTheSettingsLayout) {
  // BLAKE3 of the 24-byte tag and the 113 bytes of settings, per metric.
  const char* expected[] = {"e10ffad651d02c2aacc75507be5c90b1971821be78c89e09ced78db3d95c5c52",
                            "e4d2c2495a7db91ed086fb555db9bc58664b8d8c32a045421cf59867c02b810b",
                            "a06f848e572d0f1e18efa785fbf757c825c75f3f922d25a2232ab8f48e7d7d45"};
  for (int m = 0; m < 3; ++m) {
    std::string hex;
    char buf[3];
    for (auto b : AnnBuildParams::fixed(static_cast<Metric>(m)).fingerprint()) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(hex, expected[m]) << "metric " << m;
  }
  auto changed = AnnBuildParams::fixed(Metric::L2);
  changed.seed += 1;
  EXPECT_NE(changed.fingerprint(), AnnBuildParams::fixed(Metric::L2).fingerprint());
}

}  // namespace
}  // namespace roz::tavex
