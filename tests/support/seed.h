// The seed of a randomized storage test: ROZ_TEST_SEED when set, else
// fresh; printed so that a failure can be replayed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>

namespace roz::test {

// Sanitized builds run randomized tests over fewer rounds: they are there
// to catch memory errors and races, which a shorter run finds as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline int rounds(int full) { return kSanitizedBuild ? std::max(1, full / 4) : full; }

// Whether a randomized loop goes on: through its rounds, then on until the
// outcome that gives the test its meaning has been seen more than a tenth
// of the rounds (at most four times the rounds), so that a short sanitized
// run does not fail on an unlucky draw.
inline bool more_rounds(int done, int full, int seen) {
  const int n = rounds(full);
  return done < n || (seen <= n / 10 && done < 4 * n);
}

inline std::uint64_t storage_seed(const char* test_name) {
  std::uint64_t seed = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  if (const char* s = std::getenv("ROZ_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("%s: seed %llu (set ROZ_TEST_SEED to replay)\n", test_name, static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace roz::test
