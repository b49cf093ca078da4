#include "mem/fetch.h"

#include <algorithm>
#include <limits>

#include "mem/count.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/read_frame.h"
#include "mem/sql_session.h"
#include "mem/streamed_read.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// A seal or a wrapped key that does not authenticate.
bool is_unauthentic(const MemoryError& error) {
  const auto* storage = error.get_if<MemoryError::Storage>();
  return storage != nullptr && (storage->error.get_if<io::StorageError::RegionSealTampered>() != nullptr ||
                                storage->error.get_if<io::StorageError::KeyUnwrapFailed>() != nullptr);
}

// Clauses with their parameters, numbered after the ones already bound.
struct Clauses {
  std::string text;
  std::vector<Value> parameters;

  void add(std::string_view pattern, Value value) {
    parameters.push_back(std::move(value));
    text += format_text(pattern, parameters.size());
  }
  void add(StoredPayloadCondition condition) {
    text += " AND " + condition.text;
    for (Value& value : condition.parameters) parameters.push_back(std::move(value));
  }
};

// Score, confidence, immutable, created_at and expires_at of a fetch row
// whose columns start at `at` in that order (immutable third).
Status decode_clear_columns(std::span<const Value> row, std::size_t at, AtomHit& hit) {
  auto importance = decode_stored_f32(row[at]);
  if (!importance) return std::unexpected(std::move(importance.error()));
  auto confidence = decode_stored_f32(row[at + 1]);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  auto created = decode_stored_timestamp(row[at + 3]);
  if (!created) return std::unexpected(std::move(created.error()));
  auto expires = decode_nullable_timestamp(row[at + 4]);
  if (!expires) return std::unexpected(std::move(expires.error()));
  auto immutable = decode_stored_bool(row[at + 2]);
  if (!immutable) return std::unexpected(std::move(immutable.error()));
  hit.importance = *importance;
  hit.confidence = *confidence;
  hit.created_at = *created;
  hit.expires_at = *expires;
  hit.immutable = *immutable;
  return {};
}

// The pages of a sealed listing, in the connection's open transaction.
Result<std::vector<AtomHit>> list_sealed_pages(core::Database& database, sql::Connection& connection,
                                               const RegionHandle& handle, const FetchRequest& request,
                                               const buffer::SharedCancelToken& token) {
  Clauses clauses;
  clauses.parameters.push_back(Value::integer(handle.region_id));
  if (request.kind) clauses.add(" AND kind = ${}", Value::text(*request.kind));
  if (request.created_from) clauses.add(" AND created_at >= ${}", Value::timestamp(*request.created_from));
  if (request.created_before) clauses.add(" AND created_at < ${}", Value::timestamp(*request.created_before));
  clauses.add(" AND (expires_at IS NULL OR expires_at > ${})", Value::timestamp(now_micros()));
  if (request.newest && request.after_id) clauses.add(" AND id > ${}", Value::integer(*request.after_id));
  const std::size_t base = clauses.parameters.size();
  const std::string statement =
      format_text("SELECT {} FROM {} WHERE region_id = $1{} AND id {} ${} ORDER BY id {} LIMIT ${}", kSealedFetchColumns,
                  handle.atom_table, clauses.text, request.newest ? "<" : ">", base + 1,
                  request.newest ? "DESC" : "ASC", base + 2);

  std::int64_t cursor = request.newest ? std::numeric_limits<std::int64_t>::max()
                                       : request.after_id.value_or(std::numeric_limits<std::int64_t>::min());
  std::vector<AtomHit> hits;
  AtomCiphers ciphers(*handle.region_key);
  // The rows a page reads and the filter drops are not what the request
  // holds (streamed_read.h): pages hold about kStreamedPageBytes of blobs.
  PageSizer sizer(64, kSealedPageRows);
  for (;;) {
    if (buffer::is_cancelled(token)) return interrupted();
    // A filter or `newest` may skip any number of rows, so their pages are
    // always full; otherwise a page asks only for what the limit still
    // needs.
    const std::uint64_t page = std::min<std::uint64_t>(
        sizer.rows(), request.payload_filter || request.newest ? kSealedPageRows : request.limit - hits.size());
    std::vector<Value> parameters;
    parameters.reserve(base + 2);
    for (const Value& v : clauses.parameters) parameters.push_back(v);
    parameters.push_back(Value::integer(cursor));
    parameters.push_back(Value::integer(static_cast<std::int64_t>(page)));
    auto rows = [&] {
      const StreamedRead streamed;
      return run_query(connection, statement, parameters);
    }();
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) break;
    std::uint64_t bytes = 0;
    for (const sql::Row& row : rows->rows) {
      if (row[2].kind() == sql::ValueKind::Blob) bytes += row[2].as_bytes().size();
    }
    sizer.saw(rows->rows.size(), bytes);
    auto keys = read_atom_key_records(database, rows->rows, 8, 9);
    if (!keys) return std::unexpected(std::move(keys.error()));
    const UnwrappedAtomKeys atom_keys(ciphers, *keys);
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      const sql::Row& row = rows->rows[i];
      auto id = decode_stored_integer(row[0]);
      if (!id) return std::unexpected(std::move(id.error()));
      cursor = *id;
      if (!(*keys)[i]) continue;  // forgotten
      auto opened = open_sealed_column(ciphers, atom_keys, i, row[2], *id);
      if (!opened && request.unreadable != nullptr && is_unauthentic(opened.error())) {
        request.unreadable->push_back(*id);
        continue;
      }
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (request.payload_filter && !json_contains(opened->payload, *request.payload_filter)) {
        AtomHit discarded;
        discarded.text = std::move(opened->text);
        discarded.payload = std::move(opened->payload);
        continue;
      }
      auto hit = finish_sealed_hit(row, *id, std::move(*opened));
      if (!hit) return std::unexpected(std::move(hit.error()));
      hits.push_back(std::move(*hit));
      if (hits.size() == request.limit) break;
    }
    if (hits.size() == request.limit || rows->rows.size() < page) break;
  }
  if (request.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

}  // namespace

Result<std::vector<AtomHit>> list_sealed_atoms(core::Database& database, sql::Connection& connection,
                                               const RegionHandle& handle, const FetchRequest& request,
                                               const buffer::SharedCancelToken& token) {
  if (connection.in_transaction()) return list_sealed_pages(database, connection, handle, request, token);
  // One snapshot for every page, as a plaintext listing reads its one page.
  std::vector<AtomHit> hits;
  auto read = in_read_snapshot(connection, [&]() -> Status {
    auto pages = list_sealed_pages(database, connection, handle, request, token);
    if (!pages) return std::unexpected(std::move(pages.error()));
    hits = std::move(*pages);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return hits;
}

Result<AtomHit> decode_fetch_row(std::span<const Value> row) {
  if (row.size() < 9) return std::unexpected(MemoryError::invalid("unexpected fetch row shape"));
  auto kind = decode_stored_text_ref(row[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  AtomHit hit;
  auto payload = decode_stored_payload(row[2]);
  if (!payload) return std::unexpected(std::move(payload.error()));
  unescape_payload(*payload);
  hit.payload = std::move(*payload);
  auto text = decode_stored_text(row[3]);
  if (!text) return std::unexpected(std::move(text.error()));
  hit.text = std::move(*text);
  hit.kind = std::string(*kind);
  if (auto charged = charge_hit(ReadLimitKind::Materialization, hit); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  auto id = decode_stored_integer(row[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  hit.id = *id;
  if (auto clear = decode_clear_columns(row, 4, hit); !clear) return std::unexpected(std::move(clear.error()));
  return hit;
}

Result<OpenedAtom> open_sealed_column(const platform::SecretKey& region_key, const Value& sealed,
                                      const crypto::WrappedKey& wrapped_key, std::int64_t atom_id) {
  if (sealed.kind() != sql::ValueKind::Blob) {
    return std::unexpected(MemoryError::invalid("expected blob, got " + value_debug(sealed)));
  }
  return open_sealed_atom(region_key, wrapped_key, static_cast<std::uint64_t>(atom_id), sealed.as_bytes());
}

Result<OpenedAtom> open_sealed_column(AtomCiphers& ciphers, const UnwrappedAtomKeys& keys, std::size_t entry,
                                      const Value& sealed, std::int64_t atom_id) {
  if (sealed.kind() != sql::ValueKind::Blob) {
    return std::unexpected(MemoryError::invalid("expected blob, got " + value_debug(sealed)));
  }
  auto key = keys.at(entry);
  if (!key) return std::unexpected(std::move(key.error()));
  return open_sealed_atom(ciphers, *key, static_cast<std::uint64_t>(atom_id), sealed.as_bytes());
}

Result<AtomHit> finish_sealed_hit(std::span<const Value> row, std::int64_t atom_id, OpenedAtom opened) {
  AtomHit hit;
  hit.id = atom_id;
  hit.text = std::move(opened.text);
  hit.payload = std::move(opened.payload);
  auto kind = decode_stored_text_ref(row[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  hit.kind = std::string(*kind);
  if (auto charged = charge_hit(ReadLimitKind::Materialization, hit); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  if (auto clear = decode_clear_columns(row, 3, hit); !clear) return std::unexpected(std::move(clear.error()));
  return hit;
}

Result<std::vector<AtomHit>> list_plaintext_atoms(sql::Connection& connection, std::int64_t region_id,
                                                  std::string_view atom_table, const FetchRequest& request,
                                                  const buffer::SharedCancelToken& token) {
  Clauses clauses;
  clauses.parameters.push_back(Value::integer(region_id));
  if (request.kind) clauses.add(" AND kind = ${}", Value::text(*request.kind));
  if (request.payload_filter) {
    clauses.add(stored_payload_condition(*request.payload_filter, clauses.parameters.size() + 1));
  }
  if (request.after_id) clauses.add(" AND id > ${}", Value::integer(*request.after_id));
  if (request.created_from) clauses.add(" AND created_at >= ${}", Value::timestamp(*request.created_from));
  if (request.created_before) clauses.add(" AND created_at < ${}", Value::timestamp(*request.created_before));
  clauses.add(" AND (expires_at IS NULL OR expires_at > ${})", Value::timestamp(now_micros()));
  // An id bound lets the choice walk the region's (region_id, id) index in
  // order and stop at the limit; a kind is found through its own index.
  if (!request.kind && !request.after_id) {
    if (request.newest) {
      clauses.add(" AND id < ${}", Value::integer(std::numeric_limits<std::int64_t>::max()));
    } else {
      clauses.add(" AND id > ${}", Value::integer(std::numeric_limits<std::int64_t>::min()));
    }
  }
  // One snapshot for the choice of the page and its rows.
  const bool own_snapshot = !connection.in_transaction();
  if (own_snapshot) {
    if (auto begun = run_statement(connection, "BEGIN READ ONLY"); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
  }
  auto listed = [&]() -> Result<std::vector<AtomHit>> {
    // The page's ids first: the rows read to choose them (filtered out,
    // past the limit, sorted) are passed over, and hold only their ids.
    auto chosen = [&] {
      const StreamedRead streamed;
      return run_query(connection,
                       format_text("SELECT id FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT {}", atom_table,
                                   clauses.text, request.newest ? "DESC" : "ASC", request.limit),
                       clauses.parameters);
    }();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    std::vector<std::int64_t> ids;
    ids.reserve(chosen->rows.size());
    for (const sql::Row& row : chosen->rows) {
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
    }
    std::vector<AtomHit> hits;
    if (ids.empty()) return hits;
    // Then the page's atoms, the only rows the listing holds and charges.
    const Value region[] = {Value::integer(region_id)};
    auto rows = run_query(connection,
                          format_text("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) ORDER BY id",
                                      kFetchColumns, atom_table, id_list(ids, ", ")),
                          region);
    if (!rows) return std::unexpected(std::move(rows.error()));
    hits.reserve(rows->rows.size());
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto hit = decode_fetch_row(row);
      if (!hit) return std::unexpected(std::move(hit.error()));
      hits.push_back(std::move(*hit));
    }
    return hits;
  }();
  if (own_snapshot) (void)run_statement(connection, listed ? "COMMIT" : "ROLLBACK");
  return listed;
}

Status charge_result_hits(std::span<AtomHit> hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (auto charged = charge_hit(ReadLimitKind::Result, hits[i]); !charged) {
      std::vector<std::int64_t> answer;
      answer.reserve(hits.size());
      for (AtomHit& each : hits) {
        answer.push_back(each.id);
        each.wipe();
      }
      return std::unexpected(read_limits::left_out_of_answer(std::move(charged.error()), answer, i));
    }
  }
  return {};
}

Result<std::vector<AtomHit>> Memory::list_atoms(std::string_view region, const FetchRequest& request) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (request.limit == 0) return std::vector<AtomHit>{};
  std::vector<AtomHit> hits;
  auto read = read_region(*this, *handle, name, [&](sql::Connection& connection) -> Status {
    auto listed = handle->encrypted() ? list_sealed_atoms(*database_, connection, *handle, request, token)
                                      : list_plaintext_atoms(connection, handle->region_id, handle->atom_table,
                                                             request, token);
    if (!listed) return std::unexpected(std::move(listed.error()));
    hits = std::move(*listed);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  return hits;
}

Result<std::vector<AtomHit>> Memory::fetch(std::string_view region, const FetchRequest& request) {
  auto hits = list_atoms(region, request);
  if (!hits) return hits;
  if (auto charged = charge_result_hits(*hits); !charged) return std::unexpected(std::move(charged.error()));
  return hits;
}

}  // namespace roz::mem
