#include "mcp/server/memory/read_limit_fit.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/region_atoms.h"
#include "mcp/server/memory/tool_error.h"
#include "mcp/server/memory/work_budget.h"
#include "mem/edge_read.h"
#include "mem/engine.h"
#include "mem/read_limits.h"
#include "mem/stored_atom_cost.h"
#include "sql/connection/read_budget_scope.h"
#include "txn/read_budget.h"

namespace roz::mcp {

namespace {

constexpr std::size_t kProbeChunk = 16;
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Whether a read is refused over the per-item limit; none when it failed
// otherwise (cancelled, say), which ends the search.
template <typename T>
std::optional<bool> refused_over_item(const mem::Result<T>& read) {
  if (read) return false;
  const auto* limit = read.error().template get_if<mem::MemoryError::ReadLimitExceeded>();
  if (limit != nullptr && limit->item > limit->per_item_limit) return true;
  return std::nullopt;
}

// The keys of `all` whose single read `refused(span of one)` is refused,
// probed in chunks first, at most `kOversizedAtomsNamed` of them.
template <typename Key, typename Probe>
std::vector<Key> refused_singly(const std::vector<Key>& all, const Probe& refused) {
  std::vector<Key> found;
  for (std::size_t at = 0; at < all.size() && found.size() < kOversizedAtomsNamed; at += kProbeChunk) {
    const auto chunk = std::span(all).subspan(at, std::min(kProbeChunk, all.size() - at));
    auto chunk_refused = refused(chunk, at);
    if (!chunk_refused) break;
    if (!*chunk_refused) continue;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      auto one = refused(chunk.subspan(i, 1), at + i);
      if (!one) return found;
      if (*one) found.push_back(chunk[i]);
      if (found.size() == kOversizedAtomsNamed) break;
    }
  }
  return found;
}

struct Oversized {
  std::vector<std::int64_t> atoms;
  std::vector<mem::EdgeCursor> edges;
};

// Each atom and edge is read within the per-item limit but with no total,
// so only one over the per-item limit is refused.
Oversized oversized_items(const ToolContext& context, std::uint64_t per_item) {
  const std::vector<std::int64_t> ids = region_atom_ids(context).value_or(std::vector<std::int64_t>());
  const std::vector<mem::EdgeCursor> edges = region_edge_keys(context).value_or(std::vector<mem::EdgeCursor>());
  const mem::read_limits::ScopeGuard work(mem::ReadLimitKind::Materialization,
                                          std::make_shared<mem::ReadLimitScope>(kUnlimited, per_item));
  const mem::read_limits::ScopeGuard result(mem::ReadLimitKind::Result,
                                            std::make_shared<mem::ReadLimitScope>(kUnlimited, per_item));
  Oversized out;
  {
    const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(kUnlimited, per_item));
    out.atoms = refused_singly(ids, [&](std::span<const std::int64_t> chunk, std::size_t) {
      return refused_over_item(context.memory->fetch_by_ids(context.region, chunk));
    });
  }
  // An edge read also reads its ends' rows, whose size is theirs: only the
  // evidence, charged as it is opened, may refuse an edge.
  const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(kUnlimited, kUnlimited));
  out.edges = refused_singly(edges, [&](std::span<const mem::EdgeCursor> chunk, std::size_t at) {
    mem::EdgeQuery query;
    query.limit = chunk.size();
    if (chunk.size() == 1) {
      query.src = chunk[0].src;
      query.dst = chunk[0].dst;
      query.kind = chunk[0].kind;
    } else if (at > 0) {
      query.after = edges[at - 1];
    }
    return refused_over_item(context.memory->fetch_edges(context.region, query));
  });
  return out;
}

// "atom 3", "atoms 3, 5 and 2 more".
std::string id_words(std::span<const std::int64_t> ids) {
  std::string out = ids.size() == 1 ? "atom " : "atoms ";
  const std::size_t named = std::min(ids.size(), kOversizedAtomsNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  if (named < ids.size()) out += " and " + std::to_string(ids.size() - named) + " more";
  return out;
}

// "edge 2 -> 1 (refines)", "edges 2 -> 1 (refines), 3 -> 1 (causes)".
std::string edge_words(std::span<const mem::EdgeCursor> edges) {
  std::string out = edges.size() == 1 ? "edge " : "edges ";
  const std::size_t named = std::min(edges.size(), kOversizedAtomsNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(edges[i].src) + " -> " + std::to_string(edges[i].dst) + " (" +
           std::string(mem::edge_kind_name(edges[i].kind)) + ")";
  }
  if (named < edges.size()) out += " and " + std::to_string(edges.size() - named) + " more";
  return out;
}

// "atoms 3, 4", "atom 3 and edge 2 -> 1 (refines)"; empty for none.
std::string item_words(std::span<const std::int64_t> atoms, std::span<const mem::EdgeCursor> edges) {
  std::string out = atoms.empty() ? "" : id_words(atoms);
  if (!edges.empty()) out += (out.empty() ? "" : " and ") + edge_words(edges);
  return out;
}

// "after 2 atoms", "after 1 atom and 3 edges"; empty when nothing fitted.
std::string fitted_words(std::uint64_t atoms, std::uint64_t edges) {
  const auto count = [](std::uint64_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
  };
  if (atoms == 0 && edges == 0) return "";
  std::string out = " after ";
  if (atoms > 0) out += count(atoms, "atom");
  if (edges > 0) out += (atoms > 0 ? " and " : "") + count(edges, "edge");
  return out;
}

// "atom 3 did not fit (N bytes, with M bytes left after 2 atoms), and atom 4
// after it in the answer's order was left out with it".
std::string did_not_fit_words(const std::string& first, std::uint64_t bytes, std::uint64_t left, const std::string& fitted,
                              const std::string& rest, std::size_t rest_count) {
  std::string out = first + " did not fit (" + std::to_string(bytes) + " bytes, with " + std::to_string(left) +
                    " bytes left" + fitted + ")";
  if (rest_count > 0) {
    out += ", and " + rest + " after it in the answer's order " + (rest_count == 1 ? "was" : "were") +
           " left out with it";
  }
  return out;
}

constexpr std::string_view kNothingReturned = ", so nothing was returned; ask for less: ";

// Whether the refusal is of the request's result budget: an item within
// the per-item limit that did not fit in what the result scope has left.
bool over_result_budget(const mem::MemoryError::ReadLimitExceeded& limit) {
  if (limit.item > limit.per_item_limit) return false;
  if (!limit.left_out.empty()) return true;
  auto scope = mem::read_limits::current(mem::ReadLimitKind::Result);
  return scope && scope->remaining.load(std::memory_order_acquire) == limit.remaining && limit.item > limit.remaining;
}

// `body` says what did not fit.
std::string result_budget_words(const mem::MemoryError::ReadLimitExceeded& limit, const std::string& body,
                                std::string_view ask_for_less) {
  return "memory read limit exceeded: the answer is larger than this request's result budget of " +
         std::to_string(limit.per_item_limit) + " bytes; " + body + std::string(kNothingReturned) +
         std::string(ask_for_less);
}

std::string result_budget_words(const mem::MemoryError::ReadLimitExceeded& limit, std::string_view ask_for_less) {
  if (limit.left_out.empty()) {
    return result_budget_words(limit,
                               "an item of " + std::to_string(limit.item) + " bytes did not fit in the " +
                                   std::to_string(limit.remaining) + " bytes left",
                               ask_for_less);
  }
  const auto rest = std::span(limit.left_out).subspan(1);
  return result_budget_words(limit,
                             did_not_fit_words(id_words(std::span(limit.left_out).first(1)), limit.item,
                                               limit.remaining, fitted_words(limit.fitted, 0),
                                               rest.empty() ? "" : id_words(rest), rest.size()),
                             ask_for_less);
}

std::string unreadable_words(std::string_view what) {
  return std::string(what) + " is too large to be read back through this server: ";
}

McpToolError too_large_to_store(std::string_view what, std::uint64_t cost, std::uint64_t limit) {
  return invalid_arguments(unreadable_words(what) + "it would be stored as " + std::to_string(cost) +
                           " bytes, over the per-item read limit of " + std::to_string(limit) + " bytes");
}

// `context.frame_limit` is set.
std::optional<McpToolError> refuse_over_frame(const ToolContext& context, const LargestAnswer& largest,
                                              std::string_view what) {
  if (largest.bytes <= context.frame_limit) return std::nullopt;
  return invalid_arguments(unreadable_words(what) + "its answer from " + std::string(largest.tool) + " would be " +
                           std::to_string(largest.bytes) + " bytes, over the frame limit of " +
                           std::to_string(context.frame_limit) + " bytes");
}

}  // namespace

std::optional<std::uint64_t> per_item_read_limit() {
  std::optional<std::uint64_t> limit;
  if (auto scope = mem::read_limits::current(mem::ReadLimitKind::Materialization)) limit = scope->per_item_limit;
  if (auto budget = sql::read_budget_innermost()) {
    limit = std::min(limit.value_or(kUnlimited), budget->per_value_limit());
  }
  return limit;
}

std::optional<McpToolError> refuse_unreadable_atom(const ToolContext& context, std::string_view kind,
                                                   std::string_view text, const JsonValue& payload, bool expires,
                                                   std::string_view what) {
  if (const auto limit = per_item_read_limit()) {
    // An unattached region is the write's own refusal to report.
    if (auto handle = context.memory->attached_region(context.region)) {
      const std::uint64_t cost = mem::stored_atom_read_cost(*handle, mem::AtomCostInput{kind, text, &payload, expires});
      if (cost > *limit) return too_large_to_store(what, cost, *limit);
    }
  }
  if (context.frame_limit == 0) return std::nullopt;
  return refuse_over_frame(context, largest_atom_answer(kind, text, payload), what);
}

std::optional<McpToolError> refuse_unreadable_edge(const ToolContext& context, const std::optional<JsonValue>& evidence,
                                                   std::string_view what) {
  const JsonValue* stored = evidence ? &*evidence : nullptr;
  if (const auto limit = per_item_read_limit()) {
    const std::uint64_t cost = mem::stored_edge_read_cost(stored);
    if (cost > *limit) return too_large_to_store(what, cost, *limit);
  }
  if (context.frame_limit == 0) return std::nullopt;
  return refuse_over_frame(context, largest_edge_answer(stored), what);
}

std::optional<McpToolError> refuse_unreadable_atom(const ToolContext& context, const mem::AtomInput& atom,
                                                   std::string_view what) {
  return refuse_unreadable_atom(context, atom.kind, atom.text, atom.payload, atom.expires_at.has_value(), what);
}

McpToolError read_error_to_tool_error(const ToolContext& context, const mem::MemoryError& error,
                                      std::string_view ask_for_less) {
  McpToolError out = memory_error_to_tool_error(error);
  const auto* limit = error.get_if<mem::MemoryError::ReadLimitExceeded>();
  if (limit == nullptr) return out;
  if (over_result_budget(*limit)) {
    out.message = result_budget_words(*limit, ask_for_less);
    return out;
  }
  if (auto words = work_budget_words(*limit, ask_for_less)) {
    out.message = std::move(*words);
    return out;
  }
  if (limit->item <= limit->per_item_limit || !context.memory) return out;
  const Oversized found = oversized_items(context, limit->per_item_limit);
  const std::string over =
      " larger than the per-item read limit of " + std::to_string(limit->per_item_limit) + " bytes";
  if (!found.atoms.empty()) {
    out.message += "; " + id_words(found.atoms) + (found.atoms.size() == 1 ? " is" : " are") + over +
                   " and can only be forgotten (mem_forget) or evicted";
  }
  if (!found.edges.empty()) {
    out.message += "; " + edge_words(found.edges) + (found.edges.size() == 1 ? " is" : " are") + over +
                   " and can only be replaced (mem_link) or removed (mem_unlink)";
  }
  return out;
}

McpToolError edges_read_error_to_tool_error(const ToolContext& context, const mem::MemoryError& error,
                                            std::span<const mem::EdgeCursor> edges, std::size_t refused,
                                            std::string_view ask_for_less) {
  const auto* limit = error.get_if<mem::MemoryError::ReadLimitExceeded>();
  if (limit == nullptr || limit->item > limit->per_item_limit || refused >= edges.size()) {
    return read_error_to_tool_error(context, error, ask_for_less);
  }
  const auto rest = edges.subspan(refused + 1);
  McpToolError out = memory_error_to_tool_error(error);
  out.message = result_budget_words(*limit,
                                    did_not_fit_words(edge_words(edges.subspan(refused, 1)), limit->item,
                                                      limit->remaining, fitted_words(0, refused),
                                                      rest.empty() ? "" : edge_words(rest), rest.size()),
                                    ask_for_less);
  return out;
}

McpToolError answer_over_frame(const ToolContext& context, std::span<const AnswerPart> parts, std::uint64_t bytes,
                               std::string_view ask_for_less) {
  const std::uint64_t limit = context.frame_limit;
  std::vector<std::uint64_t> sizes;
  std::uint64_t all = 0;
  for (const AnswerPart& part : parts) all += sizes.emplace_back(part.bytes());
  // What the answer holds besides its atoms and edges.
  const std::uint64_t around = bytes - std::min(bytes, all);
  const std::string out = answer_over_frame_words(bytes, limit);

  // Those that alone would make an answer over the limit can only be removed.
  std::vector<std::int64_t> big_atoms;
  std::vector<mem::EdgeCursor> big_edges;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (around + sizes[i] - parts[i].optional_bytes <= limit) continue;
    if (parts[i].atom) big_atoms.push_back(*parts[i].atom);
    if (parts[i].edge) big_edges.push_back(*parts[i].edge);
  }
  const auto alone = [](std::size_t n) {
    return n == 1 ? " alone would make an answer over it" : " alone would each make an answer over it";
  };
  std::string named;
  if (!big_atoms.empty()) {
    named += "; " + id_words(big_atoms) + alone(big_atoms.size()) + " and can only be forgotten (mem_forget) or evicted";
  }
  if (!big_edges.empty()) {
    named += "; " + edge_words(big_edges) + alone(big_edges.size()) +
             " and can only be replaced (mem_link) or removed (mem_unlink)";
  }
  if (!named.empty()) return McpToolError{McpToolError::Kind::Failed, out + named};

  std::uint64_t used = around;
  std::size_t first = 0;
  std::uint64_t atoms_fitted = 0;
  std::uint64_t edges_fitted = 0;
  for (; first < parts.size() && used + sizes[first] <= limit; ++first) {
    used += sizes[first];
    (parts[first].atom ? atoms_fitted : edges_fitted) += 1;
  }
  // Measured apart, the parts fit: nothing to name.
  if (first == parts.size()) return McpToolError{McpToolError::Kind::Failed, out};
  const auto words = [&](std::size_t from, std::size_t to) {
    std::vector<std::int64_t> atoms;
    std::vector<mem::EdgeCursor> edges;
    for (std::size_t i = from; i < to; ++i) {
      if (parts[i].atom) atoms.push_back(*parts[i].atom);
      if (parts[i].edge) edges.push_back(*parts[i].edge);
    }
    return item_words(atoms, edges);
  };
  return McpToolError{McpToolError::Kind::Failed,
                      out + "; " +
                          did_not_fit_words(words(first, first + 1), sizes[first], limit - used,
                                            fitted_words(atoms_fitted, edges_fitted), words(first + 1, parts.size()),
                                            parts.size() - first - 1) +
                          std::string(kNothingReturned) + std::string(ask_for_less)};
}

}  // namespace roz::mcp
