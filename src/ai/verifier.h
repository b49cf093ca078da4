// Verifier: the deterministic checker an agent may be given. The run loop
// asks it whether a goal's constraints and acceptance criteria hold; the
// discovery search asks it to score and cross-check candidate artifacts.
//
// Only a verifier that carries an attestation (checker id and version) is
// a deterministic checker: only such a one may mint verified artifacts,
// and its attestation is stamped onto each of them. Requests are borrowed
// views, valid for the one call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/graph_records.h"
#include "llm/completion_request.h"

namespace roz::ai {

enum class CheckKind : std::uint8_t { Constraint = 0, Acceptance = 1, Rank = 2 };

// "constraint", "acceptance", "rank".
std::string_view check_kind_name(CheckKind kind);

struct CheckRequest {
  CheckKind kind = CheckKind::Constraint;
  const Goal& goal;
  std::span<const llm::ToolCall> tool_calls;
  std::span<const Evidence> evidence;
};

// A yes or no with its reason (empty when none), from a verifier or from
// the model's verdict tool.
struct Judgement {
  bool satisfied = false;
  std::string reason;
  friend bool operator==(const Judgement&, const Judgement&) = default;
};

struct ScoreVerdict {
  bool satisfied = false;
  double score = 0.0;
  std::string reason;
  // The niche the artifact competes in; empty when none.
  std::string cell;
  // The artifact settles the search.
  bool terminal = false;
};

struct VerifierError {
  std::string text;
  // "verifier failed: {}"
  std::string message() const;
};

template <typename T>
using VerifierResult = std::expected<T, VerifierError>;

class Verifier {
 public:
  virtual ~Verifier() = default;

  virtual VerifierResult<Judgement> verify(const CheckRequest& request) const = 0;
  virtual VerifierResult<ScoreVerdict> score(const CheckRequest& request) const = 0;
  // Present only for a deterministic checker.
  virtual std::optional<Attestation> attestation() const = 0;
  virtual VerifierResult<bool> cross_check(const CheckRequest& request) const = 0;
  // One answer per request, in order; by default cross_check on each,
  // stopping at the first error.
  virtual VerifierResult<std::vector<bool>> cross_check_all(std::span<const CheckRequest> requests) const;
};

}  // namespace roz::ai
