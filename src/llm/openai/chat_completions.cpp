#include "llm/openai/chat_completions.h"

#include <limits>

#include "llm/float_text.h"
#include "llm/http/url_policy.h"
#include "llm/json_fields.h"
#include "llm/model_price.h"
#include "llm/openai/tool_call_recovery.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::llm {

namespace {

using sql::json::JsonArray;

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

LlmClientError refuse_effort(const ChatClientConfig& c, std::string_view effort, std::string_view profile) {
  return LlmClientError::unsupported(std::string(c.provider) + ": request effort=" + std::string(effort) +
                                     " is not supported by model " + c.model + " under profile " +
                                     std::string(profile));
}

JsonValue message_body(const LlmMessage& message) {
  if (const auto* m = std::get_if<SystemMessage>(&message)) {
    return make_object({{"role", text("system")}, {"content", text(m->text)}});
  }
  if (const auto* m = std::get_if<UserMessage>(&message)) {
    return make_object({{"role", text("user")}, {"content", text(m->text)}});
  }
  if (const auto* m = std::get_if<AssistantMessage>(&message)) {
    sql::json::JsonObject out;
    out.insert_or_assign("role", text("assistant"));
    out.insert_or_assign("content", m->content.empty() ? JsonValue::null() : text(m->content));
    if (!m->tool_calls.empty()) {
      JsonArray calls;
      for (const ToolCall& call : m->tool_calls) {
        calls.push_back(make_object(
            {{"id", text(call.id)},
             {"type", text("function")},
             {"function", make_object({{"name", text(call.name)},
                                       {"arguments", JsonValue::string(sql::json::to_json_text(call.arguments))}})}}));
      }
      out.insert_or_assign("tool_calls", JsonValue::array(std::move(calls)));
    }
    return JsonValue::object(std::move(out));
  }
  const auto& m = std::get<ToolMessage>(message);
  return make_object({{"role", text("tool")}, {"tool_call_id", text(m.call_id)}, {"content", text(m.content)}});
}

// The tool calls of the message; an empty list when any entry is malformed.
std::vector<ToolCall> read_tool_calls(const JsonArray& entries) {
  std::vector<ToolCall> calls;
  for (const JsonValue& entry : entries) {
    const JsonValue* function = member(entry, "function");
    const std::string* arguments = string_of(member(function, "arguments"));
    if (arguments == nullptr) return {};
    auto parsed = sql::json::parse_json_text(*arguments);
    if (!parsed) return {};
    ToolCall call;
    if (const std::string* id = string_of(member(entry, "id"))) call.id = *id;
    if (const std::string* name = string_of(member(function, "name"))) call.name = *name;
    call.arguments = *std::move(parsed);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<TokenUsage> usage_of(const ChatClientConfig& c, const JsonValue* usage) {
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const auto prompt = unsigned_of(member(usage, "prompt_tokens"));
  const auto completion = unsigned_of(member(usage, "completion_tokens"));
  if (!prompt || *prompt >= kU32Limit || !completion || *completion >= kU32Limit) return std::nullopt;
  if (const JsonValue* total = member(usage, "total_tokens")) {
    const auto n = unsigned_of(total);
    if (!n || *n != *prompt + *completion) return std::nullopt;
  }
  TokenUsage out{static_cast<std::uint32_t>(*prompt), static_cast<std::uint32_t>(*completion), std::nullopt};
  if (c.priced) {
    if (const auto price = model_price(c.model)) out.cost_usd = usage_cost(*price, *prompt, *completion);
  }
  return out;
}

}  // namespace

std::expected<sql::json::JsonValue, LlmClientError> build_chat_body(const ChatClientConfig& c,
                                                                    const CompletionRequest& r) {
  std::optional<std::string> reasoning_effort;
  if (!r.effort) {
    reasoning_effort = c.reasoning_effort;
  } else if (!c.request_effort) {
    return std::unexpected(refuse_effort(c, effort_text(*r.effort), "unsupported"));
  } else if (*r.effort == Effort::Max) {
    return std::unexpected(refuse_effort(c, "max", kRequestEffortProfile));
  } else if (c.reasoning_effort) {
    return std::unexpected(LlmClientError::unsupported(std::string(c.provider) +
                                                       ": request effort cannot override the client's fixed "
                                                       "reasoning_effort"));
  } else {
    reasoning_effort = std::string(effort_text(*r.effort));
  }
  if (r.output_schema && !c.structured_outputs) {
    return std::unexpected(
        LlmClientError::unsupported(std::string(c.provider) + ": strict output_schema is not supported by this client"));
  }

  sql::json::JsonObject body;
  body.insert_or_assign("model", text(c.model));
  JsonArray messages;
  for (const LlmMessage& m : r.messages) messages.push_back(message_body(m));
  body.insert_or_assign("messages", JsonValue::array(std::move(messages)));
  if (!r.tools.empty()) {
    JsonArray tools;
    for (const ToolDef& t : r.tools) {
      tools.push_back(make_object(
          {{"type", text("function")},
           {"function",
            make_object({{"name", text(t.name)}, {"description", text(t.description)}, {"parameters", t.input_schema}})}}));
    }
    body.insert_or_assign("tools", JsonValue::array(std::move(tools)));
    if (r.tool_choice.mode == ToolChoice::Mode::Any) {
      body.insert_or_assign("tool_choice", text("required"));
    } else if (r.tool_choice.mode == ToolChoice::Mode::Named) {
      body.insert_or_assign("tool_choice", make_object({{"type", text("function")},
                                                        {"function", make_object({{"name", text(r.tool_choice.name)}})}}));
    }
  }
  if (r.max_tokens) body.insert_or_assign(std::string(c.max_tokens_field), unsigned_number(*r.max_tokens));
  if (r.temperature) body.insert_or_assign("temperature", float_json(*r.temperature));
  if (r.seed) body.insert_or_assign("seed", unsigned_number(*r.seed));
  if (!r.stop.empty()) body.insert_or_assign("stop", string_array(r.stop));
  if (reasoning_effort) body.insert_or_assign("reasoning_effort", JsonValue::string(*std::move(reasoning_effort)));
  if (r.output_schema) {
    body.insert_or_assign(
        "response_format",
        make_object({{"type", text("json_schema")},
                     {"json_schema", make_object({{"name", text("kestrix_structured_output")},
                                                  {"strict", JsonValue::boolean(true)},
                                                  {"schema", *r.output_schema}})}}));
  }
  return JsonValue::object(std::move(body));
}

std::expected<CompletionResponse, LlmClientError> read_chat_answer(const ChatClientConfig& c,
                                                                  const CompletionRequest& request,
                                                                  const sql::json::JsonValue& answer) {
  const JsonValue* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
    return std::unexpected(LlmClientError::backend("openai: missing choices"));
  }
  const JsonValue& choice = choices->as_array().front();
  const JsonValue* message = member(choice, "message");
  if (message == nullptr) return std::unexpected(LlmClientError::backend("openai: missing message"));

  CompletionResponse out;
  if (const std::string* content = string_of(member(message, "content"))) out.content = *content;
  const std::string* refusal = string_of(member(message, "refusal"));
  if (refusal != nullptr && refusal->empty()) refusal = nullptr;
  const std::string* finish = string_of(member(choice, "finish_reason"));

  if (finish != nullptr && *finish == "content_filter") {
    if (out.content.empty() && refusal != nullptr) out.content = *refusal;
    out.finish_reason = FinishReason::ContentFilter;
  } else if (refusal != nullptr) {
    out.content = *refusal;
    out.finish_reason = FinishReason::Refusal;
  } else {
    bool tool_answer = false;
    const JsonValue* calls = member(message, "tool_calls");
    if (calls != nullptr && calls->is_array() && !calls->as_array().empty()) {
      // A malformed entry empties the list, but the answer still counts as
      // a tool-call answer.
      out.tool_calls = read_tool_calls(calls->as_array());
      tool_answer = true;
    } else if (request.tool_choice.mode != ToolChoice::Mode::Auto) {
      std::vector<std::string_view> names;
      for (const ToolDef& t : request.tools) names.push_back(t.name);
      if (auto call = tool_call_from_text(out.content, names)) {
        out.tool_calls.push_back(*std::move(call));
        tool_answer = true;
      }
    }
    if (tool_answer) {
      out.finish_reason = FinishReason::ToolUse;
    } else if (finish != nullptr && *finish == "stop") {
      out.finish_reason = FinishReason::Stop;
    } else if (finish != nullptr && *finish == "length") {
      out.finish_reason = FinishReason::Length;
    } else if (finish != nullptr && (*finish == "tool_calls" || *finish == "function_call")) {
      out.finish_reason = FinishReason::ToolUse;
    } else {
      out.finish_reason = FinishReason::Error;
    }
  }
  out.usage = usage_of(c, member(answer, "usage"));
  return out;
}

std::string chat_completions_url(std::string_view base_url) {
  return std::string(trim_trailing_slashes(base_url)) + "/chat/completions";
}

std::expected<CompletionResponse, LlmClientError> chat_complete(const ChatClientConfig& c,
                                                               const CompletionRequest& request, bool key_is_secret) {
  auto body = build_chat_body(c, request);
  if (!body) return std::unexpected(body.error());
  const std::string url = chat_completions_url(c.base_url);
  if (key_is_secret && !c.api_key.empty()) {
    if (auto ok = check_key_destination(url); !ok) return std::unexpected(ok.error());
  }
  const std::vector<HttpHeader> headers = {{"authorization", "Bearer " + c.api_key},
                                           {"content-type", "application/json"}};
  // The placeholder key of a local server is no secret, and common words
  // of its answers would be taken for it.
  auto answer = post_json(c.transport, url, headers, *body, key_is_secret ? std::string_view(c.api_key) : "");
  if (!answer) return std::unexpected(answer.error());
  return read_chat_answer(c, request, *answer);
}

ClientDescriptor chat_descriptor(const ChatClientConfig& c) {
  std::vector<WireDefault> defaults;
  defaults.emplace_back("wire", c.request_effort ? "openai-chat-completions-v3" : "openai-chat-completions-v2");
  defaults.emplace_back("max_tokens_field", c.max_tokens_field);
  defaults.emplace_back("reasoning_effort", c.reasoning_effort ? std::string_view(*c.reasoning_effort) : "<none>");
  if (c.request_effort) defaults.emplace_back("request_effort", kRequestEffortProfile);
  defaults.emplace_back("structured_outputs", c.structured_outputs ? "strict-json-schema-v1" : "unsupported");
  return ClientDescriptor::make(c.provider, c.base_url, defaults);
}

}  // namespace roz::llm
