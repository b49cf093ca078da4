#include "ai/tools/tool_error.h"

namespace roz::ai {

std::string_view echo_prefix(std::string_view value, std::size_t bound) {
  if (value.size() <= bound) return value;
  std::size_t end = bound;
  // Back to the start of the sequence the bound falls in (at most three
  // continuation bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++i) --end;
  return value.substr(0, end);
}

std::string echo_suffix(std::string_view value, std::size_t bound) {
  if (value.size() <= bound) return {};
  return "... (" + std::to_string(value.size()) + " bytes)";
}

std::string echo(std::string_view value, std::size_t bound) {
  return std::string(echo_prefix(value, bound)) + echo_suffix(value, bound);
}

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::UnknownTool:
      return "unknown tool: " + echo(tool_);
    case Kind::BadArguments:
      return "bad arguments for " + tool_ + ": " + detail_;
    case Kind::Failed:
      return "tool " + tool_ + " failed: " + detail_;
  }
  return {};
}

}  // namespace roz::ai
