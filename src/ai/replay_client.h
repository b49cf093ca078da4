// ReplayClient: an LLM client that answers every request with the response
// recorded for the same request hash, and contacts nothing.
//
// The recordings are fixed at construction. A request recorded several
// times (a verifier that first refused, then accepted) gets its responses
// in the order they were recorded, so a replay takes the decisions the run
// took; once all have been given they are given again from the first, so
// one client can replay a run more than once. The next response of each
// request is one atomic counter, and a request without a recording is a
// miss, counted with one atomic add, so the client may be called from
// several threads at once. A recorded failure replays as that failure;
// members of a recorded response are read one by one, and a malformed
// member falls back to its default.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "ai/graph_error.h"
#include "ai/trace_readers.h"
#include "llm/llm_client.h"
#include "sql/json/json_value.h"

namespace roz::ai {

class ReplayClient final : public llm::LlmClient {
 public:
  // `recorded` in the order of recording.
  ReplayClient(std::string model_id, std::vector<TraceEntry> recorded);

  std::expected<llm::CompletionResponse, llm::LlmClientError> complete(
      const llm::CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_id_; }
  llm::ClientDescriptor describe() const override { return llm::ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage>) const override { return 0; }

  std::uint32_t misses() const { return misses_.load(); }

  // From a graph's recordings: the newest trace's model id (none, or no
  // trace at all, is the no-traces error) and the entries oldest first.
  static GraphResult<std::shared_ptr<ReplayClient>> from_traces(const std::optional<std::string>& model_id,
                                                                 std::vector<TraceEntry> entries);
  static GraphResult<std::shared_ptr<ReplayClient>> from_graph(const BeliefGraph& graph);

 private:
  struct Recording {
    std::vector<sql::json::JsonValue> responses;
    mutable std::atomic<std::uint64_t> next{0};
  };

  std::string model_id_;
  std::map<std::string, Recording, std::less<>> recorded_;
  mutable std::atomic<std::uint32_t> misses_{0};
};

// A recorded response read back: a success, or the failure it recorded.
std::expected<llm::CompletionResponse, llm::LlmClientError> replay_response(const sql::json::JsonValue& recorded);

}  // namespace roz::ai
