// MeteredCompletion: the model handle the discovery search lends its
// proposal operator, metered against the run's token, cost and wall caps.
//
// It keeps its own spent amounts (tokens, cost, wall seconds, with their
// availability), starting from a snapshot of the run's usage so that its
// calls are checked against what the run has spent already, and appends one `LlmCallRecord` per call to a log it
// shares with the search, which drains the log into trace persistence.
// Used from one thread; the log is borrowed only for the append.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/budget.h"
#include "ai/llm_call_record.h"
#include "llm/llm_client.h"

namespace roz::ai {

using CallLog = std::vector<LlmCallRecord>;

// The client's error unchanged, or the text of a budget stop.
struct MeteredStop {
  std::string message;
};
using MeteredFailure = std::variant<llm::LlmClientError, MeteredStop>;

class MeteredCompletion {
 public:
  MeteredCompletion(std::shared_ptr<const llm::LlmClient> client, const AgentBudget& budget,
                    std::chrono::steady_clock::time_point start, std::shared_ptr<CallLog> log, Usage spent = {});

  std::expected<llm::CompletionResponse, MeteredFailure> complete(const llm::CompletionRequest& request);

  const Usage& spent() const { return spent_; }

 private:
  void refresh_wall();

  std::shared_ptr<const llm::LlmClient> client_;
  // Only the token, cost and wall caps; the call check reads no others.
  AgentBudget caps_;
  Usage spent_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<CallLog> log_;
};

// Whole seconds since `start`; 0 for a start in the future.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace roz::ai
