// AnnCacheEntry: one cached ANN index of a table column under one metric,
// shared by every connection of a database through its registry under the
// key "ann:{table}:{column position}:{metric}" (table lower-cased; metric
// "l2", "inner" or "cosine").
//
// The entry is immutable once stored; a rebuild stores a new one. Beside the
// index itself it records what the commit bookkeeping and the status
// listing read: the commit generation it was built at, the largest integer
// primary key it covers (negative when none), where it came from, and the
// DML generation of the table it reflects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sql/stmt/ddl.h"

namespace roz::sql {

struct AnnSearchIndex;  // sql/executor/ann_index_entry.h

struct AnnCacheEntry {
  struct Loaded {
    std::array<std::uint8_t, 32> segment_b3{};  // digest of the persisted segment
  };
  struct Built {
    std::optional<std::string> refusal;  // why it was not persisted, if it was not
  };
  std::uint64_t build_generation = 0;
  std::int64_t max_covered_key = -1;
  std::variant<Loaded, Built> source = Built{};
  std::uint64_t dml_generation = 0;
  std::shared_ptr<const AnnSearchIndex> index;  // the searchable index
};

std::string_view ann_metric_key_name(AnnMetric metric);
// "ann:{}:{}:{}" from the table name (lower-cased here), the column position
// and the metric.
std::string ann_cache_key(std::string_view table, std::size_t column, AnnMetric metric);
// "ann:{}:" from the table name (lower-cased here): the prefix of every
// cached index of the table.
std::string ann_cache_prefix(std::string_view table);

}  // namespace roz::sql
