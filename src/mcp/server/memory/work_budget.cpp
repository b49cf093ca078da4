#include "mcp/server/memory/work_budget.h"

#include "mem/read_limits.h"
#include "sql/connection/read_budget_scope.h"

namespace roz::mcp {

namespace {

// The total of the work budget whose refusal this is: the innermost work
// scope or SQL read budget, whichever has exactly the refusal's remainder
// (the dispatcher gives both the same total; the SQL budget keeps none).
std::optional<std::uint64_t> refused_budget(const mem::MemoryError::ReadLimitExceeded& limit) {
  if (auto scope = mem::read_limits::current(mem::ReadLimitKind::Materialization);
      scope && scope->remaining.load(std::memory_order_acquire) == limit.remaining) {
    return scope->total;
  }
  if (auto budget = sql::read_budget_innermost(); budget && budget->remaining() == limit.remaining) {
    if (auto scope = mem::read_limits::current(mem::ReadLimitKind::Materialization)) return scope->total;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> work_budget_words(const mem::MemoryError::ReadLimitExceeded& limit,
                                             std::string_view ask_for_less) {
  if (limit.item > limit.per_item_limit || limit.item <= limit.remaining) return std::nullopt;
  const std::optional<std::uint64_t> total = refused_budget(limit);
  if (!total) return std::nullopt;
  std::string out = "memory read limit exceeded: this request's work budget of " + std::to_string(*total) +
                    " bytes is spent";
  if (limit.ranked_atoms > 0) {
    out += " by ranking this region's atoms without its index (" + std::to_string(limit.ranked_atoms) +
           " ranked, about " + std::to_string((*total - limit.remaining) / limit.ranked_atoms) +
           " bytes each, when the next needed " + std::to_string(limit.item) + " of the " +
           std::to_string(limit.remaining) + " left), so nothing was returned; ask for less: `kinds` or a "
           "`payload_filter` that fewer atoms match, or recall again once the region's index is built (the server "
           "builds it in the background)";
    return out;
  }
  out += " (" + std::to_string(limit.item) + " more bytes were needed, " + std::to_string(limit.remaining) +
         " were left) by what this request holds while it computes its answer, so nothing was returned; ask for "
         "less: " + std::string(ask_for_less);
  return out;
}

}  // namespace roz::mcp
