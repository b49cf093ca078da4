#include "mem/mmr_select.h"

#include <algorithm>
#include <unordered_map>

#include "mem/count.h"
#include "mem/mmr.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/remember.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "platform/secret.h"
#include "sql/connection/read_budget_scope.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kReadChunk = 4096;
constexpr std::uint64_t kPlainBudget = 16u << 20;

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

}  // namespace

Result<std::vector<ProtectedHit>> select_mmr(Memory& memory, std::string_view name, const RegionHandle& handle,
                                             std::vector<ProtectedHit> candidates, float lambda_mult,
                                             std::span<const float> query, std::uint64_t k,
                                             const buffer::SharedCancelToken& token) {
  std::vector<ProtectedHit> out;
  if (k == 0 || candidates.empty()) return out;
  if (handle.encrypted()) {
    // Sealed vectors are read by the sealed recall path, which this build
    // does not have yet.
    return std::unexpected(MemoryError::invalid("MMR recall on an encrypted region is not available"));
  }
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const ProtectedHit& hit : candidates) ids.push_back(hit->id);
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());

  VectorMap map;
  {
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
      auto budget = std::make_shared<txn::ReadBudget>(total, per_item);
      const Value parameters[] = {Value::integer(handle.region_id), Value::timestamp(now)};
      Result<sql::QueryResult> rows = [&] {
        sql::ReadBudgetScope bounded(budget);
        return run_query(read->connection,
                         format_text("SELECT id, embedding FROM {} WHERE region_id = $1 AND id IN ({}) AND "
                                     "(expires_at IS NULL OR expires_at > $2)",
                                     handle.atom_table, id_list(chunk, ",")),
                         parameters);
      }();
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (auto settled = settle_bounded_read(scope, total - std::min(total, budget->remaining())); !settled) {
        return std::unexpected(std::move(settled.error()));
      }
      for (const sql::Row& row : rows->rows) {
        if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
        auto id = decode_stored_integer(row.at(0));
        if (!id) return std::unexpected(std::move(id.error()));
        if (row.at(1).kind() != sql::ValueKind::Vector) {
          return std::unexpected(MemoryError::invalid(
              format_text("stored embedding for atom {} is not a vector: {}", *id, value_debug(row.at(1)))));
        }
        const std::span<const float> stored = row.at(1).as_vector();
        if (auto valid = validate_embedding(name, handle.dim, stored, "stored"); !valid) {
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
