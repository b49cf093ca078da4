// LlmProposer: the built-in proposal operator. It asks the agent's model
// for candidate artifacts, either by forcing calls of a "propose" tool
// whose input schema is the artifact schema, or (plain-JSON mode) by
// asking for an object with a "candidates" array under a strict output
// schema. One completion request per call; the reply becomes candidates by
// fixed rules, and a reply without usable candidates is an empty list, not
// a failure. It never scores, verifies or retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/proposal_operator.h"
#include "llm/completion_request.h"
#include "llm/completion_response.h"

namespace roz::ai {

class LlmProposer final : public ProposalOperator {
 public:
  struct Settings {
    std::optional<std::uint32_t> max_tokens;
    // {"type": "object"} when the host gives none.
    std::optional<sql::json::JsonValue> artifact_schema;
    float temperature = 0.9f;
    bool plain_json = false;
  };

  explicit LlmProposer(Settings settings);

  ProposalResult propose(const ProposalContext& context, MeteredCompletion completer) const override;
  ProposalResult repair(const ProposalContext& context, const RejectedCandidate& rejected,
                        MeteredCompletion completer) const override;

  // The requests the two operations send, for the context (and the
  // rejected candidate).
  llm::CompletionRequest propose_request(const ProposalContext& context) const;
  llm::CompletionRequest repair_request(const ProposalContext& context, const RejectedCandidate& rejected) const;

  llm::ToolDef propose_tool() const;
  sql::json::JsonValue candidates_schema() const;

 private:
  llm::CompletionRequest request(const ProposalContext& context, std::string prompt) const;
  ProposalResult ask(llm::CompletionRequest request, MeteredCompletion& completer) const;

  std::optional<std::uint32_t> max_tokens_;
  sql::json::JsonValue artifact_schema_;
  float temperature_;
  bool plain_json_;
};

// The first top-level bracketed span of the text ("[" or "{" to its
// matching closer, the two kinds counted together, quoted brackets
// skipped); none when no span closes.
std::optional<std::string_view> first_json_span(std::string_view text);

// Every tool call's arguments, whatever its name; without tool calls, the
// first span of the text: an array gives its elements, an object whose
// only member is "candidates" gives that array's elements (or that one
// value), any other value itself. All with origin "proposed".
std::vector<Candidate> proposed_candidates(const llm::CompletionResponse& response);

}  // namespace roz::ai
