// Fetch last: the live atom of a kind with the highest id, which is the
// one written last (ids only grow; `created_at` is the caller's to set).
// An encrypted region reads every live row of the kind, newest first, and
// opens only the first whose key is still usable, so forgotten atoms at
// the top are passed over.
#include "mem/count.h"
#include "mem/fetch.h"
#include "mem/read_frame.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::optional<AtomHit>> Memory::fetch_last(std::string_view region, std::string_view kind) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::optional<AtomHit> found;
  auto read = read_region(*this, *handle, name, [&](sql::Connection& connection) -> Status {
    const sql::Value parameters[] = {sql::Value::integer(handle->region_id), sql::Value::text(kind),
                                     sql::Value::timestamp(now_micros())};
    constexpr std::string_view kWhere =
        "WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3) ORDER BY id DESC";
    if (!handle->encrypted()) {
      auto rows = run_query(connection, format_text("SELECT {} FROM {} {} LIMIT 1", kFetchColumns, handle->atom_table,
                                                    kWhere),
                            parameters);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->rows.empty()) return {};
      auto hit = decode_fetch_row(rows->rows.front());
      if (!hit) return std::unexpected(std::move(hit.error()));
      found = std::move(*hit);
      return {};
    }
    auto rows = run_query(connection, format_text("SELECT {} FROM {} {}", kSealedFetchColumns, handle->atom_table, kWhere),
                          parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto keys = read_atom_key_records(*database_, rows->rows, 8, 9);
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
  if (buffer::is_cancelled(token)) return interrupted();
  if (found) {
    if (auto charged = charge_hit(ReadLimitKind::Result, *found); !charged) {
      found->wipe();
      return std::unexpected(std::move(charged.error()));
    }
  }
  return found;
}

}  // namespace roz::mem
