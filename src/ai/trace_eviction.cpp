#include "ai/trace_eviction.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ai/budget.h"
#include "ai/trace_readers.h"
#include "llm/json_fields.h"

namespace roz::ai {
namespace {

// The number under `key` when it reads as `T` (and, for doubles, is
// finite); 0 for anything else, a non-object payload included.
template <typename T>
T payload_number(const sql::json::JsonValue& payload, std::string_view key) {
  const sql::json::JsonValue* value = llm::member(payload, key);
  if (value == nullptr || !value->is_number()) return T{0};
  const std::string& text = value->number_text();
  T parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return T{0};
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(parsed)) return T{0};
  }
  return parsed;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::vector<std::int64_t> select_trace_victims(std::span<const GraphAtom> traces, const TraceEvictionPolicy& policy,
                                               std::int64_t now_micros) {
  std::vector<std::int64_t> victims;
  auto take_oldest = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) victims.push_back(static_cast<std::int64_t>(traces[i].id));
  };
  if (const auto* keep = std::get_if<TraceKeepLastN>(&policy)) {
    if (traces.size() > keep->n) take_oldest(traces.size() - keep->n);
  } else if (const auto* age = std::get_if<TraceByAge>(&policy)) {
    const std::int64_t cutoff = saturating_sub(now_micros, age->older_than_micros);
    for (const GraphAtom& trace : traces) {
      if (payload_number<std::int64_t>(trace.payload, "recorded_at_micros") < cutoff) {
        victims.push_back(static_cast<std::int64_t>(trace.id));
      }
    }
  } else {
    const double bound = std::get<TraceByTotalCost>(policy).max_cost_usd;
    double sum = 0.0;
    std::size_t kept = 0;
    for (auto it = traces.rbegin(); it != traces.rend(); ++it, ++kept) {
      sum += payload_number<double>(it->payload, "cost_usd");
      if (!(bound >= sum)) break;
    }
    take_oldest(traces.size() - kept);
  }
  return victims;
}

GraphResult<std::uint64_t> evict_traces(const BeliefGraph& graph, const TraceEvictionPolicy& policy) {
  // A NaN or negative cap would give every trace up, and an infinite one
  // is no cap: each is refused before anything is read.
  if (const auto* cost = std::get_if<TraceByTotalCost>(&policy); cost && !valid_cost_amount(cost->max_cost_usd)) {
    return std::unexpected(GraphError(mem::MemoryError::invalid("trace cost cap must be finite and not negative")));
  }
  auto traces = graph.fetch_kind("llm_trace", std::nullopt, kTraceLimit + 1);
  if (!traces) return std::unexpected(std::move(traces.error()));
  if (traces->size() > kTraceLimit) return graph_failure(GraphError::GraphTooLarge{"llm_trace", kTraceLimit});
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_micros(), std::numeric_limits<std::int64_t>::max()));
  const std::vector<std::int64_t> victims = select_trace_victims(*traces, policy, now);
  if (victims.empty()) return std::uint64_t{0};
  auto removed = graph.memory().erase_atoms(graph.region(), victims, graph.memory().database()->cancel_token());
  if (!removed) return std::unexpected(std::move(removed.error()));
  return *removed;
}

}  // namespace roz::ai
