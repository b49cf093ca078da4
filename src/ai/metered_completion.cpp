#include "ai/metered_completion.h"

namespace roz::ai {

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

MeteredCompletion::MeteredCompletion(std::shared_ptr<const llm::LlmClient> client, const AgentBudget& budget,
                                     std::chrono::steady_clock::time_point start, std::shared_ptr<CallLog> log,
                                     Usage spent)
    : client_(std::move(client)), spent_(spent), start_(start), log_(std::move(log)) {
  caps_.max_tokens = budget.max_tokens;
  caps_.max_wall_secs = budget.max_wall_secs;
  caps_.max_cost_usd = budget.max_cost_usd;
}

void MeteredCompletion::refresh_wall() { spent_.wall_secs = whole_seconds_since(start_); }

std::expected<llm::CompletionResponse, MeteredFailure> MeteredCompletion::complete(
    const llm::CompletionRequest& request) {
  refresh_wall();
  if (auto check = call_check(spent_, caps_); !check) {
    return std::unexpected(MeteredStop{check.error().message()});
  }
  LlmCallRecord record{request, std::string(client_->model_id()), client_->describe(), client_->complete(request), 1};
  account(spent_, record);
  auto outcome = record.outcome;
  log_->push_back(std::move(record));
  // The client's own failure first, as the run loop reports it.
  if (!outcome) return std::unexpected(MeteredFailure(std::move(outcome.error())));
  refresh_wall();
  if (auto check = call_check(spent_, caps_); !check) {
    return std::unexpected(MeteredStop{check.error().message()});
  }
  return std::move(*outcome);
}

}  // namespace roz::ai
