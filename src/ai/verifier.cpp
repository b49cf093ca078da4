#include "ai/verifier.h"

#include "mem/text_format.h"

namespace roz::ai {

std::string_view check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::Constraint: return "constraint";
    case CheckKind::Acceptance: return "acceptance";
    case CheckKind::Rank: return "rank";
  }
  return "constraint";
}

std::string VerifierError::message() const { return mem::format_text("verifier failed: {}", text); }

VerifierResult<std::vector<bool>> Verifier::cross_check_all(std::span<const CheckRequest> requests) const {
  std::vector<bool> out;
  out.reserve(requests.size());
  for (const CheckRequest& request : requests) {
    auto passed = cross_check(request);
    if (!passed) return std::unexpected(std::move(passed.error()));
    out.push_back(*passed);
  }
  return out;
}

}  // namespace roz::ai
