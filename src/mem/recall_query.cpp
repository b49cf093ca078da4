#include "mem/recall_query.h"

#include <cmath>

#include "mem/payload_json.h"
#include "platform/secret.h"

namespace roz::mem {

RecallQuery&& RecallQuery::apply_context(const RecallContext& context) && {
  weights = context.weights;
  if (!context.kinds.empty()) kinds = context.kinds;
  if (context.graph_expand) graph_expand = context.graph_expand;
  if (context.as_of_micros) as_of_micros = context.as_of_micros;
  if (context.payload_filter) {
    if (payload_filter) wipe_json(*payload_filter);
    payload_filter = *context.payload_filter;
  }
  return std::move(*this);
}

RecallQuery&& RecallQuery::with_payload_filter(sql::json::JsonValue filter) && {
  if (payload_filter) wipe_json(*payload_filter);
  payload_filter = std::move(filter);
  return std::move(*this);
}

RecallQuery&& RecallQuery::with_kinds(std::vector<std::string> new_kinds) && {
  kinds = std::move(new_kinds);
  return std::move(*this);
}

Status validate_weights(const FusionWeights& w) {
  const std::pair<const char*, float> named[] = {
      {"semantic", w.semantic}, {"keyword", w.keyword}, {"recency", w.recency}, {"importance", w.importance}};
  for (const auto& [name, weight] : named) {
    if (!std::isfinite(weight)) {
      return std::unexpected(MemoryError::invalid(std::string("recall fusion weight '") + name + "' must be finite"));
    }
  }
  float neg = 0.0f;
  float pos = 0.0f;
  for (const auto& [name, weight] : named) {
    neg += weight < 0.0f ? weight : 0.0f;
    pos += weight > 0.0f ? weight : 0.0f;
  }
  if (!std::isfinite(neg) || pos == INFINITY) {
    return std::unexpected(MemoryError::invalid("recall fusion weights exceed the finite score range"));
  }
  return {};
}

Result<std::string> payload_filter_text(const sql::json::JsonValue& filter) {
  // The compact writer cannot fail on a value the JSON model can hold.
  std::string text;
  text.reserve(128);
  write_compact_json(filter, text);
  return text;
}

void wipe_string(std::string& text) {
  platform::secure_wipe(text.data(), text.size());
  text.clear();
  platform::secure_wipe(text.data(), text.capacity());
}

void RecallCandidate::wipe() {
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

RecallCandidate& RecallCandidate::operator=(RecallCandidate&& other) noexcept {
  if (this != &other) {
    wipe();
    id = other.id;
    kind = std::move(other.kind);
    text = std::move(other.text);
    payload = std::move(other.payload);
    importance = other.importance;
    confidence = other.confidence;
    distance = other.distance;
    keyword_score = other.keyword_score;
    created_at = other.created_at;
    expires_at = other.expires_at;
    immutable = other.immutable;
  }
  return *this;
}

ProtectedHit& ProtectedHit::operator=(ProtectedHit&& other) noexcept {
  if (this != &other) {
    wipe();
    hit_ = std::move(other.hit_);
    other.hit_.reset();
  }
  return *this;
}

AtomHit ProtectedHit::release() {
  AtomHit out = std::move(*hit_);
  hit_.reset();
  return out;
}

void ProtectedHit::wipe() {
  if (!hit_) return;
  wipe_string(hit_->kind);
  wipe_string(hit_->text);
  wipe_json(hit_->payload);
  hit_.reset();
}

AtomHit hit_from_candidate(RecallCandidate&& c, std::optional<float> relevance) {
  AtomHit hit;
  hit.id = c.id;
  hit.kind = std::move(c.kind);
  hit.text = std::move(c.text);
  hit.payload = std::move(c.payload);
  hit.importance = c.importance;
  hit.confidence = c.confidence;
  hit.relevance = relevance;
  hit.distance = c.distance;
  hit.created_at = c.created_at;
  hit.expires_at = c.expires_at;
  hit.immutable = c.immutable;
  return hit;
}

}  // namespace roz::mem
