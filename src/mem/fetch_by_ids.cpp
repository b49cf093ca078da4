#include "mem/fetch_by_ids.h"

#include <unordered_set>

#include "mem/count.h"
#include "mem/fetch.h"
#include "mem/read_frame.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// Runs `columns` over each chunk of ids; `each` takes the rows of one chunk.
Status for_each_chunk(sql::Connection& connection, std::string_view columns, std::int64_t region_id,
                      std::string_view atom_table, std::span<const std::int64_t> ids,
                      const buffer::SharedCancelToken& token,
                      const std::function<Status(const std::vector<sql::Row>&)>& each) {
  const std::int64_t now = now_micros();
  for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
    if (buffer::is_cancelled(token)) return interrupted();
    const auto chunk = ids.subspan(at, std::min(kIdChunk, ids.size() - at));
    const std::string statement = format_text(
        "SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2)", columns,
        atom_table, id_list(std::vector<std::int64_t>(chunk.begin(), chunk.end()), ","));
    const Value parameters[] = {Value::integer(region_id), Value::timestamp(now)};
    auto rows = run_query(connection, statement, parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto done = each(rows->rows); !done) return done;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return {};
}

}  // namespace

Status check_unique_ids(std::span<const std::int64_t> ids) {
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(MemoryError::invalid(format_text("atom ids must be unique; duplicate id {}", id)));
    }
  }
  return {};
}

Result<HitsById> fetch_plaintext_rows_by_ids(sql::Connection& connection, std::int64_t region_id,
                                             std::string_view atom_table, std::span<const std::int64_t> ids,
                                             const buffer::SharedCancelToken& token) {
  HitsById hits;
  auto done = for_each_chunk(connection, kFetchColumns, region_id, atom_table, ids, token,
                             [&](const std::vector<sql::Row>& rows) -> Status {
                               for (const sql::Row& row : rows) {
                                 if (buffer::is_cancelled(token)) return interrupted();
                                 auto hit = decode_fetch_row(row);
                                 if (!hit) return std::unexpected(std::move(hit.error()));
                                 const std::int64_t id = hit->id;
                                 hits.insert_or_assign(id, std::move(*hit));
                               }
                               return {};
                             });
  if (!done) return std::unexpected(std::move(done.error()));
  return hits;
}

Result<HitsById> fetch_sealed_rows_by_ids(core::Database& database, sql::Connection& connection,
                                          std::int64_t region_id, std::string_view atom_table,
                                          const platform::SecretKey& region_key, std::span<const std::int64_t> ids,
                                          const buffer::SharedCancelToken& token) {
  HitsById hits;
  AtomCiphers ciphers(region_key);
  auto done = for_each_chunk(
      connection, kSealedFetchColumns, region_id, atom_table, ids, token,
      [&](const std::vector<sql::Row>& rows) -> Status {
        auto keys = read_atom_key_records(database, rows, 8, 9);
        if (!keys) return std::unexpected(std::move(keys.error()));
        const UnwrappedAtomKeys atom_keys(ciphers, *keys);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (buffer::is_cancelled(token)) return interrupted();
          auto id = decode_stored_integer(rows[i][0]);
          if (!id) return std::unexpected(std::move(id.error()));
          if (!(*keys)[i]) continue;  // forgotten: its slot stays empty
          auto opened = open_sealed_column(ciphers, atom_keys, i, rows[i][2], *id);
          if (!opened) return std::unexpected(std::move(opened.error()));
          auto hit = finish_sealed_hit(rows[i], *id, std::move(*opened));
          if (!hit) return std::unexpected(std::move(hit.error()));
          hits.insert_or_assign(*id, std::move(*hit));
        }
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return hits;
}

std::vector<std::optional<AtomHit>> take_hits_in_order(std::span<const std::int64_t> ids, HitsById& hits) {
  std::vector<std::optional<AtomHit>> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto node = hits.extract(id);
    if (node) {
      out.emplace_back(std::move(node.mapped()));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Result<std::vector<std::optional<AtomHit>>> Memory::fetch_by_ids(std::string_view region,
                                                                 std::span<const std::int64_t> ids) {
  if (auto unique = check_unique_ids(ids); !unique) return std::unexpected(std::move(unique.error()));
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  HitsById found;
  auto read = read_region(*this, *handle, name, [&](sql::Connection& connection) -> Status {
    auto rows = handle->encrypted()
                    ? fetch_sealed_rows_by_ids(*database_, connection, handle->region_id, handle->atom_table,
                                               *handle->region_key, ids, token)
                    : fetch_plaintext_rows_by_ids(connection, handle->region_id, handle->atom_table, ids, token);
    if (!rows) return std::unexpected(std::move(rows.error()));
    found = std::move(*rows);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  std::vector<std::optional<AtomHit>> hits = take_hits_in_order(ids, found);
  std::size_t charged_hits = 0;
  for (const std::optional<AtomHit>& hit : hits) {
    if (!hit) continue;
    if (auto charged = charge_hit(ReadLimitKind::Result, *hit); !charged) {
      std::vector<std::int64_t> answer;
      for (std::optional<AtomHit>& each : hits) {
        if (!each) continue;
        answer.push_back(each->id);
        each->wipe();
      }
      return std::unexpected(read_limits::left_out_of_answer(std::move(charged.error()), answer, charged_hits));
    }
    ++charged_hits;
  }
  return hits;
}

}  // namespace roz::mem
