// ProposalOperator: the producer of candidate artifacts for the discovery
// search, and the records it trades in.
//
// Each call gets a metered completion of its own (the search's model
// handle, checked against the run's caps, logging every call) and owns it
// for that call; what the operator asked the model is read back from the
// shared log once the call returns. An operator never scores or stores
// anything: the verifier and the search do.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ai/goal_task.h"
#include "ai/graph_records.h"
#include "ai/metered_completion.h"
#include "ai/prompt_library.h"
#include "llm/llm_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

struct DiscoveryGoal {
  Goal goal;
  ArtifactKind kind = ArtifactKind::Construction;
  double baseline_score = 0.0;
  std::uint64_t archive_width = 16;
  std::uint32_t max_idle_rounds = 5;
  std::uint32_t max_mints = 100;
};

struct Elite {
  AtomId atom = 0;
  sql::json::JsonValue artifact;
  double score = 0.0;
};

// One round's view, shared by its propose and repair calls.
struct ProposalContext {
  const DiscoveryGoal& goal;
  std::vector<Elite> elites;
  ResolvedPrompt system;
};

struct Candidate {
  sql::json::JsonValue artifact;
  // "proposed" from the model operator, "python-proposed" from the host's.
  std::string origin;
};

struct RejectedCandidate {
  std::string reason;
  sql::json::JsonValue artifact;
};

class ProposalError {
 public:
  struct OperatorFailed {
    std::string text;
  };
  using Value = std::variant<llm::LlmClientError, OperatorFailed>;

  ProposalError(llm::LlmClientError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  static ProposalError operator_failed(std::string text) { return ProposalError(OperatorFailed{std::move(text)}); }

  const llm::LlmClientError* llm_error() const { return std::get_if<llm::LlmClientError>(&value_); }
  // A model failure worth another round: Http 429 or 5xx, or Transport.
  bool transient() const;
  // The model error's own message, or "proposal operator failed: {}".
  std::string message() const;

 private:
  explicit ProposalError(OperatorFailed failure) : value_(std::move(failure)) {}
  Value value_;
};

using ProposalResult = std::expected<std::vector<Candidate>, ProposalError>;

class ProposalOperator {
 public:
  virtual ~ProposalOperator() = default;

  virtual ProposalResult propose(const ProposalContext& context, MeteredCompletion completer) const = 0;
  // By default no candidates; the completer is dropped unused.
  virtual ProposalResult repair(const ProposalContext& context, const RejectedCandidate& rejected,
                                MeteredCompletion completer) const;
};

}  // namespace roz::ai
