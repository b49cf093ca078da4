// Read limits: per-thread byte budgets that cap how much memory content one
// outside request may pull out of the engine.
//
// The caller of the engine (the MCP dispatcher) pushes scopes around a
// request on two thread-local stacks, `result` (what is handed back) and
// `materialization` (rows built while working); engine code charges the
// innermost scope of a kind and fails with ReadLimitExceeded when a charge
// does not fit. With no scope pushed nothing is charged. `remaining` only
// decreases, by compare-and-swap, so one scope may be charged from several
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mem/memory_error.h"
#include "sql/json/json_value.h"

namespace roz::mem {

enum class ReadLimitKind : std::uint8_t { Materialization = 0, Result = 1 };

struct ReadLimitScope {
  ReadLimitScope(std::uint64_t remaining_bytes, std::uint64_t per_item)
      : remaining(remaining_bytes), per_item_limit(per_item), total(remaining_bytes) {}
  std::atomic<std::uint64_t> remaining;
  const std::uint64_t per_item_limit;
  const std::uint64_t total;  // what `remaining` started at
};

namespace read_limits {

using Charge = std::expected<void, MemoryError>;

std::shared_ptr<ReadLimitScope> current(ReadLimitKind kind);
void push(ReadLimitKind kind, std::shared_ptr<ReadLimitScope> scope);
// Removes the innermost scope of the kind; the pusher pops what it pushed.
void pop(ReadLimitKind kind);

// Pushes on construction, pops on destruction.
class ScopeGuard {
 public:
  ScopeGuard(ReadLimitKind kind, std::shared_ptr<ReadLimitScope> scope);
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  ReadLimitKind kind_;
};

// The byte cost of a JSON value, walked only until it exceeds `cap`.
std::uint64_t json_cost(const sql::json::JsonValue& value, std::uint64_t cap);
Charge charge_bytes(ReadLimitKind kind, std::uint64_t bytes);
// One atom record: its kind text, its text and its payload (absent = null).
Charge charge_hit(ReadLimitKind kind, std::uint64_t kind_bytes, std::uint64_t text_bytes,
                  const sql::json::JsonValue* payload);
// `charge_hit` on the materialization scope for a just-opened sealed atom;
// a refusal first wipes the text and the payload.
Charge charge_opened_hit(std::uint64_t kind_bytes, std::string& text, sql::json::JsonValue& payload);
// An edge's evidence (absent costs nothing).
Charge charge_json(ReadLimitKind kind, const std::optional<sql::json::JsonValue>& evidence);
// Each length against the result scope, stopping at the first refusal.
Charge charge_all(std::span<const std::uint64_t> lengths);
// A refused charge of the index-less ranking of a region, `ranked` atoms
// ranked by then.
MemoryError spent_ranking(MemoryError refusal, std::uint64_t ranked);
// The refused result charge of atom `refused` of an answer holding the atoms
// `ids`, in answer order, made to name the atoms left out: that one and
// every one after it, with the count that fitted before it.
MemoryError left_out_of_answer(MemoryError refusal, std::span<const std::int64_t> ids, std::size_t refused);

}  // namespace read_limits
}  // namespace roz::mem
