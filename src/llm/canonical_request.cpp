#include "llm/canonical_request.h"

#include <algorithm>
#include <cmath>

#include "llm/float_text.h"
#include "llm/hex_text.h"
#include "llm/json_fields.h"
#include "platform/blake3.h"
#include "sql/json/json_render.h"

namespace roz::llm {

namespace {

using sql::json::JsonArray;
using sql::json::JsonMember;

JsonValue object(std::vector<JsonMember> members) { return make_object(std::move(members)); }

JsonValue message_json(const LlmMessage& message) {
  if (const auto* m = std::get_if<SystemMessage>(&message)) {
    return object({{"content", JsonValue::string(m->text)}, {"role", JsonValue::string("system")}});
  }
  if (const auto* m = std::get_if<UserMessage>(&message)) {
    return object({{"content", JsonValue::string(m->text)}, {"role", JsonValue::string("user")}});
  }
  if (const auto* m = std::get_if<AssistantMessage>(&message)) {
    JsonArray calls;
    for (const ToolCall& call : m->tool_calls) {
      calls.push_back(object({{"arguments", call.arguments},
                              {"id", JsonValue::string(call.id)},
                              {"name", JsonValue::string(call.name)}}));
    }
    return object({{"content", JsonValue::string(m->content)},
                   {"role", JsonValue::string("assistant")},
                   {"tool_calls", JsonValue::array(std::move(calls))}});
  }
  const auto& m = std::get<ToolMessage>(message);
  return object({{"call_id", JsonValue::string(m.call_id)},
                 {"content", JsonValue::string(m.content)},
                 {"is_error", JsonValue::boolean(m.is_error)},
                 {"role", JsonValue::string("tool")}});
}

JsonValue tool_choice_json(const ToolChoice& choice) {
  switch (choice.mode) {
    case ToolChoice::Mode::Auto: return JsonValue::string("auto");
    case ToolChoice::Mode::Any: return JsonValue::string("any");
    case ToolChoice::Mode::Named: break;
  }
  return object({{"name", JsonValue::string(choice.name)}, {"type", JsonValue::string("tool")}});
}

JsonValue tools_json(const std::vector<ToolDef>& tools) {
  std::vector<const ToolDef*> sorted;
  for (const ToolDef& t : tools) sorted.push_back(&t);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ToolDef* a, const ToolDef* b) { return a->name < b->name; });
  JsonArray out;
  for (const ToolDef* t : sorted) {
    out.push_back(object({{"description", JsonValue::string(t->description)},
                          {"input_schema", t->input_schema},
                          {"name", JsonValue::string(t->name)}}));
  }
  return JsonValue::array(std::move(out));
}

}  // namespace

std::string canonical_request_json(const CompletionRequest& r) {
  JsonArray messages;
  for (const LlmMessage& m : r.messages) messages.push_back(message_json(m));
  const JsonValue doc = object({
      {"effort", r.effort ? JsonValue::string(std::string(effort_text(*r.effort))) : JsonValue::null()},
      {"max_tokens", r.max_tokens ? unsigned_number(*r.max_tokens) : JsonValue::null()},
      {"messages", JsonValue::array(std::move(messages))},
      {"output_schema", r.output_schema ? *r.output_schema : JsonValue::null()},
      {"seed", r.seed ? unsigned_number(*r.seed) : JsonValue::null()},
      {"stop", string_array(r.stop)},
      {"temperature", r.temperature ? float_json(*r.temperature) : JsonValue::null()},
      {"tool_choice", tool_choice_json(r.tool_choice)},
      {"tools", tools_json(r.tools)},
  });
  return sql::json::to_json_text(doc);
}

std::string request_hash(std::string_view model_id, const CompletionRequest& request) {
  const std::uint8_t zero = 0;
  platform::Blake3Hasher hasher;
  hasher.update(model_id);
  hasher.update(std::span<const std::uint8_t>(&zero, 1));
  hasher.update(canonical_request_json(request));
  return lower_hex(hasher.finalize());
}

}  // namespace roz::llm
