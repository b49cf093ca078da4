#include "mem/mmr_select.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/live_atoms.h"
#include "mem/mmr.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "platform/secret.h"
#include "sql/connection/read_budget_scope.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kLiveBatch = 256;
constexpr std::uint64_t kPlainBudget = 16u << 20;
constexpr std::uint64_t kSealedBudget = 32u << 20;
constexpr std::uint64_t kSealedItem = 8u << 20;

std::string stored_embedding(std::int64_t id) { return format_text("the stored embedding of atom {}", id); }

void wipe_vector(std::vector<float>& v) {
  platform::secure_wipe(v.data(), v.capacity() * sizeof(float));
  v.clear();
}

struct VectorMap {
  std::unordered_map<std::int64_t, std::vector<float>> vectors;
  ~VectorMap() {
    for (auto& [id, v] : vectors) wipe_vector(v);
  }
};

// What a bounded SELECT consumed, charged to the scan scope.
Status settle_bounded_read(const std::shared_ptr<ReadLimitScope>& scope, std::uint64_t consumed) {
  if (!scope) return {};
  std::uint64_t r = scope->remaining.load();
  while (true) {
    if (r < consumed) {
      scope->remaining.store(0);
      return failure(MemoryError::ReadLimitExceeded{consumed, scope->per_item_limit, r});
    }
    if (scope->remaining.compare_exchange_weak(r, r - consumed)) return {};
  }
}

// One SELECT under a read budget of `total` bytes and `per_item` per value,
// its consumption charged to the scan scope afterwards.
template <typename Run>
auto bounded_select(const std::shared_ptr<ReadLimitScope>& scope, std::uint64_t total, std::uint64_t per_item,
                    Run&& run) -> decltype(run()) {
  auto budget = std::make_shared<txn::ReadBudget>(total, per_item);
  auto rows = [&] {
    sql::ReadBudgetScope bounded(budget);
    return run();
  }();
  if (!rows) return rows;
  if (auto settled = settle_bounded_read(scope, total - std::min(total, budget->remaining())); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  return rows;
}

// Encrypted regions: every candidate proved live, then pinned against the
// erasure of its key until the selection returns.
Result<core::AtomPinSet> pin_live_candidates(Memory& memory, std::string_view name, const RegionHandle& handle,
                                             std::span<const std::int64_t> ids) {
  const std::vector<std::int64_t> unique = sorted_unique_ids(ids);
  if (!unique.empty() && unique.front() < 0) {
    return std::unexpected(MemoryError::invalid(format_text("atom id {} cannot name an atom key", unique.front())));
  }
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  for (std::size_t at = 0; at < unique.size(); at += kLiveBatch) {
    const std::span<const std::int64_t> batch(unique.data() + at, std::min(unique.size() - at, kLiveBatch));
    if (auto live = select_live_atoms(memory, *connection, handle, name, batch); !live) {
      return std::unexpected(std::move(live.error()));
    }
  }
  const std::vector<std::uint64_t> pinned(unique.begin(), unique.end());
  return memory.database()->key_stores().pin_atoms(pinned);
}

// The sealed vectors of the candidates, opened under their live keys.
Status read_sealed_vectors(Memory& memory, std::string_view name, const RegionHandle& handle,
                           std::span<const std::int64_t> ids, VectorMap& map, const buffer::SharedCancelToken& token) {
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::int64_t now = now_micros();
  const auto scope = read_limits::current(ReadLimitKind::Materialization);
  for (std::size_t at = 0; at < ids.size(); at += kReadChunk) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    const std::vector<std::int64_t> chunk(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kReadChunk));
    std::uint64_t total = kSealedBudget;
    std::uint64_t per_item = kSealedItem;
    if (scope) {
      const std::uint64_t remaining = scope->remaining.load();
      total = std::min(remaining, kSealedBudget);
      per_item = std::min({scope->per_item_limit, remaining, kSealedItem});
    }
    const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now)};
    auto sealed = bounded_select(scope, total, per_item, [&] {
      return query_sealed_rows(*memory.database(), *connection,
                               format_text("SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND id "
                                           "IN ({}) AND (expires_at IS NULL OR expires_at > $2)",
                                           handle.atom_table, id_list(chunk, ",")),
                               parameters, 2, 3);
    });
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const std::vector<sql::Row>& rows = sealed->result.rows;
    for (std::size_t i = 0; i < rows.size() && i < sealed->keys.size(); ++i) {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      auto id = decode_stored_integer(rows[i].at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      if (!sealed->keys[i]) continue;
      auto blob = decode_stored_blob(rows[i].at(1));
      if (!blob) return std::unexpected(std::move(blob.error()));
      if (auto charged = read_limits::charge_bytes(ReadLimitKind::Materialization, blob->size()); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
      auto plaintext =
          open_sealed_plaintext(*handle.region_key, *sealed->keys[i], static_cast<std::uint64_t>(*id), *blob);
      if (!plaintext) return std::unexpected(std::move(plaintext.error()));
      auto view = decode_sealed_plaintext(*plaintext);
      if (!view) return std::unexpected(std::move(view.error()));
      if (view->components != handle.dim) {
        return std::unexpected(MemoryError::invalid(format_text("stored embedding for atom {} has dim {} != region dim {}",
                                                                *id, view->components, handle.dim)));
      }
      if (auto charged = read_limits::charge_bytes(ReadLimitKind::Materialization, view->component_bytes.size());
          !charged) {
        return std::unexpected(std::move(charged.error()));
      }
      std::vector<float> vector(view->components);
      std::memcpy(vector.data(), view->component_bytes.data(), view->component_bytes.size());
      if (auto valid = validate_embedding(name, handle.dim, vector, "stored", stored_embedding(*id)); !valid) {
        wipe_vector(vector);
        return std::unexpected(std::move(valid.error()));
      }
      std::vector<float>& slot = map.vectors[*id];
      wipe_vector(slot);
      slot = std::move(vector);
    }
  }
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return {};
}

}  // namespace

Result<std::vector<ProtectedHit>> select_mmr(Memory& memory, std::string_view name, const RegionHandle& handle,
                                             std::vector<ProtectedHit> candidates, float lambda_mult,
                                             std::span<const float> query, std::uint64_t k,
                                             const buffer::SharedCancelToken& token) {
  std::vector<ProtectedHit> out;
  if (k == 0 || candidates.empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const ProtectedHit& hit : candidates) ids.push_back(hit->id);
  std::optional<core::AtomPinSet> atom_pins;
  if (handle.encrypted()) {
    auto pins = pin_live_candidates(memory, name, handle, ids);
    if (!pins) return std::unexpected(std::move(pins.error()));
    atom_pins.emplace(std::move(*pins));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());

  VectorMap map;
  if (handle.encrypted()) {
    if (auto read = read_sealed_vectors(memory, name, handle, ids, map, token); !read) {
      return std::unexpected(std::move(read.error()));
    }
  } else {
    auto read = open_pinned_read(memory, name, handle);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::int64_t now = now_micros();
    const auto scope = read_limits::current(ReadLimitKind::Materialization);
    for (std::size_t at = 0; at < ids.size(); at += kReadChunk) {
      if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
      const std::vector<std::int64_t> chunk(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kReadChunk));
      std::uint64_t total = kPlainBudget;
      std::uint64_t per_item = kPlainBudget;
      if (scope) {
        total = std::min(scope->remaining.load(), kPlainBudget);
        per_item = std::min(scope->per_item_limit, total);
      }
      const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now)};
      auto rows = bounded_select(scope, total, per_item, [&] {
        return run_query(read->connection,
                         format_text("SELECT id, embedding FROM {} WHERE region_id = $1 AND id IN ({}) AND "
                                     "(expires_at IS NULL OR expires_at > $2)",
                                     handle.atom_table, id_list(chunk, ",")),
                         parameters);
      });
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const sql::Row& row : rows->rows) {
        if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
        auto id = decode_stored_integer(row.at(0));
        if (!id) return std::unexpected(std::move(id.error()));
        if (row.at(1).kind() != sql::ValueKind::Vector) {
          return std::unexpected(MemoryError::invalid(
              format_text("stored embedding for atom {} is not a vector: {}", *id, value_debug(row.at(1)))));
        }
        const std::span<const float> stored = row.at(1).as_vector();
        if (auto valid = validate_embedding(name, handle.dim, stored, "stored", stored_embedding(*id)); !valid) {
          return std::unexpected(std::move(valid.error()));
        }
        if (auto charged = read_limits::charge_bytes(ReadLimitKind::Materialization, stored.size() * 4); !charged) {
          return std::unexpected(std::move(charged.error()));
        }
        std::vector<float>& slot = map.vectors[*id];
        wipe_vector(slot);
        slot.assign(stored.begin(), stored.end());
      }
    }
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  }

  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  std::vector<ProtectedHit> paired;
  std::vector<std::vector<float>> vectors;
  for (ProtectedHit& hit : candidates) {
    auto it = map.vectors.find(hit->id);
    if (it == map.vectors.end()) {
      hit.wipe();
      continue;
    }
    vectors.push_back(std::move(it->second));
    map.vectors.erase(it);
    paired.push_back(std::move(hit));
  }
  struct WipeAll {
    std::vector<std::vector<float>>& v;
    ~WipeAll() {
      for (auto& x : v) wipe_vector(x);
    }
  } wipe_all{vectors};
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  if (paired.empty()) return out;
  auto picks = mmr_pick(query, vectors, k, lambda_mult, token);
  if (!picks) return std::unexpected(std::move(picks.error()));
  out.reserve(picks->size());
  for (const std::size_t i : *picks) out.push_back(std::move(paired[i]));
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return out;
}

}  // namespace roz::mem
