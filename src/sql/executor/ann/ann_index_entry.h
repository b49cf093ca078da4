// The searchable ANN index of one table column under one metric, as the SQL
// layer keeps it: the vector index itself, one dictionary per filter column
// that maps a value's key to the attribute code the index stores, and the
// identity of what it was built for.
//
// An `AnnTarget` names what to build (the VECTOR column, its dimension, the
// metric and the ANN index's filter columns in declared order); its
// `AnnIdentity` adds the filter columns' collations and the fingerprint of
// the fixed build settings, so an index built under other rules never
// answers. Dictionary keys are the values' normalised key encodings under
// the column's collation; codes run 0 .. E-1 in the order values were first
// met. The index's row ids are the table's INTEGER primary keys; `max_key`
// is the largest of them as a signed integer (rows above it were added after
// the build). Shared by reference count and immutable once made, but for
// the rows later commits deleted: they are taken out of the index in place
// (`remove_ann_rows`), under `edits` held exclusively, which every search
// holds shared; `edited_at` is the generation of the last such commit, and
// a snapshot older than it still sees those rows, so it may not search the
// index.
//
// Rows the index gives no distance for (a NULL vector, or under cosine a
// vector of zeros, which the index holds at distance 1) rank after every
// real neighbour. `unranked_keys` lists theirs, ascending: known from the
// build's own walk, or read once by the first query that needs it when the
// index was loaded from a segment (up to `max_key` when the queries scan
// the rows beyond it). It stays true for every snapshot that may search the
// index: only deletes change those rows meanwhile, and a row deleted is
// found missing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/schema/table_schema.h"
#include "tavex-ann/ann_index.h"

namespace roz::sql {

struct AnnTarget {
  std::vector<std::uint16_t> filter_columns;  // positions, in the index's order
  std::uint64_t column = 0;                   // the VECTOR column
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;  // 0 l2, 1 inner product, 2 cosine
};

struct AnnIdentity {
  std::vector<std::uint16_t> filter_columns;
  std::vector<std::uint8_t> filter_collations;
  std::array<std::uint8_t, 32> config_fingerprint{};
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;

  bool operator==(const AnnIdentity&) const = default;
};

using AttributeDictionary = std::unordered_map<std::string, std::uint32_t>;

struct AnnSearchIndex {
  mutable tavex::AnnIndex index;  // changed only by remove_ann_rows
  std::vector<AttributeDictionary> dictionaries;  // one per filter column
  AnnIdentity identity;
  std::int64_t max_key = -1;  // negative when no row id is
  // The digest of the rows it was built from, as a persisted segment keeps it.
  std::array<std::uint8_t, 32> content_fingerprint{};
  mutable std::shared_mutex edits;
  mutable std::uint64_t edited_at = 0;
  mutable std::mutex unranked_mutex;
  // Under unranked_mutex; null until known.
  mutable std::shared_ptr<const std::vector<std::int64_t>> unranked_keys;
};

// Takes the rows of these keys out of the index, as the commit of
// `generation` deleted them.
void remove_ann_rows(const AnnSearchIndex& index, std::span<const std::int64_t> keys, std::uint64_t generation);

tavex::Metric ann_index_metric(std::uint8_t metric);
AnnIdentity ann_identity(const AnnTarget& target, const TableSchema& table);

// The largest indexed row id read as the signed primary key it is.
std::int64_t ann_max_signed_row_id(const tavex::AnnIndex& index);

}  // namespace roz::sql
