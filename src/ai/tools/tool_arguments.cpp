#include "ai/tools/tool_arguments.h"

#include "llm/decimal.h"
#include "sql/stmt/debug_text.h"

namespace roz::ai {

namespace {

std::string named(std::string_view pattern_head, std::string_view key, std::string_view pattern_tail) {
  std::string out(pattern_head);
  out += key;
  out += pattern_tail;
  return out;
}

}  // namespace

const JsonValue* argument(const JsonValue& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  return args.as_object().find(key);
}

ToolResult<std::string_view> required_string(const JsonValue& args, std::string_view key, std::string_view tool) {
  const JsonValue* v = argument(args, key);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), named("missing string '", key, "'")));
  }
  return std::string_view(v->as_string());
}

ToolResult<std::uint64_t> optional_integer(const JsonValue& args, std::string_view key, std::uint64_t fallback,
                                           std::string_view tool) {
  const JsonValue* v = argument(args, key);
  if (v == nullptr) return fallback;
  if (v->is_number()) {
    if (auto n = llm::parse_u64_decimal(v->number_text())) return *n;
  }
  return std::unexpected(ToolError::bad_arguments(std::string(tool), named("'", key, "' must be an integer")));
}

ToolResult<std::vector<std::string>> optional_string_list(const JsonValue& args, std::string_view key,
                                                          std::string_view tool) {
  const JsonValue* v = argument(args, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  auto refused = [&] {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), named("'", key, "' must be an array of strings")));
  };
  if (!v->is_array()) return refused();
  out.reserve(v->as_array().size());
  for (const JsonValue& item : v->as_array()) {
    if (!item.is_string()) return refused();
    out.push_back(item.as_string());
  }
  return out;
}

ToolResult<bool> optional_bool(const JsonValue& args, std::string_view key, std::string_view tool) {
  const JsonValue* v = argument(args, key);
  if (v == nullptr) return false;
  if (!v->is_bool()) {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), named("'", key, "' must be a boolean")));
  }
  return v->as_bool();
}

std::string quoted(std::string_view text) {
  std::string out;
  sql::append_debug_string(out, text);
  return out;
}

std::string quoted_echo(std::string_view text) { return quoted(echo_prefix(text)) + echo_suffix(text); }

ToolResult<void> refuse_nul(std::string_view value, std::string_view what, std::string_view tool) {
  if (value.find('\0') == std::string_view::npos) return {};
  return std::unexpected(ToolError::bad_arguments(std::string(tool), named("", what, " must not contain a NUL byte")));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace roz::ai
