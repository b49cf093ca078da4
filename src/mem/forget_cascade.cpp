// Cascading forget: the dependents of an atom X are the sources of the
// derived_from edges that point at X. The closure is computed and deleted
// under one span and one hold of the memory write lock, so no writer adds
// an atom or an edge in between; for a plaintext region inside one
// transaction, so the set deleted is exactly the set computed.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "mem/atom_delete.h"
#include "mem/forget.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

std::unexpected<MemoryError> over_limit() {
  return std::unexpected(MemoryError(MemoryError::WorkLimitExceeded{kDependentForgetLimit, "dependent forget"}));
}

// The roots that are atoms of this region; a root owned by another region
// of the same shape refuses the call.
Result<std::vector<std::int64_t>> region_roots(const ClosureRequest& request, sql::Connection& connection,
                                               const std::vector<std::int64_t>& roots) {
  std::vector<std::int64_t> kept;
  if (roots.empty()) return kept;
  auto rows = run_query(connection, format_text("SELECT id, region_id FROM {} WHERE id IN ({})",
                                                request.handle.atom_table, id_list(roots, ", ")));
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const sql::Row& row : rows->rows) {
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    auto owner = decode_stored_integer(row.at(1));
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner == request.handle.region_id) {
      kept.push_back(*id);
      continue;
    }
    const sql::Value parameters[] = {sql::Value::integer(*owner)};
    auto names = run_query(connection, "SELECT name FROM memory_regions WHERE id = $1", parameters);
    if (!names) return std::unexpected(std::move(names.error()));
    std::string owner_text = format_text("region id {}", *owner);
    if (!names->rows.empty()) {
      auto owner_name = decode_stored_text(names->rows.front().at(0));
      if (!owner_name) return std::unexpected(std::move(owner_name.error()));
      owner_text = format_text("region '{}'", *owner_name);
    }
    return std::unexpected(
        MemoryError::invalid(format_text("cascade root {} belongs to {}, not '{}'", *id, owner_text, request.name)));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

Result<std::optional<DependentClosure>> collect_dependent_closure(const ClosureRequest& request,
                                                                  sql::Connection& connection) {
  if (auto checked = check_region_row(request.memory, connection, request.handle, request.name, false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto roots = region_roots(request, connection, sorted_unique_ids(request.roots));
  if (!roots) return std::unexpected(std::move(roots.error()));
  if (buffer::is_cancelled(request.token)) return interrupted();
  if (roots->empty()) return std::optional<DependentClosure>();
  if (roots->size() > kDependentForgetLimit) return over_limit();

  std::unordered_set<std::int64_t> visited(roots->begin(), roots->end());
  std::vector<std::int64_t> frontier = *roots;
  const std::string expand = format_text(
      "SELECT e.src_id FROM memory_edges e JOIN {} a ON a.id = e.src_id AND a.region_id = $1 WHERE e.kind = $2 AND "
      "e.dst_id IN (",
      request.handle.atom_table);
  const sql::Value parameters[] = {sql::Value::integer(request.handle.region_id), sql::Value::text("derived_from")};
  while (!frontier.empty()) {
    if (buffer::is_cancelled(request.token)) return interrupted();
    auto rows = run_query(connection, expand + id_list(frontier, ", ") + ")", parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::int64_t> next;
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(request.token)) return interrupted();
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      if (visited.contains(*id)) continue;
      if (visited.size() >= kDependentForgetLimit) return over_limit();
      visited.insert(*id);
      next.push_back(*id);
    }
    frontier = std::move(next);
  }
  if (buffer::is_cancelled(request.token)) return interrupted();
  DependentClosure closure;
  closure.ids.assign(visited.begin(), visited.end());
  std::sort(closure.ids.begin(), closure.ids.end());
  if (!request.force) {
    auto immutable = find_immutable_ids(connection, request.handle, closure.ids);
    if (!immutable) return std::unexpected(std::move(immutable.error()));
    if (!immutable->empty()) {
      return std::unexpected(MemoryError(MemoryError::AtomNotMutable{immutable->front(), std::string(request.name)}));
    }
  }
  if (buffer::is_cancelled(request.token)) return interrupted();
  closure.id_list = id_list(closure.ids, ",");
  return std::optional<DependentClosure>(std::move(closure));
}

Result<ErasureReceipt> Memory::forget_cascading(std::string_view region, std::span<const std::int64_t> roots,
                                                bool force) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));

  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database_);
  std::optional<SealedWrite> sealed;
  if (handle->encrypted()) sealed.emplace(*this, *handle);
  std::unique_lock writer(database_->memory_write_lock());
  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const ClosureRequest request{*this, *handle, name, roots, token, force};
  ForgottenAtoms forgotten;
  std::vector<std::int64_t> gone;
  Status done = [&]() -> Status {
    if (handle->encrypted()) {
      auto closure = collect_dependent_closure(request, *connection);
      if (!closure) return std::unexpected(std::move(closure.error()));
      if (!*closure) return {};
      gone = (*closure)->ids;
      auto refs = read_atom_key_refs(*connection, handle->region_id, handle->atom_table, (*closure)->id_list);
      if (!refs) return std::unexpected(std::move(refs.error()));
      auto erased = erase_sealed_atoms(
          *database_, *connection,
          SealedDeletion{handle->region_id, handle->atom_table, *refs, (*closure)->id_list, {}}, token, span);
      if (!erased) return std::unexpected(std::move(erased.error()));
      forgotten = std::move(*erased);
      return {};
    }
    return in_transaction(*connection, [&]() -> Status {
      auto closure = collect_dependent_closure(request, *connection);
      if (!closure) return std::unexpected(std::move(closure.error()));
      if (!*closure) return {};
      auto rows = delete_atoms(*connection, handle->region_id, handle->atom_table, (*closure)->id_list);
      if (!rows) return std::unexpected(std::move(rows.error()));
      forgotten.rows_deleted = *rows;
      gone = (*closure)->ids;
      return {};
    });
  }();
  if (!done) {
    evict_if_not_found(*this, name, handle->region_id, done.error(), span);
    return std::unexpected(std::move(done.error()));
  }
  if (sealed) sealed->end();
  access_log_->drop_atoms(handle->region_id, gone);
  return make_erasure_receipt(handle->encrypted(), forgotten.rows_deleted, std::move(forgotten.slots_erased), {});
}

}  // namespace roz::mem
