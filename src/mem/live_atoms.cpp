#include "mem/live_atoms.h"

#include <algorithm>
#include <set>

#include "mem/count.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

// Whether the rows (id first, then key_slot and key_gen in an encrypted
// region) are live: a sealed row only while its key is.
Result<std::vector<bool>> rows_live(Memory& memory, const RegionHandle& handle, std::span<const sql::Row> rows) {
  if (handle.encrypted()) return read_atom_key_records_from_file(*memory.database(), rows, 1, 2);
  return std::vector<bool>(rows.size(), true);
}

}  // namespace

Status select_live_atoms(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                         std::string_view name, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<std::int64_t> list(ids.begin(), ids.end());
  const std::string statement = format_text(
      "SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2)",
      handle.encrypted() ? "id, key_slot, key_gen" : "id", handle.atom_table, id_list(list, ", "));
  const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now_micros())};
  auto rows = run_query(connection, statement, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto live = rows_live(memory, handle, rows->rows);
  if (!live) return std::unexpected(std::move(live.error()));
  std::set<std::int64_t> found;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    auto id = decode_stored_integer(rows->rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    if ((*live)[i]) found.insert(*id);
  }
  for (std::int64_t id : ids) {
    if (!found.contains(id)) return failure(MemoryError::AtomNotLive{id, std::string(name)});
  }
  return {};
}

Result<std::vector<std::int64_t>> expand_graph_hop(Memory& memory, sql::Connection& connection,
                                                   const RegionHandle& handle, std::span<const std::int64_t> frontier,
                                                   const std::unordered_set<std::int64_t>& visited,
                                                   std::span<const EdgeKind> kinds, GraphBudget& budget,
                                                   const buffer::SharedCancelToken& token) {
  const std::int64_t now = now_micros();
  const std::string live_statement =
      format_text("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                  handle.encrypted() ? "id, key_slot, key_gen" : "id", handle.atom_table);
  auto is_live = [&](std::int64_t id) -> Result<bool> {
    const Value parameters[] = {Value::integer(id), Value::integer(handle.region_id), Value::timestamp(now)};
    auto rows = run_query(connection, live_statement, parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) return false;
    auto live = rows_live(memory, handle, rows->rows);
    if (!live) return std::unexpected(std::move(live.error()));
    return live->front();
  };

  std::vector<std::int64_t> reached;
  std::unordered_set<std::int64_t> collected;
  for (std::int64_t atom : frontier) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    auto live = is_live(atom);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) continue;
    const std::uint64_t allowed = budget.edge_limit - std::min(budget.edge_limit, budget.edges_inspected);
    const Value parameters[] = {Value::integer(atom)};
    auto edges = run_query(
        connection, format_text("SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT {}", allowed + 1),
        parameters);
    if (!edges) return std::unexpected(std::move(edges.error()));
    if (edges->rows.size() > allowed) {
      return failure(MemoryError::WorkLimitExceeded{budget.edge_limit, "graph edge inspection"});
    }
    budget.edges_inspected += edges->rows.size();
    for (const sql::Row& edge : edges->rows) {
      auto dst = decode_stored_integer(edge.at(0));
      if (!dst) return std::unexpected(std::move(dst.error()));
      if (!kinds.empty()) {
        auto kind_text = decode_stored_text_ref(edge.at(1));
        if (!kind_text) return std::unexpected(std::move(kind_text.error()));
        const bool wanted = std::any_of(kinds.begin(), kinds.end(),
                                        [&](EdgeKind k) { return edge_kind_name(k) == *kind_text; });
        if (!wanted) continue;
      }
      if (visited.contains(*dst) || collected.contains(*dst)) continue;
      auto dst_live = is_live(*dst);
      if (!dst_live) return std::unexpected(std::move(dst_live.error()));
      if (!*dst_live) continue;
      if (budget.atoms_reached == budget.atom_limit) {
        return failure(MemoryError::WorkLimitExceeded{budget.atom_limit, "graph expansion"});
      }
      ++budget.atoms_reached;
      collected.insert(*dst);
      reached.push_back(*dst);
    }
  }
  return reached;
}

}  // namespace roz::mem
