#include "mem/first_live_atom.h"

#include "mem/fetch.h"
#include "mem/read_frame.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::optional<AtomHit>> first_live_atom(
    Memory& memory, std::string_view region, std::string_view where,
    const std::function<std::vector<sql::Value>(const RegionHandle&)>& parameters) {
  core::Database& database = *memory.database();
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::vector<sql::Value> bound = parameters(*handle);
  std::optional<AtomHit> found;
  auto read = read_region(memory, *handle, name, [&](sql::Connection& connection) -> Status {
    if (!handle->encrypted()) {
      auto rows = run_query(connection, format_text("SELECT {} FROM {} {} LIMIT 1", kFetchColumns, handle->atom_table,
                                                    where),
                            bound);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->rows.empty()) return {};
      auto hit = decode_fetch_row(rows->rows.front());
      if (!hit) return std::unexpected(std::move(hit.error()));
      found = std::move(*hit);
      return {};
    }
    auto rows = run_query(connection, format_text("SELECT {} FROM {} {}", kSealedFetchColumns, handle->atom_table, where),
                          bound);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto keys = read_atom_key_records(database, rows->rows, 8, 9);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto id = decode_stored_integer(rows->rows[i][0]);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!(*keys)[i]) continue;
      auto opened = open_sealed_column(*handle->region_key, rows->rows[i][2], *(*keys)[i], *id);
      if (!opened) return std::unexpected(std::move(opened.error()));
      auto hit = finish_sealed_hit(rows->rows[i], *id, std::move(*opened));
      if (!hit) return std::unexpected(std::move(hit.error()));
      found = std::move(*hit);
      break;
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) {
    if (found) found->wipe();
    return interrupted();
  }
  if (found) {
    if (auto charged = charge_hit(ReadLimitKind::Result, *found); !charged) {
      found->wipe();
      return std::unexpected(std::move(charged.error()));
    }
  }
  return found;
}

}  // namespace roz::mem
