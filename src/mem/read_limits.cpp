#include "mem/read_limits.h"

#include <array>
#include <limits>
#include <vector>

#include "mem/payload_json.h"
#include "platform/per_thread.h"
#include "platform/secret.h"

namespace roz::mem::read_limits {

namespace {

using sql::json::JsonValue;

using ScopeStacks = std::array<std::vector<std::shared_ptr<ReadLimitScope>>, 2>;

thread_local constinit platform::PerThread<ScopeStacks> t_stacks;

std::vector<std::shared_ptr<ReadLimitScope>>& stack(ReadLimitKind kind) {
  return t_stacks.get()[static_cast<std::size_t>(kind)];
}

// Null when nothing was pushed on this thread yet.
std::vector<std::shared_ptr<ReadLimitScope>>* stack_if_made(ReadLimitKind kind) {
  ScopeStacks* stacks = t_stacks.if_made();
  return stacks != nullptr ? &(*stacks)[static_cast<std::size_t>(kind)] : nullptr;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Charge charge_scope(ReadLimitScope& scope, std::uint64_t cost) {
  std::uint64_t remaining = scope.remaining.load(std::memory_order_acquire);
  if (cost <= scope.per_item_limit) {
    while (remaining >= cost) {
      if (scope.remaining.compare_exchange_weak(remaining, remaining - cost, std::memory_order_acq_rel)) return {};
    }
  }
  return failure(MemoryError::ReadLimitExceeded{cost, scope.per_item_limit, remaining});
}

}  // namespace

std::shared_ptr<ReadLimitScope> current(ReadLimitKind kind) {
  auto* s = stack_if_made(kind);
  return s == nullptr || s->empty() ? nullptr : s->back();
}

void push(ReadLimitKind kind, std::shared_ptr<ReadLimitScope> scope) { stack(kind).push_back(std::move(scope)); }

void pop(ReadLimitKind kind) {
  auto* s = stack_if_made(kind);
  if (s != nullptr && !s->empty()) s->pop_back();
}

ScopeGuard::ScopeGuard(ReadLimitKind kind, std::shared_ptr<ReadLimitScope> scope) : kind_(kind) {
  push(kind, std::move(scope));
}

ScopeGuard::~ScopeGuard() { pop(kind_); }

std::uint64_t json_cost(const JsonValue& value, std::uint64_t cap) {
  std::uint64_t total = 0;
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* node = pending.back();
    pending.pop_back();
    std::uint64_t cost = 16;
    switch (node->kind()) {
      case JsonValue::Kind::Null: cost += 4; break;
      case JsonValue::Kind::Bool: cost += 5; break;
      case JsonValue::Kind::Number: cost += node->number_text().size(); break;
      case JsonValue::Kind::String: cost += node->as_string().size(); break;
      case JsonValue::Kind::Array:
        cost = add(cost, node->as_array().size());
        for (const JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case JsonValue::Kind::Object:
        cost = add(cost, node->as_object().size());
        for (const auto& member : node->as_object()) {
          cost = add(cost, member.key.size());
          pending.push_back(&member.value);
        }
        break;
    }
    total = add(total, cost);
    if (total > cap) return total;
  }
  return total;
}

Charge charge_bytes(ReadLimitKind kind, std::uint64_t bytes) {
  auto scope = current(kind);
  if (!scope) return {};
  return charge_scope(*scope, bytes);
}

Charge charge_hit(ReadLimitKind kind, std::uint64_t kind_bytes, std::uint64_t text_bytes, const JsonValue* payload) {
  auto scope = current(kind);
  if (!scope) return {};
  const std::uint64_t cap = std::min(scope->remaining.load(std::memory_order_acquire), scope->per_item_limit);
  static const JsonValue kNull;
  const std::uint64_t cost = add(add(json_cost(payload ? *payload : kNull, cap), kind_bytes), text_bytes);
  return charge_scope(*scope, cost);
}

Charge charge_opened_hit(std::uint64_t kind_bytes, std::string& text, JsonValue& payload) {
  Charge charged = charge_hit(ReadLimitKind::Materialization, kind_bytes, text.size(), &payload);
  if (!charged) {
    platform::secure_wipe(text.data(), text.capacity());
    text.clear();
    wipe_json(payload);
  }
  return charged;
}

Charge charge_json(ReadLimitKind kind, const std::optional<JsonValue>& evidence) {
  auto scope = current(kind);
  if (!scope) return {};
  const std::uint64_t cap = std::min(scope->remaining.load(std::memory_order_acquire), scope->per_item_limit);
  return charge_scope(*scope, evidence ? json_cost(*evidence, cap) : 0);
}

Charge charge_all(std::span<const std::uint64_t> lengths) {
  for (std::uint64_t length : lengths) {
    if (auto charged = charge_bytes(ReadLimitKind::Result, length); !charged) return charged;
  }
  return {};
}

MemoryError spent_ranking(MemoryError refusal, std::uint64_t ranked) {
  if (auto* limit = refusal.get_if<MemoryError::ReadLimitExceeded>()) limit->ranked_atoms = ranked;
  return refusal;
}

MemoryError left_out_of_answer(MemoryError refusal, std::span<const std::int64_t> ids, std::size_t refused) {
  if (auto* limit = refusal.get_if<MemoryError::ReadLimitExceeded>(); limit != nullptr && refused < ids.size()) {
    limit->left_out.assign(ids.begin() + static_cast<std::ptrdiff_t>(refused), ids.end());
    limit->fitted = refused;
  }
  return refusal;
}

}  // namespace roz::mem::read_limits
