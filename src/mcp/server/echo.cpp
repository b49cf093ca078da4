#include "mcp/server/echo.h"

namespace roz::mcp {

std::string_view echo_prefix(std::string_view text) {
  if (text.size() <= kEchoBytes) return text;
  std::size_t end = kEchoBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string echo_suffix(std::string_view text) {
  if (text.size() <= kEchoBytes) return "";
  return "... (" + std::to_string(text.size()) + " bytes)";
}

std::string echo_text(std::string_view text) { return std::string(echo_prefix(text)) + echo_suffix(text); }

std::string echo_name(std::string_view text) { return "`" + std::string(echo_prefix(text)) + "`" + echo_suffix(text); }

}  // namespace roz::mcp
