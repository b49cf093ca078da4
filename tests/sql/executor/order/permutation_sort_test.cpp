#include "sql/executor/order/permutation_sort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "support/seed.h"

namespace roz::sql {
namespace {

// Keys with many ties, so that stability across run boundaries shows.
std::vector<int> tied_keys(std::size_t n, std::mt19937_64& rng) {
  std::vector<int> keys(n);
  for (int& k : keys) k = static_cast<int>(rng() % 7);
  return keys;
}

Permutation expected_order(const std::vector<int>& keys) {
  Permutation p = identity_permutation(keys.size());
  std::stable_sort(p.begin(), p.end(), [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
  return p;
}

TEST(PermutationSort, StableWithAndWithoutTokenAtRunBoundaries) {
  std::mt19937_64 rng(test::storage_seed("PermutationSort"));
  // 1024 is one run, 1025 one merge pass copied back, 3000 two passes.
  for (std::size_t n : {0u, 1u, 2u, 20u, 21u, 1024u, 1025u, 2048u, 3000u}) {
    const std::vector<int> keys = tied_keys(n, rng);
    auto less = [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; };
    std::atomic<bool> token{false};
    auto plain = cancellable_permutation_sort(n, less, nullptr);
    auto polled = cancellable_permutation_sort(n, less, &token);
    ASSERT_TRUE(plain && polled) << n;
    EXPECT_EQ(*plain, expected_order(keys)) << n;
    EXPECT_EQ(*polled, expected_order(keys)) << n;
  }
}

TEST(PermutationSort, TokenSetBeforeOrDuringMergeIsInterrupted) {
  std::vector<int> keys(3000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(keys.size() - i);
  std::atomic<bool> token{true};
  auto never = [](std::uint64_t, std::uint64_t) { return false; };
  auto set_before = cancellable_permutation_sort(keys.size(), never, &token);
  ASSERT_FALSE(set_before);
  EXPECT_TRUE(set_before.error().is_interrupted());

  token = false;
  // Only merge steps compare entries of two different runs.
  auto trips_in_merge = [&](std::uint64_t a, std::uint64_t b) {
    if (a / kSortRunLength != b / kSortRunLength) token = true;
    return keys[a] < keys[b];
  };
  auto during = cancellable_permutation_sort(keys.size(), trips_in_merge, &token);
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
