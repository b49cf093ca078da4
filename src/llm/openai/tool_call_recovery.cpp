#include "llm/openai/tool_call_recovery.h"

#include <algorithm>

#include "llm/json_fields.h"
#include "sql/json/json_reader.h"

namespace roz::llm {

namespace {

// The span from the first "{" to its matching "}", braces included.
std::optional<std::string_view> first_object_span(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

ToolCall recovered(std::string_view name, JsonValue arguments) {
  return {"recovered_" + std::string(name), std::string(name), std::move(arguments)};
}

}  // namespace

std::optional<ToolCall> tool_call_from_text(std::string_view text, const std::vector<std::string_view>& tool_names) {
  const auto span = first_object_span(text);
  if (!span) return std::nullopt;
  auto parsed = sql::json::parse_json_text(*span);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const sql::json::JsonObject& object = parsed->as_object();
  if (object.empty()) {
    if (tool_names.size() != 1) return std::nullopt;
    return recovered(tool_names.front(), JsonValue::object());
  }
  if (const std::string* name = string_of(object.find("name"))) {
    if (std::find(tool_names.begin(), tool_names.end(), std::string_view(*name)) == tool_names.end()) {
      return std::nullopt;
    }
    const JsonValue* arguments = object.find("parameters");
    if (arguments == nullptr) arguments = object.find("arguments");
    return recovered(*name, arguments != nullptr ? *arguments : JsonValue::object());
  }
  if (tool_names.size() != 1 || object.find("tool_calls") != nullptr) return std::nullopt;
  return recovered(tool_names.front(), *std::move(parsed));
}

}  // namespace roz::llm
