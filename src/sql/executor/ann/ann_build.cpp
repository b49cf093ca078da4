#include "sql/executor/ann/ann_build.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/blake3.h"
#include "platform/worker_pool.h"
#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"

namespace roz::sql {
namespace {

constexpr std::string_view kFingerprintTag = "kestrix-annseg-fp-v1";

// Where a filter column's value is found in a stored row: the key (the
// filter column is the INTEGER primary key) or a value slot.
struct AttributeSource {
  bool from_key = false;
  std::size_t slot = 0;
  Value missing;  // what a row stored before the column existed reads
};

class Fingerprint {
 public:
  void bytes(std::span<const std::uint8_t> data) { hasher_.update(data); }
  template <typename T>
  void scalar(T value) {
    std::array<std::uint8_t, sizeof(T)> out{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    hasher_.update(out);
  }
  void sized(std::span<const std::uint8_t> data) {
    scalar<std::uint64_t>(data.size());
    bytes(data);
  }
  std::array<std::uint8_t, 32> finish() const { return hasher_.finalize(); }

 private:
  platform::Blake3Hasher hasher_;
};

std::expected<std::int64_t, SqlError> row_id_of(Bytes key) {
  if (key.empty() || key[0] != kTagInteger) return std::unexpected(SqlError::invalid_value("not an integer key"));
  ROZ_EX_TRY(decoded, decode_key_integer(key.subspan(1)));
  return decoded.value;
}

// The value of a stored slot, with the column's DEFAULT for a row stored
// before the column existed.
std::expected<Value, SqlError> slot_value(Bytes value, std::size_t slot, const Value& missing) {
  ROZ_EX_TRY(column, decode_column(value, slot));
  switch (column.state) {
    case StoredColumn::State::Missing: return missing;
    case StoredColumn::State::Null: return Value::null();
    case StoredColumn::State::Present: break;
  }
  return column.ref.to_value();
}

Value missing_value(const ColumnDef& column, const TableSchema& table) {
  auto fallback = missing_column_default(column, table.strict, nullptr);
  return fallback.kind == MissingColumnDefault::Kind::Value ? std::move(fallback.value) : Value::null();
}

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

struct Collector {
  const json::CancelFlag* cancel;
  bool cosine = false;
  std::size_t vector_slot = 0;
  Value vector_missing;
  std::vector<AttributeSource> sources;
  std::vector<std::uint8_t> rules;
  Fingerprint fingerprint;
  AnnBuildRows out;
  std::uint64_t components = 0;  // counted across the scan for the token
  std::vector<std::uint8_t> component_bytes;

  // The token is read at components 0, 256, 512, ... of the whole scan.
  std::expected<void, SqlError> poll_components(std::size_t n) {
    if (cancel == nullptr || n == 0) return {};
    const std::uint64_t first = components;
    components += n;
    if ((first & 0xFF) == 0 || (first >> 8) != ((components - 1) >> 8)) return check_cancel(cancel);
    return {};
  }

  std::expected<bool, SqlError> row(Bytes key, Bytes value) {
    ROZ_EX_TRY(vector, slot_value(value, vector_slot, vector_missing));
    if (!vector.is_null() && vector.kind() != ValueKind::Vector) {
      return std::unexpected(SqlError::invalid_value("ANN column produced non-vector value"));
    }
    std::vector<Value> filters;
    filters.reserve(sources.size());
    for (const AttributeSource& source : sources) {
      if (source.from_key) {
        ROZ_EX_TRY(id, row_id_of(key));
        filters.push_back(Value::integer(id));
      } else {
        ROZ_EX_TRY(v, slot_value(value, source.slot, source.missing));
        filters.push_back(std::move(v));
      }
    }
    fingerprint.sized(key);
    const std::span<const float> components_of = vector.is_null() ? std::span<const float>() : vector.as_vector();
    ROZ_EX_CHECK(poll_components(components_of.size()));
    fingerprint.scalar<std::uint64_t>(components_of.size() * 4);
    // The components' little-endian bytes go to the hasher in one piece.
    component_bytes.resize(components_of.size() * 4);
    for (std::size_t i = 0; i < components_of.size(); ++i) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(components_of[i]);
      for (std::size_t b = 0; b < 4; ++b) component_bytes[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    fingerprint.bytes(component_bytes);
    std::vector<std::uint8_t> encoded;
    for (const Value& v : filters) {
      encoded.clear();
      encoded.reserve(16);
      encode_key_value(v, encoded);
      fingerprint.sized(encoded);
    }
    if (vector.is_null()) {
      // Only a table keyed by one INTEGER is ever searched.
      if (auto id = row_id_of(key)) out.unranked_keys.push_back(*id);
      return true;
    }
    ROZ_EX_TRY(id, row_id_of(key));
    if (cosine && all_zero(components_of)) out.unranked_keys.push_back(id);
    tavex::AnnBuildRow built;
    built.row_id = static_cast<std::uint64_t>(id);
    built.vector.assign(components_of.begin(), components_of.end());
    for (std::size_t i = 0; i < filters.size(); ++i) {
      encoded.clear();
      encoded.reserve(16);
      encode_key_value_normalized(filters[i], rules[i], encoded);
      AttributeDictionary& dictionary = out.dictionaries[i];
      const auto code = static_cast<std::uint32_t>(dictionary.size());
      const auto at = dictionary.try_emplace(std::string(encoded.begin(), encoded.end()), code).first;
      built.attributes.push_back(at->second);
    }
    out.rows.push_back(std::move(built));
    out.max_key = id;
    return true;
  }
};

}  // namespace

AnnBuildRows::~AnnBuildRows() {
  for (auto& row : rows) std::fill(row.vector.begin(), row.vector.end(), 0.0f);
}

std::expected<AnnBuildRows, SqlError> gather_ann_build_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                            const AnnTarget& target) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  Collector c{cancel, target.metric == 2};
  const auto& columns = table.columns();
  const auto vector_slot = target.column < columns.size() ? stored_slot(table, target.column) : std::nullopt;
  if (!vector_slot) return std::unexpected(SqlError::invalid_value("vector column must be non-PK for ANN build"));
  c.vector_slot = *vector_slot;
  c.vector_missing = missing_value(columns[target.column], table);
  const auto& key = table.key_positions();
  for (const std::uint16_t column : target.filter_columns) {
    AttributeSource source;
    if (std::find(key.begin(), key.end(), column) != key.end()) {
      source.from_key = true;
    } else if (const auto slot = column < columns.size() ? stored_slot(table, column) : std::nullopt) {
      source.slot = *slot;
      source.missing = missing_value(columns[column], table);
    } else {
      return std::unexpected(SqlError::invalid_value("ANN filter column not found in row"));
    }
    c.sources.push_back(std::move(source));
    c.rules.push_back(static_cast<std::uint8_t>(columns[column].collation));
  }
  c.out.dictionaries.resize(target.filter_columns.size());
  c.fingerprint.bytes({reinterpret_cast<const std::uint8_t*>(kFingerprintTag.data()), kFingerprintTag.size()});
  c.fingerprint.sized({reinterpret_cast<const std::uint8_t*>(table.name.data()), table.name.size()});
  c.fingerprint.scalar<std::uint32_t>(static_cast<std::uint32_t>(target.column));
  c.fingerprint.scalar<std::uint32_t>(static_cast<std::uint32_t>(target.filter_columns.size()));
  for (const std::uint16_t column : target.filter_columns) c.fingerprint.scalar<std::uint32_t>(column);
  c.fingerprint.scalar<std::uint16_t>(target.dim);
  c.fingerprint.scalar<std::uint8_t>(target.metric);
  // The leaves come through a table scan, past the snapshot's page map: a
  // build holds the vectors it collects, not the table's pages as well.
  ROZ_EX_CHECK(full_scan_walk(txn, table.name, [&](Bytes k, Bytes v) { return c.row(k, v); }));
  ROZ_EX_CHECK(check_cancel(cancel));
  c.out.content_fingerprint = c.fingerprint.finish();
  return std::move(c.out);
}

namespace {

std::atomic<std::uint64_t> builds_on_worker{0};
std::atomic<std::uint64_t> builds_elsewhere{0};
thread_local bool on_build_worker = false;

}  // namespace

AnnBuildCounts ann_build_counts() {
  return {builds_on_worker.load(std::memory_order_relaxed), builds_elsewhere.load(std::memory_order_relaxed)};
}

void mark_ann_build_worker_thread() { on_build_worker = true; }

platform::WorkerPool& ann_build_pool() {
  (on_build_worker ? builds_on_worker : builds_elsewhere).fetch_add(1, std::memory_order_relaxed);
  if (!on_build_worker) return platform::WorkerPool::shared();
  static platform::WorkerPool pool(platform::WorkerPool::processor_count(), kAnnBuildNice);
  return pool;
}

std::expected<tavex::AnnIndex, SqlError> build_ann_index(AnnBuildRows& rows, const AnnTarget& target,
                                                         const json::CancelFlag* cancel) {
  auto built = tavex::AnnIndex::build(std::move(rows.rows), target.filter_columns.size(),
                                      ann_index_metric(target.metric), target.dim, ann_build_pool(), cancel);
  rows.rows.clear();
  ROZ_EX_CHECK(check_cancel(cancel));
  if (!built) return std::unexpected(SqlError::invalid_value("ANN build failed: " + built.error().to_string()));
  return std::move(*built);
}

std::expected<std::shared_ptr<const AnnSearchIndex>, SqlError> build_searchable_ann_index(
    AnnBuildRows& rows, const AnnTarget& target, const TableSchema& table, const json::CancelFlag* cancel) {
  ROZ_EX_TRY(index, build_ann_index(rows, target, cancel));
  auto entry = std::make_shared<AnnSearchIndex>();
  entry->index = std::move(index);
  entry->dictionaries = std::move(rows.dictionaries);
  entry->identity = ann_identity(target, table);
  entry->max_key = rows.max_key;
  entry->content_fingerprint = rows.content_fingerprint;
  entry->unranked_keys = std::make_shared<const std::vector<std::int64_t>>(std::move(rows.unranked_keys));
  return std::shared_ptr<const AnnSearchIndex>(std::move(entry));
}

std::expected<std::shared_ptr<const AnnSearchIndex>, SqlError> build_ann_index_from_rows(
    AnnBuildRows rows, const TableSchema& table, const AnnTarget& target, const json::CancelFlag* cancel) {
  ROZ_EX_CHECK(check_cancel(cancel));
  if (rows.rows.empty()) return std::shared_ptr<const AnnSearchIndex>();
  ROZ_EX_TRY(index, build_searchable_ann_index(rows, target, table, cancel));
  ROZ_EX_CHECK(check_cancel(cancel));
  return index;
}

}  // namespace roz::sql
