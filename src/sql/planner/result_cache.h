// The result cache of a cached SELECT plan: the result of its last run with
// the parameters it ran with and the commit generation of the snapshot it
// read, so that a repeat with identical parameters and no commit in between
// returns a copy without reading a page.
//
// At most one entry. A result is stored only when it is small: at most 2340
// rows and an accounted size (names, parameters, value slots and the heap
// bytes of long values) within 131072 bytes. A result found too large marks
// its generation refused, and nothing is tried again until a commit moves
// the generation on. Parameters match only when identical: same kind (1 is
// not 1.0), reals and vector components bit for bit, arrays element by
// element, other kinds by `Value::eq`.
//
// The entry is read under the shared side of the lock and replaced under the
// exclusive side; the lock is never held while a query runs. The refused
// generation is a plain atomic word: a lost update costs one more attempt.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sql/executor/query_result.h"

namespace roz::sql {

inline constexpr std::size_t kResultCacheMaxRows = 2340;
inline constexpr std::size_t kResultCacheByteBudget = 131072;

class ResultCacheSlot {
 public:
  // A copy of the stored result when it was computed at `generation` with
  // parameters identical to `parameters`.
  std::optional<QueryResult> lookup(std::uint64_t generation, std::span<const Value> parameters) const;
  // Stores a copy of `result` unless it is too large (or its generation was
  // already refused).
  void admit(std::uint64_t generation, std::span<const Value> parameters, const QueryResult& result);

 private:
  struct Entry {
    std::vector<Value> parameters;
    QueryResult result;
    std::uint64_t generation = 0;
  };
  mutable std::shared_mutex lock_;
  std::optional<Entry> entry_;
  std::atomic<std::uint64_t> refused_generation_{std::numeric_limits<std::uint64_t>::max()};
};

// Whether two parameter values are the same for the cache.
bool parameters_identical(const Value& a, const Value& b);

// Subtracts the heap bytes of `value` (nested arrays included) from
// `remaining`; false, with `remaining` unspecified, when they do not fit.
bool value_heap_size(const Value& value, std::size_t& remaining);

}  // namespace roz::sql
