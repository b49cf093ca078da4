#include "llm/claude/claude_client.h"

#include "llm/decimal.h"
#include "llm/float_text.h"
#include "llm/http/url_policy.h"
#include "llm/json_fields.h"
#include "llm/model_price.h"
#include "llm/token_estimate.h"

namespace roz::llm {

namespace {

using sql::json::JsonArray;

constexpr std::string_view kApiVersion = "2023-06-01";
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

JsonValue message_body(const LlmMessage& message) {
  if (const auto* m = std::get_if<UserMessage>(&message)) {
    return make_object({{"role", text("user")}, {"content", text(m->text)}});
  }
  if (const auto* m = std::get_if<AssistantMessage>(&message)) {
    JsonArray blocks;
    if (!m->content.empty()) blocks.push_back(make_object({{"type", text("text")}, {"text", text(m->content)}}));
    for (const ToolCall& call : m->tool_calls) {
      blocks.push_back(make_object(
          {{"type", text("tool_use")}, {"id", text(call.id)}, {"name", text(call.name)}, {"input", call.arguments}}));
    }
    return make_object({{"role", text("assistant")}, {"content", JsonValue::array(std::move(blocks))}});
  }
  const auto& m = std::get<ToolMessage>(message);
  JsonArray blocks;
  blocks.push_back(make_object({{"type", text("tool_result")},
                                {"tool_use_id", text(m.call_id)},
                                {"content", text(m.content)},
                                {"is_error", JsonValue::boolean(m.is_error)}}));
  return make_object({{"role", text("user")}, {"content", JsonValue::array(std::move(blocks))}});
}

FinishReason finish_reason_of(const JsonValue* stop_reason) {
  const std::string* s = string_of(stop_reason);
  if (s == nullptr) return FinishReason::Error;
  if (*s == "end_turn" || *s == "stop_sequence") return FinishReason::Stop;
  if (*s == "max_tokens" || *s == "model_context_window_exceeded") return FinishReason::Length;
  if (*s == "tool_use") return FinishReason::ToolUse;
  if (*s == "refusal") return FinishReason::Refusal;
  return FinishReason::Error;
}

std::optional<TokenUsage> usage_of(std::string_view model, const JsonValue* usage) {
  if (usage == nullptr || !usage->is_object() || usage->as_object().empty()) return std::nullopt;
  const auto input = unsigned_of(member(usage, "input_tokens"));
  const auto output = unsigned_of(member(usage, "output_tokens"));
  if (!input || *input >= kU32Limit || !output || *output >= kU32Limit) return std::nullopt;
  std::uint64_t total_input = *input;
  for (std::string_view key : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
    const JsonValue* v = member(usage, key);
    if (v == nullptr) continue;
    const auto n = unsigned_of(v);
    if (!n || *n >= kU32Limit) return std::nullopt;
    total_input += *n;
    if (total_input >= kU32Limit) return std::nullopt;
  }
  TokenUsage out{static_cast<std::uint32_t>(total_input), static_cast<std::uint32_t>(*output), std::nullopt};
  // Cached tokens are priced at the full input price.
  if (const auto price = model_price(model)) out.cost_usd = usage_cost(*price, out.input_tokens, out.output_tokens);
  return out;
}

}  // namespace

bool claude_accepts_temperature(std::string_view model) {
  if (model.starts_with("claude-fable-")) return false;
  constexpr std::string_view kOpus4 = "claude-opus-4-";
  if (model.starts_with(kOpus4)) {
    std::string_view rest = model.substr(kOpus4.size());
    rest = rest.substr(0, rest.find('-'));
    // Only a piece that reads as an unsigned 32-bit number counts.
    if (const auto minor = parse_u64_decimal(rest); minor && *minor < kU32Limit && *minor > 6) return false;
  }
  return true;
}

sql::json::JsonValue build_messages_body(std::string_view model, const CompletionRequest& r) {
  sql::json::JsonObject body;
  body.insert_or_assign("model", text(model));
  body.insert_or_assign("max_tokens", unsigned_number(r.max_tokens.value_or(kClaudeDefaultMaxTokens)));
  JsonArray messages;
  std::string system;
  for (const LlmMessage& m : r.messages) {
    if (const auto* s = std::get_if<SystemMessage>(&m)) {
      if (!system.empty()) system += '\n';
      system += s->text;
      continue;
    }
    messages.push_back(message_body(m));
  }
  body.insert_or_assign("messages", JsonValue::array(std::move(messages)));
  if (!system.empty()) body.insert_or_assign("system", JsonValue::string(std::move(system)));
  if (!r.tools.empty()) {
    JsonArray tools;
    for (const ToolDef& t : r.tools) {
      tools.push_back(
          make_object({{"name", text(t.name)}, {"description", text(t.description)}, {"input_schema", t.input_schema}}));
    }
    body.insert_or_assign("tools", JsonValue::array(std::move(tools)));
    if (r.tool_choice.mode == ToolChoice::Mode::Any) {
      body.insert_or_assign("tool_choice", make_object({{"type", text("any")}}));
    } else if (r.tool_choice.mode == ToolChoice::Mode::Named) {
      body.insert_or_assign("tool_choice", make_object({{"type", text("tool")}, {"name", text(r.tool_choice.name)}}));
    }
  }
  if (r.temperature && claude_accepts_temperature(model)) body.insert_or_assign("temperature", float_json(*r.temperature));
  if (r.effort || r.output_schema) {
    sql::json::JsonObject config;
    if (r.effort) config.insert_or_assign("effort", text(effort_text(*r.effort)));
    if (r.output_schema) {
      config.insert_or_assign("format", make_object({{"type", text("json_schema")}, {"schema", *r.output_schema}}));
    }
    body.insert_or_assign("output_config", JsonValue::object(std::move(config)));
  }
  if (!r.stop.empty()) body.insert_or_assign("stop_sequences", string_array(r.stop));
  return JsonValue::object(std::move(body));
}

std::expected<CompletionResponse, LlmClientError> read_messages_answer(std::string_view model,
                                                                      const sql::json::JsonValue& answer) {
  const JsonValue* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) {
    return std::unexpected(LlmClientError::backend("anthropic: missing content array"));
  }
  CompletionResponse out;
  std::string skipped;
  for (const JsonValue& block : content->as_array()) {
    const std::string* type = string_of(member(block, "type"));
    if (type != nullptr && *type == "text") {
      if (const std::string* t = string_of(member(block, "text"))) out.content += *t;
    } else if (type != nullptr && *type == "tool_use") {
      ToolCall call;
      if (const std::string* id = string_of(member(block, "id"))) call.id = *id;
      if (const std::string* name = string_of(member(block, "name"))) call.name = *name;
      if (const JsonValue* input = member(block, "input")) call.arguments = *input;
      out.tool_calls.push_back(std::move(call));
    } else {
      if (!skipped.empty()) skipped += ", ";
      skipped += type != nullptr ? *type : "untyped";
    }
  }
  out.finish_reason = finish_reason_of(member(answer, "stop_reason"));
  if (out.finish_reason == FinishReason::Length && out.content.empty() && out.tool_calls.empty()) {
    return std::unexpected(LlmClientError::backend(
        "anthropic: hit an output limit with no text or tool_use (skipped blocks: [" + skipped +
        "]); raise max_tokens or cap reasoning via output_config effort"));
  }
  out.usage = usage_of(model, member(answer, "usage"));
  return out;
}

ClaudeClient::ClaudeClient(std::string model, std::string api_key, Transport transport, std::string endpoint)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      transport_(std::move(transport)),
      endpoint_(std::move(endpoint)) {}

std::expected<CompletionResponse, LlmClientError> ClaudeClient::complete(const CompletionRequest& request) const {
  if (!api_key_.empty()) {
    if (auto ok = check_key_destination(endpoint_); !ok) return std::unexpected(ok.error());
  }
  const std::vector<HttpHeader> headers = {
      {"x-api-key", api_key_}, {"anthropic-version", std::string(kApiVersion)}, {"content-type", "application/json"}};
  auto answer = post_json(transport_, endpoint_, headers, build_messages_body(model_, request), api_key_);
  if (!answer) return std::unexpected(answer.error());
  return read_messages_answer(model_, *answer);
}

ClientDescriptor ClaudeClient::describe() const {
  return ClientDescriptor::make("claude", endpoint_,
                                {{"wire", "anthropic-messages-v2"},
                                 {"anthropic-version", kApiVersion},
                                 {"default_max_tokens", "4096"},
                                 {"structured_outputs", "json-schema-output-config-v1"}});
}

std::uint64_t ClaudeClient::count_tokens(std::span<const LlmMessage> messages) const {
  return estimate_tokens(messages);
}

}  // namespace roz::llm
