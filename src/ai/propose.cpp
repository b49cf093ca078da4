#include "ai/propose.h"

#include "llm/json_fields.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

std::string elites_text(const std::vector<Elite>& elites) {
  std::string out = "[";
  for (std::size_t i = 0; i < elites.size(); ++i) {
    if (i > 0) out += ",";
    sql::json::write_json_compact(elites[i].artifact, out);
  }
  return out + "]";
}

Candidate proposed(JsonValue artifact) { return Candidate{std::move(artifact), "proposed"}; }

}  // namespace

LlmProposer::LlmProposer(Settings settings)
    : max_tokens_(settings.max_tokens),
      artifact_schema_(settings.artifact_schema ? std::move(*settings.artifact_schema)
                                                : llm::make_object({{"type", llm::text("object")}})),
      temperature_(settings.temperature),
      plain_json_(settings.plain_json) {}

llm::ToolDef LlmProposer::propose_tool() const {
  return llm::ToolDef{"propose",
                      "Propose one candidate solution artifact for the external checker to score. Call once per "
                      "candidate.",
                      artifact_schema_};
}

JsonValue LlmProposer::candidates_schema() const {
  return llm::make_object({
      {"type", llm::text("object")},
      {"properties", llm::make_object({{"candidates", llm::make_object({{"type", llm::text("array")},
                                                                        {"items", artifact_schema_}})}})},
      {"required", llm::string_array({"candidates"})},
      {"additionalProperties", JsonValue::boolean(false)},
  });
}

llm::CompletionRequest LlmProposer::request(const ProposalContext& context, std::string prompt) const {
  llm::CompletionRequest r;
  r.messages = {llm::SystemMessage{context.system.text}, llm::UserMessage{std::move(prompt)}};
  if (plain_json_) {
    r.output_schema = candidates_schema();
    r.effort = llm::Effort::Low;
  } else {
    r.tools = {propose_tool()};
    r.tool_choice = llm::ToolChoice::any();
  }
  r.temperature = temperature_;
  r.max_tokens = max_tokens_;
  return r;
}

llm::CompletionRequest LlmProposer::propose_request(const ProposalContext& context) const {
  std::string prompt = mem::format_text("Goal: {}\nBest-known artifacts (mutate or improve on these): {}\n",
                                        context.goal.goal.prompt, elites_text(context.elites));
  prompt += plain_json_
                ? "Immediately output candidate objects in the required JSON schema (an object with a \"candidates\" "
                  "array). Use minimal reasoning: propose quick heuristic mutations. Do NOT attempt to verify or "
                  "optimize your candidates - an external checker validates every one of them."
                : "Call the propose tool once per candidate artifact.";
  return request(context, std::move(prompt));
}

llm::CompletionRequest LlmProposer::repair_request(const ProposalContext& context,
                                                   const RejectedCandidate& rejected) const {
  std::string prompt = mem::format_text("Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\n",
                                        context.goal.goal.prompt, sql::json::to_json_text(rejected.artifact),
                                        rejected.reason);
  prompt += plain_json_ ? "Fix the specific error and immediately output corrected candidate objects in the required "
                          "JSON schema. Do NOT re-verify your fix - the external checker re-validates every candidate."
                        : "Fix the specific error and call the propose tool once with a corrected candidate.";
  return request(context, std::move(prompt));
}

ProposalResult LlmProposer::ask(llm::CompletionRequest request, MeteredCompletion& completer) const {
  auto response = completer.complete(request);
  if (!response) {
    if (auto* error = std::get_if<llm::LlmClientError>(&response.error())) return std::unexpected(std::move(*error));
    return std::unexpected(ProposalError::operator_failed(std::get<MeteredStop>(response.error()).message));
  }
  return proposed_candidates(*response);
}

ProposalResult LlmProposer::propose(const ProposalContext& context, MeteredCompletion completer) const {
  return ask(propose_request(context), completer);
}

ProposalResult LlmProposer::repair(const ProposalContext& context, const RejectedCandidate& rejected,
                                   MeteredCompletion completer) const {
  return ask(repair_request(context, rejected), completer);
}

std::optional<std::string_view> first_json_span(std::string_view text) {
  bool in_string = false;
  bool escape = false;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escape = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::vector<Candidate> proposed_candidates(const llm::CompletionResponse& response) {
  std::vector<Candidate> out;
  if (!response.tool_calls.empty()) {
    for (const llm::ToolCall& call : response.tool_calls) out.push_back(proposed(call.arguments));
    return out;
  }
  const auto span = first_json_span(response.content);
  if (!span) return out;
  auto parsed = sql::json::parse_json_text(*span);
  if (!parsed) return out;
  if (parsed->is_array()) {
    for (JsonValue& item : parsed->as_array()) out.push_back(proposed(std::move(item)));
    return out;
  }
  if (parsed->is_object() && parsed->as_object().size() == 1) {
    if (const JsonValue* inner = llm::member(*parsed, "candidates")) {
      if (!inner->is_array()) {
        out.push_back(proposed(*inner));
        return out;
      }
      for (const JsonValue& item : inner->as_array()) out.push_back(proposed(item));
      return out;
    }
  }
  out.push_back(proposed(std::move(*parsed)));
  return out;
}

}  // namespace roz::ai
