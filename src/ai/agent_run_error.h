// AgentRunError: the one error type of agent runs and discovery searches.
//
// Tags 0 to 30 are the belief graph's kinds, shown with its message; then
// trace persistence failure (31), model call failure (32), budget stop (33)
// and the agent's own failure (34). A failed trace write carries the call
// records that were not written, each with what the host needs to persist
// it itself; one failed by a cancel is shown as the cancel ("the operation
// was cancelled"), the records still carried.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ai/budget.h"
#include "ai/graph_error.h"
#include "ai/llm_call_record.h"
#include "ai/prompt_library.h"
#include "llm/llm_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

// The prompt is kept whole, its text included: the stored trace keeps only
// its digest, but the host persisting the call itself needs the text.
struct RetainedTrace {
  LlmCallRecord record;
  std::string request_hash;
  ResolvedPrompt prompt;
};

class AgentRunError {
 public:
  struct TracePersistFailed {
    Usage usage;
    std::vector<RetainedTrace> retained;
    GraphError error;
    std::uint64_t persisted = 0;
  };
  struct ModelCall { llm::LlmClientError error; };
  struct Budget { BudgetStop stop; };
  struct Agent { std::string text; };

  using Value = std::variant<GraphError, TracePersistFailed, ModelCall, Budget, Agent>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  AgentRunError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  // 0..30 the graph's kind, then 31..34.
  std::uint16_t tag() const;
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }

  std::string message() const;

 private:
  Value value_;
};

template <typename T>
using RunResult = std::expected<T, AgentRunError>;

// The agent's own failure, "agent: {}", as an error to return.
inline std::unexpected<AgentRunError> agent_failure(std::string text) {
  return std::unexpected(AgentRunError(AgentRunError::Agent{std::move(text)}));
}

}  // namespace roz::ai
