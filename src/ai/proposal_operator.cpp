#include "ai/proposal_operator.h"

#include "mem/text_format.h"

namespace roz::ai {

bool ProposalError::transient() const {
  const llm::LlmClientError* error = llm_error();
  if (error == nullptr) return false;
  if (error->kind() == llm::LlmClientError::Kind::Transport) return true;
  return error->kind() == llm::LlmClientError::Kind::Http &&
         (error->status() == 429 || (error->status() >= 500 && error->status() <= 599));
}

std::string ProposalError::message() const {
  if (const llm::LlmClientError* error = llm_error()) return error->message();
  return mem::format_text("proposal operator failed: {}", std::get<OperatorFailed>(value_).text);
}

ProposalResult ProposalOperator::repair(const ProposalContext&, const RejectedCandidate&, MeteredCompletion) const {
  return std::vector<Candidate>{};
}

}  // namespace roz::ai
