#include "mcp/server/memory/region_atoms.h"

#include <functional>
#include <string>
#include <unordered_set>

#include "mcp/server/memory/lifted_read_limits.h"
#include "mem/engine.h"
#include "mem/sql_session.h"

namespace roz::mcp {

namespace {

// The rows of the statement `sql(atom table)`, whose $1 is the region's id.
// A cancellation is told as the engine tells it.
mem::Result<std::vector<sql::Row>> region_rows(const ToolContext& context,
                                               const std::function<std::string(const std::string&)>& sql) {
  const LiftedReadLimits lifted;
  const auto cancelled = [&] { return buffer::is_cancelled(context.memory->database()->cancel_token()); };
  if (cancelled()) return std::unexpected(mem::MemoryError::interrupted());
  auto handle = context.memory->attached_region(context.region);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto connection = mem::open_connection(context.memory->database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  const sql::Value parameters[] = {sql::Value::integer(handle->region_id)};
  auto rows = mem::run_query(*connection, sql(handle->atom_table), parameters);
  if (!rows) return std::unexpected(cancelled() ? mem::MemoryError::interrupted() : std::move(rows.error()));
  return std::move(rows->rows);
}

mem::Result<std::vector<std::int64_t>> first_column_ids(const mem::Result<std::vector<sql::Row>>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto id = mem::decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

mem::Result<std::vector<std::int64_t>> region_atoms_among(const ToolContext& context,
                                                          std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<std::int64_t>();
  std::string list;
  for (std::int64_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
  auto found = first_column_ids(region_rows(context, [&](const std::string& atoms) {
    return "SELECT id FROM " + atoms + " WHERE region_id = $1 AND id IN (" + list + ")";
  }));
  if (!found) return found;
  const std::unordered_set<std::int64_t> own(found->begin(), found->end());
  std::vector<std::int64_t> kept;
  for (std::int64_t id : ids) {
    if (own.contains(id)) kept.push_back(id);
  }
  return kept;
}

mem::Result<std::vector<std::int64_t>> region_atom_ids(const ToolContext& context) {
  return first_column_ids(region_rows(
      context, [](const std::string& atoms) { return "SELECT id FROM " + atoms + " WHERE region_id = $1 ORDER BY id"; }));
}

mem::Result<std::vector<mem::EdgeCursor>> region_edge_keys(const ToolContext& context) {
  auto rows = region_rows(context, [](const std::string& atoms) {
    return "SELECT e.src_id, e.dst_id, e.kind FROM memory_edges e JOIN " + atoms + " s ON s.id = e.src_id JOIN " +
           atoms + " d ON d.id = e.dst_id WHERE s.region_id = $1 AND d.region_id = $1 ORDER BY e.src_id, e.dst_id, "
           "e.kind";
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<mem::EdgeCursor> keys;
  keys.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto src = mem::decode_stored_integer(row.at(0));
    auto dst = mem::decode_stored_integer(row.at(1));
    auto kind_text = mem::decode_stored_text(row.at(2));
    if (!src || !dst || !kind_text) continue;
    if (auto kind = mem::parse_edge_kind(*kind_text)) keys.push_back(mem::EdgeCursor{*src, *dst, *kind});
  }
  return keys;
}

}  // namespace roz::mcp
