// Stopping the process on a broken internal invariant.
//
// Only states that no input can reach end here (input is validated before
// use); everything a file, a peer or a caller can cause is an error value.
// The text names the operation, e.g. "rebuild_cells: cell data should fit".
#pragma once

#include <string_view>

namespace roz::platform {

[[noreturn]] void fatal(std::string_view what);

// Checks an invariant in every build type (unlike assert).
inline void check(bool condition, std::string_view what) {
  if (!condition) fatal(what);
}

}  // namespace roz::platform
