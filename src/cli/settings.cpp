#include "cli/settings.h"

#include <array>

namespace roz::cli {
namespace {

constexpr std::array<std::string_view, 5> kModeNames = {"box", "table", "csv", "json", "line"};

}  // namespace

std::string_view mode_name(OutputMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::optional<OutputMode> mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<OutputMode>(i);
  }
  return std::nullopt;
}

}  // namespace roz::cli
