#include "mem/eviction.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "mem/access_flush.h"
#include "mem/count.h"
#include "mem/eviction_delete.h"
#include "mem/eviction_select.h"
#include "mem/forget.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }
std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

constexpr std::size_t kSealedScanBatch = 4096;

Result<std::vector<std::int64_t>> collect_policy_ids(sql::Connection& connection, const std::string& text,
                                                     std::span<const Value> parameters,
                                                     const buffer::SharedCancelToken& token) {
  auto rows = run_query(connection, text, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

struct Selection {
  Memory& memory;
  sql::Connection& connection;
  const RegionHandle& handle;
  const AccessLog::RegionLog& pending;
  const buffer::SharedCancelToken& token;
  std::int64_t now;

  Value region() const { return Value::integer(handle.region_id); }
  std::string sql(std::string_view where) const {
    return format_text("SELECT id FROM {} WHERE region_id = $1 {}", handle.atom_table, where);
  }

  Result<std::vector<std::int64_t>> operator()(const EvictStale& p) const {
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, p.older_than_micros, &cutoff)) return refuse("stale eviction cutoff is out of range");
    const Value parameters[] = {region(), Value::timestamp(cutoff)};
    auto ids = collect_policy_ids(connection, sql("AND immutable = 0 AND access_count = 0 AND created_at < $2"),
                                  parameters, token);
    if (!ids) return ids;
    // Recalled since the last flush: its stored count is still 0.
    std::erase_if(*ids, [&](std::int64_t id) { return pending.contains(id); });
    return ids;
  }

  Result<std::vector<std::int64_t>> operator()(const EvictLru& p) const {
    const Value parameters[] = {region()};
    auto counted = run_query(
        connection, format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND immutable = 0", handle.atom_table),
        parameters);
    if (!counted) return std::unexpected(std::move(counted.error()));
    std::int64_t evictable = 0;
    if (!counted->rows.empty() && !counted->rows.front().empty()) {
      auto n = decode_stored_integer(counted->rows.front()[0]);
      if (!n) return std::unexpected(std::move(n.error()));
      evictable = std::max<std::int64_t>(*n, 0);
    }
    if (buffer::is_cancelled(token)) return interrupted();
    const std::int64_t evict = lru_eviction_count(evictable, p.keep_fraction);
    if (evict < 1) return std::vector<std::int64_t>{};
    auto rows = run_query(connection,
                          format_text("SELECT id, accessed_at, access_count FROM {} WHERE region_id = $1 AND "
                                      "immutable = 0",
                                      handle.atom_table),
                          parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<LruCandidate> candidates;
    candidates.reserve(rows->rows.size());
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto id = decode_stored_integer(row.at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      auto accessed = decode_stored_timestamp(row.at(1));
      if (!accessed) return std::unexpected(std::move(accessed.error()));
      auto count = decode_stored_integer(row.at(2));
      if (!count) return std::unexpected(std::move(count.error()));
      LruCandidate c{*accessed, static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0))),
                     *id};
      if (auto entry = pending.find(*id); entry != pending.end()) {
        c.accessed_at = std::max(c.accessed_at, entry->second.last_access);
        c.access_count += entry->second.count;
      }
      candidates.push_back(c);
    }
    if (buffer::is_cancelled(token)) return interrupted();
    return lru_victims(std::move(candidates), evict);
  }

  Result<std::vector<std::int64_t>> operator()(const EvictExpired&) const {
    const Value parameters[] = {region(), Value::timestamp(now)};
    return collect_policy_ids(connection, sql("AND immutable = 0 AND expires_at IS NOT NULL AND expires_at <= $2"),
                              parameters, token);
  }

  Result<std::vector<std::int64_t>> operator()(const EvictLowImportance& p) const {
    const Value parameters[] = {region(), Value::real(static_cast<double>(p.importance_threshold)),
                                Value::real(static_cast<double>(p.confidence_threshold))};
    return collect_policy_ids(connection, sql("AND immutable = 0 AND score < $2 AND confidence < $3"), parameters,
                              token);
  }

  Result<std::vector<std::int64_t>> operator()(const EvictPurgeRegion&) const {
    const Value parameters[] = {region()};
    return collect_policy_ids(connection, sql(""), parameters, token);
  }

  Result<std::vector<std::int64_t>> operator()(const EvictPredicateMatch& p) const {
    if (handle.encrypted()) return sealed_matches(p.predicate);
    StoredPayloadCondition condition = stored_payload_condition(p.predicate, 2);
    std::vector<Value> parameters{region()};
    for (Value& value : condition.parameters) parameters.push_back(std::move(value));
    return collect_policy_ids(connection, sql("AND immutable = 0 AND " + condition.text), parameters, token);
  }

  // Sealed payloads exist only inside their blobs: opened batch by batch,
  // tested in memory, wiped whether they matched or not.
  Result<std::vector<std::int64_t>> sealed_matches(const JsonValue& predicate) const {
    std::vector<std::int64_t> victims;
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      const Value parameters[] = {region(), Value::integer(last)};
      auto rows = run_query(connection,
                            format_text("SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND "
                                        "immutable = 0 AND id > $2 ORDER BY id LIMIT {}",
                                        handle.atom_table, kSealedScanBatch),
                            parameters);
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto records = read_atom_key_records(*memory.database(), rows->rows, 2, 3);
      if (!records) return std::unexpected(std::move(records.error()));
      for (std::size_t i = 0; i < rows->rows.size(); ++i) {
        const sql::Row& row = rows->rows[i];
        if (buffer::is_cancelled(token)) return interrupted();
        auto id = decode_stored_integer(row.at(0));
        if (!id) return std::unexpected(std::move(id.error()));
        last = *id;
        if (!(*records)[i]) continue;
        if (row.at(1).kind() != sql::ValueKind::Blob) return refuse("expected blob, got " + value_debug(row.at(1)));
        auto opened = open_sealed_atom(*handle.region_key, *(*records)[i], static_cast<std::uint64_t>(*id),
                                       row.at(1).as_bytes());
        if (!opened) return std::unexpected(std::move(opened.error()));
        const bool matched = json_contains(opened->payload, predicate);
        wipe_string(opened->text);
        wipe_json(opened->payload);
        if (matched) victims.push_back(*id);
      }
      if (rows->rows.size() < kSealedScanBatch) return victims;
    }
  }

  static void wipe_string(std::string& text) {
    platform::secure_wipe(text.data(), text.capacity());
    text.clear();
  }
};

}  // namespace

Status validate_eviction_policy(const EvictionPolicy& policy) {
  if (const auto* stale = std::get_if<EvictStale>(&policy); stale && stale->older_than_micros <= 0) {
    return refuse("stale eviction age must be greater than zero");
  }
  if (const auto* lru = std::get_if<EvictLru>(&policy);
      lru && !(std::isfinite(lru->keep_fraction) && lru->keep_fraction > 0.0f && lru->keep_fraction <= 1.0f)) {
    return refuse("LRU keep fraction must be finite and in (0, 1]");
  }
  if (const auto* low = std::get_if<EvictLowImportance>(&policy);
      low && !(std::isfinite(low->importance_threshold) && std::isfinite(low->confidence_threshold) &&
               low->confidence_threshold >= 0.0f && low->confidence_threshold <= 1.0f)) {
    return refuse("low-importance eviction thresholds must be finite and confidence must be between 0 and 1");
  }
  return {};
}

std::int64_t lru_eviction_count(std::int64_t evictable, float keep_fraction) {
  const float share = 1.0f - keep_fraction;
  const float product = static_cast<float>(evictable) * share;
  const float floored = std::floor(product);
  if (std::isnan(floored)) return 0;
  if (floored >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(floored);
}

std::vector<std::int64_t> lru_victims(std::vector<LruCandidate> candidates, std::int64_t evict) {
  std::sort(candidates.begin(), candidates.end());
  const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(evict, 0)),
                                                 candidates.size());
  std::vector<std::int64_t> ids;
  ids.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) ids.push_back(candidates[i].id);
  return ids;
}

Result<std::vector<std::int64_t>> select_eviction_victims(Memory& memory, sql::Connection& connection,
                                                          const RegionHandle& handle, const EvictionPolicy& policy,
                                                          const AccessLog::RegionLog& pending, std::int64_t now,
                                                          const buffer::SharedCancelToken& token) {
  const Selection selection{memory, connection, handle, pending, token, now};
  return std::visit(selection, policy);
}

namespace {

using VictimSelector = std::function<Result<std::vector<std::int64_t>>(sql::Connection&, const RegionHandle&)>;

// Under the memory write lock, with the region row checked: the atoms
// `select` names are deleted, and their number returned.
Result<std::uint64_t> delete_selected_atoms(Memory& memory, std::string_view region,
                                            const buffer::SharedCancelToken& token, const VictimSelector& select) {
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto turn = take_write_turn(*memory.database(), token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*memory.database());
  // The evicted atoms leave the sealed cache with their keys; it stays.
  std::optional<SealedWrite> sealed;
  if (handle->encrypted()) sealed.emplace(memory, *handle);
  std::lock_guard write(memory.database()->memory_write_lock());
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto checked = check_region_row(memory, *connection, *handle, name, false); !checked) {
    evict_if_not_found(memory, name, handle->region_id, checked.error(), span);
    return std::unexpected(std::move(checked.error()));
  }
  auto victims = select(*connection, *handle);
  if (!victims) return std::unexpected(std::move(victims.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  if (victims->empty()) return std::uint64_t{0};
  auto deleted = delete_evicted_atoms(memory, span, *connection, *handle, *victims, token);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  memory.access_log().drop_atoms(handle->region_id, *victims);
  return static_cast<std::uint64_t>(victims->size());
}

}  // namespace

Result<std::uint64_t> Memory::evict(std::string_view region, const EvictionPolicy& policy) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto valid = validate_eviction_policy(policy); !valid) return std::unexpected(std::move(valid.error()));
  return delete_selected_atoms(*this, region, token, [&](sql::Connection& connection, const RegionHandle& handle) {
    // What is not flushed stays pending and is merged into the selection.
    (void)flush_pending_accesses(*this, connection);
    const AccessLog::RegionLog pending = access_log_->pending_for(handle.region_id);
    return select_eviction_victims(*this, connection, handle, policy, pending, now_micros(), token);
  });
}

Result<std::uint64_t> Memory::erase_atoms(std::string_view region, std::span<const std::int64_t> ids,
                                          const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  if (ids.empty()) return std::uint64_t{0};
  return delete_selected_atoms(*this, region, token, [&](sql::Connection& connection, const RegionHandle& handle) {
    // Read under the write lock, so the count is of rows this call deletes.
    const Value parameters[] = {Value::integer(handle.region_id)};
    return collect_policy_ids(
        connection,
        format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) ORDER BY id", handle.atom_table,
                    id_list(std::vector<std::int64_t>(ids.begin(), ids.end()), ", ")),
        parameters, token);
  });
}

Result<std::vector<AtomHit>> Memory::fetch_kind(std::string_view region, std::string_view kind,
                                                const std::optional<sql::json::JsonValue>& payload_filter,
                                                std::uint64_t limit) {
  FetchRequest request;
  request.kind = std::string(kind);
  request.payload_filter = payload_filter;
  request.limit = limit;
  request.newest = false;
  return fetch(region, request);
}

}  // namespace roz::mem
