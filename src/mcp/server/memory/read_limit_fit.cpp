#include "mcp/server/memory/read_limit_fit.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server/memory/arguments.h"
#include "mcp/server/memory/lifted_read_limits.h"
#include "mcp/server/memory/tool_error.h"
#include "mem/engine.h"
#include "mem/read_limits.h"
#include "mem/stored_atom_cost.h"
#include "mem/stored_value.h"
#include "sql/connection/connection.h"
#include "sql/connection/read_budget_scope.h"
#include "txn/read_budget.h"

namespace roz::mcp {

namespace {

constexpr std::size_t kProbeChunk = 16;
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The region's atom ids, read without the request's limits.
std::vector<std::int64_t> region_atom_ids(const ToolContext& context) {
  const LiftedReadLimits lifted;
  auto handle = context.memory->attached_region(context.region);
  if (!handle) return {};
  auto connection = sql::Connection::open(context.memory->database());
  if (!connection) return {};
  const sql::Value parameters[] = {sql::Value::integer(handle->region_id)};
  auto rows = connection->query("SELECT id FROM " + handle->atom_table + " WHERE region_id = $1 ORDER BY id",
                                parameters);
  if (!rows) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (auto id = mem::decode_stored_integer(row.at(0))) ids.push_back(*id);
  }
  return ids;
}

// Whether reading `ids` under `per_item` is refused over that limit; none
// when the read failed otherwise (cancelled, say), which ends the search.
std::optional<bool> refused(const ToolContext& context, std::span<const std::int64_t> ids) {
  auto hits = context.memory->fetch_by_ids(context.region, ids);
  if (hits) return false;
  const auto* limit = hits.error().get_if<mem::MemoryError::ReadLimitExceeded>();
  if (limit != nullptr && limit->item > limit->per_item_limit) return true;
  return std::nullopt;
}

// Each atom is read within the per-item limit but with no total, so only
// an atom over the per-item limit is refused.
std::vector<std::int64_t> oversized_atoms(const ToolContext& context, std::uint64_t per_item) {
  const std::vector<std::int64_t> ids = region_atom_ids(context);
  const mem::read_limits::ScopeGuard work(mem::ReadLimitKind::Materialization,
                                          std::make_shared<mem::ReadLimitScope>(kUnlimited, per_item));
  const mem::read_limits::ScopeGuard result(mem::ReadLimitKind::Result,
                                            std::make_shared<mem::ReadLimitScope>(kUnlimited, per_item));
  const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(kUnlimited, per_item));
  std::vector<std::int64_t> found;
  for (std::size_t at = 0; at < ids.size() && found.size() < kOversizedAtomsNamed; at += kProbeChunk) {
    const auto chunk = std::span(ids).subspan(at, std::min(kProbeChunk, ids.size() - at));
    auto chunk_refused = refused(context, chunk);
    if (!chunk_refused) break;
    if (!*chunk_refused) continue;
    for (std::int64_t id : chunk) {
      auto one = refused(context, std::span(&id, 1));
      if (!one) return found;
      if (*one) found.push_back(id);
      if (found.size() == kOversizedAtomsNamed) break;
    }
  }
  return found;
}

std::string id_words(const std::vector<std::int64_t>& ids) {
  std::string out = ids.size() == 1 ? "atom " : "atoms ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out;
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
  const auto limit = per_item_read_limit();
  if (!limit) return std::nullopt;
  auto handle = context.memory->attached_region(context.region);
  // An unattached region is the write's own refusal to report.
  if (!handle) return std::nullopt;
  const std::uint64_t cost = mem::stored_atom_read_cost(*handle, mem::AtomCostInput{kind, text, &payload, expires});
  if (cost <= *limit) return std::nullopt;
  return invalid_arguments(std::string(what) + " is too large to be read back through this server: it would be stored as " +
                           std::to_string(cost) + " bytes, over the per-item read limit of " + std::to_string(*limit) +
                           " bytes");
}

std::optional<McpToolError> refuse_unreadable_atom(const ToolContext& context, const mem::AtomInput& atom,
                                                   std::string_view what) {
  return refuse_unreadable_atom(context, atom.kind, atom.text, atom.payload, atom.expires_at.has_value(), what);
}

McpToolError read_error_to_tool_error(const ToolContext& context, const mem::MemoryError& error) {
  McpToolError out = memory_error_to_tool_error(error);
  const auto* limit = error.get_if<mem::MemoryError::ReadLimitExceeded>();
  if (limit == nullptr || limit->item <= limit->per_item_limit || !context.memory) return out;
  const std::vector<std::int64_t> ids = oversized_atoms(context, limit->per_item_limit);
  if (ids.empty()) return out;
  out.message += "; " + id_words(ids) + (ids.size() == 1 ? " is" : " are") + " larger than the per-item read limit of " +
                 std::to_string(limit->per_item_limit) + " bytes and can only be forgotten (mem_forget) or evicted";
  return out;
}

}  // namespace roz::mcp
