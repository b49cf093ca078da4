#include "ai/co_instantiation_check.h"

#include "ai/payload_fields.h"
#include "llm/hex_text.h"
#include "llm/json_fields.h"
#include "platform/blake3.h"
#include "platform/bytes.h"

namespace roz::ai {

namespace {

constexpr std::string_view kAudit = "audit";

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Violation: return "violation";
    case Verdict::Drift: return "drift";
  }
  return "pass";
}

Verdict derive_verdict(bool has_provenance, bool constraints_satisfied, std::uint32_t drift_count,
                       std::uint32_t drift_bound) {
  if (!has_provenance || !constraints_satisfied) return Verdict::Violation;
  if (drift_count > drift_bound) return Verdict::Drift;
  return Verdict::Pass;
}

std::vector<std::uint8_t> encode_graph_record(const CoInstantiationCheck& check) {
  const std::size_t action_len = check.action_id.size();
  const std::size_t prev_len = check.prev_hash.size();
  const std::size_t reason_len = check.reason.empty() ? 0 : 8 + check.reason.size();
  const std::size_t action_ref_len = check.action_ref ? 8 : 0;
  std::vector<std::uint8_t> out(4 + 8 + action_len + 8 + 8 + 3 + 4 + 4 + 8 + 8 + prev_len + reason_len +
                                action_ref_len);
  std::span<std::uint8_t> b(out);
  std::size_t at = 0;
  const auto put = [&](auto value) {
    platform::store_le(b, at, value);
    at += sizeof(value);
  };
  const auto put_text = [&](std::string_view text) {
    put(static_cast<std::uint64_t>(text.size()));
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += text.size();
  };
  put(check.version);
  put_text(check.action_id);
  put(check.goal_ref);
  put(check.self_model_ref);
  put(static_cast<std::uint8_t>(check.has_provenance ? 1 : 0));
  put(static_cast<std::uint8_t>(check.constraints_satisfied ? 1 : 0));
  put(static_cast<std::uint8_t>(check.verdict));
  put(check.drift_count);
  put(check.drift_bound);
  put(check.timestamp_micros);
  put_text(check.prev_hash);
  if (!check.reason.empty()) put_text(check.reason);
  if (check.action_ref) put(*check.action_ref);
  return out;
}

std::string graph_record_id(const CoInstantiationCheck& check) {
  return llm::lower_hex(platform::blake3(encode_graph_record(check)));
}

sql::json::JsonValue check_payload(const CoInstantiationCheck& c) {
  sql::json::JsonValue payload = llm::make_object({
      {"version", llm::unsigned_number(c.version)},
      {"action_id", llm::text(c.action_id)},
      {"goal_ref", llm::unsigned_number(c.goal_ref)},
      {"self_model_ref", llm::unsigned_number(c.self_model_ref)},
      {"has_provenance", JsonValue::boolean(c.has_provenance)},
      {"constraints_satisfied", JsonValue::boolean(c.constraints_satisfied)},
      {"verdict", llm::text(verdict_name(c.verdict))},
      {"drift_count", llm::unsigned_number(c.drift_count)},
      {"drift_bound", llm::unsigned_number(c.drift_bound)},
      {"timestamp_micros", llm::unsigned_number(c.timestamp_micros)},
      {"prev_hash", llm::text(c.prev_hash)},
      {"this_hash", llm::text(c.this_hash)},
  });
  if (!c.reason.empty()) payload.as_object().insert_or_assign("reason", llm::text(c.reason));
  if (c.action_ref) payload.as_object().insert_or_assign("action_ref", llm::unsigned_number(*c.action_ref));
  return payload;
}

GraphResult<CoInstantiationCheck> decode_check_payload(const sql::json::JsonValue& p) {
  CoInstantiationCheck c;
  // A version too wide for 32 bits is no version this code wrote.
  const auto version = payload_u64(p, "version");
  c.version = version && *version <= UINT32_MAX ? static_cast<std::uint32_t>(*version) : 0;
  auto action = payload_str(p, "action_id", kAudit);
  if (!action) return std::unexpected(std::move(action.error()));
  c.action_id = std::move(*action);
  auto goal = payload_required_u64(p, "goal_ref", kAudit);
  if (!goal) return std::unexpected(std::move(goal.error()));
  c.goal_ref = *goal;
  auto self_model = payload_required_u64(p, "self_model_ref", kAudit);
  if (!self_model) return std::unexpected(std::move(self_model.error()));
  c.self_model_ref = *self_model;
  c.has_provenance = payload_bool(p, "has_provenance");
  c.constraints_satisfied = payload_bool(p, "constraints_satisfied");
  auto verdict = payload_str(p, "verdict", kAudit);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict == "pass") {
    c.verdict = Verdict::Pass;
  } else if (*verdict == "violation") {
    c.verdict = Verdict::Violation;
  } else if (*verdict == "drift") {
    c.verdict = Verdict::Drift;
  } else {
    return std::unexpected(unknown_value(kAudit, "verdict", *verdict));
  }
  const auto u32_or_zero = [&](std::string_view key) -> std::uint32_t {
    const auto n = payload_u64(p, key);
    return n && *n <= UINT32_MAX ? static_cast<std::uint32_t>(*n) : 0;
  };
  c.drift_count = u32_or_zero("drift_count");
  c.drift_bound = u32_or_zero("drift_bound");
  c.timestamp_micros = payload_u64(p, "timestamp_micros").value_or(0);
  c.prev_hash = payload_opt_str(p, "prev_hash").value_or("");
  c.this_hash = payload_opt_str(p, "this_hash").value_or("");
  c.reason = payload_opt_str(p, "reason").value_or("");
  c.action_ref = payload_u64(p, "action_ref");
  return c;
}

}  // namespace roz::ai
