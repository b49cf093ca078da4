// ToolError: the failure of one agent tool operation.
//
// Three kinds: no tool of the called name (`UnknownTool`), arguments the
// tool refuses (`BadArguments`: calling again with them fails again), and
// work that failed with acceptable arguments (`Failed`). The tool name of
// the last two is the failing tool's own descriptor's name. Display texts come from
// `message()` only.
//
// A value the model sent (a tool name, a path, a program name) can be of any
// size, and an error text goes back to the model whole: such a value is
// quoted by its first `kEchoPrefixBytes` bytes and its length, never whole.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace roz::ai {

class ToolError {
 public:
  enum class Kind : std::uint8_t { UnknownTool, BadArguments, Failed };

  static ToolError unknown_tool(std::string name) { return ToolError(Kind::UnknownTool, std::move(name), {}); }
  static ToolError bad_arguments(std::string tool, std::string detail) {
    return ToolError(Kind::BadArguments, std::move(tool), std::move(detail));
  }
  static ToolError failed(std::string tool, std::string detail) {
    return ToolError(Kind::Failed, std::move(tool), std::move(detail));
  }

  Kind kind() const { return kind_; }
  // The unknown name for `UnknownTool`, else the failing tool's name.
  const std::string& tool() const { return tool_; }
  // Empty for `UnknownTool`.
  const std::string& detail() const { return detail_; }

  std::string message() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  ToolError(Kind kind, std::string tool, std::string detail)
      : kind_(kind), tool_(std::move(tool)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string tool_;
  std::string detail_;
};

inline constexpr std::size_t kEchoPrefixBytes = 128;

// The part of `value` an error text shows: all of it up to the bound, else
// its first bytes, never ending inside a UTF-8 sequence.
std::string_view echo_prefix(std::string_view value, std::size_t bound = kEchoPrefixBytes);
// What follows the shown part: empty when the value is shown whole, else
// "... ({n} bytes)" with the value's length.
std::string echo_suffix(std::string_view value, std::size_t bound = kEchoPrefixBytes);
// The prefix and the suffix together.
std::string echo(std::string_view value, std::size_t bound = kEchoPrefixBytes);

template <typename T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace roz::ai
