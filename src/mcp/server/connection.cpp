#include "mcp/server/connection.h"

#include "mcp/protocol/versions.h"

namespace roz::mcp {
namespace {

bool is_string_member(const JsonValue& message, std::string_view key, std::string_view text) {
  const JsonValue* v = member(message, key);
  return v != nullptr && v->is_string() && v->as_string() == text;
}

bool params_absent_or_object(const JsonValue& message) {
  const JsonValue* params = member(message, "params");
  return params == nullptr || params->is_object();
}

JsonValue refusal(const JsonValue& id, std::int64_t code, std::string_view message) {
  return JsonRpcResponse::error(id, code, message);
}

bool is_response(const JsonValue& message) {
  return member(message, "id") != nullptr && member(message, "method") == nullptr &&
         (member(message, "result") != nullptr) != (member(message, "error") != nullptr);
}

}  // namespace

SharedRequestState InFlightMap::register_in_flight(const RequestIdKey& key, const JsonValue& method) {
  const bool initialize = method.is_string() && method.as_string() == "initialize";
  std::lock_guard lock(mu_);
  if (entries_.contains(key)) return nullptr;
  auto state = std::make_shared<RequestState>(!initialize);
  entries_.emplace(key, state);
  return state;
}

void InFlightMap::remove_in_flight(const RequestIdKey& key, const SharedRequestState& state) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == state) entries_.erase(it);
}

void InFlightMap::cancel_in_flight(const RequestIdKey& key) {
  SharedRequestState state;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    state = it->second;
  }
  state->cancel_if_pending();
}

std::vector<SharedRequestState> InFlightMap::snapshot() {
  std::vector<SharedRequestState> states;
  std::lock_guard lock(mu_);
  for (const auto& [key, state] : entries_) states.push_back(state);
  return states;
}

void InFlightMap::cancel_all_in_flight() {
  for (const auto& state : snapshot()) state->cancel_if_pending();
}

void InFlightMap::interrupt_all_in_flight() {
  for (const auto& state : snapshot()) state->interrupt();
}

std::size_t InFlightMap::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

FramedResponse frame_response(const JsonValue& response, std::optional<RequestIdKey> key, SharedRequestState state,
                              std::size_t limit) {
  FramedResponse framed;
  framed.key = std::move(key);
  framed.state = std::move(state);
  framed.bytes = frame_bytes(response, limit);
  return framed;
}

bool has_modern_metadata(const JsonValue& message) {
  const JsonValue* params = member(message, "params");
  const JsonValue* meta = params != nullptr ? member(*params, "_meta") : nullptr;
  if (meta == nullptr || !meta->is_object()) return false;
  const JsonObject& m = meta->as_object();
  return m.find("io.modelcontextprotocol/protocolVersion") != nullptr ||
         m.find("io.modelcontextprotocol/clientInfo") != nullptr ||
         m.find("io.modelcontextprotocol/clientCapabilities") != nullptr;
}

std::optional<RequestIdKey> parse_cancelled_notification(const JsonValue& message) {
  if (!message.is_object() || member(message, "id") != nullptr) return std::nullopt;
  if (!is_string_member(message, "jsonrpc", "2.0") || !is_string_member(message, "method", "notifications/cancelled")) {
    return std::nullopt;
  }
  const JsonValue* params = member(message, "params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const JsonValue* reason = member(*params, "reason");
  if (reason != nullptr && !reason->is_string()) return std::nullopt;
  const JsonValue* id = member(*params, "requestId");
  return id != nullptr ? request_id_key(*id) : std::nullopt;
}

std::optional<JsonValue> valid_request_id(const JsonValue& value) {
  if (request_id_key(value)) return value;
  return std::nullopt;
}

Admission ConnectionRules::admit(const JsonValue& message) {
  Admission a;
  if (!message.is_object()) return a;
  if (is_response(message)) {
    a.done = true;
    return a;
  }
  const JsonValue* id = member(message, "id");
  std::optional<RequestIdKey> key = id != nullptr ? request_id_key(*id) : std::nullopt;
  if (key && !serialize_bounded(*id, kIdLimit)) {
    a.done = true;
    a.answer = refusal(JsonValue::null(), kInvalidRequest,
                       "invalid request: serialized id exceeds " + std::to_string(kIdLimit) + " bytes");
    return a;
  }
  const JsonValue* method = member(message, "method");
  const bool method_is_string = method != nullptr && method->is_string();
  if (id == nullptr) {
    if (method_is_string && method->as_string() == "notifications/cancelled") {
      if (auto target = parse_cancelled_notification(message)) in_flight_.cancel_in_flight(*target);
      a.done = true;
      return a;
    }
    const bool well_formed = is_string_member(message, "jsonrpc", "2.0") && method_is_string;
    if (well_formed && method->as_string() == "notifications/initialized") {
      const JsonValue* params = member(message, "params");
      const JsonValue* meta = params != nullptr ? member(*params, "_meta") : nullptr;
      if ((params == nullptr || params->is_object()) && (meta == nullptr || meta->is_object())) {
        if (state_ == ConnectionState::LegacyAwaitingInitialized) state_ = ConnectionState::LegacyReady;
        a.done = true;
        return a;
      }
    }
    if (well_formed && params_absent_or_object(message)) {
      a.done = true;
      return a;
    }
  }
  if (key && is_string_member(message, "jsonrpc", "2.0") && params_absent_or_object(message) && method_is_string) {
    if (auto answer = gate(message, method->as_string(), *id, a)) {
      a.done = true;
      a.answer = std::move(answer);
      return a;
    }
  }
  if (!key) return a;
  a.state = in_flight_.register_in_flight(*key, method != nullptr ? *method : JsonValue::null());
  if (!a.state) {
    a.done = true;
    a.answer = refusal(JsonValue::null(), kInvalidRequest, "invalid request: duplicate in-flight id");
    a.next_state.reset();
    a.await_initialize = false;
    return a;
  }
  // Moved, not copied: once registered, nothing may fail before the
  // caller holds the key that retires it.
  a.key = std::move(key);
  return a;
}

std::optional<JsonValue> ConnectionRules::gate(const JsonValue& message, const std::string& method, const JsonValue& id,
                                               Admission& admission) {
  switch (state_) {
    case ConnectionState::Fresh:
    case ConnectionState::Discovered: {
      auto modern = validate_request_meta(message, method, id);
      if (!modern) return std::nullopt;
      if (*modern) {
        admission.next_state = method == "server/discover" ? ConnectionState::Discovered : ConnectionState::Modern;
        return std::nullopt;
      }
      if (method == "initialize") {
        auto params = validate_initialize_params(message);
        if (!params) return refusal(id, kInvalidParams, params.error());
        admission.await_initialize = true;
        admission.next_state = ConnectionState::LegacyInitializing;
        return std::nullopt;
      }
      return refusal(id, kInvalidRequest, "legacy stdio connections must initialize before other requests");
    }
    case ConnectionState::LegacyInitializing:
      return std::nullopt;
    case ConnectionState::LegacyAwaitingInitialized:
      if (method == "ping" && !has_modern_metadata(message)) return std::nullopt;
      return refusal(id, kInvalidRequest, "legacy initialization is incomplete: send notifications/initialized first");
    case ConnectionState::LegacyReady:
      if (has_modern_metadata(message)) {
        return refusal(id, kInvalidRequest, "modern request metadata is not valid on a legacy stdio connection");
      }
      if (method == "initialize") return refusal(id, kInvalidRequest, "legacy initialization has already completed");
      return std::nullopt;
    case ConnectionState::Modern:
      if (has_modern_metadata(message)) return std::nullopt;
      return refusal(id, kInvalidRequest, "modern stdio requests require per-request protocol metadata");
  }
  return std::nullopt;
}

void ConnectionRules::commit(const Admission& admission) {
  if (!admission.next_state) return;
  if (*admission.next_state == ConnectionState::LegacyInitializing) before_initialize_ = state_;
  state_ = *admission.next_state;
}

void ConnectionRules::initialize_finished(bool succeeded) {
  if (state_ != ConnectionState::LegacyInitializing) return;
  state_ = succeeded ? ConnectionState::LegacyAwaitingInitialized : before_initialize_;
}

}  // namespace roz::mcp
