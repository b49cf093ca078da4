// Small builders for the agent tools' tests: argument objects, and the
// expected failure of a call.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "ai/tools/agent_tool.h"
#include "llm/json_fields.h"
#include "sql/json/json_reader.h"

namespace roz::ai::test {

using sql::json::JsonValue;

inline JsonValue args(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue o = JsonValue::object();
  for (const auto& [key, value] : members) o.as_object().insert_or_assign(key, value);
  return o;
}

inline JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

inline JsonValue json(std::string_view text) {
  auto v = sql::json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// The display text of the call's error, or "ok: " and the result.
inline std::string outcome(const AgentTool& tool, const JsonValue& arguments) {
  auto r = tool.call(arguments);
  return r ? "ok: " + *r : r.error().message();
}

}  // namespace roz::ai::test
