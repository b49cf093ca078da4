// SplitMix64: the 64-bit mixing step that derives independent seeds.
//
// Persisted indexes depend on the exact outputs, so the constants and the
// order of operations are fixed: one step adds the golden-ratio increment to
// the state and returns the mix of the new state.
#pragma once

#include <cstdint>

namespace roz::platform {

inline constexpr std::uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ULL;

// The output function alone.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One step of the generator: advances `state` and returns its output.
constexpr std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += kSplitMix64Increment;
  return splitmix64_mix(state);
}

}  // namespace roz::platform
